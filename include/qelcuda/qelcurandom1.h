/// @file
/// Everyday random numbers from an xoroshiro64** state. In host code a null
/// state selects the process-wide global_rand_cpustate. Kernel code must pass
/// its own state: the device has no host global, so a null state there traps
/// (the launch fails with cudaErrorLaunchFailure), on both backends.
#pragma once

#include "qelcuda/detail/normal.h"
#include "qelcuda/qelxoroshiro.h"

#include <cmath>
#include <cstdint>

namespace qelcuda {
namespace random {

using xoroshiro::xs64ss_state;

/// All-zero until rand_seed; not protected against concurrent host use.
extern xs64ss_state global_rand_cpustate;

/// Seeds the host global state (what a null state selects) as
/// xs64ss_state(seed) does; host code only.
void rand_seed(uint32_t seed);

namespace detail {
// The host global for a null state; traps when called from kernel code.
xs64ss_state* null_state();

QELCU_HD_INLINE xs64ss_state* select_state(xs64ss_state* st) {
#if defined(__CUDA_ARCH__)
  if (st == nullptr) __trap();
  return st;
#else
  return st != nullptr ? st : null_state();
#endif
}
QELCU_HD_INLINE uint32_t draw(xs64ss_state* st) { return xoroshiro::xs64ss_next(select_state(st)); }
}  // namespace detail

/// Adds inc to the first state word (wrapping), then steps once.
QELCU_HD_INLINE void rand_state_increment(const int inc, xs64ss_state* state) {
  xs64ss_state* st = detail::select_state(state);
  st->s[0] += static_cast<uint32_t>(inc);
  xoroshiro::xs64ss_next(st);
}

/// Steps the state once, discarding the output.
QELCU_HD_INLINE void rand_next(xs64ss_state* state) { detail::draw(state); }

/// The next 32-bit output; 0 forever from an all-zero (never seeded) state.
QELCU_HD_INLINE uint32_t randui32(xs64ss_state* state) { return detail::draw(state); }

/// low + (16 bits of the output) rem (high - low); high == low gives low.
QELCU_HD_INLINE int randint(const int low, const int high, xs64ss_state* state) {
  const int v = static_cast<int>((detail::draw(state) >> 1) & 0xFFFFu);
  const int d = static_cast<int>(static_cast<uint32_t>(high) - static_cast<uint32_t>(low));
  if (d == 0) return low;
  return static_cast<int>(static_cast<uint32_t>(low) + static_cast<uint32_t>(v % d));
}

/// [0, 1]: 1 only where the float conversion rounds up to 2^32.
QELCU_HD_INLINE float randf(xs64ss_state* state) {
  return qelcuda::detail::mul(static_cast<float>(detail::draw(state)), 0x1p-32f);
}

/// [0, 1 - 2^-32].
QELCU_HD_INLINE double rand(xs64ss_state* state) {
  return qelcuda::detail::mul(static_cast<double>(detail::draw(state)), 0x1p-32);
}

/// Box-Muller, cosine branch; the first draw goes to the logarithm.
QELCU_HD_INLINE float randnf(xs64ss_state* state) {
  const float u1 = randf(state);
  const float u2 = randf(state);
  return qelcuda::detail::box_muller(u1, u2);
}

/// A standard normal double by Box-Muller (cosine branch) from two rand draws;
/// infinite when the first draw is 0 (about once in 2^32, and always from an
/// all-zero state).
QELCU_HD_INLINE double randn(xs64ss_state* state) {
  const double u1 = rand(state);
  const double u2 = rand(state);
  return qelcuda::detail::box_muller(u1, u2);
}

}  // namespace random
}  // namespace qelcuda
