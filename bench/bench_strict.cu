// Strict mode's price: small copies and launches among many live allocations,
// against the same work outside strict mode, and the ragged array's device copy
// at two row counts (twice the rows should cost twice, not four times).
#include "harness.h"

#include "qelcuda/qelcuda.h"
#include "qelcuda/qelcurarray.h"

#include <cstdio>
#include <vector>

using qelcu_bench::compare;
using qelcu_bench::keep;

namespace {

constexpr int live = 10000, copies = 1000, launches = 100;

// `count` allocations of 256 bytes made with strict mode on or off.
struct population {
  std::vector<float*> blocks;
  explicit population(bool strict, int count = live) {
    const bool was = qelcuda::hostrt::strict();
    qelcuda::hostrt::set_strict(strict);
    blocks.resize(static_cast<size_t>(count), nullptr);
    for (float*& p : blocks) cudaMalloc(&p, 256);
    qelcuda::hostrt::set_strict(was);
  }
  ~population() {
    for (float* p : blocks) cudaFree(p);
  }
  bool complete() const {
    for (float* p : blocks)
      if (p == nullptr) return false;
    return true;
  }
};

// Four bytes to and from allocations spread over the population.
void small_copies(const population& pop) {
  float v = 1.0f;
  for (int i = 0; i < copies; ++i) {
    float* d = pop.blocks[static_cast<size_t>(i) * 7919 % pop.blocks.size()];
    cudaMemcpy(d, &v, sizeof v, i % 2 == 0 ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost);
  }
  keep(v);
}

__global__ void bump_kf(float* p) { p[threadIdx.x] += 1.0f; }

void small_launches(const population& pop) {
  for (int i = 0; i < launches; ++i)
    qelcuda::launch(bump_kf, 1, 32, pop.blocks[static_cast<size_t>(i) * 7919 % pop.blocks.size()]);
}

qelcuda::curarray<int>* ragged(int rows) {
  auto* q = qelcuda::curarray_new<int>(rows);
  for (int i = 0; i < rows; ++i) qelcuda::curarray_host_resize(q, i, 16);
  return q;
}

void device_copy(qelcuda::curarray<int>* q) {
  qelcuda::curarray_device_new(q);
  qelcuda::curarray_device_delete(q);
}

}  // namespace

// Runs work with strict mode on, as a program under QELCU_STRICT=1 would.
template <class F>
void in_strict_mode(F&& work) {
  const bool was = qelcuda::hostrt::strict();
  qelcuda::hostrt::set_strict(true);
  work();
  qelcuda::hostrt::set_strict(was);
}

void among_many_allocations() {
  population strict(true), plain(false), few(true, 100);
  if (!strict.complete() || !plain.complete() || !few.complete()) {
    qelcu_bench::note("strict: could not make the allocations; rows left out");
    return;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%d live allocations of each kind; protection keys: %s", live,
                qelcuda::hostrt::protection_keys_available() ? "yes" : "no (page protection)");
  qelcu_bench::note(line);
  compare(
      "1000 four-byte copies, strict", "the same outside strict mode", 2.0,
      [&] { in_strict_mode([&] { small_copies(strict); }); }, [&] { small_copies(plain); });
  // A launch's cost must not grow with the allocations that live beside it...
  compare(
      "100 launches on one allocation each, strict", "the same among 100 live allocations", 1.5,
      [&] { in_strict_mode([&] { small_launches(strict); }); }, [&] { in_strict_mode([&] { small_launches(few); }); });
  // ... while each allocation a kernel touches costs something: without
  // protection keys its first touch faults and opens it for the launch.
  compare(
      "100 launches on one allocation each, strict", "the same outside strict mode", 0,
      [&] { in_strict_mode([&] { small_launches(strict); }); }, [&] { small_launches(plain); });
}

QELCU_BENCH_GROUP(strict) {
  among_many_allocations();
  // Alone, so that its own rows are all the allocations there are.
  qelcuda::curarray<int>* large = nullptr;
  qelcuda::curarray<int>* small = nullptr;
  in_strict_mode([&] {
    large = ragged(4000);
    small = ragged(2000);
  });
  compare(
      "curarray_device_new of 4000 rows, strict", "of 2000 rows (linear: 2)", 2.5,
      [&] { in_strict_mode([&] { device_copy(large); }); }, [&] { in_strict_mode([&] { device_copy(small); }); });
  qelcuda::curarray_delete(large);
  qelcuda::curarray_delete(small);
}
