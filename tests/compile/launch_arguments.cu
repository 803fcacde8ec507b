// Must not compile: launches whose arguments do not fit the kernel. The suite
// compiles it once per case and expects the diagnostic that names the problem.
#include "qelcuda/qelcuda.h"

__global__ void three_kf(float* out, int n, float scale) {
  if (static_cast<int>(threadIdx.x) < n) out[threadIdx.x] = scale;
}

struct not_a_pointer {};

void wrong_launch(float* out) {
#if QELCU_CASE == 1
  qelcuda::launch(three_kf, 1, 32, out, 32);  // one argument short
#elif QELCU_CASE == 2
  qelcuda::launch(three_kf, 1, 32, not_a_pointer{}, 32, 1.0f);  // argument 0 of the wrong type
#elif QELCU_CASE == 3
  qelcuda::launch<three_kf>(1, 32, out, 32, 1.0f, 4);  // one argument too many
#else
  qelcuda::launch(three_kf, 1, 32, out, 32, 1.0f);  // fits: the control case compiles
#endif
}
