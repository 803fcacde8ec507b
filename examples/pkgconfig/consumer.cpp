// A qelcuda program built without CMake:
//   g++ -std=c++17 consumer.cpp $(pkg-config --cflags --libs qelcuda)
// (nvcc -x cu for an install of the cuda backend). Each GPU thread draws one
// uniform float from a state seeded by its index; the host checks their mean.
#include <qelcuda/qelcuda.h>
#include <qelcuda/qelcurandom1.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace qr = qelcuda::random;

__global__ void uniform_kf(float* out, int n) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g >= n) return;
  qr::xs64ss_state st(static_cast<uint32_t>(g) + 1u);
  out[g] = qr::randf(&st);
}

int main() {
#ifdef QELCU_EXPECTED_VERSION
  // The config header found through Cflags must be the installed one.
  if (std::strcmp(QELCUDA_VERSION, QELCU_EXPECTED_VERSION) != 0) {
    std::printf("pkgconfig consumer: header says %s, pkg-config %s\n", QELCUDA_VERSION,
                QELCU_EXPECTED_VERSION);
    return 1;
  }
#endif
  qr::rand_seed(7);  // defined in the library, not in a header
  const float first = qr::randf(nullptr);

  const int n = 4096, threads = 256;
  float* d = nullptr;
  if (cudaMalloc(&d, n * sizeof(float)) != cudaSuccess) {
    std::printf("pkgconfig consumer: cudaMalloc: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 1;
  }
  qelcuda::launch(uniform_kf, (n + threads - 1) / threads, threads, d, n);
  cudaDeviceSynchronize();
  std::vector<float> h(n);
  cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost);
  cudaFree(d);
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    std::printf("pkgconfig consumer: %s\n", cudaGetErrorString(err));
    return 1;
  }
  double sum = 0;
  for (float v : h) sum += v;
  const double mean = sum / n;
  std::printf("pkgconfig consumer: qelcuda %s, %d draws, mean %.3f\n", QELCUDA_VERSION, n, mean);
  return (first >= 0.0f && first < 1.0f && mean > 0.45 && mean < 0.55) ? 0 : 1;
}
