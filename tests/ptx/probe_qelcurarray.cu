// The ragged array's host-and-device members, and a walk over a device copy.
#include "qelcuda/qelcurarray.h"

__global__ void probe_curarray(qelcuda::curarray<float>* q, float* out) {
  qelcuda::curarray<float> local;
  out[0] = static_cast<float>(local.N + local.device) + (local.devarr == nullptr ? 1.0f : 0.0f);
  float s = 0.0f;
  for (int i = 0; i < q->N; ++i)
    for (int j = 0; j < q->Narr[i]; ++j) s += q->devarr[i][j];
  out[1] = s;
}
