// The correctly rounded device intrinsics: the library's own rounded
// operations, which the common header cannot include before it is whole.
#include "qelcuda/detail/arith.h"

#include <cmath>

namespace ar = qelcuda::detail;

float __fadd_rn(float x, float y) { return ar::add(x, y); }
float __fsub_rn(float x, float y) { return ar::sub(x, y); }
float __fmul_rn(float x, float y) { return ar::mul(x, y); }
float __fdiv_rn(float x, float y) { return ar::div(x, y); }
float __frcp_rn(float x) { return ar::div(1.0f, x); }
float __fsqrt_rn(float x) { return ar::sqrt(x); }
// In double, each step rounds within 2^-53 of the exact value, too little to
// move the float result off the correctly rounded one (checked for every float).
float __frsqrt_rn(float x) { return static_cast<float>(ar::div(1.0, ar::sqrt(static_cast<double>(x)))); }
float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
double __dadd_rn(double x, double y) { return ar::add(x, y); }
double __dsub_rn(double x, double y) { return ar::sub(x, y); }
double __dmul_rn(double x, double y) { return ar::mul(x, y); }
double __ddiv_rn(double x, double y) { return ar::div(x, y); }
double __drcp_rn(double x) { return ar::div(1.0, x); }
double __dsqrt_rn(double x) { return ar::sqrt(x); }
double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }
