// Every cucomp64 operation in device code: each must inline.
#include "qelcuda/qelcu_comp64.h"

#include "comp_probes.h"

QELCU_PROBE_COMPLEX(qelcuda::cmp::cucomp64, float)
