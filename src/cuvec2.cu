#include "qelcuda/cuvec2.h"

namespace qelcuda {

void test_cuvec2_1() {}

}  // namespace qelcuda
