#include "qelcuda/qelcuarray.h"

#include <cstdio>

namespace qelcuda {

template class cuarray<float>;
template class cuarray<int>;

__global__ void test_cuarray_sum_kf(cuarray<float>* q, float* sum) {
  float s = 0.0f;
  for (int i = 0; i < q->length; ++i) s += q->data[i];
  *sum = s;
}

float test_cuarray_sum(cuarray<float>* q) {
  float sum = 0.0f;
  float* dsum = nullptr;
  cuarray<float>* dptr = nullptr;
  cudaMalloc(&dsum, sizeof(float));
  const int res = q->device_send(&dptr);
  std::printf("error: res=%d\n", res);
  // Without a result or a device record the kernel would dereference null:
  // report the failed allocation instead of launching.
  const bool ready = dsum != nullptr && dptr != nullptr;
  if (ready) {
    launch(test_cuarray_sum_kf, dim3(1, 1, 1), dim3(1, 1, 1), dptr, dsum);
    cudaDeviceSynchronize();
  }
  cudaError_t err = cudaGetLastError();
  if (!ready && err == cudaSuccess) err = cudaErrorMemoryAllocation;
  if (err != cudaSuccess) std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));
  // A failed kernel wrote nothing: the result's memory holds whatever it held.
  if (ready && err == cudaSuccess) cudaMemcpy(&sum, dsum, sizeof(float), cudaMemcpyDeviceToHost);
  q->device_free(&dptr);
  if (dptr != nullptr) q->device_free(&dptr);  // a record that could not be read is kept: try once more
  cudaFree(dsum);
  return sum;
}

void test_cuarray() {
  cuarray<float> q1;
  q1.resize(100);
  for (int i = 0; i < 100; ++i) q1.data[i] = static_cast<float>(i);
  std::printf("q1.length=%d\n", q1.length);
  std::printf("sum of array: %1.6g\n", static_cast<double>(test_cuarray_sum(&q1)));
}

}  // namespace qelcuda
