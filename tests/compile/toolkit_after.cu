// The CUDA toolkit's runtime header after a qelcuda header on the host
// backend is empty, and the calls reach the CPU runtime.
#include "qelcuda/qelcuda.h"
#include <cuda_runtime.h>

int main() {
  float* d = nullptr;
  if (cudaMalloc(&d, 16) != cudaSuccess) return 1;
  return cudaFree(d) == cudaSuccess ? 0 : 1;
}
