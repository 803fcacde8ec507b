/// @file
/// Two linear congruential generators whose whole state is one caller-owned
/// seed: dpr32 (modulo 2^29) and dpr64 (modulo 2^32 - 1). They are cheap enough
/// to give every GPU thread a generator of its own (the buffer random fill).
/// Every function accepts a null seed pointer: a step then does nothing and a
/// draw works on a local seed with a fixed start value.
#pragma once

#include "qelcuda/detail/normal.h"

#include <cmath>
#include <cstdint>

namespace qelcuda {
namespace random {
namespace lcg {

static constexpr int dpr32_mod = 536870912;            ///< dpr32's modulus, 2^29.
static constexpr int dpr32_mult = 25137;               ///< dpr32's multiplier.
static constexpr long random_dpr64_mod = 4294967295;  ///< dpr64's modulus, 2^32 - 1.
static constexpr long random_dpr64_mult = 1201633;    ///< dpr64's multiplier.

/// seed <- (seed * 25137 + 1) mod 2^29, least non-negative residue. The modulus
/// divides 2^32, so the low 29 bits of the wrapped 32-bit product are that
/// residue for every seed, negative ones included.
QELCU_HD_INLINE void dpr32_nextseed(int* seed) {
  if (seed == nullptr) return;
  const uint32_t x = static_cast<uint32_t>(*seed) * static_cast<uint32_t>(dpr32_mult) + 1u;
  *seed = static_cast<int>(x & static_cast<uint32_t>(dpr32_mod - 1));
}

/// One step, scaled by 2^-29: [0, 1], 1 only for the 16 largest seeds.
QELCU_HD_INLINE float dpr32_randf(int* seed) {
  int t = seed != nullptr ? *seed : 1;
  dpr32_nextseed(&t);
  if (seed != nullptr) *seed = t;
  return qelcuda::detail::mul(static_cast<float>(t), 0x1p-29f);
}

/// Box-Muller, cosine branch, from two steps; the first draw goes to the logarithm.
QELCU_HD_INLINE float dpr32_randnf(int* seed) {
  int t = seed != nullptr ? *seed : 1;
  const float u1 = dpr32_randf(&t);
  const float u2 = dpr32_randf(&t);
  if (seed != nullptr) *seed = t;
  return qelcuda::detail::box_muller(u1, u2);
}

/// seed <- (seed * 1201633 + 1) mod (2^32 - 1), least non-negative residue
/// (64-bit wrap-around product, truncating remainder).
QELCU_HD_INLINE void dpr64_nextseed(long* seed) {
  if (seed == nullptr) return;
  const long x = static_cast<long>(static_cast<uint64_t>(*seed) * static_cast<uint64_t>(random_dpr64_mult) + 1u);
  long r = x % random_dpr64_mod;
  if (r < 0) r += random_dpr64_mod;
  *seed = r;
}

/// One step divided by 2^32 - 2: [0, 1], exactly 1 for the largest seed.
QELCU_HD_INLINE double dpr64_randd(long* seed) {
  long t = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&t);
  if (seed != nullptr) *seed = t;
  return qelcuda::detail::div(static_cast<double>(t), 4294967294.0);
}

/// One step scaled by 2^-32: [0, 1].
QELCU_HD_INLINE float dpr64_randf(long* seed) {
  long t = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&t);
  if (seed != nullptr) *seed = t;
  return qelcuda::detail::mul(static_cast<float>(t), 0x1p-32f);
}

/// Placeholders of the generators' self-tests: they do nothing.
QELCU_HD void test_dprg32();
/// Placeholder of dpr64's self-test: it does nothing.
QELCU_HD void test_dprg64();

}  // namespace lcg
}  // namespace random
}  // namespace qelcuda
