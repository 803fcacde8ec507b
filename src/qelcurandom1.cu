#include "qelcuda/qelcurandom1.h"

namespace qelcuda {
namespace random {

xs64ss_state global_rand_cpustate;

void rand_seed(uint32_t seed) { global_rand_cpustate = xs64ss_state(seed); }

namespace detail {
xs64ss_state* null_state() {
#if QELCUDA_BACKEND_HOST
  // Host threads running emulated GPU threads would otherwise share the host
  // global without a word; a GPU has no such state to share.
  if (hostrt::in_kernel()) __trap();
#endif
  return &global_rand_cpustate;
}
}  // namespace detail

}  // namespace random
}  // namespace qelcuda
