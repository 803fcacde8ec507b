// A worked example: a Monte Carlo estimate of the unit ball's volume and of the
// mean phase exp(i*pi*z) over it, computed in a kernel in which every GPU
// thread owns its own xoroshiro64** state. Points are drawn as cuvec3 in the
// cube [-1, 1]^3 and turned by a rotation matrix first; rotation keeps lengths,
// so the volume must still come out as 4*pi/3, and by symmetry the mean of the
// phase over the ball is 3*(sin(pi) - pi*cos(pi))/pi^3, that is 3/pi^2.
// Per-thread results are reduced with dbuff_sum and stored with fwrite_ndarray.
#include <qelcuda/cuvec3.h>
#include <qelcuda/qelcu_comp128.h>
#include <qelcuda/qelcuarray.h>
#include <qelcuda/qelcuarray_dops.h>
#include <qelcuda/qelcurandom1.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace qr = qelcuda::random;
using qelcuda::cmp::cucomp128;
using qelcuda::cuvec3;

constexpr int blocks = 64, threads = 128, samples = 256;  // per thread

// hits[g]: points of thread g inside the ball; phase[g]: the sum of
// Re exp(i*pi*z) over them.
__global__ void ball_kf(float* hits, float* phase, qelcuda::cumat3 turn) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  qr::xs64ss_state st(static_cast<uint32_t>(g));
  int inside = 0;
  double re = 0.0;
  for (int k = 0; k < samples; ++k) {
    // One draw per statement: the order in which a call's arguments are
    // evaluated is unspecified, and host compilers and nvcc differ in it.
    const double x = 2.0 * qr::rand(&st) - 1.0;
    const double y = 2.0 * qr::rand(&st) - 1.0;
    const double z = 2.0 * qr::rand(&st) - 1.0;
    const cuvec3 p(x, y, z);
    const cuvec3 q = turn * p;
    if (qelcuda::cuvec3_dot(q, q) <= 1.0) {
      ++inside;
      re += qelcuda::cmp::exp(cucomp128(0.0, qelcuda::pi * q.z)).re;
    }
  }
  hits[g] = static_cast<float>(inside);
  phase[g] = static_cast<float>(re);
}

int main() {
  const int total = blocks * threads;
  float *d_hits = nullptr, *d_phase = nullptr;
  if (cudaMalloc(&d_hits, total * sizeof(float)) != cudaSuccess ||
      cudaMalloc(&d_phase, total * sizeof(float)) != cudaSuccess) {
    std::printf("consumer: cudaMalloc failed: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 1;
  }
  const qelcuda::cumat3 turn = qelcuda::rotmat_from_axisangle(qelcuda::cuvec3_normalize(cuvec3(1.0, 2.0, 2.0)), 0.7);
  qelcuda::launch(ball_kf, blocks, threads, d_hits, d_phase, turn);
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    std::printf("consumer: kernel failed: %s\n", cudaGetErrorString(err));
    return 1;
  }
  const double hits = qelcuda::dbuff_sum(d_hits, total);
  const double phase = qelcuda::dbuff_sum(d_phase, total);
  const double n = static_cast<double>(total) * samples;
  const double volume = 8.0 * hits / n, mean_phase = phase / hits;
  const double pi = qelcuda::pi, want_volume = 4.0 * pi / 3.0, want_phase = 3.0 / (pi * pi);

  // Keep the per-thread counts as a blocks x threads array file.
  qelcuda::cuarray<float> data;
  qelcuda::cuarray<int> shape;
  data.resize(total);
  shape.resize(2);
  shape.data[0] = threads;
  shape.data[1] = blocks;
  cudaMemcpy(data.data, d_hits, total * sizeof(float), cudaMemcpyDeviceToHost);
  cudaFree(d_hits);
  cudaFree(d_phase);
  const char* path = "consumer_hits.bin";
  if (FILE* fp = std::fopen(path, "wb")) {
    qelcuda::fwrite_ndarray(fp, &shape, &data);
    std::fclose(fp);
  }

  // About 2.1 million points: the standard errors are near 0.003 and 0.0015.
  const bool ok = std::fabs(volume - want_volume) < 0.02 && std::fabs(mean_phase - want_phase) < 0.01;
  std::printf("consumer: %.0f points, volume %.4f (4pi/3 = %.4f), mean phase %.4f (3/pi^2 = %.4f), counts in %s: %s\n",
              n, volume, want_volume, mean_phase, want_phase, path, ok ? "ok" : "OFF");
  return ok ? 0 : 1;
}
