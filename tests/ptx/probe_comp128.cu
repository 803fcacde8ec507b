// Every cucomp128 operation in device code: each must inline.
#include "qelcuda/qelcu_comp128.h"

#include "comp_probes.h"

QELCU_PROBE_COMPLEX(qelcuda::cmp::cucomp128, double)
