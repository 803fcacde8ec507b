/// @file
/// Warp collectives of the CPU runtime. Included by qelcuda/hostrt/runtime.h;
/// include qelcuda/qelcuda.h rather than this.
///
/// A warp is 32 consecutive linear thread indices of a block. A collective
/// waits for the lanes of its mask only (lanes that have returned, and lanes
/// past the end of a partial last warp, count as arrived), never for the rest
/// of the block. Where a GPU leaves a result undefined (a source lane outside
/// the mask) a lane gets its own value back; in strict mode a shuffle that
/// reads a lane of its mask that has returned, a __syncwarp whose mask names
/// one, and a collective whose mask names a lane waiting elsewhere fail the
/// launch instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

/// Lanes in a warp.
constexpr int warpSize = 32;

namespace qelcuda {
namespace hostrt {
namespace detail {

enum class warp_op : unsigned char {
  sync,
  shfl_idx,
  shfl_up,
  shfl_down,
  shfl_xor,
  ballot,
  vote_all,  // 1 when every participant's predicate holds
  match_any,
  match_all,  // result: the mask, and bit 32 when all values matched
  reduce_add,
  reduce_min,   // signed
  reduce_max,   // signed
  reduce_umin,
  reduce_umax,
  reduce_and,
  reduce_or,
  reduce_xor,
};

// The calling lane's result of `op` once every lane of `mask` has called it;
// file and line are the call's, for the checks' reports.
unsigned long long warp_collective(warp_op op, unsigned mask, unsigned long long value, int param, int width,
                                   const char* file, int line);
// warp_collective of a shuffle over the whole warp, the common case, with
// its arguments in registers.
unsigned long long full_warp_shuffle(warp_op op, unsigned long long value, int param, int width, const char* file,
                                     int line);

// The source lane of a shuffle as the instruction finds it, or -1 for none
// (the caller keeps its own value): width splits the warp into segments, and
// a source outside the caller's is none.
inline int shuffle_source(unsigned lane, warp_op op, int param, int width) {
  const unsigned segmask = static_cast<unsigned>(32 - static_cast<unsigned>(width)) & 31u;
  const unsigned b = static_cast<unsigned>(param) & 31u;
  const int min_lane = static_cast<int>(lane & segmask);
  const int max_lane = static_cast<int>((lane & segmask) | (31u & ~segmask));
  int j = static_cast<int>(lane);
  switch (op) {
    case warp_op::shfl_idx: j = min_lane | static_cast<int>(b & ~segmask); break;
    case warp_op::shfl_up: j = static_cast<int>(lane) - static_cast<int>(b); return j >= min_lane ? j : -1;
    case warp_op::shfl_down: j = static_cast<int>(lane + b); break;
    case warp_op::shfl_xor: j = static_cast<int>(lane ^ b); break;
    default: break;
  }
  return j <= max_lane ? j : -1;
}

// A full-warp shuffle implies no memory ordering, so a lane need not wait for
// the whole warp: it records its value, reads its source's value of the same
// call (the k-th full-warp shuffle of each) and goes on, waiting only when its
// source has not recorded that call yet. Each lane keeps its last `ring`
// values. The block runner owns these; the common case reads them in line.
struct shuffle_lanes {
  static constexpr unsigned ring = 16;
  struct lane {
    uint32_t recorded;      // full-warp shuffles it has recorded its value in
    uint32_t passed;        // ... and read its result from
    uint32_t waiters;       // lanes parked until it records the call they read
    uint32_t pass_waiters;  // lanes parked until it passes the call that frees their ring slot
  };
  uint32_t fresh;      // a bit for each warp whose counts the running block has zeroed
  bool flat;           // blockDim.y and blockDim.z are 1: a thread's index is threadIdx.x
  uint32_t floor[32];  // at most the fewest calls a lane of the warp that has not returned has passed
  lane lanes[1024];
  unsigned long long values[1024][ring];
};
// The running block's, while it may shuffle so (forward schedule, not strict).
inline thread_local shuffle_lanes* running_shuffle_lanes = nullptr;

// The common case, in line: the lane's slot free, nobody waiting on it, and
// its source's value there (or none needed); anything else goes the whole way.
inline unsigned long long shuffle_whole_warp(warp_op op, unsigned long long value, int param, int width,
                                             const char* file, int line) {
  if (shuffle_lanes* const L = running_shuffle_lanes) {
    const unsigned t = L->flat ? threadIdx.x : threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned w = t / 32, lane = t % 32;
    shuffle_lanes::lane& me = L->lanes[t];
    const uint32_t k = me.recorded;
    if (((L->fresh >> w) & 1u) != 0 && k < L->floor[w] + shuffle_lanes::ring && (me.waiters | me.pass_waiters) == 0) {
      const int j = shuffle_source(lane, op, param, width);
      const unsigned src = w * 32 + static_cast<unsigned>(j);
      const bool own = j < 0 || static_cast<unsigned>(j) == lane;
      if (own || L->lanes[src].recorded > k) {
        const unsigned long long result = own ? value : L->values[src][k % shuffle_lanes::ring];
        L->values[t][k % shuffle_lanes::ring] = value;
        me.recorded = me.passed = k + 1;
        return result;
      }
    }
  }
  return full_warp_shuffle(op, value, param, width, file, line);
}

// The lanes of the calling thread's warp that exist and have not returned.
unsigned active_lanes();

template <class T>
unsigned long long warp_bits(T v) {
  unsigned long long bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  return bits;
}

template <class T>
T warp_value(unsigned long long bits) {
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  return v;
}

template <class T>
T shuffle(warp_op op, unsigned mask, T var, int param, int width, const char* file, int line) {
  return warp_value<T>(mask == 0xFFFFFFFFu ? shuffle_whole_warp(op, warp_bits(var), param, width, file, line)
                                           : warp_collective(op, mask, warp_bits(var), param, width, file, line));
}

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

/// The call site each collective also takes, filled in where it is called, so
/// that strict mode's checks can say which collective a lane waits in (undefined after use).
#define QELCU_CALL_SITE const char *qelcu_file = __builtin_FILE(), int qelcu_line = __builtin_LINE()

/// Waits until every lane of mask has arrived (lanes that have returned count as arrived).
inline void __syncwarp(unsigned mask = 0xFFFFFFFFu, QELCU_CALL_SITE) {
  qelcuda::hostrt::detail::warp_collective(qelcuda::hostrt::detail::warp_op::sync, mask, 0, 0, warpSize, qelcu_file,
                                           qelcu_line);
}

// Overloads, not templates, as on a GPU: an argument of another type converts
// as it would there (a bool to int), and a type a GPU cannot shuffle does not build.
/// Defines the shuffles and matches for the type T (undefined after use).
#define QELCU_WARP_SHUFFLES(T)                                                                                   \
  /** var of lane srcLane (modulo width) of the caller's width-lane segment. */                                  \
  inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize, QELCU_CALL_SITE) {                              \
    return qelcuda::hostrt::detail::shuffle(qelcuda::hostrt::detail::warp_op::shfl_idx, mask, var, srcLane, width, \
                                            qelcu_file, qelcu_line); \
  }                                                                                                             \
  /** var of the lane delta below the caller in its segment; lanes with none keep their own. */                  \
  inline T __shfl_up_sync(unsigned mask, T var, unsigned int delta, int width = warpSize, QELCU_CALL_SITE) {                    \
    return qelcuda::hostrt::detail::shuffle(qelcuda::hostrt::detail::warp_op::shfl_up, mask, var,                \
                                            static_cast<int>(delta), width, qelcu_file, qelcu_line);                                    \
  }                                                                                                             \
  /** var of the lane delta above the caller in its segment; lanes with none keep their own. */                  \
  inline T __shfl_down_sync(unsigned mask, T var, unsigned int delta, int width = warpSize, QELCU_CALL_SITE) {                  \
    return qelcuda::hostrt::detail::shuffle(qelcuda::hostrt::detail::warp_op::shfl_down, mask, var,              \
                                            static_cast<int>(delta), width, qelcu_file, qelcu_line);                                    \
  }                                                                                                             \
  /** var of the lane whose index is the caller's xor laneMask. */                                               \
  inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize, QELCU_CALL_SITE) {                         \
    return qelcuda::hostrt::detail::shuffle(qelcuda::hostrt::detail::warp_op::shfl_xor, mask, var, laneMask, width, \
                                            qelcu_file, qelcu_line); \
  }                                                                                                             \
  /** The lanes of mask whose value has the caller's bits. */                                                    \
  inline unsigned __match_any_sync(unsigned mask, T value, QELCU_CALL_SITE) {                                                    \
    return static_cast<unsigned>(qelcuda::hostrt::detail::warp_collective(                                      \
        qelcuda::hostrt::detail::warp_op::match_any, mask, qelcuda::hostrt::detail::warp_bits(value), 0, warpSize, qelcu_file, \
        qelcu_line)); \
  }                                                                                                             \
  /** mask when every lane of mask has the same value (*pred 1), otherwise 0 (*pred 0). */                       \
  inline unsigned __match_all_sync(unsigned mask, T value, int* pred, QELCU_CALL_SITE) {                                         \
    const unsigned long long r = qelcuda::hostrt::detail::warp_collective(                                      \
        qelcuda::hostrt::detail::warp_op::match_all, mask, qelcuda::hostrt::detail::warp_bits(value), 0, warpSize, qelcu_file, \
        qelcu_line); \
    *pred = static_cast<int>(r >> 32);                                                                          \
    return static_cast<unsigned>(r);                                                                            \
  }
QELCU_WARP_SHUFFLES(int)
QELCU_WARP_SHUFFLES(unsigned)
QELCU_WARP_SHUFFLES(long)
QELCU_WARP_SHUFFLES(unsigned long)
QELCU_WARP_SHUFFLES(long long)
QELCU_WARP_SHUFFLES(unsigned long long)
QELCU_WARP_SHUFFLES(float)
QELCU_WARP_SHUFFLES(double)
#undef QELCU_WARP_SHUFFLES
/// Bit k set for each lane k of mask whose predicate is non-zero.
inline unsigned __ballot_sync(unsigned mask, int predicate, QELCU_CALL_SITE) {
  return static_cast<unsigned>(qelcuda::hostrt::detail::warp_collective(
      qelcuda::hostrt::detail::warp_op::ballot, mask, predicate != 0, 0, warpSize, qelcu_file, qelcu_line));
}
/// Non-zero when any lane of mask has a non-zero predicate.
inline int __any_sync(unsigned mask, int predicate, QELCU_CALL_SITE) {
  return __ballot_sync(mask, predicate, qelcu_file, qelcu_line) != 0;
}
/// Non-zero when every lane of mask has a non-zero predicate.
inline int __all_sync(unsigned mask, int predicate, QELCU_CALL_SITE) {
  return static_cast<int>(qelcuda::hostrt::detail::warp_collective(
      qelcuda::hostrt::detail::warp_op::vote_all, mask, predicate != 0, 0, warpSize, qelcu_file, qelcu_line));
}
/// The warp's lanes that exist and have not returned; until a thread of the
/// block has waited, the whole warp.
inline unsigned __activemask() { return qelcuda::hostrt::detail::active_lanes(); }

/// Defines a warp reduction (undefined after use).
#define QELCU_WARP_REDUCE(name, type, op)                                                                        \
  /** The op of value over the lanes of mask, for every one of them. */                                          \
  inline type name(unsigned mask, type value, QELCU_CALL_SITE) {                                                \
    return static_cast<type>(static_cast<unsigned>(qelcuda::hostrt::detail::warp_collective(                   \
        qelcuda::hostrt::detail::warp_op::op, mask, static_cast<unsigned>(value), 0, warpSize, qelcu_file,      \
        qelcu_line)));                                                                                          \
  }
QELCU_WARP_REDUCE(__reduce_add_sync, unsigned, reduce_add)
QELCU_WARP_REDUCE(__reduce_add_sync, int, reduce_add)
QELCU_WARP_REDUCE(__reduce_min_sync, unsigned, reduce_umin)
QELCU_WARP_REDUCE(__reduce_min_sync, int, reduce_min)
QELCU_WARP_REDUCE(__reduce_max_sync, unsigned, reduce_umax)
QELCU_WARP_REDUCE(__reduce_max_sync, int, reduce_max)
QELCU_WARP_REDUCE(__reduce_and_sync, unsigned, reduce_and)
QELCU_WARP_REDUCE(__reduce_or_sync, unsigned, reduce_or)
QELCU_WARP_REDUCE(__reduce_xor_sync, unsigned, reduce_xor)
#undef QELCU_WARP_REDUCE
#undef QELCU_CALL_SITE
