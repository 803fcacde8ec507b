#include "qelcuda/qelcurandom_tests1.h"

#include <cstdio>

namespace qelcuda {
namespace random {

void qelcurand_tests1() {
  std::printf("Random number generator basic function test:\n");
  rand_seed(0);
}

}  // namespace random
}  // namespace qelcuda
