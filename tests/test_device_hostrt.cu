// Kernels that wait: shared memory, barriers and warp collectives, each
// against a plain host reference, at several CPU thread counts (the results
// may not depend on them), and the launches a GPU refuses.
#include "qelcuda/qelcuda.h"
#include "device_vec.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hrt = qelcuda::hostrt;
using qelcu_test::device_vec;

namespace {

// A CPU thread count (0: the default), and whether strict mode's checks are
// off: the suite runs in strict mode, and without them blocks that wait at
// barriers only take the runner's shortest way (in line in the kernel).
struct device_setting {
  int threads;
  bool unchecked;
};

void PrintTo(const device_setting& s, std::ostream* os) {
  *os << (s.threads == 0 ? std::string("the default") : std::to_string(s.threads)) << " CPU threads"
      << (s.unchecked ? ", unchecked" : "");
}

class Device : public qelcu_test::RuntimeTest, public testing::WithParamInterface<device_setting> {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    hrt::set_threads(GetParam().threads);
    if (GetParam().unchecked) unchecked_.emplace(false);
  }
  std::optional<qelcu_test::strict_as> unchecked_;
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
  out[blockIdx.x * blockDim.x + t] = v[(t + 2) % blockDim.x];
}

TEST_P(Device, ThreadsThatReturnedDoNotHoldABarrier) {
  device_vec<int> out(4 * 256, -1);
  qelcuda::launch(early_exit_kf, 4, 256, out.ptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> got = out.host();
  for (unsigned i = 0; i < 4 * 256; ++i) {
    const unsigned t = i % 256;
    ASSERT_EQ(got[i], t % 2 == 1 ? -1 : static_cast<int>((t + 2) % 256)) << i;
  }
}

// ---- warp collectives ----------------------------------------------------------------
// Case `which` for each thread; a thread that takes no part leaves ~0.
__global__ void collective_kf(int which, unsigned long long* out) {
  const unsigned t = threadIdx.x, lane = t % warpSize;
  const unsigned full = 0xFFFFFFFFu, even = 0x55555555u, odd = 0xAAAAAAAAu;
  unsigned long long r = ~0ull;
  int p = -1;
  switch (which) {
    case 0: r = static_cast<unsigned>(__shfl_sync(full, static_cast<int>(lane * 10), 3, 8)); break;
    case 1: r = static_cast<unsigned>(__shfl_sync(full, static_cast<int>(lane), 17, 16)); break;
    case 2: r = static_cast<unsigned>(__shfl_sync(full, static_cast<int>(lane), -1)); break;
    case 3: r = __shfl_up_sync(full, lane, 2, 8); break;
    case 4: r = __shfl_down_sync(full, lane, 3, 16); break;
    case 5: r = __shfl_xor_sync(full, lane, 5); break;
    case 6: r = __shfl_xor_sync(full, lane, 12, 8); break;
    case 7: r = static_cast<unsigned long long>(__shfl_down_sync(full, (1ll << 40) + lane, 1)); break;
    case 8: r = static_cast<unsigned long long>(__shfl_up_sync(full, 0.5 + lane, 1)); break;
    case 9:  // two groups of one warp at once
      r = lane % 2 == 0 ? __shfl_sync(even, lane, 4) : __shfl_sync(odd, lane * 2, 7);
      break;
    case 10: r = __ballot_sync(full, lane % 3 == 0); break;
    case 11: if (lane < 16) r = __ballot_sync(0x0000FFFFu, lane & 1); break;
    case 12:
      r = static_cast<unsigned long long>(__any_sync(full, lane == 17)) * 1000 + __all_sync(full, lane < 32) * 100 +
          __all_sync(full, lane != 5) * 10 + __any_sync(full, 0);
      break;
    case 13: if (lane >= 16) r = __all_sync(0xFFFF0000u, lane >= 16); break;
    case 14: r = __activemask(); break;
    case 15: r = __match_any_sync(full, lane % 3); break;
    case 16: if (lane % 2 == 1) r = __match_any_sync(odd, static_cast<unsigned long long>(lane / 4)); break;
    case 17: r = __match_all_sync(full, 7.0f, &p) | (static_cast<unsigned long long>(p) << 32); break;
    case 18: r = __match_all_sync(full, lane == 3, &p) | (static_cast<unsigned long long>(p) << 32); break;
    case 19: r = __reduce_add_sync(full, lane); break;
    case 20: r = static_cast<unsigned>(__reduce_min_sync(full, static_cast<int>(lane) - 10)); break;
    case 21: r = static_cast<unsigned>(__reduce_max_sync(full, static_cast<int>(lane) - 10)); break;
    case 22: r = __reduce_max_sync(full, lane ^ 0x80000000u); break;
    case 23: r = __reduce_min_sync(full, lane + 5); break;
    case 24: if (lane < 8) r = __reduce_add_sync(0xFFu, 1u); break;
    case 25: r = __reduce_or_sync(full, 1u << lane) ^ __reduce_and_sync(full, ~(1u << lane)) ^ __reduce_xor_sync(full, lane); break;
    case 26: {  // a warp barrier orders shared memory within its mask
      __shared__ unsigned v[64];
      if (lane < 16) {
        v[t] = lane * 3;
        __syncwarp(0x0000FFFFu);
        r = v[t - lane + 15 - lane];
      }
      break;
    }
    case 27:  // lanes that return count as arrived
      if (lane >= 20) return;
      r = __shfl_down_sync(full, lane, 1);
      break;
    case 28: {  // a collective waits for its own warp, not for the block
      if (t / warpSize == 1) {
        __syncthreads();
        r = __reduce_add_sync(full, 1u);
      } else {
        r = __reduce_add_sync(full, 2u);
        __syncthreads();
      }
      break;
    }
    default: break;
  }
  out[blockIdx.x * blockDim.x + t] = r;
}

struct collective_case {
  int which;
  const char* what;
  unsigned long long (*want)(unsigned lane);  // ~0ull: takes no part
};

constexpr unsigned long long none = ~0ull;

const collective_case collective_cases[] = {
    {0, "shfl width 8", [](unsigned l) -> unsigned long long { return ((l & ~7u) + 3) * 10; }},
    {1, "shfl src past width", [](unsigned l) -> unsigned long long { return (l & ~15u) + 1; }},
    {2, "shfl src -1", [](unsigned) -> unsigned long long { return 31; }},
    {3, "shfl_up width 8", [](unsigned l) -> unsigned long long { return l % 8 >= 2 ? l - 2 : l; }},
    {4, "shfl_down width 16", [](unsigned l) -> unsigned long long { return l % 16 + 3 < 16 ? l + 3 : l; }},
    {5, "shfl_xor", [](unsigned l) -> unsigned long long { return l ^ 5; }},
    // A source in a higher segment keeps the caller's value; in a lower one it is read.
    {6, "shfl_xor across segments", [](unsigned l) -> unsigned long long { return (l & 8) != 0 ? l ^ 12 : l; }},
    {7, "shfl_down 64-bit", [](unsigned l) -> unsigned long long { return (1ull << 40) + (l < 31 ? l + 1 : l); }},
    {8, "shfl_up double", [](unsigned l) -> unsigned long long { return l == 0 ? 0 : l - 1; }},
    {9, "two masks at once", [](unsigned l) -> unsigned long long { return l % 2 == 0 ? 4 : 14; }},
    {10, "ballot", [](unsigned) -> unsigned long long { return 0x49249249u; }},
    {11, "ballot of half a warp", [](unsigned l) -> unsigned long long { return l < 16 ? 0xAAAAu : none; }},
    {12, "any and all", [](unsigned) -> unsigned long long { return 1100; }},
    {13, "all of half a warp", [](unsigned l) -> unsigned long long { return l >= 16 ? 1 : none; }},
    {14, "activemask", [](unsigned) -> unsigned long long { return 0xFFFFFFFFu; }},
    {15, "match_any", [](unsigned l) -> unsigned long long { return 0x49249249u << (l % 3); }},
    {16, "match_any of odd lanes", [](unsigned l) -> unsigned long long {
       return l % 2 == 1 ? (0xAull << (l / 4 * 4)) : none;
     }},
    {17, "match_all equal", [](unsigned) -> unsigned long long { return 0xFFFFFFFFull | (1ull << 32); }},
    {18, "match_all differing", [](unsigned) -> unsigned long long { return 0; }},
    {19, "reduce_add", [](unsigned) -> unsigned long long { return 496; }},
    {20, "reduce_min signed", [](unsigned) -> unsigned long long { return static_cast<unsigned>(-10); }},
    {21, "reduce_max signed", [](unsigned) -> unsigned long long { return 21; }},
    {22, "reduce_max unsigned", [](unsigned) -> unsigned long long { return 0x8000001Fu; }},
    {23, "reduce_min unsigned", [](unsigned) -> unsigned long long { return 5; }},
    {24, "reduce_add of 8 lanes", [](unsigned l) -> unsigned long long { return l < 8 ? 8 : none; }},
    {25, "reduce and/or/xor", [](unsigned) -> unsigned long long { return 0xFFFFFFFFu; }},
    {26, "syncwarp of half a warp", [](unsigned l) -> unsigned long long { return l < 16 ? (15 - l) * 3 : none; }},
    {27, "lanes that returned", [](unsigned l) -> unsigned long long {
       return l >= 20 ? none : l < 19 ? l + 1 : l;
     }},
};

TEST_P(Device, WarpCollectivesGiveEveryLaneItsResult) {
  for (const collective_case& c : collective_cases) {
    // Reading a lane that returned is a finding of strict mode's checks.
    const qelcu_test::strict_as relaxed(c.which == 27 ? false : hrt::strict());
    device_vec<unsigned long long> out(3 * 64, none);
    qelcuda::launch(collective_kf, 3, 64, c.which, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    const std::vector<unsigned long long> got = out.host();
    for (unsigned i = 0; i < 3 * 64; ++i) ASSERT_EQ(got[i], c.want(i % 32)) << c.what << ", thread " << i;
  }
}

// A partial last warp: its missing lanes count as returned.
TEST_P(Device, WarpCollectivesOfAPartialWarp) {
  const struct {
    int which;
    unsigned long long want_lane_10;
  } cases[] = {{10, 0x9249u /* ballot of lanes 0, 3, .. 15 */}, {14, 0xFFFFu}, {19, 120}, {4, 13}, {5, 15}};
  for (const auto& c : cases) {
    device_vec<unsigned long long> out(48, 0);
    qelcuda::launch(collective_kf, 1, 48, c.which, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << c.which;
    EXPECT_EQ(out.host()[32 + 10], c.want_lane_10) << c.which;
  }
  device_vec<unsigned long long> out(48, 0);
  qelcuda::launch(collective_kf, 1, 48, 7, out.ptr);  // shfl_down from a missing lane: its own value
  EXPECT_EQ(out.host()[32 + 15], (1ull << 40) + 15);
}

TEST_P(Device, AWarpCollectiveWaitsForItsWarpOnly) {
  const qelcu_test::strict_as relaxed(false);  // its warps meet at two barriers: a finding of strict mode
  device_vec<unsigned long long> out(2 * 64, 0);
  qelcuda::launch(collective_kf, 2, 64, 28, out.ptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<unsigned long long> got = out.host();
  for (unsigned i = 0; i < 2 * 64; ++i) ASSERT_EQ(got[i], i % 64 < 32 ? 64u : 32u) << i;
}

// Barriers first, then the third warp meets in collectives while the others
// wait at the next barrier or are still on their way; the last warp has returned.
__global__ void barriers_then_warps_kf(unsigned* out) {
  __shared__ unsigned s[128];
  const unsigned t = threadIdx.x, w = t / 32, lane = t % 32;
  if (w == 3) return;
  s[t] = t * 3;
  __syncthreads();
  unsigned v = s[(t + 32) % 96];
  __syncthreads();
  int arrived = 0;  // every thread that has not returned, as a barrier counts them
  if (w == 2) {
    v += __shfl_down_sync(0xFFFFFFFFu, v, 1);
    v += __ballot_sync(0xFFFFFFFFu, lane < 3);
    s[t] = v;
    arrived = __syncthreads_count(1);
  } else {
    arrived = __syncthreads_count(1);  // released only once warp 2 has written
    v += __shfl_xor_sync(0xFFFFFFFFu, v, 1) + s[64 + lane];
  }
  __syncthreads();
  s[t] = v;
  __syncthreads();
  out[blockIdx.x * 128 + t] = s[95 - t] + v + static_cast<unsigned>(arrived) * 100000;
}

TEST_P(Device, CollectivesAfterBarriersFindEveryThreadWhereItWaits) {
  const qelcu_test::strict_as relaxed(false);  // its warps meet at two barriers: a finding of strict mode
  constexpr unsigned blocks = 5;
  device_vec<unsigned> out(blocks * 128, 7);
  qelcuda::launch(barriers_then_warps_kf, blocks, 128, out.ptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<unsigned> v(96);
  for (unsigned t = 0; t < 96; ++t) v[t] = 3 * ((t + 32) % 96);
  std::vector<unsigned> after(96);
  for (unsigned t = 64; t < 96; ++t) after[t] = v[t] + (t % 32 < 31 ? v[t + 1] : v[t]) + 7;
  for (unsigned t = 0; t < 64; ++t) after[t] = v[t] + v[t ^ 1] + after[64 + t % 32];
  const std::vector<unsigned> got = out.host();
  for (unsigned i = 0; i < blocks * 128; ++i) {
    const unsigned t = i % 128;
    ASSERT_EQ(got[i], t >= 96 ? 7u : after[95 - t] + after[t] + 96 * 100000) << "thread " << i;
  }
}

// ---- long chains of full-warp shuffles ------------------------------------------------
// Round i's call, the same in the kernel and in the lockstep reference.
struct chain_call {
  int kind;  // 0 down, 1 up, 2 xor, 3 indexed in 16-lane segments, 4 ballot
  unsigned param;
};

// Runs of 40 calls of one kind, so that lanes with no source run far ahead,
// and a ballot now and then.
__host__ __device__ inline chain_call chain_round(int i) {
  const int kind = i % 70 == 69 ? 4 : i / 40 % 4;
  const unsigned param = kind == 0 ? 1u + static_cast<unsigned>(i % 7)
                         : kind == 1 ? 1u + static_cast<unsigned>(i % 5)
                         : kind == 2 ? static_cast<unsigned>(i % 32)
                                     : static_cast<unsigned>(i * 7 % 32);
  return {kind, param};
}

__host__ __device__ inline unsigned long long chain_step(unsigned long long v, int kind, unsigned long long got) {
  switch (kind) {
    case 0: return v * 3 + got;
    case 1: return v ^ (got << 1);
    case 2: return v + got;
    case 3: return v - got;
    default: return v + got;
  }
}

// Lane 29 of each warp returns at round `leave` (none when it is past the end).
__global__ void shuffle_chain_kf(int rounds, int leave, unsigned long long* out) {
  const unsigned full = 0xFFFFFFFFu, lane = threadIdx.x % warpSize;
  unsigned long long v = threadIdx.x * 2654435761ull + blockIdx.x;
  for (int i = 0; i < rounds; ++i) {
    if (lane == 29 && i == leave) break;
    const chain_call c = chain_round(i);
    unsigned long long got = 0;
    switch (c.kind) {
      case 0: got = __shfl_down_sync(full, v, c.param); break;
      case 1: got = __shfl_up_sync(full, v, c.param); break;
      case 2: got = __shfl_xor_sync(full, v, static_cast<int>(c.param)); break;
      case 3: got = __shfl_sync(full, v, static_cast<int>(c.param), 16); break;
      default: got = __ballot_sync(full, static_cast<int>(v & 1)); break;
    }
    v = chain_step(v, c.kind, got);
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

// The warp in lockstep: every lane's source is read before any lane moves on.
std::vector<unsigned long long> shuffle_chain_reference(unsigned blocks, unsigned threads, int rounds, int leave) {
  std::vector<unsigned long long> out(blocks * threads);
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned w = 0; w < threads / 32; ++w) {
      unsigned long long v[32], got[32];
      for (unsigned l = 0; l < 32; ++l) v[l] = (w * 32 + l) * 2654435761ull + b;
      for (int i = 0; i < rounds; ++i) {
        const bool gone = i >= leave;  // lane 29
        const chain_call c = chain_round(i);
        uint32_t votes = 0;
        for (unsigned l = 0; l < 32; ++l)
          if ((v[l] & 1) != 0 && !(gone && l == 29)) votes |= 1u << l;
        for (unsigned l = 0; l < 32; ++l) {
          int src = static_cast<int>(l);
          switch (c.kind) {
            case 0: src = l + c.param < 32 ? static_cast<int>(l + c.param) : -1; break;
            case 1: src = l >= c.param ? static_cast<int>(l - c.param) : -1; break;
            case 2: src = static_cast<int>(l ^ c.param); break;
            case 3: src = static_cast<int>((l & ~15u) | (c.param & 15u)); break;
            default: break;
          }
          got[l] = c.kind == 4 ? votes : src < 0 || (gone && src == 29) ? v[l] : v[src];
        }
        for (unsigned l = 0; l < 32; ++l)
          if (!(gone && l == 29)) v[l] = chain_step(v[l], c.kind, got[l]);
      }
      for (unsigned l = 0; l < 32; ++l) out[b * threads + w * 32 + l] = v[l];
    }
  }
  return out;
}

// Lanes run ahead of one another by more calls than the values each keeps;
// each still reads its source's value of the same call, and a lane that has
// returned gives the reader its own.
TEST_P(Device, LongChainsOfFullWarpShufflesMatchLockstep) {
  constexpr unsigned blocks = 3, threads = 96;
  constexpr int rounds = 200;
  for (const int leave : {rounds, 37}) {
    // Reading a lane that returned is a finding of strict mode's checks.
    const qelcu_test::strict_as relaxed(leave < rounds ? false : hrt::strict());
    device_vec<unsigned long long> out(blocks * threads, 0);
    qelcuda::launch(shuffle_chain_kf, blocks, threads, rounds, leave, out.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << leave;
    const std::vector<unsigned long long> got = out.host(),
                                          want = shuffle_chain_reference(blocks, threads, rounds, leave);
    for (unsigned i = 0; i < blocks * threads; ++i) ASSERT_EQ(got[i], want[i]) << "leave " << leave << ", thread " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(CpuThreads, Device,
                         testing::Values(device_setting{1, false}, device_setting{3, false}, device_setting{0, false},
                                         device_setting{1, true}, device_setting{0, true}),
                         [](const testing::TestParamInfo<device_setting>& p) {
                           return (p.param.threads == 0 ? std::string("default") : std::to_string(p.param.threads)) +
                                  (p.param.unchecked ? "_unchecked" : "");
                         });

}  // namespace

namespace {

using Launch = qelcu_test::RuntimeTest;

__global__ void fill_shared_kf(int* out, unsigned bytes) {
  QELCU_DYNAMIC_SHARED(unsigned char, bytes_of_block);
  for (unsigned i = threadIdx.x; i < bytes; i += blockDim.x) bytes_of_block[i] = static_cast<unsigned char>(i);
  __syncthreads();
  if (threadIdx.x == 0) {
    int sum = 0;
    for (unsigned i = 0; i < bytes; ++i) sum += bytes_of_block[i];
    out[blockIdx.x] = sum;
  }
}

int fill_sum(unsigned bytes) {
  int s = 0;
  for (unsigned i = 0; i < bytes; ++i) s += static_cast<unsigned char>(i);
  return s;
}

// What a GPU refuses is refused before anything runs, with its error; the
// attribute raises the dynamic shared memory a kernel may have, up to the maximum.
TEST_F(Launch, RefusesWhatAGpuRefuses) {
  device_vec<int> out(2, -1);
  const auto ran = [&] { return out.host()[0] != -1; };
  const size_t above_default = hrt::shared_memory_default + 1;
  struct refusal {
    const char* what;
    qelcuda::launch_shape shape;
    cudaError_t code;
  };
  const cudaStream_t some_stream = reinterpret_cast<cudaStream_t>(&out);
  for (const refusal& r : {refusal{"1025 threads", {1, dim3(32, 33)}, cudaErrorInvalidConfiguration},
                           refusal{"block z of 65", {1, dim3(1, 1, 65)}, cudaErrorInvalidConfiguration},
                           refusal{"shared bytes above 48 KB", {1, 32, above_default}, cudaErrorInvalidValue},
                           refusal{"a stream that does not exist", {1, 32, 0, some_stream}, cudaErrorInvalidResourceHandle}}) {
    qelcuda::launch(fill_shared_kf, r.shape, out.ptr, 16u);
    EXPECT_EQ(cudaGetLastError(), r.code) << r.what;
    EXPECT_FALSE(ran()) << r.what;
  }
  EXPECT_EQ(cudaFuncSetAttribute(fill_shared_kf, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 static_cast<int>(hrt::shared_memory_optin + 1)),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(fill_shared_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, -1), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaFuncSetAttribute(fill_shared_kf, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 static_cast<int>(hrt::shared_memory_optin)),
            cudaSuccess);
  const unsigned most = static_cast<unsigned>(hrt::shared_memory_optin);
  qelcuda::launch(fill_shared_kf, {2, 256, most}, out.ptr, most);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.host(), std::vector<int>(2, fill_sum(most)));
  qelcuda::launch(fill_shared_kf, {2, 256, most + 1}, out.ptr, most);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // The attribute belongs to its kernel.
  qelcuda::launch(scan_kf, {1, 32, above_default}, out.ptr, out.ptr, 0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(Launch, LaunchKernelExTakesTheConfiguration) {
  device_vec<int> out(3, -1);
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(3);
  config.blockDim = dim3(64);
  config.dynamicSmemBytes = 1000;
  ASSERT_EQ(cudaLaunchKernelEx(&config, fill_shared_kf, out.ptr, 1000u), cudaSuccess);
  EXPECT_EQ(out.host(), std::vector<int>(3, fill_sum(1000)));
  config.blockDim = dim3(2048);
  EXPECT_EQ(cudaLaunchKernelEx(&config, fill_shared_kf, out.ptr, 1000u), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaLaunchKernelEx(static_cast<const cudaLaunchConfig_t*>(nullptr), fill_shared_kf, out.ptr, 1000u),
            cudaErrorInvalidValue);
  cudaGetLastError();
}

// Counts the kernel frames unwound when a block fails.
std::atomic<int> unwound{0};
struct unwinds {
  ~unwinds() { unwound.fetch_add(1); }
};

__global__ void trap_while_others_wait_kf(int* out) {
  unwinds frame;
  if (threadIdx.x == 77) __trap();
  __syncthreads();
  out[threadIdx.x] = 1;
}

// Lane 0 waits for lane 1 at a warp barrier while lane 1 waits for the block.
__global__ void deadlock_kf(int* out) {
  if (threadIdx.x == 0) {
    __syncwarp(0x3u);
  } else {
    __syncthreads();
  }
  out[threadIdx.x] = 1;
}

// A failure in a block whose other threads wait ends the launch, unwinding
// each waiting thread; a block whose threads can never all meet fails rather
// than hang. Both are kernel failures, sticky until cudaDeviceReset.
TEST_F(Launch, AFailedBlockEndsItsWaitingThreads) {
  const qelcu_test::eager_streams eager;  // what the launch itself reports and prints
  {
    device_vec<int> out(128, 0);
    unwound = 0;
    const qelcu_test::schedule_scope in_order("forward");  // the count below is index order's
    qelcuda::launch(trap_while_others_wait_kf, 1, 128, out.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(unwound.load(), 78) << "threads 0-76 waited, 77 trapped; 78-127 never started";
  }
  cudaDeviceReset();
  {
    device_vec<int> out(64, 0);
    testing::internal::CaptureStderr();
    qelcuda::launch(deadlock_kf, 1, 64, out.ptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    // Strict mode's check names the two places instead.
    EXPECT_NE(err.find(hrt::strict() ? "waits in __syncwarp" : "cannot complete"), std::string::npos) << err;
  }
  cudaDeviceReset();
  device_vec<int> out(128, 0);  // and the next launch runs
  qelcuda::launch(trap_while_others_wait_kf, 1, 76, out.ptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

__global__ void reverse_block_kf(int* v) {
  __shared__ int s[64];
  s[threadIdx.x] = v[threadIdx.x];
  __syncthreads();
  v[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}

// A thread of a waiting block launches a kernel that waits too: it runs on the
// same CPU thread, inside the outer block, whose threads and shared memory it
// leaves as they were.
__global__ void launch_inside_kf(int* v, int* seen) {
  __shared__ int mine[64];
  mine[threadIdx.x] = static_cast<int>(threadIdx.x) * 3;
  __syncthreads();
  if (threadIdx.x == 5) qelcuda::launch(reverse_block_kf, 1, 64, v);
  __syncthreads();
  seen[threadIdx.x] = mine[63 - threadIdx.x] + 1000 * static_cast<int>(threadIdx.x == 5 ? threadIdx.y + 1 : 0);
}

TEST_F(Launch, AWaitingKernelMayLaunchOneThatWaits) {
  std::vector<int> h(64);
  std::iota(h.begin(), h.end(), 0);
  device_vec<int> v(h), seen(64, -1);
  qelcuda::launch(launch_inside_kf, 1, 64, v.ptr, seen.ptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> got = v.host(), s = seen.host();
  for (int t = 0; t < 64; ++t) {
    EXPECT_EQ(got[static_cast<size_t>(t)], 63 - t);
    EXPECT_EQ(s[static_cast<size_t>(t)], (63 - t) * 3 + (t == 5 ? 1000 : 0)) << t;
  }
}

// A kilobyte a frame, `depth` frames deep; each frame is lent to the next, so
// that no compiler folds the recursion into a loop.
__device__ int deep(int depth, volatile char* caller) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  frame[1] = caller[0];
  return depth == 0 ? frame[1] : deep(depth - 1, frame) + frame[0];
}

__global__ void deep_kf(int* out, int depth) {
  __syncthreads();  // thread 1 goes on, on a fiber of its own, as the last to arrive
  volatile char first = 0;
  if (threadIdx.x == 1) out[0] = deep(depth, &first);
}

// A thread that overflows its stack ends the process with one line that names
// the kernel and the size, and how to raise it; raised, the same launch runs.
TEST_F(Launch, StackOverflowNamesTheLaunchAndTheRemedy) {
  const qelcu_test::eager_streams eager;  // the launch itself overflows
  device_vec<int> out(1, 0);
  size_t stack = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  const int too_deep = static_cast<int>(stack / 1024) + 8;
  const qelcu_test::schedule_scope in_order("forward");  // thread 1 is to arrive last
#if !QELCU_TEST_THREAD_SANITIZER  // there the process dies of the overflow without the line
  EXPECT_EXIT(
      {
        qelcuda::launch<deep_kf>(1, 2, out.ptr, too_deep);
        std::exit(0);
      },
      testing::KilledBySignal(SIGSEGV),
      "^qelcuda: a kernel thread overflowed its stack of " + std::to_string(stack) +
          " bytes \\(kernel [^,]*deep_kf, grid \\(1,1,1\\), block \\(2,1,1\\), blockIdx \\(0,0,0\\), threadIdx \\(1,0,0\\)\\); "
          "raise it with cudaDeviceSetLimit\\(cudaLimitStackSize, bytes\\) or QELCU_STACK_SIZE\n$");
#endif
  ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4 * stack + 64 * 1024), cudaSuccess);
  size_t raised = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&raised, cudaLimitStackSize), cudaSuccess);
  EXPECT_GE(raised, 4 * stack + 64 * 1024);
  qelcuda::launch<deep_kf>(1, 2, out.ptr, too_deep);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 1), cudaErrorUnsupportedLimit);
  cudaGetLastError();
}

// Thread 1 raises the limit on its fiber, of the old size, before the block's
// later threads get theirs.
__global__ void raise_stack_kf(size_t bytes) {
  if (threadIdx.x == 1) cudaDeviceSetLimit(cudaLimitStackSize, bytes);
  __syncthreads();
}

__global__ void all_deep_kf(int* out, int depth) {
  __syncthreads();
  volatile char first = 0;
  out[threadIdx.x] = deep(depth, &first);
}

// A fiber that was running when the limit was raised is not reused at its old
// size: every thread of a later launch has the raised stack.
TEST_F(Launch, AStackRaisedMidLaunchHoldsForEveryLaterThread) {
  constexpr unsigned threads = 64;
  device_vec<int> out(threads, 0);
  size_t stack = 0;
  ASSERT_EQ(cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  const int too_deep = static_cast<int>(stack / 1024) + 8;
  // One block each: both launches run on this thread, on one set of fibers.
  qelcuda::launch<raise_stack_kf>(1, threads, 4 * stack + 64 * 1024);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  qelcuda::launch<all_deep_kf>(1, threads, out.ptr, too_deep);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int v : out.host()) EXPECT_EQ(v, too_deep * (too_deep + 1) / 2 + 1);  // the frames, and the first one's caller
}

}  // namespace
