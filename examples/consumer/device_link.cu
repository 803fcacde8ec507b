// A kernel of the program's own that calls device functions defined in the
// library's sources (not inline in its headers). With separable compilation
// the program's device link resolves them from the library.
#include <qelcuda/qelcurandlcg.h>

#include <cstdio>

__global__ void call_library_kf(int* done) {
  qelcuda::random::lcg::test_dprg32();
  qelcuda::random::lcg::test_dprg64();
  *done = 1;
}

int main() {
  int* d_done = nullptr;
  int done = 0;
  if (cudaMalloc(&d_done, sizeof(int)) != cudaSuccess) {
    std::printf("device_link: cudaMalloc failed: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 1;
  }
  qelcuda::launch(call_library_kf, 1, 1, d_done);
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  cudaMemcpy(&done, d_done, sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(d_done);
  if (err != cudaSuccess || done != 1) {
    std::printf("device_link: kernel failed: %s\n", cudaGetErrorString(err));
    return 1;
  }
  std::printf("device_link: the kernel called the library's device functions\n");
  return 0;
}
