// The buffer operations on 25,000,000 floats, with the launch shapes the
// library uses, against plain OpenMP loops over the same buffer (the machine's
// read and write bandwidth), Thrust's OpenMP system and cuRAND's host
// generator. On the host backend device memory is host memory, so every side
// walks the same pages (the benchmark is not meant for strict mode).
#include "buffer_refs.h"
#include "harness.h"
#include "toolkit_refs.h"

#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcurandlcg.h"

#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace lcg = qelcuda::random::lcg;
using qelcu_bench::compare;
using qelcu_bench::keep;
using qelcu_bench::omp_minmax;
using qelcu_bench::omp_store;
using qelcu_bench::omp_sum;

namespace {

constexpr int N = 25000000;
constexpr int nblocks = qelcuda::qelcu_defnblocks, nthreads = qelcuda::qelcu_defnthreads;

// The device buffer every side works on, filled with uniform draws.
struct buffers {
  float* dev = nullptr;
  buffers() {
    cudaMalloc(&dev, sizeof(float) * N);
    int seed = 15;
    qelcuda::dbuff_rand_dpr32(dev, N, &seed, nblocks, nthreads);
  }
  ~buffers() { cudaFree(dev); }
};

// The normal fill's draws written by hand: the same seed table, each OpenMP
// thread taking an equal range of generator streams and walking them a row of
// the buffer at a time.
void omp_normal_fill(float* v, long n, int seed) {
  const int total = nblocks * nthreads;
  std::vector<int> table(total);
  for (int i = 0; i < total; ++i) {
    seed = static_cast<int>(static_cast<uint32_t>(seed) + static_cast<uint32_t>(i) + 1u);
    lcg::dpr32_nextseed(&seed);
    table[i] = seed;
  }
#pragma omp parallel
  {
    const long p = omp_get_num_threads(), k = omp_get_thread_num();
    const long first = total * k / p, end = total * (k + 1) / p;
    constexpr long group = 2048;
    int s[group];
    for (long g = first; g < end; g += group) {
      const long m = std::min(group, end - g);
      std::copy(table.begin() + g, table.begin() + g + m, s);
      for (long base = g; base < n; base += total) {
        const long active = std::min(m, n - base);
        for (long j = 0; j < active; ++j) v[base + j] = lcg::dpr32_randnf(&s[j]);
      }
    }
  }
}

}  // namespace

QELCU_BENCH_GROUP(dops) {
  buffers b;
  const auto sum = qelcuda::detail::dbuff_sum_shape(N);
  const auto mm = qelcuda::detail::dbuff_minmax_shape(N);
  char line[200];
  std::snprintf(line, sizeof line, "25,000,000 floats; sum %dx%d, minmax %dx%d, fills %dx%d threads; OpenMP: %d threads",
                sum.nblocks, sum.nthreads, mm.nblocks, mm.nthreads, nblocks, nthreads, omp_get_max_threads());
  qelcu_bench::note(line);
  const bool tk = qelcu_bench::toolkit::available();
  if (!tk) qelcu_bench::note("built without the CUDA toolkit's Thrust and cuRAND: those references are left out");

  float* dev = b.dev;
  compare(
      "dbuff_sum", "OpenMP read-reduction", 1.5, [&] { keep(qelcuda::dbuff_sum(dev, N)); },
      [&] { keep(omp_sum(dev, N)); });
  if (tk) {
    compare(
        "dbuff_sum", "thrust::reduce (OpenMP)", 1.0, [&] { keep(qelcuda::dbuff_sum(dev, N)); },
        [&] { keep(qelcu_bench::toolkit::thrust_reduce(dev, N)); });
  }
  float lo = 0, hi = 0;
  compare(
      "dbuff_minmax", "OpenMP read-reduction", 1.5, [&] { qelcuda::dbuff_minmax(dev, N, &lo, &hi); },
      [&] { omp_minmax(dev, N, &lo, &hi); });
  if (tk) {
    compare(
        "dbuff_minmax", "thrust::minmax_element (OpenMP)", 1.0, [&] { qelcuda::dbuff_minmax(dev, N, &lo, &hi); },
        [&] { qelcu_bench::toolkit::thrust_minmax(dev, N, &lo, &hi); });
  }
  keep(lo);
  keep(hi);

  compare(
      "dbuff_setall", "OpenMP store loop", 1.3, [&] { qelcuda::dbuff_setall(dev, N, 0.5f, nblocks, nthreads); },
      [&] { omp_store(dev, N, 0.5f); });
  if (tk) {
    compare(
        "dbuff_setall", "thrust::fill (OpenMP)", 1.0, [&] { qelcuda::dbuff_setall(dev, N, 0.5f, nblocks, nthreads); },
        [&] { qelcu_bench::toolkit::thrust_fill(dev, N, 0.5f); });
  }

  int seed = 15;
  compare(
      "dbuff_rand_dpr32", "OpenMP store loop", 2.0, [&] { qelcuda::dbuff_rand_dpr32(dev, N, &seed, nblocks, nthreads); },
      [&] { omp_store(dev, N, 0.5f); });
  compare(
      "dbuff_rand_dpr32n", "hand-written OpenMP fill, same draws", 1.2,
      [&] { qelcuda::dbuff_rand_dpr32n(dev, N, &seed, nblocks, nthreads); },
      [&] { omp_normal_fill(dev, N, seed); });
  if (tk) {
    qelcu_bench::toolkit::curand_host gen(15);
    if (gen.ok()) {
      compare(
          "dbuff_rand_dpr32", "curandGenerateUniform (host, Philox)", 1.0,
          [&] { qelcuda::dbuff_rand_dpr32(dev, N, &seed, nblocks, nthreads); }, [&] { gen.uniform(dev, N); });
      compare(
          "dbuff_rand_dpr32n", "curandGenerateNormal (host, Philox)", 1.0,
          [&] { qelcuda::dbuff_rand_dpr32n(dev, N, &seed, nblocks, nthreads); }, [&] { gen.normal(dev, N); });
    }
  }
}

// The peak resident memory of the self-test program, whose benchmark routine
// holds a 100 MB device buffer and a 100 MB host array.
QELCU_BENCH_GROUP(selftest_memory) {
#ifdef QELCU_SELFTEST_EXECUTABLE
  const auto dir = std::filesystem::temp_directory_path() / ("qelcu_bench_selftest." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !std::freopen("/dev/null", "w", stdout)) _exit(127);
    execl(QELCU_SELFTEST_EXECUTABLE, QELCU_SELFTEST_EXECUTABLE, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  std::filesystem::remove_all(dir);
  const double held = 200e6, peak = static_cast<double>(use.ru_maxrss) * 1024.0;
  char line[200];
  std::snprintf(line, sizeof line, "qelcuda_selftest: exit %d, peak resident %.1f MB = %.3f x the 200 MB it holds (bound 1.15) %s",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, peak / 1e6, peak / held, peak / held <= 1.15 ? "ok" : "OVER");
  qelcu_bench::note(line);
#else
  qelcu_bench::note("built without the self-test program");
#endif
}
