#include "qelcuda/cuvec3.h"

namespace qelcuda {

void test_cudavect_logic1() {}

}  // namespace qelcuda
