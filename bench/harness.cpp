#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "qelcuda/qelcuda.h"

namespace qelcu_bench {
namespace {

struct row {
  std::string operation, reference;
  spread op, ref;
  double bound;
  bool ok;
};

struct registry {
  std::vector<std::pair<std::string, void (*)()>> groups;
  std::vector<std::pair<std::string, int (*)()>> helpers;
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

std::string bound_text(double bound) {
  if (bound <= 0) return "none";
  if (bound == 1.0) return "level, 1.05";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", bound);
  return text;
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

helper::helper(const char* name, int (*fn)()) { reg().helpers.emplace_back(name, fn); }

std::string run_helper(const char* name, const std::vector<std::string>& set, const std::vector<std::string>& unset) {
  int out[2];
  if (pipe(out) != 0) return "";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    for (const std::string& v : unset) unsetenv(v.c_str());
    for (const std::string& v : set) putenv(const_cast<char*>(v.c_str()));
    execl("/proc/self/exe", "qelcuda_bench", "--helper", name, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

void note(const std::string& line) {
  std::printf("  %s\n", line.c_str());
  reg().notes.push_back(line);
}

std::vector<spread> time_interleaved(const std::vector<std::function<void()>>& fns,
                                     const std::function<void()>& prepare, const bool rehearse) {
  const size_t k = fns.size();
  for (const auto& fn : fns) fn();
  const int reps = reg().opts.repetitions;
  std::vector<std::vector<double>> times(k);
  // Each run takes the next permutation of the sides, so that every side
  // follows every other equally often (a rotation keeps one cyclic order, in
  // which the same side always runs just after the same other side).
  std::vector<size_t> order(k);
  std::iota(order.begin(), order.end(), size_t(0));
  for (int i = 0; i < reps; ++i) {
    for (const size_t which : order) {
      if (rehearse) fns[which]();
      if (prepare) prepare();
      times[which].push_back(seconds(fns[which]));
    }
    std::next_permutation(order.begin(), order.end());
  }
  std::vector<spread> out;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    const size_t m = t.size();
    out.push_back({t.front(), m % 2 ? t[m / 2] : 0.5 * (t[m / 2 - 1] + t[m / 2]), t.back()});
  }
  return out;
}

void record(const std::string& operation, const std::string& reference, const spread& op, const spread& ref,
            double bound, bool ok) {
  const double ratio = op.median / ref.median;
  std::printf("  %-44s %10.4f ms [%.4f-%.4f]  vs %-36s %10.4f ms [%.4f-%.4f]  ratio %6.3f (bound %s) %s\n",
              operation.c_str(), op.median * 1e3, op.min * 1e3, op.max * 1e3, reference.c_str(), ref.median * 1e3,
              ref.min * 1e3, ref.max * 1e3, ratio, bound_text(bound).c_str(), ok ? "ok" : "OVER");
  std::fflush(stdout);
  reg().rows.push_back({operation, reference, op, ref, bound, ok});
}

void compare(const std::string& operation, const std::string& reference, double bound,
             const std::function<void()>& op, const std::function<void()>& ref) {
  const std::vector<spread> t = time_interleaved({op, ref});
  // A bound of 1 asks to be level with the peer: at the memory limit every side
  // moves the same bytes, and within 1.05 counts as level.
  const double allowed = bound == 1.0 ? 1.05 : bound;
  record(operation, reference, t[0], t[1], bound, bound <= 0 || t[0].median / t[1].median <= allowed);
}

}  // namespace qelcu_bench

namespace {
// A second process that keeps `cores` cores busy until the benchmark ends.
pid_t start_load(int cores) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::thread> spinners;
  for (int i = 0; i < cores; ++i)
    spinners.emplace_back([] {
      for (volatile unsigned long k = 0;; k = k + 1) {
      }
    });
  for (auto& t : spinners) t.join();
  _exit(0);
}
}  // namespace

// Usage: qelcuda_bench [--check] [--reps N] [--busy] [group ...]
// --check makes the exit status 1 when a ratio is over its bound; --busy runs
// a second process spinning on a quarter of the cores meanwhile.
int main(int argc, char** argv) {
  using namespace qelcu_bench;
  if (argc == 3 && std::strcmp(argv[1], "--helper") == 0) {
    for (const auto& [name, fn] : reg().helpers)
      if (name == argv[2]) return fn();
    return 2;
  }
  // OpenMP's idle threads spin for a while by default, and the library's
  // launches run on OpenMP too: every contender sleeps between runs unless a
  // policy was chosen.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);  // on failure, carry on with the default policy
    unsetenv("OMP_WAIT_POLICY");
  }
  bool check = false;
  int busy = 0;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--busy") == 0) {
      busy = std::max(1u, std::thread::hardware_concurrency() / 4);
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reg().opts.repetitions = std::max(1, std::atoi(argv[++i]));
    } else {
      wanted.emplace_back(argv[i]);
    }
  }
  const char* wait_policy = std::getenv("OMP_WAIT_POLICY");
  const pid_t load = busy > 0 ? start_load(busy) : 0;
  std::printf("qelcuda benchmark: %s, %u hardware threads, %d CPU threads for launches, OMP_WAIT_POLICY=%s, "
              "%d cores kept busy by a second process; medians of %d interleaved runs\n",
              cpu_model().c_str(), std::thread::hardware_concurrency(), qelcuda::hostrt::threads(),
              wait_policy != nullptr ? wait_policy : "(default)", busy, reg().opts.repetitions);
  for (const auto& [name, fn] : reg().groups) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    std::printf("\n[%s]\n", name.c_str());
    fn();
  }
  int over = 0;
  std::printf("\n| operation | reference | ms (min / median / max) | reference ms (min / median / max) | ratio of medians | bound |\n"
              "|---|---|---|---|---|---|\n");
  for (const row& r : reg().rows) {
    over += !r.ok;
    std::printf("| %s | %s | %.4f / %.4f / %.4f | %.4f / %.4f / %.4f | %.3f | %s%s |\n", r.operation.c_str(),
                r.reference.c_str(), r.op.min * 1e3, r.op.median * 1e3, r.op.max * 1e3, r.ref.min * 1e3,
                r.ref.median * 1e3, r.ref.max * 1e3, r.op.median / r.ref.median, bound_text(r.bound).c_str(),
                r.ok ? "" : " (over)");
  }
  std::printf("\n%zu comparisons, %d over their bound\n", reg().rows.size(), over);
  if (load > 0) {
    kill(load, SIGKILL);
    waitpid(load, nullptr, 0);
  }
  return check && over > 0 ? 1 : 0;
}
