/// @file
/// The shared check of the CUDA error state.
#pragma once

#include "qelcuda/qelcuda.h"

namespace qelcuda {

/// Reads and clears this host thread's pending runtime error. Prints
/// "<msg> :<error text>" and returns 1 when there was one; otherwise prints
/// nothing and returns 0. Never aborts.
int cuda_errortrap(const char* msg);

}  // namespace qelcuda
