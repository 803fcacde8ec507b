// Kernels that wait, through launch<kernel>, against the same work as an
// OpenMP loop: a tree reduction in shared memory (8 barriers per block), a
// warp-shuffle sum (5 shuffles and one atomic add per warp), a histogram of
// bytes in shared memory (atomics, 2 barriers), and a tiled transpose (one
// barrier) against a blocked OpenMP loop.
#include "buffer_refs.h"
#include "device_floats.h"
#include "harness.h"
#include "tree_sum.h"

#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

using qelcu_bench::compare;
using qelcu_bench::device_floats;
using qelcu_bench::keep;
using qelcu_bench::omp_sum;
using qelcu_bench::omp_tree_sum;
using qelcu_bench::reduce_threads;
using qelcu_bench::tree_sum_kf;

namespace {

constexpr long N = 1L << 24;

// ---- warp-shuffle sum -------------------------------------------------------------------
// A stand-in for atomicAdd on float: compare-and-swap until the sum lands.
inline void add_to(float* at, float v) {
  float seen;
  __atomic_load(at, &seen, __ATOMIC_RELAXED);
  for (;;) {
    float want = seen + v;
    if (__atomic_compare_exchange(at, &seen, &want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
  }
}

__global__ void warp_sum_kf(const float* x, float* sum) {
  float v = x[blockIdx.x * blockDim.x + threadIdx.x];
  for (int d = 16; d > 0; d /= 2) v += __shfl_down_sync(0xFFFFFFFFu, v, static_cast<unsigned>(d));
  if (threadIdx.x % warpSize == 0) add_to(sum, v);
}

// ---- histogram of bytes ------------------------------------------------------------------
constexpr unsigned hist_blocks = 1024, hist_threads = 256, bins = 256;

__global__ void histogram_kf(const unsigned char* bytes, long n, unsigned* hist) {
  __shared__ unsigned h[bins];
  h[threadIdx.x] = 0;
  __syncthreads();
  const long stride = static_cast<long>(gridDim.x) * blockDim.x;
  for (long i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride) atomicAdd(&h[bytes[i]], 1u);
  __syncthreads();
  if (h[threadIdx.x] != 0) atomicAdd(&hist[threadIdx.x], h[threadIdx.x]);
}

// The same partition: each block's elements into a private histogram, merged
// into the total with one atomic add per nonzero bin.
void omp_histogram(const unsigned char* bytes, long n, unsigned* hist) {
  const long stride = static_cast<long>(hist_blocks) * hist_threads;
#pragma omp parallel for schedule(static)
  for (long b = 0; b < hist_blocks; ++b) {
    unsigned h[bins] = {};
    for (long base = b * hist_threads; base < n; base += stride)
      for (long i = base; i < base + hist_threads && i < n; ++i) ++h[bytes[i]];
    for (unsigned k = 0; k < bins; ++k)
      if (h[k] != 0) __atomic_fetch_add(&hist[k], h[k], __ATOMIC_RELAXED);
  }
}

// ---- transpose ---------------------------------------------------------------------------
constexpr unsigned side = 4096, tile = 32, rows = 8;

__global__ void transpose_kf(const float* in, float* out) {
  __shared__ float t[tile][tile + 1];
  unsigned x = blockIdx.x * tile + threadIdx.x, y = blockIdx.y * tile + threadIdx.y;
  for (unsigned j = 0; j < tile; j += rows) t[threadIdx.y + j][threadIdx.x] = in[(y + j) * side + x];
  __syncthreads();
  x = blockIdx.y * tile + threadIdx.x;
  y = blockIdx.x * tile + threadIdx.y;
  for (unsigned j = 0; j < tile; j += rows) out[(y + j) * side + x] = t[threadIdx.x][threadIdx.y + j];
}

void omp_transpose(const float* in, float* out) {
#pragma omp parallel for schedule(static) collapse(2)
  for (unsigned by = 0; by < side; by += tile)
    for (unsigned bx = 0; bx < side; bx += tile)
      for (unsigned y = by; y < by + tile; ++y)
        for (unsigned x = bx; x < bx + tile; ++x) out[x * side + y] = in[y * side + x];
}


}  // namespace

QELCU_BENCH_GROUP(blocks) {
  qelcu_bench::note("16M floats; " + std::to_string(qelcuda::hostrt::threads()) + " CPU threads for launches, " +
                    std::to_string(omp_get_max_threads()) + " OpenMP threads");
  device_floats x(N, 0.25f), partial(N / reduce_threads, 0.0f), sum(1, 0.0f), out(N, 0.0f);
  compare(
      "tree reduction in shared memory, 65536 x 256, 8 barriers", "OpenMP loop, the same sums", 120,
      [&] { qelcuda::launch<tree_sum_kf>(N / reduce_threads, reduce_threads, x.p, partial.p); },
      [&] { omp_tree_sum(x.p, partial.p, N / reduce_threads); });
  compare(
      "warp-shuffle sum, 65536 x 256, 5 shuffles and one atomic add per warp", "OpenMP reduction", 70,
      [&] { qelcuda::launch<warp_sum_kf>(N / 256, 256, x.p, sum.p); }, [&] { keep(omp_sum(x.p, N)); });
  {
    std::vector<unsigned char> host(N);
    std::uint32_t r = 2463534242u;  // xorshift: every bin hit, no two neighbours alike
    for (auto& b : host) {
      r ^= r << 13;
      r ^= r >> 17;
      r ^= r << 5;
      b = static_cast<unsigned char>(r >> 24);
    }
    unsigned char* bytes = nullptr;
    unsigned *hist = nullptr, *ref = nullptr;
    cudaMalloc(&bytes, N);
    cudaMalloc(&hist, sizeof(unsigned) * bins);
    cudaMalloc(&ref, sizeof(unsigned) * bins);
    cudaMemcpy(bytes, host.data(), N, cudaMemcpyHostToDevice);
    // Both sides once from zero: a timing of a wrong histogram is no figure.
    cudaMemset(hist, 0, sizeof(unsigned) * bins);
    cudaMemset(ref, 0, sizeof(unsigned) * bins);
    qelcuda::launch<histogram_kf>(hist_blocks, hist_threads, bytes, N, hist);
    omp_histogram(bytes, N, ref);
    std::vector<unsigned> got(bins), want(bins);
    cudaMemcpy(got.data(), hist, sizeof(unsigned) * bins, cudaMemcpyDeviceToHost);
    cudaMemcpy(want.data(), ref, sizeof(unsigned) * bins, cudaMemcpyDeviceToHost);
    if (got != want) qelcu_bench::note("histogram: the kernel's counts differ from the loop's");
    compare(
        "histogram of 16M bytes, 1024 x 256, grid-stride, shared atomics, 2 barriers",
        "OpenMP loop, the same partition", 6,
        [&] { qelcuda::launch<histogram_kf>(hist_blocks, hist_threads, bytes, N, hist); },
        [&] { omp_histogram(bytes, N, ref); });
    cudaFree(ref);
    cudaFree(hist);
    cudaFree(bytes);
  }
  compare(
      "transpose 4096 x 4096 through a 32 x 33 tile, 32 x 8 threads, 1 barrier", "OpenMP loop, 32 x 32 blocks", 1.3,
      [&] { qelcuda::launch<transpose_kf>(dim3(side / tile, side / tile), dim3(tile, rows), x.p, out.p); },
      [&] { omp_transpose(x.p, out.p); });
}
