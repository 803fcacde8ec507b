// Kernels that wait: shared memory, barriers and warp collectives, each
// against a plain host reference, at several CPU thread counts (the results
// may not depend on them), and the launches a GPU refuses.
#include "qelcuda/qelcuda.h"
#include "device_vec.h"
#include "runtime_controls.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace hrt = qelcuda::hostrt;
using qelcu_test::device_vec;

namespace {

class Device : public qelcu_test::RuntimeTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    hrt::set_threads(GetParam());
  }
};

std::vector<int> iota_values(size_t n, int mod = 1000) {
  std::vector<int> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>((i * 7919) % static_cast<size_t>(mod)) - mod / 3;
  return v;
}

// ---- block reduction ---------------------------------------------------------------
template <unsigned Threads>
__global__ void tree_sum_kf(const int* in, int* out, int n) {
  __shared__ int part[Threads];
  const unsigned t = threadIdx.x;
  const int i = static_cast<int>(blockIdx.x * Threads + t);
  part[t] = i < n ? in[i] : 0;
  __syncthreads();
  for (unsigned s = Threads / 2; s > 0; s /= 2) {
    if (t < s) part[t] += part[t + s];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = part[0];
}

template <unsigned Threads>
void check_tree_sum(int n) {
  const std::vector<int> h = iota_values(static_cast<size_t>(n));
  const unsigned blocks = (static_cast<unsigned>(n) + Threads - 1) / Threads;
  device_vec<int> in(h), out(blocks, -1);
  qelcuda::launch<tree_sum_kf<Threads>>(blocks, Threads, in.ptr, out.ptr, n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> got = out.host();
  for (unsigned b = 0; b < blocks; ++b) {
    int want = 0;
    for (unsigned k = b * Threads; k < std::min<unsigned>((b + 1) * Threads, static_cast<unsigned>(n)); ++k) want += h[k];
    ASSERT_EQ(got[b], want) << "block " << b;
  }
}

TEST_P(Device, BlockTreeReduction) {
  check_tree_sum<256>(256 * 41 + 17);
  check_tree_sum<1024>(1024 * 5 + 3);  // the largest block
  check_tree_sum<2>(9);
}

// ---- warp-shuffle reduction ----------------------------------------------------------
__global__ void warp_sum_kf(const int* in, int* out) {
  const unsigned g = blockIdx.x * blockDim.x + threadIdx.x;
  int v = in[g];
  for (int d = 16; d > 0; d /= 2) v += __shfl_down_sync(0xFFFFFFFFu, v, static_cast<unsigned>(d));
  if (threadIdx.x % warpSize == 0) out[g / warpSize] = v;
}

TEST_P(Device, WarpShuffleReduction) {
  const size_t n = 128 * 33;
  const std::vector<int> h = iota_values(n);
  device_vec<int> in(h), out(n / 32, 0);
  qelcuda::launch(warp_sum_kf, static_cast<unsigned>(n / 128), 128, in.ptr, out.ptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> got = out.host();
  for (size_t w = 0; w < n / 32; ++w)
    ASSERT_EQ(got[w], std::accumulate(h.begin() + static_cast<long>(w * 32), h.begin() + static_cast<long>(w * 32 + 32), 0))
        << "warp " << w;
}

// ---- inclusive scan in dynamic shared memory --------------------------------------------
// Hillis-Steele over two halves of the block's dynamic array.
__global__ void scan_kf(const int* in, int* out, int n) {
  QELCU_DYNAMIC_SHARED(int, buf);
  const unsigned t = threadIdx.x, m = blockDim.x;
  const int i = static_cast<int>(blockIdx.x * m + t);
  unsigned from = 0, to = m;
  buf[t] = i < n ? in[i] : 0;
  __syncthreads();
  for (unsigned d = 1; d < m; d *= 2) {
    buf[to + t] = buf[from + t] + (t >= d ? buf[from + t - d] : 0);
    __syncthreads();
    std::swap(from, to);
  }
  if (i < n) out[i] = buf[from + t];
}

TEST_P(Device, InclusiveScanInDynamicSharedMemory) {
  for (const unsigned threads : {64u, 512u, 1024u}) {
    const int n = static_cast<int>(threads) * 7 + 5;
    const std::vector<int> h = iota_values(static_cast<size_t>(n));
    device_vec<int> in(h), out(static_cast<size_t>(n), 0);
    const unsigned blocks = (static_cast<unsigned>(n) + threads - 1) / threads;
    qelcuda::launch(scan_kf, {blocks, threads, 2 * threads * sizeof(int)}, in.ptr, out.ptr, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<int> got = out.host();
    for (int i = 0; i < n; ++i) {
      const int start = i / static_cast<int>(threads) * static_cast<int>(threads);
      const int want = std::accumulate(h.begin() + start, h.begin() + i + 1, 0);
      ASSERT_EQ(got[static_cast<size_t>(i)], want) << "threads " << threads << " element " << i;
    }
  }
}

// ---- tiled transpose and matrix multiply -----------------------------------------------
constexpr unsigned tile = 32, rows_per_pass = 8;

__global__ void transpose_kf(const float* in, float* out, unsigned width, unsigned height) {
  __shared__ float t[tile][tile + 1];
  unsigned x = blockIdx.x * tile + threadIdx.x, y = blockIdx.y * tile + threadIdx.y;
  for (unsigned j = 0; j < tile; j += rows_per_pass)
    if (x < width && y + j < height) t[threadIdx.y + j][threadIdx.x] = in[(y + j) * width + x];
  __syncthreads();
  x = blockIdx.y * tile + threadIdx.x;
  y = blockIdx.x * tile + threadIdx.y;
  for (unsigned j = 0; j < tile; j += rows_per_pass)
    if (x < height && y + j < width) out[(y + j) * height + x] = t[threadIdx.x][threadIdx.y + j];
}

TEST_P(Device, TiledTranspose) {
  const unsigned w = 70, h = 45;
  std::vector<float> a(w * h);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
  device_vec<float> in(a), out(a.size(), -1.0f);
  qelcuda::launch(transpose_kf, dim3((w + tile - 1) / tile, (h + tile - 1) / tile), dim3(tile, rows_per_pass), in.ptr,
                  out.ptr, w, h);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> got = out.host();
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) ASSERT_EQ(got[x * h + y], a[y * w + x]) << x << "," << y;
}

constexpr unsigned mm_tile = 16;

// C (m x n) = A (m x k) B (k x n), all row-major.
__global__ void matmul_kf(const int* a, const int* b, int* c, unsigned m, unsigned k, unsigned n) {
  __shared__ int ta[mm_tile][mm_tile];
  __shared__ int tb[mm_tile][mm_tile];
  const unsigned row = blockIdx.y * mm_tile + threadIdx.y, col = blockIdx.x * mm_tile + threadIdx.x;
  int acc = 0;
  for (unsigned k0 = 0; k0 < k; k0 += mm_tile) {
    ta[threadIdx.y][threadIdx.x] = row < m && k0 + threadIdx.x < k ? a[row * k + k0 + threadIdx.x] : 0;
    tb[threadIdx.y][threadIdx.x] = col < n && k0 + threadIdx.y < k ? b[(k0 + threadIdx.y) * n + col] : 0;
    __syncthreads();
    for (unsigned j = 0; j < mm_tile; ++j) acc += ta[threadIdx.y][j] * tb[j][threadIdx.x];
    __syncthreads();
  }
  if (row < m && col < n) c[row * n + col] = acc;
}

TEST_P(Device, TiledMatrixMultiply) {
  const unsigned m = 37, k = 50, n = 29;
  const std::vector<int> a = iota_values(m * k, 19), b = iota_values(k * n, 23);
  device_vec<int> da(a), db(b), dc(m * n, 0);
  qelcuda::launch(matmul_kf, dim3((n + mm_tile - 1) / mm_tile, (m + mm_tile - 1) / mm_tile), dim3(mm_tile, mm_tile),
                  da.ptr, db.ptr, dc.ptr, m, k, n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> got = dc.host();
  for (unsigned r = 0; r < m; ++r)
    for (unsigned c = 0; c < n; ++c) {
      int want = 0;
      for (unsigned j = 0; j < k; ++j) want += a[r * k + j] * b[j * n + c];
      ASSERT_EQ(got[r * n + c], want) << r << "," << c;
    }
}

// ---- 2D and 3D blocks: every thread reads what the mirrored one wrote ---------------------
__global__ void mirror_kf(unsigned* out) {
  __shared__ unsigned seen[1024];
  const unsigned n = blockDim.x * blockDim.y * blockDim.z;
  const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  seen[t] = block * 100000 + t;
  __syncthreads();
  const unsigned v = seen[n - 1 - t];
  __syncthreads();  // nobody overwrites seen[] before everyone has read it
  seen[t] = v + 1;
  __syncthreads();
  out[block * n + t] = seen[t];
}

TEST_P(Device, MultiDimensionalBlocksWithBarriers) {
  struct shape {
    dim3 grid, block;
  };
  for (const shape s : {shape{dim3(3, 2), dim3(8, 6)}, shape{dim3(2, 2, 2), dim3(4, 4, 4)},
                        shape{dim3(2), dim3(32, 32)}, shape{dim3(1, 1, 3), dim3(5, 3, 7)}}) {
    const unsigned n = s.block.x * s.block.y * s.block.z, blocks = s.grid.x * s.grid.y * s.grid.z;
    device_vec<unsigned> out(n * blocks, 0);
    qelcuda::launch(mirror_kf, s.grid, s.block, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<unsigned> got = out.host();
    for (unsigned b = 0; b < blocks; ++b)
      for (unsigned t = 0; t < n; ++t)
        ASSERT_EQ(got[b * n + t], b * 100000 + (n - 1 - t) + 1) << "block " << b << " thread " << t << " of " << n;
  }
}

// ---- barriers with a predicate, and threads that return before one ------------------------
__global__ void vote_kf(int* out, unsigned leave_below) {
  if (threadIdx.x < leave_below) return;  // returned threads count as arrived
  const int p = threadIdx.x % 3 == 0;
  const int count = __syncthreads_count(p);
  const int all = __syncthreads_and(threadIdx.x >= leave_below);
  const int any = __syncthreads_or(threadIdx.x == 93 && p);
  const int none = __syncthreads_or(0);
  const int each = __syncthreads_and(p);
  out[threadIdx.x] = count * 10000 + all * 1000 + any * 100 + none * 10 + each;
}

TEST_P(Device, PredicateBarriersCountOnlyThreadsStillRunning) {
  for (const unsigned leave : {0u, 1u, 40u, 95u}) {
    const unsigned n = 96;
    device_vec<int> out(n, -1);
    qelcuda::launch(vote_kf, 1, n, out.ptr, leave);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    int count = 0;
    bool each = true;
    for (unsigned t = leave; t < n; ++t) {
      count += t % 3 == 0;
      each = each && t % 3 == 0;
    }
    const int any = leave <= 93;
    const std::vector<int> got = out.host();
    for (unsigned t = 0; t < n; ++t)
      ASSERT_EQ(got[t], t < leave ? -1 : count * 10000 + 1000 + any * 100 + (each ? 1 : 0)) << "leave " << leave << " t " << t;
  }
}

// Half the block leaves at once; the rest still meet and see each other's writes.
__global__ void early_exit_kf(int* out) {
  __shared__ int v[256];
  const unsigned t = threadIdx.x;
  if (t % 2 == 1) return;
  v[t] = static_cast<int>(t);
  __syncthreads();
  out[t] = v[(t + 2) % blockDim.x];
}

TEST_P(Device, ThreadsThatReturnedDoNotHoldABarrier) {
  device_vec<int> out(256, -1);
  qelcuda::launch(early_exit_kf, 4, 256, out.ptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> got = out.host();
  for (unsigned t = 0; t < 256; ++t) ASSERT_EQ(got[t], t % 2 == 1 ? -1 : static_cast<int>((t + 2) % 256)) << t;
}

INSTANTIATE_TEST_SUITE_P(CpuThreads, Device, testing::Values(1, 3, 0),
                         [](const testing::TestParamInfo<int>& p) {
                           return p.param == 0 ? std::string("default") : std::to_string(p.param);
                         });

}  // namespace
