// Device atomics and fences: every atomic's wraps and edge values in all three
// scopes, exact totals under contention from many CPU threads, and a result
// published across blocks through fences (which ThreadSanitizer must accept).
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

using qelcu_test::RuntimeTest;
namespace hrt = qelcu_test::hrt;

enum class op { add, sub, exch, min, max, inc, dec, cas, and_, or_, xor_ };

template <class T, class... U>
constexpr bool one_of = (std::is_same<T, U>::value || ...);

using ull = unsigned long long;

// CUDA's overload sets.
template <class T> constexpr bool has_add = one_of<T, int, unsigned, ull, float, double>;
template <class T> constexpr bool has_sub = one_of<T, int, unsigned>;
template <class T> constexpr bool has_exch = one_of<T, int, unsigned, ull, float>;
template <class T> constexpr bool has_minmax = one_of<T, int, unsigned, long long, ull>;
template <class T> constexpr bool has_incdec = one_of<T, unsigned>;
template <class T> constexpr bool has_cas = one_of<T, int, unsigned, ull, unsigned short>;
template <class T> constexpr bool has_bits = one_of<T, int, unsigned, ull>;

// One call of `name` in scope 0 (device), 1 (_block) or 2 (_system).
#define QELCU_SCOPED(name, ...) \
  (scope == 0 ? name(__VA_ARGS__) : scope == 1 ? name##_block(__VA_ARGS__) : name##_system(__VA_ARGS__))

template <class T>
__device__ T apply(op o, int scope, T* w, T val, T compare) {
  if constexpr (has_add<T>) {
    if (o == op::add) return QELCU_SCOPED(atomicAdd, w, val);
  }
  if constexpr (has_sub<T>) {
    if (o == op::sub) return QELCU_SCOPED(atomicSub, w, val);
  }
  if constexpr (has_exch<T>) {
    if (o == op::exch) return QELCU_SCOPED(atomicExch, w, val);
  }
  if constexpr (has_minmax<T>) {
    if (o == op::min) return QELCU_SCOPED(atomicMin, w, val);
    if (o == op::max) return QELCU_SCOPED(atomicMax, w, val);
  }
  if constexpr (has_incdec<T>) {
    if (o == op::inc) return QELCU_SCOPED(atomicInc, w, val);
    if (o == op::dec) return QELCU_SCOPED(atomicDec, w, val);
  }
  if constexpr (std::is_same<T, unsigned short>::value) {
    if (o == op::cas) return atomicCAS(w, compare, val);  // no scoped forms
  } else if constexpr (has_cas<T>) {
    if (o == op::cas) return QELCU_SCOPED(atomicCAS, w, compare, val);
  }
  if constexpr (has_bits<T>) {
    if (o == op::and_) return QELCU_SCOPED(atomicAnd, w, val);
    if (o == op::or_) return QELCU_SCOPED(atomicOr, w, val);
    if (o == op::xor_) return QELCU_SCOPED(atomicXor, w, val);
  }
  (void)w, (void)val, (void)compare, (void)scope;
  return T(0x5A);  // an op the type lacks: the table never asks for one
}

template <class T>
bool is_nan(T v) {
  if constexpr (std::is_floating_point<T>::value) return v != v;
  else return false;
}

template <class T>
struct atomic_case {
  op o;
  T init, val, compare, now;  // compare: atomicCAS only
};

constexpr int max_words = 256;

// Thread i applies case i % n in scope i / n to its own word, in global
// memory or in a shared copy (the barriers keep a wide CAS's neighbours in
// place while it runs).
template <class T>
__global__ void apply_kf(const atomic_case<T>* cases, int n, T* words, T* olds, bool in_shared) {
  __shared__ T s[max_words];
  const int i = static_cast<int>(threadIdx.x);
  if (in_shared) s[i] = words[i];
  __syncthreads();
  const atomic_case<T> c = cases[i % n];
  olds[i] = apply(c.o, i / n, in_shared ? &s[i] : &words[i], c.val, c.compare);
  __syncthreads();
  if (in_shared) words[i] = s[i];
}

// Every case in all three scopes: the call returns the initial word, and
// leaves `now`, bit for bit. The words are adjacent, so a 16-bit CAS that
// wrote its whole 32-bit neighbourhood would change a neighbour.
template <class T>
void check_cases_in(const std::vector<atomic_case<T>>& cases, bool in_shared) {
  const int n = static_cast<int>(cases.size());
  ASSERT_LE(3 * n, max_words);
  std::vector<T> init(3 * n);
  for (int i = 0; i < 3 * n; ++i) init[i] = cases[i % n].init;
  atomic_case<T>* d_cases = nullptr;
  T *d_words = nullptr, *d_olds = nullptr;
  ASSERT_EQ(cudaMalloc(&d_cases, n * sizeof(atomic_case<T>)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_words, 3 * n * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_olds, 3 * n * sizeof(T)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_cases, cases.data(), n * sizeof(atomic_case<T>), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_words, init.data(), 3 * n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  qelcuda::launch(apply_kf<T>, 1, 3 * n, static_cast<const atomic_case<T>*>(d_cases), n, d_words, d_olds, in_shared);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<T> words(3 * n), olds(3 * n);
  ASSERT_EQ(cudaMemcpy(words.data(), d_words, 3 * n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(olds.data(), d_olds, 3 * n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d_cases);
  cudaFree(d_words);
  cudaFree(d_olds);
  for (int i = 0; i < 3 * n; ++i) {
    const atomic_case<T>& c = cases[i % n];
    SCOPED_TRACE(testing::Message() << "case " << i % n << " (op " << static_cast<int>(c.o) << "), scope " << i / n);
    EXPECT_EQ(std::memcmp(&olds[i], &c.init, sizeof(T)), 0) << "returned " << olds[i] << ", not " << c.init;
    // A sum's NaN payload is the processor's choice; anything else keeps its bits.
    const bool any_nan = c.o == op::add && is_nan(c.now);
    if (any_nan) {
      EXPECT_NE(words[i], words[i]) << "left " << words[i] << ", not NaN";
    } else {
      EXPECT_EQ(std::memcmp(&words[i], &c.now, sizeof(T)), 0) << "left " << words[i] << ", not " << c.now;
    }
  }
}

template <class T>
void check_cases(const std::vector<atomic_case<T>>& cases) {
  for (const bool in_shared : {false, true}) {
    SCOPED_TRACE(in_shared ? "shared memory" : "global memory");
    check_cases_in(cases, in_shared);
  }
}

using Atomics = RuntimeTest;

TEST_F(Atomics, SignedIntWrapsAndCompares) {
  QELCU_NEEDS_DEVICE();
  check_cases<int>({
      {op::add, INT_MAX, 1, 0, INT_MIN},
      {op::add, -5, 3, 0, -2},
      {op::sub, INT_MIN, 1, 0, INT_MAX},
      {op::exch, -1, 7, 0, 7},
      {op::min, 0, -1, 0, -1},
      {op::min, INT_MIN, INT_MAX, 0, INT_MIN},
      {op::max, -7, -5, 0, -5},
      {op::max, INT_MAX, INT_MIN, 0, INT_MAX},
      {op::cas, 3, 9, 3, 9},
      {op::cas, 3, 9, 4, 3},
      {op::and_, -1, 0x0F0F, 0, 0x0F0F},
      {op::or_, INT_MIN, 1, 0, INT_MIN + 1},
      {op::xor_, -1, INT_MAX, 0, INT_MIN},
  });
}

TEST_F(Atomics, UnsignedIntWrapsAndCounters) {
  QELCU_NEEDS_DEVICE();
  check_cases<unsigned>({
      {op::add, UINT_MAX, 1, 0, 0},
      {op::sub, 0, 1, 0, UINT_MAX},
      {op::exch, 0, UINT_MAX, 0, UINT_MAX},
      {op::min, UINT_MAX, 1, 0, 1},  // compared unsigned: a signed compare keeps UINT_MAX
      {op::max, 1, 0x80000000u, 0, 0x80000000u},
      // inc: old >= val ? 0 : old + 1
      {op::inc, 4, 5, 0, 5},
      {op::inc, 5, 5, 0, 0},
      {op::inc, 7, 5, 0, 0},
      {op::inc, 0, 0, 0, 0},
      {op::inc, UINT_MAX - 1, UINT_MAX, 0, UINT_MAX},
      {op::inc, UINT_MAX, UINT_MAX, 0, 0},
      // dec: old == 0 || old > val ? val : old - 1
      {op::dec, 3, 5, 0, 2},
      {op::dec, 5, 5, 0, 4},
      {op::dec, 0, 5, 0, 5},
      {op::dec, 9, 5, 0, 5},
      {op::dec, 1, 0, 0, 0},
      {op::dec, 0, UINT_MAX, 0, UINT_MAX},
      {op::cas, UINT_MAX, 1, UINT_MAX, 1},
      {op::and_, 0xF0F0F0F0u, 0xFF00FF00u, 0, 0xF000F000u},
      {op::or_, 0x0000FFFFu, 0xFFFF0000u, 0, UINT_MAX},
      {op::xor_, 0xAAAAAAAAu, UINT_MAX, 0, 0x55555555u},
  });
}

TEST_F(Atomics, SixtyFourBitWords) {
  QELCU_NEEDS_DEVICE();
  check_cases<ull>({
      {op::add, ULLONG_MAX, 2, 0, 1},
      {op::add, 0xFFFFFFFFull, 1, 0, 0x100000000ull},  // the carry into the high half
      {op::exch, 1, 1ull << 63, 0, 1ull << 63},
      {op::min, 1ull << 63, 1, 0, 1},
      {op::max, 1, ULLONG_MAX, 0, ULLONG_MAX},
      {op::cas, 0x100000000ull, 5, 0, 0x100000000ull},  // low halves equal, high differ: no swap
      {op::cas, 0x100000000ull, 5, 0x100000000ull, 5},
      {op::and_, ULLONG_MAX, 1ull << 40, 0, 1ull << 40},
      {op::or_, 1, 1ull << 63, 0, (1ull << 63) | 1},
      {op::xor_, ULLONG_MAX, 0xFFFFFFFFull, 0, 0xFFFFFFFF00000000ull},
  });
  check_cases<long long>({
      {op::min, 0, LLONG_MIN, 0, LLONG_MIN},
      {op::min, -1, 1, 0, -1},
      {op::max, LLONG_MIN, -1, 0, -1},
      {op::max, 0x100000000ll, 0xFFFFFFFFll, 0, 0x100000000ll},
  });
}

TEST_F(Atomics, SixteenBitCasLeavesItsNeighbours) {
  QELCU_NEEDS_DEVICE();
  check_cases<unsigned short>({
      {op::cas, 0xFFFF, 0, 0xFFFF, 0},
      {op::cas, 0x1234, 0xFFFF, 0x1235, 0x1234},
      {op::cas, 0, 0xBEEF, 0, 0xBEEF},
  });
}

TEST_F(Atomics, FloatingPointRoundsToNearestAndKeepsBits) {
  QELCU_NEEDS_DEVICE();
  const float fnan_payload = qelcu_test::bits<float>(0x7FC00123u);
  std::vector<atomic_case<float>> f = {
      {op::add, 1.0f, 0x1p-24f, 0, 1.0f},  // a tie: to even
      {op::add, 1.0f, 0x1.8p-24f, 0, 1.0f + 0x1p-23f},
      {op::add, 0x1p24f, 1.0f, 0, 0x1p24f},
      {op::add, -0.0f, 0.0f, 0, 0.0f},
      {op::add, fnan_payload, 1.0f, 0, qelcuda::fnan},  // a word holding NaN still updates
      {op::add, qelcuda::finf, -qelcuda::finf, 0, qelcuda::fnan},
      {op::exch, 1.0f, fnan_payload, 0, fnan_payload},  // exchanges keep every bit
      {op::exch, fnan_payload, -0.0f, 0, -0.0f},
  };
#if QELCUDA_BACKEND_HOST
  // Kept here; a GPU's float atomicAdd on global memory flushes it to zero.
  f.push_back({op::add, 0x1p-149f, 0x1p-149f, 0, 0x1p-148f});
#endif
  check_cases<float>(f);
  check_cases<double>({
      {op::add, 1.0, 0x1p-53, 0, 1.0},
      {op::add, 1.0, 0x1.8p-53, 0, 1.0 + 0x1p-52},
      {op::add, 0.1, 0.2, 0, 0.30000000000000004},
      {op::add, 0x1p-1074, 0x1p-1074, 0, 0x1p-1073},
  });
}

// ---- contention: many CPU threads on the same words --------------------------------

struct shared_words {
  unsigned hist[256];
  ull count;
  float fsum;
  double dsum;
  int imin, imax;
  unsigned ring, down, left, mask;
  ull bits, xored;
  unsigned cas_count;
  unsigned short pair[2];
  int last;
};

__device__ unsigned bin_of(unsigned i) { return (i * 2654435761u) >> 24; }
__device__ int signed_of(unsigned i) { return static_cast<int>(i * 2654435761u); }

__global__ void contend_kf(shared_words* w, int* olds, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  atomicAdd(&w->hist[bin_of(i)], 1u);
  atomicAdd_system(&w->count, 1ull);
  atomicAdd(&w->fsum, 1.0f);
  atomicAdd_block(&w->dsum, static_cast<double>(i));
  atomicMin(&w->imin, signed_of(i));
  atomicMax(&w->imax, signed_of(i));
  atomicInc(&w->ring, 999u);
  atomicDec(&w->down, 999u);
  atomicSub(&w->left, 1u);
  atomicAnd(&w->mask, ~(1u << (i % 32)));
  atomicOr(&w->bits, 1ull << (i % 64));
  atomicXor(&w->xored, static_cast<ull>(i) * 0x9E3779B97F4A7C15ull);
  // Increments by compare-and-swap, as code without a native atomic does.
  unsigned seen = atomicAdd(&w->cas_count, 0u), was;
  while ((was = atomicCAS(&w->cas_count, seen, seen + 1)) != seen) seen = was;
  unsigned short* half = &w->pair[i & 1];
  unsigned short h = atomicCAS(half, 0, 0), hw;  // a read that is atomic too
  while ((hw = atomicCAS(half, h, static_cast<unsigned short>(h + 1))) != h) h = hw;
  olds[i] = atomicExch(&w->last, static_cast<int>(i) + 1);
}

TEST_F(Atomics, ExactTotalsUnderContentionAtEveryThreadCount) {
  QELCU_NEEDS_DEVICE();
  const unsigned n = 1u << 18;
  std::vector<unsigned> hist(256, 0);
  int imin = INT_MAX, imax = INT_MIN;
  ull xored = 0;
  double dsum = 0;
  for (unsigned i = 0; i < n; ++i) {
    ++hist[(i * 2654435761u) >> 24];
    imin = std::min(imin, static_cast<int>(i * 2654435761u));
    imax = std::max(imax, static_cast<int>(i * 2654435761u));
    xored ^= static_cast<ull>(i) * 0x9E3779B97F4A7C15ull;
    dsum += i;
  }
  for (const int threads : {1, 3, 0}) {
    SCOPED_TRACE(testing::Message() << "set_threads(" << threads << ")");
    hrt::set_threads(threads);
    shared_words start{};
    start.imin = INT_MAX;
    start.imax = INT_MIN;
    start.left = n;
    start.mask = UINT_MAX;
    shared_words* d_w = nullptr;
    int* d_olds = nullptr;
    ASSERT_EQ(cudaMalloc(&d_w, sizeof(shared_words)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_olds, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_w, &start, sizeof start, cudaMemcpyHostToDevice), cudaSuccess);
    qelcuda::launch(contend_kf, n / 256, 256, d_w, d_olds, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    shared_words w;
    std::vector<int> olds(n);
    ASSERT_EQ(cudaMemcpy(&w, d_w, sizeof w, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(olds.data(), d_olds, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(d_w);
    cudaFree(d_olds);

    EXPECT_TRUE(std::equal(hist.begin(), hist.end(), w.hist));
    EXPECT_EQ(w.count, n);
    EXPECT_EQ(w.fsum, static_cast<float>(n));  // every partial sum is an exact float
    EXPECT_EQ(w.dsum, dsum);
    EXPECT_EQ(w.imin, imin);
    EXPECT_EQ(w.imax, imax);
    EXPECT_EQ(w.ring, n % 1000);
    EXPECT_EQ(w.down, (1000 - n % 1000) % 1000);
    EXPECT_EQ(w.left, 0u);
    EXPECT_EQ(w.mask, 0u);
    EXPECT_EQ(w.bits, ULLONG_MAX);
    EXPECT_EQ(w.xored, xored);
    EXPECT_EQ(w.cas_count, n);
    EXPECT_EQ(w.pair[0], static_cast<unsigned short>(n / 2));
    EXPECT_EQ(w.pair[1], static_cast<unsigned short>(n / 2));
    // Each exchange saw a value no other one saw: the old values and the last
    // one left are 0..n, each once.
    olds.push_back(w.last);
    std::sort(olds.begin(), olds.end());
    for (unsigned k = 0; k <= n; ++k)
      if (olds[k] != static_cast<int>(k)) {
        ADD_FAILURE() << "exchanges lost or repeated a value at " << k << ": " << olds[k];
        break;
      }
  }
}

// ---- fences: the last block to finish sums what the others published ---------------

struct ticketed_sum {
  unsigned ticket;
  long long total;
  int finishers;
};

// Each block's partial: enough work that the launch spreads over CPU threads.
__host__ __device__ long long partial_of(unsigned b) {
  long long p = 0;
  for (unsigned k = 0; k < 2048; ++k) p += (b ^ k) & 15u;
  return p;
}

// One thread per block, so that the blocks run on different CPU threads; each
// publishes a partial, fences, and takes a ticket. The wrap of atomicInc gives
// the ticket back to 0 for the next launch.
__global__ void last_block_sum_kf(long long* partials, ticketed_sum* s) {
  const unsigned b = blockIdx.x;
  partials[b] = partial_of(b);
  __threadfence();
  if (atomicInc(&s->ticket, gridDim.x - 1) != gridDim.x - 1) return;
  __threadfence();
  long long total = 0;
  for (unsigned k = 0; k < gridDim.x; ++k) total += static_cast<volatile long long*>(partials)[k];
  s->total = total;
  atomicAdd(&s->finishers, 1);
}

TEST_F(Atomics, FencesPublishAcrossBlocks) {
  QELCU_NEEDS_DEVICE();
  const unsigned blocks = 4096;
  long long* d_partials = nullptr;
  ticketed_sum* d_s = nullptr;
  ASSERT_EQ(cudaMalloc(&d_partials, blocks * sizeof(long long)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_s, sizeof(ticketed_sum)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d_s, 0, sizeof(ticketed_sum)), cudaSuccess);
  long long expected = 0;
  for (unsigned b = 0; b < blocks; ++b) expected += partial_of(b);
  for (const int threads : {3, 0}) {
    hrt::set_threads(threads);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << "set_threads(" << threads << "), round " << round);
      ASSERT_EQ(cudaMemset(d_partials, 0, blocks * sizeof(long long)), cudaSuccess);
      qelcuda::launch(last_block_sum_kf, blocks, 1, d_partials, d_s);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      ticketed_sum s;
      ASSERT_EQ(cudaMemcpy(&s, d_s, sizeof s, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(s.ticket, 0u);
      EXPECT_EQ(s.total, expected);
      EXPECT_EQ(s.finishers, 1);
      ASSERT_EQ(cudaMemset(d_s, 0, sizeof(ticketed_sum)), cudaSuccess);
    }
  }
  cudaFree(d_partials);
  cudaFree(d_s);
}

}  // namespace
