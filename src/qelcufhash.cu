// The host evaluations of the float hashes. This file is compiled with
// -ffp-contract=off, like all of the library, so every multiply and add is
// rounded on its own whatever the caller's flags are.
#include "qelcuda/qelcufhash.h"

namespace qelcuda {
namespace random {
namespace fhash {
namespace detail {

float fhash1d_host(float x) { return fhash1d_eval(x); }

float fhash3d_host(float x, float y, float z) { return fhash3d_eval(x, y, z); }

float fhash4d_host(float x, float y, float z, float w) { return fhash4d_eval(x, y, z, w); }

}  // namespace detail
}  // namespace fhash
}  // namespace random
}  // namespace qelcuda
