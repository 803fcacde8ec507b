// The bit generators against a plain inline loop of the same algorithm: the
// library's inline definitions must cost nothing over hand-written code.
#include "harness.h"
#include "qelcuda/qelxoroshiro.h"

#include <cstdint>
#include <vector>

namespace xr = qelcuda::random::xoroshiro;

QELCU_BENCH_GROUP(random) {
  const size_t n = size_t(1) << 26;
  qelcu_bench::note("64M draws of xoroshiro64** on one CPU thread");
  qelcu_bench::compare(
      "xs64ss_next", "hand-written xoroshiro64** loop", 1.1,
      [&] {
        xr::xs64ss_state st(1u);
        uint32_t acc = 0;
        for (size_t i = 0; i < n; ++i) acc ^= xr::xs64ss_next(&st);
        qelcu_bench::keep(acc);
      },
      [&] {
        uint32_t s0 = xr::xs64ss_state(1u).s[0], s1 = xr::xs64ss_state(1u).s[1], acc = 0;
        for (size_t i = 0; i < n; ++i) {
          const uint32_t a = s0 * 0x9E3779BBu;
          acc ^= ((a << 5) | (a >> 27)) * 5u;
          s1 ^= s0;
          s0 = ((s0 << 26) | (s0 >> 6)) ^ s1 ^ (s1 << 9);
          s1 = (s1 << 13) | (s1 >> 19);
        }
        qelcu_bench::keep(acc);
      });
}
