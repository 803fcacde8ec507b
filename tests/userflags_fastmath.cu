// The table of userflags_cases.h as a build with -ffast-math compiles it
// (flags in tests/CMakeLists.txt). Only this unit is: linking with the flag
// would also switch the whole process's CPU to flushing subnormals.
#include "userflags_cases.h"

namespace qelcu_userflags {

std::vector<result> fast_math_build() { return evaluate(); }

}  // namespace qelcu_userflags
