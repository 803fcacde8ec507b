// Each GPU thread draws from its own xoroshiro64** state; the host checks the
// draws against its own evaluation of the same states.
#include <qelcuda/qelcuda.h>
#include <qelcuda/qelcurandom1.h>

#include <cstdio>
#include <vector>

namespace qr = qelcuda::random;

__global__ void draw_kf(unsigned* out, int per_thread) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  qr::xs64ss_state st(static_cast<uint32_t>(g));
  for (int k = 0; k < per_thread; ++k) out[g * per_thread + k] = qr::randui32(&st);
}

int main() {
  const int blocks = 8, threads = 32, per_thread = 4, n = blocks * threads * per_thread;
  unsigned* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(unsigned)) != cudaSuccess) {
    std::printf("consumer: cudaMalloc failed: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 1;
  }
  qelcuda::launch(draw_kf, blocks, threads, d, per_thread);
  cudaDeviceSynchronize();
  std::vector<unsigned> h(n);
  cudaMemcpy(h.data(), d, n * sizeof(unsigned), cudaMemcpyDeviceToHost);
  cudaFree(d);
  if (cudaGetLastError() != cudaSuccess) {
    std::printf("consumer: a runtime call failed\n");
    return 1;
  }
  int mismatches = 0;
  for (int g = 0; g < blocks * threads; ++g) {
    qr::xs64ss_state st(static_cast<uint32_t>(g));
    for (int k = 0; k < per_thread; ++k) mismatches += h[g * per_thread + k] != qr::randui32(&st);
  }
  std::printf("consumer: %d draws, %d mismatches\n", n, mismatches);
  return mismatches == 0 ? 0 : 1;
}
