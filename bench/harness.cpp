#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>
#include <vector>

#include "qelcuda/qelcuda.h"

namespace qelcu_bench {
namespace {

struct row {
  std::string operation, reference;
  double op_ms, ref_ms, bound;
};

struct registry {
  std::vector<std::pair<std::string, void (*)()>> groups;
  std::vector<row> rows;
  std::vector<std::string> notes;
  options opts;
};

registry& reg() {
  static registry r;
  return r;
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown processor";
}

}  // namespace

const options& settings() { return reg().opts; }

group::group(const char* name, void (*fn)()) { reg().groups.emplace_back(name, fn); }

void note(const std::string& line) {
  std::printf("  %s\n", line.c_str());
  reg().notes.push_back(line);
}

void compare(const std::string& operation, const std::string& reference, double bound,
             const std::function<void()>& op, const std::function<void()>& ref) {
  op();
  ref();
  double best_op = 1e300, best_ref = 1e300;
  for (int i = 0; i < reg().opts.repetitions; ++i) {
    // Alternate the order so that neither side always runs on a warmer cache.
    if (i % 2 == 0) {
      best_op = std::min(best_op, seconds(op));
      best_ref = std::min(best_ref, seconds(ref));
    } else {
      best_ref = std::min(best_ref, seconds(ref));
      best_op = std::min(best_op, seconds(op));
    }
  }
  row r{operation, reference, best_op * 1e3, best_ref * 1e3, bound};
  std::printf("  %-34s %9.3f ms   vs %-44s %9.3f ms   ratio %6.3f (bound %.2f) %s\n", operation.c_str(), r.op_ms,
              reference.c_str(), r.ref_ms, r.op_ms / r.ref_ms, bound, r.op_ms / r.ref_ms <= bound ? "ok" : "OVER");
  std::fflush(stdout);
  reg().rows.push_back(r);
}

}  // namespace qelcu_bench

// Usage: qelcuda_bench [--check] [--reps N] [group ...]
// --check makes the exit status 1 when a ratio is over its bound.
int main(int argc, char** argv) {
  using namespace qelcu_bench;
  // OpenMP's idle threads spin for a while by default. A reference's spinning
  // threads then compete with the library's pool in the next timed call, while
  // the pool's threads, which sleep when idle, never slow the reference: run
  // both sides from sleeping threads unless a policy was chosen.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);  // on failure, carry on with the default policy
    unsetenv("OMP_WAIT_POLICY");
  }
  bool check = false;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reg().opts.repetitions = std::max(1, std::atoi(argv[++i]));
    } else {
      wanted.emplace_back(argv[i]);
    }
  }
  const char* wait_policy = std::getenv("OMP_WAIT_POLICY");
  std::printf("qelcuda benchmark: %s, %u hardware threads, %d CPU threads for launches, OMP_WAIT_POLICY=%s\n",
              cpu_model().c_str(), std::thread::hardware_concurrency(), qelcuda::hostrt::threads(),
              wait_policy != nullptr ? wait_policy : "(default)");
  for (const auto& [name, fn] : reg().groups) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    std::printf("\n[%s]\n", name.c_str());
    fn();
  }
  int over = 0;
  std::printf("\n| operation | reference | ms | reference ms | ratio | bound |\n|---|---|---|---|---|---|\n");
  for (const row& r : reg().rows) {
    const double ratio = r.op_ms / r.ref_ms;
    over += ratio > r.bound;
    std::printf("| %s | %s | %.3f | %.3f | %.3f | %.2f%s |\n", r.operation.c_str(), r.reference.c_str(), r.op_ms,
                r.ref_ms, ratio, r.bound, ratio > r.bound ? " (over)" : "");
  }
  std::printf("\n%zu comparisons, %d over their bound\n", reg().rows.size(), over);
  return check && over > 0 ? 1 : 0;
}
