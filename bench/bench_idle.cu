// What the runtime's short spinning of idle OpenMP workers costs: a fill of
// 16M floats (every CPU thread) after 5 ms of idleness and right after
// another, with the runtime's spinning and with the OpenMP runtime's own
// default, the OpenMP loop beside it; and the CPU time of a program that
// fills every 50 ms and is otherwise idle. The OpenMP runtime reads its wait
// settings once, at startup, so each setting is measured in processes of its
// own, started alternately.
#include "buffer_refs.h"
#include "harness.h"

#include "qelcuda/qelcuarray_dops.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int fill_n = 1 << 24;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Timed calls, in seconds, each printed as "<what> <seconds>": the library's
// fill and the OpenMP loop, after 5 ms asleep and right after a call of their own.
int wake_helper() {
  float* p = nullptr;
  cudaMalloc(&p, sizeof(float) * fill_n);
  const auto fill = [&] { qelcuda::dbuff_setall(p, fill_n, 0.5f, 256, 512); };
  const auto loop = [&] { qelcu_bench::omp_store(p, fill_n, 0.5f); };
  fill();
  loop();
  for (int s = 0; s < 5; ++s) {
    for (const auto& [name, fn] : {std::pair<const char*, std::function<void()>>{"fill", fill}, {"loop", loop}}) {
      fn();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      double t0 = now();
      fn();
      std::printf("%s_idle %.9f\n", name, now() - t0);
      t0 = now();
      fn();
      std::printf("%s_next %.9f\n", name, now() - t0);
    }
  }
  cudaFree(p);
  return 0;
}

// CPU seconds per second of a program that fills every 50 ms for a second.
int idle_cpu_helper() {
  float* p = nullptr;
  cudaMalloc(&p, sizeof(float) * fill_n);
  qelcuda::dbuff_setall(p, fill_n, 0.5f, 256, 512);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double c0 = cpu_now(), w0 = now();
  for (int k = 0; k < 20; ++k) {
    qelcuda::dbuff_setall(p, fill_n, 0.5f, 256, 512);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("cpu_per_second %.9f\n", (cpu_now() - c0) / (now() - w0));
  cudaFree(p);
  return 0;
}

qelcu_bench::helper wake_reg("wake", &wake_helper);
qelcu_bench::helper idle_cpu_reg("idle_cpu", &idle_cpu_helper);

using samples = std::map<std::string, std::vector<double>>;

void parse_into(const std::string& text, samples& out) {
  std::istringstream in(text);
  std::string what;
  double v;
  while (in >> what >> v) out[what].push_back(v);
}

qelcu_bench::spread spread_of(std::vector<double> t) {
  if (t.empty()) return {0, 0, 0};
  std::sort(t.begin(), t.end());
  const size_t m = t.size();
  return {t.front(), m % 2 ? t[m / 2] : 0.5 * (t[m / 2 - 1] + t[m / 2]), t.back()};
}

struct setting {
  const char* name;
  std::vector<std::string> set;
};

}  // namespace

QELCU_BENCH_GROUP(idle_wake) {
  const std::vector<std::string> unset = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME", "QELCU_THREADS",
                                          "OMP_NUM_THREADS"};
#if defined(KMP_VERSION_MAJOR)
  const setting spinning{"LLVM's default spinning (KMP_BLOCKTIME=200)", {"KMP_BLOCKTIME=200"}};
#else
  const setting spinning{"GCC's default spinning (GOMP_SPINCOUNT=300000)", {"GOMP_SPINCOUNT=300000"}};
#endif
  const setting ours{"the runtime's spinning", {}}, passive{"OMP_WAIT_POLICY=passive", {"OMP_WAIT_POLICY=passive"}};
  const setting* const settings[] = {&ours, &spinning, &passive};
  // On all cores, and on half of them: spinning workers that hold every core
  // keep the one with work waiting wherever the machine has other work.
  const int all = std::max(2, omp_get_max_threads());
  for (const int threads : {all, all / 2}) {
    const std::string count = std::to_string(threads);
    qelcu_bench::note("16M floats on " + count + " CPU threads (library and OpenMP loop alike); each setting in "
                      "processes of its own, started in turn");
    std::map<const setting*, samples> got;
    const int runs = std::max(3, qelcu_bench::settings().repetitions / 5);
    for (int r = 0; r < runs; ++r)
      for (int k = 0; k < 3; ++k) {
        const setting* s = settings[(r + k) % 3];
        std::vector<std::string> set = s->set;
        set.push_back("QELCU_THREADS=" + count);
        set.push_back("OMP_NUM_THREADS=" + count);
        parse_into(qelcu_bench::run_helper("wake", set, unset), got[s]);
        if (threads == all) parse_into(qelcu_bench::run_helper("idle_cpu", set, unset), got[s]);
      }
    const auto row = [&](const std::string& op, const setting& a, const std::string& ref, const setting& b,
                         const char* what_a, const char* what_b) {
      qelcu_bench::record(op + ", " + count + " threads, " + a.name, ref + ", " + b.name,
                          spread_of(got[&a][what_a]), spread_of(got[&b][what_b]), 0, true);
    };
    row("dbuff_setall after 5 ms idle", ours, "the same", spinning, "fill_idle", "fill_idle");
    row("dbuff_setall after 5 ms idle", ours, "the same", passive, "fill_idle", "fill_idle");
    row("dbuff_setall right after another", ours, "the same", spinning, "fill_next", "fill_next");
    row("OpenMP store loop after 5 ms idle", ours, "the same", spinning, "loop_idle", "loop_idle");
    row("dbuff_setall after 5 ms idle", ours, "OpenMP store loop after 5 ms idle", ours, "fill_idle", "loop_idle");
    if (threads != all) continue;
    for (const setting* s : settings) {
      const qelcu_bench::spread c = spread_of(got[s]["cpu_per_second"]);
      char line[200];
      std::snprintf(line, sizeof line, "a fill every 50 ms, %s: %.3f s of CPU time a second (min %.3f, max %.3f)",
                    s->name, c.median, c.min, c.max);
      qelcu_bench::note(line);
    }
  }
}
