// Must not compile: buffer operations and the array writer on element types
// they are not built for, which would otherwise fail only at link time. The
// suite compiles it once per case and expects the message naming float.
#include "qelcuda/qelcuarray_dops.h"

#include <cstddef>

void wrong_element(float* f, double* d, std::size_t n) {
#if QELCU_CASE == 1
  qelcuda::dbuff_sum(d, 8);
#elif QELCU_CASE == 2
  qelcuda::dbuff_minmax(d, 8, nullptr, nullptr);
#elif QELCU_CASE == 3
  qelcuda::dbuff_setall(d, n, 1.0);  // through the wide count too
#elif QELCU_CASE == 4
  qelcuda::cuarray<int> shape;
  qelcuda::cuarray<double> data;
  qelcuda::fwrite_ndarray(nullptr, &shape, &data);
#else
  // The control: float buffers, nullptr outputs and counts of other types compile.
  (void)d;
  float hi = 0;
  qelcuda::dbuff_minmax(f, 8, nullptr, &hi);
  qelcuda::dbuff_minmax(f, n, &hi, nullptr);
  qelcuda::dbuff_setall(f, n, 1.0f);
  (void)qelcuda::dbuff_sum(f, n);
  qelcuda::cuarray<int> shape;
  qelcuda::cuarray<float> data;
  (void)qelcuda::fwrite_ndarray(nullptr, &shape, &data);
#endif
}
