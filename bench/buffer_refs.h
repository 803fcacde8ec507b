// The buffer operations' references: the same loops on all OpenMP threads and
// on the calling thread alone. Both vectorise (omp simd); neither is bound by
// anything but memory or the loop itself.
#pragma once

#include <algorithm>

namespace qelcu_bench {

inline float omp_sum(const float* v, long n) {
  float s = 0.0f;
#pragma omp parallel for simd reduction(+ : s) schedule(static)
  for (long i = 0; i < n; ++i) s += v[i];
  return s;
}

inline float one_sum(const float* v, long n) {
  float s = 0.0f;
#pragma omp simd reduction(+ : s)
  for (long i = 0; i < n; ++i) s += v[i];
  return s;
}

inline void omp_minmax(const float* v, long n, float* lo, float* hi) {
  float a = v[0], b = v[0];
#pragma omp parallel for simd reduction(min : a) reduction(max : b) schedule(static)
  for (long i = 0; i < n; ++i) {
    a = std::min(a, v[i]);
    b = std::max(b, v[i]);
  }
  *lo = a;
  *hi = b;
}

inline void one_minmax(const float* v, long n, float* lo, float* hi) {
  float a = v[0], b = v[0];
#pragma omp simd reduction(min : a) reduction(max : b)
  for (long i = 0; i < n; ++i) {
    a = std::min(a, v[i]);
    b = std::max(b, v[i]);
  }
  *lo = a;
  *hi = b;
}

inline void omp_store(float* v, long n, float value) {
#pragma omp parallel for simd schedule(static)
  for (long i = 0; i < n; ++i) v[i] = value;
}

inline void one_store(float* v, long n, float value) {
#pragma omp simd
  for (long i = 0; i < n; ++i) v[i] = value;
}

}  // namespace qelcu_bench
