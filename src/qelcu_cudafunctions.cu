#include "qelcuda/qelcu_cudafunctions.h"

#include <cstdio>

namespace qelcuda {

int cuda_errortrap(const char* msg) {
  const cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return 0;
  std::printf("%s :%s\n", msg, cudaGetErrorString(err));
  return 1;
}

}  // namespace qelcuda
