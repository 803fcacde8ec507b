#include "qelcuda/qelcurandom1.h"

namespace qelcuda {
namespace random {

xs64ss_state global_rand_cpustate;

void rand_seed(uint32_t seed) { global_rand_cpustate = xs64ss_state(seed); }

}  // namespace random
}  // namespace qelcuda
