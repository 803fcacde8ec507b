// The ragged array's kernel and self-test; the template itself lives in its header.
#include "qelcuda/qelcurarray.h"

#include <cstdio>

namespace qelcuda {

__global__ void test_qelcurarray1_kf1(curarray<int>* q) {
  if (q == nullptr) return;  // a device copy that could not be built
  const long stride = static_cast<long>(blockDim.x) * gridDim.x;
  for (long I = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x; I < q->N; I += stride) {
    int* a = q->devarr[I];
    const int n = q->Narr[I];
    for (int j = 0; j < n; ++j) a[j] = j;
  }
}

namespace {
void print_sizes(const curarray<int>* q) {
  for (int i = 0; i < 5; ++i) std::printf("array[%d], size %d\n", i, q->Narr[i]);
}
}  // namespace

void test_qelcurarray1() {
  std::printf("test_qelcurarray1:\n");
  curarray<int>* q = curarray_new<int>(100);
  if (q == nullptr) {
    std::printf("test_qelcurarray1: out of host memory\n");
    return;
  }
  curarray_device_new(q);
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));

  for (int i = 0; i < 100; ++i) curarray_host_resize(q, i, 5);
  curarray_push(q);
  curarray_pull(q);
  cuda_errortrap("debug: error trap 2");
  print_sizes(q);

  for (int i = 0; i < 100; ++i) {
    curarray_host_resize(q, i, i % 5);
    cuda_errortrap("debug: error trap resize2");
  }
  curarray_push(q);
  curarray_pull(q);

  launch(test_qelcurarray1_kf1, dim3(128), dim3(1), q->devptr);
  cuda_errortrap("debug: error trap kf1");
  curarray_pull(q);
  cuda_errortrap("debug: error trap pull2");
  print_sizes(q);

  curarray_delete(q);
  cuda_errortrap("debug: error trap 3");
}

}  // namespace qelcuda
