// The dpr generators are inline in their header; the unit holds their
// (empty) self-tests.
#include "qelcuda/qelcurandlcg.h"

namespace qelcuda {
namespace random {
namespace lcg {

QELCU_HD void test_dprg32() {}
QELCU_HD void test_dprg64() {}

}  // namespace lcg
}  // namespace random
}  // namespace qelcuda
