#include "qelcuda/qelcu_comp128.h"

#include <cstdio>

#include "qelcu_comp_selftest.h"

namespace qelcuda {
namespace cmp {

void test_cucomp128_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(double[2])));
  std::printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));
  detail::print_comp_arithmetic<double>();
}

}  // namespace cmp
}  // namespace qelcuda
