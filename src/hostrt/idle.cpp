// How long the OpenMP runtime's idle workers spin before they sleep.
//
// Both runtimes keep a team's workers spinning after a region ends, so that a
// region that follows soon starts without waking them: LLVM's for 200 ms,
// GCC's for 300000 rounds of its wait (about 10 ms here). A program that
// launches now and then would keep every core busy for nothing (a fill of
// 16M floats every 50 ms took 2.8-4 s of CPU time a second on 15 threads,
// 0.1 s with no spinning); the runtime makes them sleep soon, unless the user
// chose a policy.
#include "state.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(KMP_VERSION_MAJOR)

// LLVM's runtime: the block time is a setting of each host thread's teams, in
// whole milliseconds; 1 is the shortest that still spins at all.
void qelcuda::hostrt::internal::limit_idle_spinning() {
  static thread_local const bool set = [] {
    if (std::getenv("KMP_BLOCKTIME") == nullptr && std::getenv("OMP_WAIT_POLICY") == nullptr) kmp_set_blocktime(1);
    return true;
  }();
  (void)set;
}

#else

// GCC's runtime reads its spin count once, from GOMP_SPINCOUNT, in its own
// constructor, and offers no call to change it. That constructor runs before
// any of this library's (a static library's run after every shared one's,
// and a shared one's after those it depends on), and a .preinit_array entry
// runs before the C library sets up the environment from the original list,
// so a variable it added would be gone. So this library answers that one
// question itself: it defines getenv, which the dynamic linker binds the
// OpenMP runtime's call to, and while the OpenMP runtime starts up it answers
// GOMP_SPINCOUNT with a count calibrated to spin_seconds, where neither that
// nor OMP_WAIT_POLICY is set. The environment itself is never changed, so
// child processes inherit nothing. Every other lookup, and every lookup once
// this library's constructors have run, reads the environment as the C
// library's getenv does.
void qelcuda::hostrt::internal::limit_idle_spinning() {}

namespace {

// About what waking a sleeping team costs: spinning longer saves no more than
// that for a launch that follows, and every worker burns it after each launch
// that nothing follows. (1 ms kept the program above at 0.6-0.7 s a second.)
constexpr double spin_seconds = 100e-6;

char* lookup(const char* name) {
  if (environ == nullptr) return nullptr;
  const size_t len = std::strlen(name);
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
  return nullptr;
}

// Seconds one round of the OpenMP runtime's wait takes: a load of the flag it
// waits on and a pause. The fastest of a few short runs: a run that another
// thread interrupts only makes the count, and the spinning, shorter.
double spin_round_seconds() {
  constexpr int rounds = 512;
  volatile int flag = 0;
  double best = 1.0;
  for (int run = 0; run < 4; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      if (flag != 0) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield" ::: "memory");
#else
      asm volatile("" ::: "memory");
#endif
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return std::max(best, 1e-9) / rounds;
}

bool starting_up = true;
char spin_count[24];

// Dynamic initialisation, which runs after the OpenMP runtime's constructor.
[[maybe_unused]] const bool started = [] {
  starting_up = false;
  return true;
}();

}  // namespace

// Weak: a program's own getenv takes precedence (its OpenMP runtime then
// spins for its default).
extern "C" __attribute__((weak)) char* getenv(const char* name) {
  char* value = lookup(name);
  if (value != nullptr || !starting_up || std::strcmp(name, "GOMP_SPINCOUNT") != 0 ||
      lookup("OMP_WAIT_POLICY") != nullptr)
    return value;
  if (spin_count[0] == '\0') {
    const double rounds = std::clamp(spin_seconds / spin_round_seconds(), 100.0, 1e8);
    std::snprintf(spin_count, sizeof spin_count, "%.0f", rounds);
  }
  return spin_count;
}

#endif
