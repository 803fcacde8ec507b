/// @file
/// The random-number basic test run by the test executable.
#pragma once

#include "qelcuda/qelcurandom1.h"

namespace qelcuda {
namespace random {

/// Prints its one line and seeds the global host state with 0.
void qelcurand_tests1();

}  // namespace random
}  // namespace qelcuda
