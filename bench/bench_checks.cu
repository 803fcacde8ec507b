// What the debugging checks cost: the race check on a launch over 64 MB of
// live device memory, the schedules and strict mode (whose barrier check runs
// at every barrier) on the tree reduction of the `blocks` group. No bounds:
// the ratios say what a checked run of a test suite costs.
#include "device_floats.h"
#include "harness.h"
#include "tree_sum.h"

#include <string>

using qelcu_bench::compare;
using qelcu_bench::device_floats;
using qelcu_bench::reduce_threads;
using qelcu_bench::tree_sum_kf;

namespace {

constexpr long N = 1L << 24;  // 16M floats: 64 MB

__global__ void scale_kf(float* x, float a) {
  const long i = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x;
  x[i] *= a;
}

// Runs work with the schedule `text`, then back to forward.
template <class F>
void under_schedule(const char* text, F&& work) {
  qelcuda::hostrt::set_schedule(text);
  work();
  qelcuda::hostrt::set_schedule("forward");
}

}  // namespace

QELCU_BENCH_GROUP(checks) {
  const std::string was_schedule = qelcuda::hostrt::schedule();
  const bool was_strict = qelcuda::hostrt::strict();
  qelcuda::hostrt::set_schedule("forward");
  qelcuda::hostrt::set_strict(false);
  {
    device_floats x(N, 1.0f);
    qelcu_bench::note(std::to_string(qelcuda::hostrt::device_memory_used(0) >> 20) +
                      " MB of live device memory; " + std::to_string(qelcuda::hostrt::threads()) +
                      " CPU threads for launches");
    // 1 and -1 in turn keep the values as they are.
    float a = 1.0f;
    compare(
        "one-thread-per-element scale of 16M floats, race check on", "the same launch unchecked", 0,
        [&] {
          qelcuda::hostrt::set_racecheck(true);
          qelcuda::launch<scale_kf>(N / 256, 256, x.p, a = -a);
          qelcuda::hostrt::set_racecheck(false);
        },
        [&] { qelcuda::launch<scale_kf>(N / 256, 256, x.p, a = -a); });
    if (cudaGetLastError() != cudaSuccess) qelcu_bench::note("checks: the checked launch failed");
    // Its first run is under reverse: what that costs alone.
    compare(
        "the same scale under QELCU_SCHEDULE=reverse", "the same launch under forward", 0,
        [&] { under_schedule("reverse", [&] { qelcuda::launch<scale_kf>(N / 256, 256, x.p, a = -a); }); },
        [&] { qelcuda::launch<scale_kf>(N / 256, 256, x.p, a = -a); });
  }
  {
    device_floats x(N, 0.25f), partial(N / reduce_threads, 0.0f);
    const auto reduce = [&] { qelcuda::launch<tree_sum_kf>(N / reduce_threads, reduce_threads, x.p, partial.p); };
    compare("tree reduction (65536 x 256, 8 barriers), QELCU_SCHEDULE=reverse", "the same under forward", 0,
            [&] { under_schedule("reverse", reduce); }, reduce);
    compare("tree reduction, QELCU_SCHEDULE=shuffle:1", "the same under forward", 0,
            [&] { under_schedule("shuffle:1", reduce); }, reduce);
    qelcuda::hostrt::set_strict(true);
    device_floats sx(N, 0.25f), spartial(N / reduce_threads, 0.0f);
    qelcuda::hostrt::set_strict(false);
    compare(
        "tree reduction in strict mode (its memory strict too)", "the same outside strict mode", 0,
        [&] {
          qelcuda::hostrt::set_strict(true);
          qelcuda::launch<tree_sum_kf>(N / reduce_threads, reduce_threads, sx.p, spartial.p);
          qelcuda::hostrt::set_strict(false);
        },
        reduce);
  }
  qelcuda::hostrt::set_strict(was_strict);
  qelcuda::hostrt::set_schedule(was_schedule.c_str());
}
