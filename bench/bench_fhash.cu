// The host float hash: an out-of-line library call (so that callers' flags
// cannot contract it) must cost little over the same arithmetic inlined, and
// its remainders must beat the plain fmodf evaluation.
#include "harness.h"
#include "qelcuda/qelcufhash.h"

#include <cmath>
#include <cstddef>

namespace fh = qelcuda::random::fhash;

namespace {
float fhash1d_with_fmodf(float x) {
  float y = (x > 0.0f ? 1.0f : 0.0f) * x - (x < 0.0f ? 1.0f : 0.0f) * x;
  y = std::fmod(y, 10000.0f);
  y = std::fmod((3678.452880859375f + y) * y + 7890.453125f, 10000.0f);
  y = std::fmod(y * (y + 8927.2138671875f), 10000.0f);
  y = std::fmod(y * (y + 3656.23388671875f), 10000.0f);
  return y / 10000.0f;
}

template <class F>
void hash_loop(size_t n, F hash) {
  float acc = 0.0f;
  for (size_t i = 0; i < n; ++i) acc += hash(static_cast<float>(i) * 0.37f);
  qelcu_bench::keep(acc);
}
}  // namespace

QELCU_BENCH_GROUP(fhash) {
  const size_t n = size_t(1) << 24;
  qelcu_bench::note("16M one-dimensional hashes on one CPU thread");
  auto library = [&] { hash_loop(n, fh::fhash1d_su); };
  qelcu_bench::compare("fhash1d_su", "the same evaluation inlined", 1.25, library,
                       [&] { hash_loop(n, fh::detail::fhash1d_eval); });
  qelcu_bench::compare("fhash1d_su", "the evaluation with four fmodf", 0.5, library,
                       [&] { hash_loop(n, fhash1d_with_fmodf); });
}
