/// @file
/// Splitmix generators: expand one seed into the words of a larger state.
#pragma once

#include "qelcuda/qelcuda.h"

#include <cstdint>

namespace qelcuda {
namespace random {
namespace xoroshiro {

/// Advances *state and returns the mixed 32-bit output.
QELCU_HD_INLINE uint32_t splitmix32_next(uint32_t* state) {
  uint32_t z = (*state += 0x9E3779B9u);
  z = (z ^ (z >> 16)) * 0x21F0AAADu;
  z = (z ^ (z >> 15)) * 0x735A2D97u;
  return z ^ (z >> 15);
}

/// Advances *state by one step without producing an output.
QELCU_HD_INLINE void splitmix64_next(uint64_t* state) { *state += 0x9E3779B97F4A7C15ull; }

/// SplitMix64: advances *state and returns the mixed 64-bit output.
QELCU_HD_INLINE uint64_t splitmix64_nextint(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace xoroshiro
}  // namespace random
}  // namespace qelcuda
