// References from the CUDA toolkit, compiled in a translation unit of their
// own (they need the toolkit's headers, which clash with the CPU runtime's):
// Thrust on its OpenMP system and cuRAND's host generator (Philox4x32-10).
#pragma once

#include <cstddef>

namespace qelcu_bench {
namespace toolkit {

// False when the benchmark was built without the toolkit's headers or cuRAND.
bool available();

float thrust_reduce(const float* v, size_t n);
void thrust_minmax(const float* v, size_t n, float* lo, float* hi);
void thrust_fill(float* v, size_t n, float value);

// One host generator, created once; the draws fill host memory.
class curand_host {
 public:
  explicit curand_host(unsigned long long seed);
  ~curand_host();
  curand_host(const curand_host&) = delete;
  curand_host& operator=(const curand_host&) = delete;
  bool ok() const { return gen_ != nullptr; }
  void uniform(float* out, size_t n);
  void normal(float* out, size_t n);

 private:
  void* gen_ = nullptr;
};

}  // namespace toolkit
}  // namespace qelcu_bench
