/// @file
/// Device atomics and memory fences of the CPU runtime, with CUDA's names,
/// overloads and results, on any memory (global, shared, managed) and from any
/// number of CPU threads.
///
/// Ordering is what CUDA promises and no more: an atomic is atomic with respect
/// to every other atomic on the same word, but orders no other access (relaxed),
/// and the fences order the calling thread's accesses before them against those
/// after them. So a value published to other blocks needs a __threadfence()
/// between the plain store and the atomic that announces it, and the reader one
/// between the atomic it observes and its plain loads; under ThreadSanitizer a
/// missing fence is reported as the race it is.
///
/// Where a result differs from a GPU's: atomicAdd on float keeps subnormal
/// operands and results here (IEEE addition, round to nearest even); a GPU's
/// float atomicAdd on global memory flushes them to zero (on shared memory it
/// keeps them too).
#pragma once

#include <type_traits>

namespace qelcuda {
namespace hostrt {
namespace detail {

// Every atomic of this file is relaxed; only the fences order.
constexpr int atomic_order = __ATOMIC_RELAXED;

#if defined(__SANITIZE_THREAD__)
#  define QELCU_HOSTRT_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define QELCU_HOSTRT_TSAN 1
#  endif
#endif

// A block's threads all run on one CPU thread and switch only where they wait,
// and its __shared__ variables are that CPU thread's thread-local storage: an
// update there needs no lock (on this CPU, a locked one costs several times the
// plain). The test takes the executable's static thread-local block, set by the
// runtime at startup (0 before, or where its place is not known), so the
// calling CPU thread's other thread-locals of the program count too: they are
// no device memory, and no other CPU thread may update them through a kernel.
// ThreadSanitizer keeps every update atomic, so that it sees what it checks.
#if defined(__x86_64__) && defined(__linux__) && !defined(QELCU_HOSTRT_TSAN)
extern unsigned long own_tls_bytes;
inline bool own_storage(const void* address) {
  unsigned long tp;
  __asm__("movq %%fs:0, %0" : "=r"(tp));  // the block ends just below the thread pointer
  return tp - reinterpret_cast<unsigned long>(address) - 1 < own_tls_bytes;
}
#else
inline bool own_storage(const void*) { return false; }
#endif

// Set while the race check runs a launch: a float atomicAdd then tells it
// which memory it updated, so that a difference there is reported as the
// order-dependent sum it is rather than as a race (racecheck.cpp).
extern bool racecheck_watching;
void racecheck_float_atomic(const void* address);
inline void note_float_atomic(const void* address) {
  if (__builtin_expect(__atomic_load_n(&racecheck_watching, __ATOMIC_RELAXED), 0)) racecheck_float_atomic(address);
}

// old + val and old - val as the hardware's atomics give them: integers wrap.
template <class T>
inline T wrapping_sum(T old, T val) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(old) + static_cast<U>(val));
  } else {
    return old + val;
  }
}
template <class T>
inline T wrapping_difference(T old, T val) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(old) - static_cast<U>(val));
}

// The generic builtins compare and store the bytes, so a float or double word
// holding NaN still compares equal to itself.
template <class T>
inline T atomic_exchange(T* address, T val) {
  T old;
  __atomic_exchange(address, &val, &old, atomic_order);
  return old;
}

template <class T>
inline T atomic_cas(T* address, T compare, T val) {
  __atomic_compare_exchange(address, &compare, &val, false, atomic_order, atomic_order);
  return compare;  // the old value, whether or not it matched
}

// Stores next(old) in one indivisible step and returns old.
template <class T, class Next>
inline T atomic_update(T* address, Next next) {
  T old;
  if (own_storage(address)) {
    old = *address;
    *address = next(old);
    return old;
  }
  __atomic_load(address, &old, atomic_order);
  T desired = next(old);
  while (!__atomic_compare_exchange(address, &old, &desired, true, atomic_order, atomic_order)) desired = next(old);
  return old;
}

template <class T>
inline T atomic_add(T* address, T val) {
  if (own_storage(address)) return atomic_update(address, [val](T old) { return wrapping_sum(old, val); });
  return __atomic_fetch_add(address, val, atomic_order);
}
template <class T>
inline T atomic_sub(T* address, T val) {
  if (own_storage(address)) return atomic_update(address, [val](T old) { return wrapping_difference(old, val); });
  return __atomic_fetch_sub(address, val, atomic_order);
}

// A word already at or beyond the bound is left as it is: no store, the same result.
template <class T>
inline T atomic_min(T* address, T val) {
  T old = __atomic_load_n(address, atomic_order);
  while (val < old && !__atomic_compare_exchange_n(address, &old, val, true, atomic_order, atomic_order)) {
  }
  return old;
}
template <class T>
inline T atomic_max(T* address, T val) {
  T old = __atomic_load_n(address, atomic_order);
  while (old < val && !__atomic_compare_exchange_n(address, &old, val, true, atomic_order, atomic_order)) {
  }
  return old;
}

#if defined(QELCU_HOSTRT_TSAN)
// ThreadSanitizer does not model a standalone fence, and would report every
// value published through fences as a race. Each fence is instead a
// read-modify-write of this one word, which it sees as acquire and release:
// code that fences on both sides of an atomic is then ordered for it, and a
// missing fence still shows. (It also orders two fences that no atomic links,
// so such a race goes unseen.)
inline unsigned fence_word = 0;
inline void fence() { __atomic_fetch_add(&fence_word, 0u, __ATOMIC_SEQ_CST); }
#else
inline void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
#undef QELCU_HOSTRT_TSAN

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

// Each atomic also under its _block and _system names, where CUDA has them: the
// CPU runtime has one scope, so all three are the same operation.
/// Defines an atomic and its _block and _system forms (undefined after use).
#define QELCU_HOSTRT_ATOMIC(type, name, params, call) \
  /** CUDA's name on a type word: atomic on that    \
      word, ordering nothing else; returns the old   \
      value. */                                      \
  inline type name params {                           \
    using namespace qelcuda::hostrt::detail;          \
    return call;                                      \
  }                                                   \
  /** name with block scope: the same operation. */ \
  inline type name##_block params {                   \
    using namespace qelcuda::hostrt::detail;          \
    return call;                                      \
  }                                                   \
  /** name with system scope: the same operation. */\
  inline type name##_system params {                  \
    using namespace qelcuda::hostrt::detail;          \
    return call;                                      \
  }

QELCU_HOSTRT_ATOMIC(int, atomicAdd, (int* address, int val), atomic_add(address, val))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicAdd, (unsigned int* address, unsigned int val), atomic_add(address, val))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicAdd, (unsigned long long int* address, unsigned long long int val),
                    atomic_add(address, val))
QELCU_HOSTRT_ATOMIC(float, atomicAdd, (float* address, float val),
                    (note_float_atomic(address),
                     atomic_update(address, [val](float old) { return wrapping_sum(old, val); })))
QELCU_HOSTRT_ATOMIC(double, atomicAdd, (double* address, double val),
                    (note_float_atomic(address),
                     atomic_update(address, [val](double old) { return wrapping_sum(old, val); })))

QELCU_HOSTRT_ATOMIC(int, atomicSub, (int* address, int val), atomic_sub(address, val))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicSub, (unsigned int* address, unsigned int val), atomic_sub(address, val))

QELCU_HOSTRT_ATOMIC(int, atomicExch, (int* address, int val), atomic_exchange(address, val))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicExch, (unsigned int* address, unsigned int val), atomic_exchange(address, val))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicExch, (unsigned long long int* address, unsigned long long int val),
                    atomic_exchange(address, val))
QELCU_HOSTRT_ATOMIC(float, atomicExch, (float* address, float val), atomic_exchange(address, val))

QELCU_HOSTRT_ATOMIC(int, atomicMin, (int* address, int val), atomic_min(address, val))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicMin, (unsigned int* address, unsigned int val), atomic_min(address, val))
QELCU_HOSTRT_ATOMIC(long long int, atomicMin, (long long int* address, long long int val), atomic_min(address, val))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicMin, (unsigned long long int* address, unsigned long long int val),
                    atomic_min(address, val))
QELCU_HOSTRT_ATOMIC(int, atomicMax, (int* address, int val), atomic_max(address, val))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicMax, (unsigned int* address, unsigned int val), atomic_max(address, val))
QELCU_HOSTRT_ATOMIC(long long int, atomicMax, (long long int* address, long long int val), atomic_max(address, val))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicMax, (unsigned long long int* address, unsigned long long int val),
                    atomic_max(address, val))

/// CUDA's wrapping counters: inc counts 0..val and wraps to 0; dec counts down
/// and wraps from 0, or from anything above val, to val.
QELCU_HOSTRT_ATOMIC(unsigned int, atomicInc, (unsigned int* address, unsigned int val),
                    atomic_update(address, [val](unsigned int old) { return old >= val ? 0u : old + 1; }))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicDec, (unsigned int* address, unsigned int val),
                    atomic_update(address, [val](unsigned int old) { return old == 0 || old > val ? val : old - 1; }))

QELCU_HOSTRT_ATOMIC(int, atomicCAS, (int* address, int compare, int val), atomic_cas(address, compare, val))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicCAS, (unsigned int* address, unsigned int compare, unsigned int val),
                    atomic_cas(address, compare, val))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicCAS,
                    (unsigned long long int* address, unsigned long long int compare, unsigned long long int val),
                    atomic_cas(address, compare, val))
/// CUDA has no _block or _system form of this one.
inline unsigned short int atomicCAS(unsigned short int* address, unsigned short int compare, unsigned short int val) {
  return qelcuda::hostrt::detail::atomic_cas(address, compare, val);
}

QELCU_HOSTRT_ATOMIC(int, atomicAnd, (int* address, int val), __atomic_fetch_and(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicAnd, (unsigned int* address, unsigned int val),
                    __atomic_fetch_and(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicAnd, (unsigned long long int* address, unsigned long long int val),
                    __atomic_fetch_and(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(int, atomicOr, (int* address, int val), __atomic_fetch_or(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicOr, (unsigned int* address, unsigned int val),
                    __atomic_fetch_or(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicOr, (unsigned long long int* address, unsigned long long int val),
                    __atomic_fetch_or(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(int, atomicXor, (int* address, int val), __atomic_fetch_xor(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(unsigned int, atomicXor, (unsigned int* address, unsigned int val),
                    __atomic_fetch_xor(address, val, atomic_order))
QELCU_HOSTRT_ATOMIC(unsigned long long int, atomicXor, (unsigned long long int* address, unsigned long long int val),
                    __atomic_fetch_xor(address, val, atomic_order))

#undef QELCU_HOSTRT_ATOMIC

/// A full fence: the calling thread's accesses before it are ordered against
/// those after it, for every other thread. All three fences are full ones: a
/// block's threads share one CPU thread, so the block's fence could be a
/// compiler barrier, but a full one costs little and stays correct should that change.
inline void __threadfence() { qelcuda::hostrt::detail::fence(); }
/// The block-scope fence: a full fence here.
inline void __threadfence_block() { qelcuda::hostrt::detail::fence(); }
/// The system-scope fence: a full fence here.
inline void __threadfence_system() { qelcuda::hostrt::detail::fence(); }
