// The test executable: prints its banner and runs the random basic test.
#include "qelcuda/qelcurandom_tests1.h"

#include <cstdio>

int main(int, char**) {
  std::printf("ZIDIZOVI3: Cuda Library Tests.\n");
  qelcuda::random::qelcurand_tests1();
  return 0;
}
