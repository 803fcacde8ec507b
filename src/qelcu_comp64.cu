#include "qelcuda/qelcu_comp64.h"

#include <cstdio>

#include "qelcu_comp_selftest.h"

namespace qelcuda {
namespace cmp {

void test_cucomp64_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex64=%ld\n", static_cast<long>(8 * sizeof(cucomp64)));
  detail::print_comp_arithmetic<float>();
}

}  // namespace cmp
}  // namespace qelcuda
