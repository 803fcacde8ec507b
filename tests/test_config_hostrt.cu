// The CPU runtime's environment variables. The runtime reads them once per
// process, so each case runs in a forked child that sets them before its first
// runtime call; this binary's own process never calls the runtime.
#include "qelcuda/qelcuda.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace hrt = qelcuda::hostrt;

namespace {

using env_t = std::vector<std::pair<const char*, const char*>>;

struct child_output {
  int status = -1;
  std::string out, err;
};

std::string read_all(FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs probe in a child with exactly `env` among the runtime's variables.
child_output run_child(const env_t& env, void (*probe)()) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  child_output r;
  if (out == nullptr || err == nullptr) {
    ADD_FAILURE() << "no temporary files";
    return r;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    for (const char* v : {"QELCU_THREADS", "QELCU_DEVICES", "QELCU_DEVICE_MEMORY", "QELCU_STRICT", "QELCU_STACK_SIZE",
                          "QELCU_SCHEDULE", "QELCU_RACECHECK"})
      unsetenv(v);
    for (const auto& [name, value] : env) setenv(name, value, 1);
    probe();
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_all(out);
  r.err = read_all(err);
  return r;
}

__global__ void noop_kf(int* ran) { *ran = 1; }

// Every kind of runtime call, each result printed as a number.
void probe_calls() {
  void* p = nullptr;
  int n = 0, x = 0, y = 0, ran = 0;
  std::printf("%d ", cudaMalloc(&p, 16));
  std::printf("%d ", cudaMemcpy(&x, &y, sizeof x, cudaMemcpyHostToHost));
  std::printf("%d ", cudaMemset(p, 0, 16));
  std::printf("%d ", cudaFree(p));
  std::printf("%d ", cudaGetDeviceCount(&n));
  std::printf("%d ", cudaSetDevice(0));
  std::printf("%d ", cudaGetDevice(&n));
  qelcuda::launch(noop_kf, dim3(1), dim3(1), &ran);
  std::printf("%d ", cudaGetLastError());
  std::printf("%d ", cudaGetLastError());
  std::printf("%d ", cudaPeekAtLastError());
  std::printf("%d ", cudaDeviceSynchronize());
  std::printf("%d ran=%d", cudaDeviceReset(), ran);
}

// What the settings came to.
void probe_settings() {
  int devices = 0;
  const cudaError_t e = cudaGetDeviceCount(&devices);
  std::printf("%d strict=%d threads=%d devices=%d limit=%zu", e, hrt::strict() ? 1 : 0, hrt::threads(), devices,
              hrt::device_memory_limit());
}

std::string settings_line(bool strict, int threads, int devices, size_t limit) {
  return "0 strict=" + std::to_string(strict ? 1 : 0) + " threads=" + std::to_string(threads) +
         " devices=" + std::to_string(devices) + " limit=" + std::to_string(limit);
}

}  // namespace

// A value outside the documented forms is one line on stderr that names the
// variable and the value, and every runtime call fails with
// cudaErrorInitializationError; nothing runs.
TEST(Config, BadValuesMakeEveryCallFail) {
  const std::string failing = "3 3 3 3 3 3 3 3 3 3 3 3 ran=0";
  const env_t cases[] = {
      {{"QELCU_STRICT", "enable"}},
      {{"QELCU_STRICT", "2"}},
      {{"QELCU_STRICT", "y"}},
      {{"QELCU_STRICT", " 1"}},
      {{"QELCU_DEVICE_MEMORY", "1.5G"}},
      {{"QELCU_DEVICE_MEMORY", "abc"}},
      {{"QELCU_DEVICE_MEMORY", "-1"}},
      {{"QELCU_DEVICE_MEMORY", "0"}},
      {{"QELCU_DEVICE_MEMORY", "512 M"}},
      {{"QELCU_DEVICE_MEMORY", "4P"}},
      {{"QELCU_DEVICE_MEMORY", "1KiB"}},
      {{"QELCU_DEVICE_MEMORY", "16777216T"}},             // 2^64 bytes
      {{"QELCU_DEVICE_MEMORY", "18446744073709551616"}},  // 2^64
      {{"QELCU_THREADS", "-1"}},
      {{"QELCU_THREADS", "2K"}},
      {{"QELCU_THREADS", "1025"}},
      {{"QELCU_THREADS", "4 "}},
      {{"QELCU_DEVICES", "-1"}},
      {{"QELCU_DEVICES", "4G"}},
      {{"QELCU_DEVICES", "0"}},
      {{"QELCU_DEVICES", "65"}},
      {{"QELCU_STACK_SIZE", "0"}},
      {{"QELCU_STACK_SIZE", "64 K"}},
      {{"QELCU_STACK_SIZE", "2G"}},
      {{"QELCU_STACK_SIZE", "-4096"}},
      {{"QELCU_SCHEDULE", "backwards"}},
      {{"QELCU_SCHEDULE", "reverse,shuffle:3"}},
      {{"QELCU_SCHEDULE", "shuffle:"}},
      {{"QELCU_SCHEDULE", "shuffle:-3"}},
      {{"QELCU_SCHEDULE", "late,late"}},
      {{"QELCU_SCHEDULE", "late,"}},
      {{"QELCU_SCHEDULE", "Reverse"}},
      {{"QELCU_RACECHECK", "2"}},
  };
  for (const env_t& env : cases) {
    const std::string what = std::string(env[0].first) + "=" + env[0].second;
    const child_output r = run_child(env, probe_calls);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.out, failing) << what;
    const std::string quoted = std::string(env[0].first) + "=\"" + env[0].second + "\"";
    EXPECT_NE(r.err.find(quoted), std::string::npos) << what << ": " << r.err;
    EXPECT_NE(r.err.find("expected "), std::string::npos) << what << ": the accepted forms: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": one line: " << r.err;
  }

  // A value that would break the line is printed escaped.
  const child_output multiline = run_child({{"QELCU_STRICT", "1\n\"x\""}}, probe_calls);
  EXPECT_EQ(multiline.out, failing);
  EXPECT_NE(multiline.err.find("QELCU_STRICT=\"1\\x0A\\x22x\\x22\""), std::string::npos) << multiline.err;
  EXPECT_EQ(std::count(multiline.err.begin(), multiline.err.end(), '\n'), 1) << multiline.err;

  // Two bad variables, two lines; a good one beside them does not help.
  const child_output r =
      run_child({{"QELCU_THREADS", "x"}, {"QELCU_STRICT", "maybe"}, {"QELCU_DEVICES", "2"}}, probe_calls);
  EXPECT_EQ(r.out, failing);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

// The fiber stacks of kernels that wait: QELCU_STACK_SIZE raises them, never
// below the default; cudaDeviceGetLimit tells the size.
TEST(Config, StackSizeRaisesTheDefault) {
  const auto stack_of = [](const env_t& env) {
    const child_output r = run_child(env, [] {
      size_t bytes = 0;
      const cudaError_t e = cudaDeviceGetLimit(&bytes, cudaLimitStackSize);
      std::printf("%d %zu", e, bytes);
    });
    EXPECT_EQ(r.err, "");
    size_t bytes = 0;
    int e = -1;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%d %zu", &e, &bytes), 2) << r.out;
    EXPECT_EQ(e, 0);
    return bytes;
  };
  const size_t fallback = stack_of({});
  EXPECT_GE(fallback, size_t(16) << 10);
  EXPECT_EQ(stack_of({{"QELCU_STACK_SIZE", "1M"}}), size_t(1) << 20);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(stack_of({{"QELCU_STACK_SIZE", "1000000"}}), (1000000 + page - 1) / page * page);
  EXPECT_EQ(stack_of({{"QELCU_STACK_SIZE", "1K"}}), fallback);
}

// The schedule's forms, each read back in the form that replays it; a shuffle
// without a seed gets one and prints it, once, as the variable to set.
TEST(Config, ScheduleFormsReadBackAsTheirReplay) {
  const auto probe = [] { std::printf("%s %d", hrt::schedule().c_str(), hrt::racecheck() ? 1 : 0); };
  const struct {
    env_t env;
    const char* read_back;
  } cases[] = {
      {{}, "forward 0"},
      {{{"QELCU_SCHEDULE", "forward"}}, "forward 0"},
      {{{"QELCU_SCHEDULE", "reverse"}}, "reverse 0"},
      {{{"QELCU_SCHEDULE", "shuffle:42"}}, "shuffle:42 0"},
      {{{"QELCU_SCHEDULE", "late"}}, "forward,late 0"},
      {{{"QELCU_SCHEDULE", "late,shuffle:7"}}, "shuffle:7,late 0"},
      {{{"QELCU_SCHEDULE", "reverse,late"}, {"QELCU_RACECHECK", "1"}}, "reverse,late 1"},
      {{{"QELCU_RACECHECK", "on"}}, "forward 1"},
  };
  for (const auto& c : cases) {
    const child_output r = run_child(c.env, probe);
    EXPECT_EQ(r.err, "") << c.read_back;
    EXPECT_EQ(r.out, c.read_back);
  }
  const child_output fresh = run_child({{"QELCU_SCHEDULE", "shuffle,late"}}, probe);
  unsigned long long seed = 0;
  char rest[16] = {};
  ASSERT_EQ(std::sscanf(fresh.out.c_str(), "shuffle:%llu,%15s", &seed, rest), 2) << fresh.out;
  EXPECT_STREQ(rest, "late");
  EXPECT_EQ(fresh.err, "qelcuda: QELCU_SCHEDULE=shuffle:" + std::to_string(seed) + ",late replays this order\n");
}

// Every documented form means what it says; unset and empty mean the default.
TEST(Config, DocumentedFormsTakeEffect) {
  const child_output defaults = run_child({}, probe_settings);
  ASSERT_EQ(defaults.err, "");
  int threads = 0;
  ASSERT_EQ(std::sscanf(defaults.out.c_str(), "0 strict=0 threads=%d", &threads), 1) << defaults.out;
  size_t limit = 0;
  ASSERT_EQ(std::sscanf(std::strstr(defaults.out.c_str(), "limit="), "limit=%zu", &limit), 1) << defaults.out;

  const struct {
    env_t env;
    std::string settings;
  } cases[] = {
      {{{"QELCU_STRICT", "1"}}, settings_line(true, threads, 1, limit)},
      {{{"QELCU_STRICT", "yes"}}, settings_line(true, threads, 1, limit)},
      {{{"QELCU_STRICT", "TRUE"}}, settings_line(true, threads, 1, limit)},
      {{{"QELCU_STRICT", "On"}}, settings_line(true, threads, 1, limit)},
      {{{"QELCU_STRICT", "off"}}, settings_line(false, threads, 1, limit)},
      {{{"QELCU_STRICT", "No"}}, settings_line(false, threads, 1, limit)},
      {{{"QELCU_STRICT", "false"}}, settings_line(false, threads, 1, limit)},
      {{{"QELCU_STRICT", "0"}}, settings_line(false, threads, 1, limit)},
      {{{"QELCU_STRICT", ""}}, settings_line(false, threads, 1, limit)},
      {{{"QELCU_DEVICE_MEMORY", "4096"}}, settings_line(false, threads, 1, 4096)},
      {{{"QELCU_DEVICE_MEMORY", "4096B"}}, settings_line(false, threads, 1, 4096)},
      {{{"QELCU_DEVICE_MEMORY", "64k"}}, settings_line(false, threads, 1, 64 << 10)},
      {{{"QELCU_DEVICE_MEMORY", "512M"}}, settings_line(false, threads, 1, size_t(512) << 20)},
      {{{"QELCU_DEVICE_MEMORY", "512MB"}}, settings_line(false, threads, 1, size_t(512) << 20)},
      {{{"QELCU_DEVICE_MEMORY", "2gb"}}, settings_line(false, threads, 1, size_t(2) << 30)},
      {{{"QELCU_DEVICE_MEMORY", "1T"}}, settings_line(false, threads, 1, size_t(1) << 40)},
      {{{"QELCU_DEVICE_MEMORY", ""}}, settings_line(false, threads, 1, limit)},
      {{{"QELCU_THREADS", "3"}}, settings_line(false, 3, 1, limit)},
      {{{"QELCU_THREADS", "1"}}, settings_line(false, 1, 1, limit)},
      {{{"QELCU_THREADS", "0"}}, settings_line(false, threads, 1, limit)},
      {{{"QELCU_DEVICES", "4"}}, settings_line(false, threads, 4, limit)},
      {{{"QELCU_DEVICES", "64"}}, settings_line(false, threads, 64, limit)},
      {{{"QELCU_DEVICES", "1"}, {"QELCU_THREADS", "2"}, {"QELCU_STRICT", "yes"}, {"QELCU_DEVICE_MEMORY", "1G"}},
       settings_line(true, 2, 1, size_t(1) << 30)},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.env[0].first) + "=" + c.env[0].second;
    const child_output r = run_child(c.env, probe_settings);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.out, c.settings) << what;
  }
}
