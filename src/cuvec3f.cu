#include "qelcuda/cuvec3f.h"

namespace qelcuda {

void test_cudavectf_logic1() {}

}  // namespace qelcuda
