#include "qelcuda/qelcumath.h"

#include <cstdio>

namespace qelcuda {

void test_qelcumath1() { std::printf("pi = %1.16f\n", pi); }

}  // namespace qelcuda
