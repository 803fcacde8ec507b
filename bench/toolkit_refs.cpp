/*
 * Puts Thrust algorithms and a cuRAND host generator behind plain functions. QELCU_BENCH_TOOLKIT
 * selects at compile time between real calls and stubs that do no work. Results therefore mean
 * something only where available() is true, and draws also need ok().
 */
#include "toolkit_refs.h"

#if QELCU_BENCH_TOOLKIT
#include <curand.h>
#include <thrust/extrema.h>
#include <thrust/fill.h>
#include <thrust/reduce.h>
#include <thrust/system/omp/execution_policy.h>
#endif

#include <cstdio>

namespace qelcu_bench {
namespace toolkit {

#if QELCU_BENCH_TOOLKIT

bool available() { return true; }

float thrust_reduce(const float* v, size_t n) { return thrust::reduce(thrust::omp::par, v, v + n, 0.0f); }

void thrust_minmax(const float* v, size_t n, float* lo, float* hi) {
  // The result is a pair of pointers into v; n must be at least 1, since an empty range yields v +
  // n twice.
  const auto mm = thrust::minmax_element(thrust::omp::par, v, v + n);
  *lo = *mm.first;
  *hi = *mm.second;
}

void thrust_fill(float* v, size_t n, float value) { thrust::fill(thrust::omp::par, v, v + n, value); }

curand_host::curand_host(unsigned long long seed) {
  curandGenerator_t g = nullptr;
  if (curandCreateGeneratorHost(&g, CURAND_RNG_PSEUDO_PHILOX4_32_10) != CURAND_STATUS_SUCCESS) {
    std::printf("  cuRAND: no host generator\n");
    return;
  }
  curandSetPseudoRandomGeneratorSeed(g, seed);
  // Set only after creation succeeds, so null marks failure for ok() and the destructor.
  gen_ = g;
}

curand_host::~curand_host() {
  if (gen_ != nullptr) curandDestroyGenerator(static_cast<curandGenerator_t>(gen_));
}

void curand_host::uniform(float* out, size_t n) { curandGenerateUniform(static_cast<curandGenerator_t>(gen_), out, n); }

// cuRAND's normal draws come in pairs: n must be even.
void curand_host::normal(float* out, size_t n) {
  curandGenerateNormal(static_cast<curandGenerator_t>(gen_), out, n, 0.0f, 1.0f);
}

#else

bool available() { return false; }
float thrust_reduce(const float*, size_t) { return 0.0f; }
// Leaves *lo and *hi unwritten.
void thrust_minmax(const float*, size_t, float*, float*) {}
void thrust_fill(float*, size_t, float) {}
// gen_ stays null, so ok() is false.
curand_host::curand_host(unsigned long long) {}
curand_host::~curand_host() {}
void curand_host::uniform(float*, size_t) {}
void curand_host::normal(float*, size_t) {}

#endif

}  // namespace toolkit
}  // namespace qelcu_bench
