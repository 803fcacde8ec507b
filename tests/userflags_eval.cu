// The table of userflags_cases.h as a user's speed-minded build compiles it
// (flags in tests/CMakeLists.txt).
#include "userflags_cases.h"

namespace qelcu_userflags {

std::vector<result> user_build() { return evaluate(); }

bool user_build_contracts() {
  // Equal products from operands the compiler cannot see: a fused difference
  // keeps the first product's rounding error.
  volatile double va = 0.1, vb = 0.3, vc = 0.1, vd = 0.3;
  const double a = va, b = vb, c = vc, d = vd;
  return a * b - c * d != 0;
}

bool user_build_has_fma() {
#if defined(__FMA__) || defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

}  // namespace qelcu_userflags
