#include "qelcuda/cuvec2f.h"

namespace qelcuda {

void test_cuvec2f_1() {}

}  // namespace qelcuda
