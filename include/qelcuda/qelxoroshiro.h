/// @file
/// xoroshiro64** and xoroshiro128+ over caller-owned state records.
#pragma once

#include "qelcuda/qelcusplitmix.h"

#include <cstdint>

namespace qelcuda {
namespace random {
namespace xoroshiro {

namespace detail {
// Counts are taken modulo the width on host and device alike: C++ leaves a
// shift by the width undefined, and the device's shifts clamp it instead.
QELCU_HD_INLINE uint32_t rotl32(uint32_t x, int k) {
  k &= 31;
  return k == 0 ? x : (x << k) | (x >> (32 - k));
}
}  // namespace detail

/// The state of an xoroshiro64** generator, two 32-bit words; caller-owned,
/// one per GPU thread.
struct xs64ss_state {
  uint32_t s[2];  ///< The state words.

  /// The all-zero state: a fixed point that yields 0 forever.
  QELCU_HD_INLINE xs64ss_state() : s{0u, 0u} {}
  /// The second and third splitmix32 outputs of seed; never all-zero.
  QELCU_HD_INLINE explicit xs64ss_state(const uint32_t seed) {
    uint32_t t = seed;
    splitmix32_next(&t);
    s[0] = splitmix32_next(&t);
    s[1] = splitmix32_next(&t);
  }
  /// The words a and b as they are (both 0 is the all-zero state).
  QELCU_HD_INLINE xs64ss_state(const uint32_t a, const uint32_t b) : s{a, b} {}
};

/// The state of an xoroshiro128+ generator, two 64-bit words.
struct xs128pp_state {
  uint64_t s[2];  ///< The state words.

  /// The all-zero state: a fixed point that yields 0 forever.
  QELCU_HD_INLINE xs128pp_state() : s{0u, 0u} {}
  /// The second and third SplitMix64 outputs of seed; never all-zero.
  QELCU_HD_INLINE explicit xs128pp_state(const uint64_t seed) {
    uint64_t t = seed;
    splitmix64_next(&t);
    s[0] = splitmix64_nextint(&t);
    s[1] = splitmix64_nextint(&t);
  }
  /// The words a and b as they are.
  QELCU_HD_INLINE xs128pp_state(const uint64_t a, const uint64_t b) : s{a, b} {}
};

/// xoroshiro64**: returns the output of the state before the step.
QELCU_HD_INLINE uint32_t xs64ss_next(xs64ss_state* st) {
  const uint32_t s0 = st->s[0];
  uint32_t s1 = st->s[1];
  const uint32_t result = detail::rotl32(s0 * 0x9E3779BBu, 5) * 5u;
  s1 ^= s0;
  st->s[0] = detail::rotl32(s0, 26) ^ s1 ^ (s1 << 9);
  st->s[1] = detail::rotl32(s1, 13);
  return result;
}

/// x rotated left by k modulo 64 (a negative k rotates right); k = 0 gives x.
QELCU_HD_INLINE uint64_t xs128pp_rotl(const uint64_t x, int k) {
  k &= 63;
  return k == 0 ? x : (x << k) | (x >> (64 - k));
}

/// xoroshiro128+ (output s[0] + s[1]).
QELCU_HD_INLINE uint64_t xs128pp_next(xs128pp_state* st) {
  const uint64_t s0 = st->s[0];
  uint64_t s1 = st->s[1];
  const uint64_t result = s0 + s1;
  s1 ^= s0;
  st->s[0] = xs128pp_rotl(s0, 24) ^ s1 ^ (s1 << 16);
  st->s[1] = xs128pp_rotl(s1, 37);
  return result;
}

/// Advances the state by 2^64 steps.
QELCU_HD_INLINE void xs128pp_jump(xs128pp_state* st) {
  const uint64_t jump[2] = {0xDF900294D8F554A5ull, 0x170865DF4B3201FCull};
  uint64_t a0 = 0, a1 = 0;
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 64; ++b) {
      if (jump[w] & (uint64_t(1) << b)) {
        a0 ^= st->s[0];
        a1 ^= st->s[1];
      }
      xs128pp_next(st);
    }
  }
  st->s[0] = a0;
  st->s[1] = a1;
}

/// Host globals, all-zero until seeded; no library function reads them.
extern xs64ss_state xs64ss_globalstate;
/// The xoroshiro128+ host global, all-zero until xs128pp_seed.
extern xs128pp_state xs128pp_globalstate;

/// Sets xs64ss_globalstate to xs64ss_state(seed).
void xs64ss_seed(uint32_t seed);
/// Sets xs128pp_globalstate to xs128pp_state(seed).
void xs128pp_seed(uint64_t seed);

}  // namespace xoroshiro
}  // namespace random
}  // namespace qelcuda
