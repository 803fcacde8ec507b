#include "qelcuda/qelxoroshiro.h"

namespace qelcuda {
namespace random {
namespace xoroshiro {

xs64ss_state xs64ss_globalstate;
xs128pp_state xs128pp_globalstate;

void xs64ss_seed(uint32_t seed) { xs64ss_globalstate = xs64ss_state(seed); }

void xs128pp_seed(uint64_t seed) { xs128pp_globalstate = xs128pp_state(seed); }

}  // namespace xoroshiro
}  // namespace random
}  // namespace qelcuda
