// Strict mode and device memory as a GPU has it: guard pages, host threads kept
// out while kernels run, the fault line, poison, the memory limit's default and
// what it counts, and the library's checks of the buffers it is given.
#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace hrt = qelcuda::hostrt;
using qelcu_test::captured_stdout;

namespace {

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

enum class means { keys, pages };
std::ostream& operator<<(std::ostream& os, means m) { return os << (m == means::keys ? "keys" : "pages"); }

std::string name_of(const testing::TestParamInfo<means>& info) {
  return info.param == means::keys ? "ProtectionKeys" : "PageProtection";
}

// Strict mode with one means of protection; each test leaves the runtime's
// strict settings and memory limit as it found them.
class Strict : public qelcu_test::RuntimeTest, public testing::WithParamInterface<means> {
 protected:
  // The touches die, or are watched, as the kernels and copies run.
  const qelcu_test::eager_streams eager_;
  void SetUp() override {
    RuntimeTest::SetUp();
    if (GetParam() == means::keys && !hrt::protection_keys_available())
      GTEST_SKIP() << "this machine offers no memory protection keys (pkey_alloc fails)";
    was_strict_ = hrt::strict();
    hrt::set_strict(true);
    hrt::set_strict_protection_keys(GetParam() == means::keys);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override {
    hrt::set_strict_protection_keys(true);
    hrt::set_strict(was_strict_);
    RuntimeTest::TearDown();
  }
  bool was_strict_ = false;
};

// The fault line's shape, with the allocation's size and where the address lies.
std::string fault_line(const char* who, const char* verb, const std::string& where, size_t size) {
  return "qelcuda strict mode: " + std::string(who) + " " + verb + " 0x[0-9a-f]+, " + where +
         " device allocation 0x[0-9a-f]+ \\(" + std::to_string(size) + " bytes\\)";
}

__global__ void store_kf(float* p, long at) { p[at] = 1.0f; }
// Touches the allocation where it may first, so that only a later check can see the stray store.
__global__ void store_after_kf(float* p, long at) {
  p[0] = 0.0f;
  p[at] = 1.0f;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(, Strict, testing::Values(means::keys, means::pages), name_of);

// Each allocation's end, rounded up to 256 bytes, meets a megabyte nothing may
// touch, and one lies before its start: a touch there faults at once, and the
// line says by how much it missed. A kernel's store between the size asked for
// and the rounding, or into the rest of the first page before the start, is
// found when the kernel ends (with protection keys: at cudaFree), and reported
// alike. A freed allocation stays untouchable for a while.
TEST_P(Strict, OverrunsAndHostTouchesDieNamingTheAllocation) {
  float *d = nullptr, *small = nullptr, *big = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1000 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&small, 100), cudaSuccess);  // rounded to 256, it ends a page: its start is mid-page
  ASSERT_EQ(cudaMalloc(&big, 8192), cudaSuccess);   // starts a page
  float* gone = nullptr;
  ASSERT_EQ(cudaMalloc(&gone, 100), cudaSuccess);
  ASSERT_EQ(cudaFree(gone), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 256, 0u);
  volatile float* h = d;
  volatile char* big_bytes = reinterpret_cast<char*>(big);
  struct case_t {
    const char* what;
    std::function<void()> touch;
    std::string line;
  };
  const case_t cases[] = {
      {"kernel one past the rounded end", [&] { qelcuda::launch(store_kf, 1, 1, d, 1024L); },
       fault_line("a kernel", "wrote", "96 bytes past the end of", 4000)},
      {"kernel a page past the rounded end", [&] { qelcuda::launch(store_kf, 1, 1, d, 1024L + 1023L); },
       fault_line("a kernel", "wrote", "4188 bytes past the end of", 4000)},
      {"kernel pages past, where a neighbour could lie", [&] { qelcuda::launch(store_kf, 1, 1, big, 8202L); },
       fault_line("a kernel", "wrote", "24616 bytes past the end of", 8192)},
      {"kernel's first touch in the rounding",
       [&] {
         qelcuda::launch(store_kf, 1, 1, d, 1006L);
         cudaFree(d);
       },
       fault_line("a kernel", "wrote", "24 bytes past the end of", 4000)},
      {"kernel in the rounding after a touch inside",
       [&] {
         qelcuda::launch(store_after_kf, 1, 1, d, 1006L);
         cudaFree(d);
       },
       fault_line("a kernel", "wrote", "24 bytes past the end of", 4000)},
      {"kernel just before the start after a touch inside",
       [&] {
         qelcuda::launch(store_after_kf, 1, 1, small, -1L);
         cudaFree(small);
       },
       fault_line("a kernel", "wrote", "4 bytes before", 100)},
      {"host read inside", [&] { (void)h[10]; }, fault_line("host code", "read", "inside", 4000)},
      {"host write past the end", [&] { h[1024] = 2.0f; }, fault_line("host code", "wrote", "96 bytes past the end of", 4000)},
      {"host read before the start", [&] { (void)static_cast<volatile float*>(small)[-4]; },
       fault_line("host code", "read", "16 bytes before", 100)},
      {"host write just before a page-aligned start", [&] { big_bytes[-1] = 0x55; },
       fault_line("host code", "wrote", "1 bytes before", 8192)},
      {"host read a page before the start", [&] { (void)big_bytes[-8192]; },
       fault_line("host code", "read", "8192 bytes before", 8192)},
      {"kernel after cudaFree", [&] { qelcuda::launch(store_kf, 1, 1, gone, 2L); },
       fault_line("a kernel", "wrote", "inside freed", 100)},
      {"host after cudaFree", [&] { (void)static_cast<volatile float*>(gone)[30]; },
       fault_line("host code", "read", "20 bytes past the end of freed", 100)},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(c.touch(), testing::KilledBySignal(SIGSEGV), c.line);
  }
  // Up to the size asked for is the allocation's own, first touch or not.
  qelcuda::launch(store_kf, 1, 1, d, 999L);
  qelcuda::launch(store_after_kf, 1, 1, small, 24L);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(small), cudaSuccess);
  EXPECT_EQ(cudaFree(big), cudaSuccess);
}

namespace {
// A grid half as large again as its buffer: the CPU threads given the far end fault together.
__global__ void overrun_kf(float* p) { p[blockIdx.x * blockDim.x + threadIdx.x] = 1.0f; }
}  // namespace

// However many CPU threads fault at once, the process reports once.
TEST_P(Strict, ManyFaultingThreadsGiveOneLine) {
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 4096), cudaSuccess);
  EXPECT_EXIT(
      {
        hrt::set_threads(8);
        qelcuda::launch(overrun_kf, 3, 512, d);
      },
      testing::KilledBySignal(SIGSEGV),
      "^" + fault_line("a kernel", "wrote", "[0-9]+ bytes past the end of", 4096) + "\n$");
  cudaFree(d);
}

namespace {
struct rendezvous {
  std::atomic<int> started{0};
  std::atomic<int> release{0};
};

// Writes its buffer, then holds the launch open until the host lets it go.
__global__ void hold_kf(float* p, rendezvous* r) {
  p[0] = 5.0f;
  r->started.store(1);
  while (r->release.load() == 0) std::this_thread::yield();
}
}  // namespace

// While one host thread's kernel runs, device memory stays closed to every other
// host thread.
TEST_P(Strict, OtherHostThreadsStayOutWhileAKernelRuns) {
  float *a = nullptr, *b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 64 * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 64 * sizeof(float)), cudaSuccess);
  std::vector<float*> targets = {b};
  // With a key per thread even the allocation the kernel is using stays closed;
  // page protection opens what a running kernel touched to the whole process.
  if (GetParam() == means::keys) targets.push_back(a);
  for (float* target : targets) {
    SCOPED_TRACE(target == a ? "the kernel's own buffer" : "another buffer");
    EXPECT_EXIT(
        {
          rendezvous r;
          std::thread kernel([&] { qelcuda::launch(hold_kf, 1, 1, a, &r); });
          while (r.started.load() == 0) std::this_thread::yield();
          const float seen = *static_cast<volatile float*>(target);
          r.release.store(1);
          kernel.join();
          std::exit(seen == 5.0f ? 2 : 3);
        },
        testing::KilledBySignal(SIGSEGV), fault_line("host code", "read", "inside", 256));
  }
  cudaFree(a);
  cudaFree(b);
}

namespace {
__global__ void mark_each_kf(int** blocks, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) blocks[i][0] = i + 1;
}

constexpr int exit_ok = 0, exit_alloc_succeeded = 10, exit_no_null = 11, exit_launch = 12, exit_values = 13,
              exit_setup = 14;

// Allocations, then every mapping the process may have taken by filler pages:
// a kernel over all the allocations must still work, and an allocation must
// fail with an error rather than anything worse.
int at_the_mapping_limit() {
  constexpr int n = 300;
  std::vector<int*> blocks(n, nullptr);
  for (int*& p : blocks)
    if (cudaMalloc(&p, 64) != cudaSuccess) return exit_setup;
  int** table = nullptr;
  if (cudaMalloc(&table, n * sizeof(int*)) != cudaSuccess ||
      cudaMemcpy(table, blocks.data(), n * sizeof(int*), cudaMemcpyHostToDevice) != cudaSuccess)
    return exit_setup;
  qelcuda::launch(mark_each_kf, 2, 256, table, n);  // starts whatever threads launches use
  if (cudaGetLastError() != cudaSuccess) return exit_launch;
  // Alternate protections, so that no two fillers merge into one mapping.
  const size_t page = page_size();
  std::vector<void*> fillers;
  fillers.reserve(70000);
  for (int prot = PROT_READ;; prot ^= PROT_WRITE) {
    void* p = mmap(nullptr, page, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) break;
    fillers.push_back(p);
  }
  void* extra = reinterpret_cast<void*>(0x1);
  if (cudaMalloc(&extra, 64) == cudaSuccess) return exit_alloc_succeeded;
  cudaGetLastError();
  if (extra != nullptr) return exit_no_null;
  // Not one mapping to spare: opening the allocations for the kernel must not split one.
  qelcuda::launch(mark_each_kf, 2, 256, table, n);
  if (cudaGetLastError() != cudaSuccess) return exit_launch;
  for (int i = 0; i < n; ++i) {
    int v = 0;
    if (cudaMemcpy(&v, blocks[i], sizeof v, cudaMemcpyDeviceToHost) != cudaSuccess || v != i + 1) return exit_values;
  }
  return exit_ok;
}
}  // namespace

TEST_P(Strict, KernelsAndCopiesWorkAtTheMappingLimit) {
#if QELCU_TEST_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer maps shadow memory for every mapping and dies at the limit itself";
#endif
  EXPECT_EXIT(_exit(at_the_mapping_limit()), testing::ExitedWithCode(exit_ok), "");
}

namespace {
struct child_end {
  int status = 0;
  std::string err;
};

// Runs `body` in a forked child on one CPU thread (a child of a process with
// threads must start none) and returns how it ended and what it wrote on stderr.
child_end in_forked_child(const std::function<void()>& body) {
  child_end e;
  FILE* err = std::tmpfile();
  if (err == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return e;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(err), STDERR_FILENO);
    alarm(60);  // a hang ends the child with SIGALRM
    hrt::set_threads(1);
    body();
    _exit(0);
  }
  if (pid == -1 || waitpid(pid, &e.status, 0) != pid) ADD_FAILURE() << "no child";
  std::rewind(err);
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) e.err.append(buf, n);
  std::fclose(err);
  return e;
}

int shared_device_mappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string l; std::getline(maps, l);) n += l.find("qelcuda device memory") != std::string::npos;
  return n;
}

bool died_of_segv(const child_end& e) { return WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGSEGV; }

// The one line of a fault, its addresses aside: "qelcuda strict mode: <a>ADDR<b>ADDR<c>".
bool says(const std::string& err, const std::string& a, const std::string& b, const std::string& c) {
  const std::string head = "qelcuda strict mode: " + a;
  const size_t mid = err.find(b);
  return err.compare(0, head.size(), head) == 0 && mid != std::string::npos && err.size() >= c.size() &&
         err.compare(err.size() - c.size(), c.size(), c) == 0 && err.find('\n') == err.size() - 1;
}
}  // namespace

// A forked child inherits none of its parent's device memory, as no GPU context
// survives fork: to it the parent's allocations are freed ones, whatever ran
// when it forked. Its own allocations and launches work, guarded as anywhere.
TEST_P(Strict, AForkedChildHasNoneOfItsParentsDeviceMemory) {
  int* d = nullptr;
  float* a = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 256), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&a, 256), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 256), cudaSuccess);
  // A launch runs on another thread while the children fork: a is open to it.
  rendezvous r;
  std::thread kernel([&] { qelcuda::launch(hold_kf, 1, 1, a, &r); });
  while (r.started.load() == 0) std::this_thread::yield();

  // The child's own kernel ends: its allocation closes again.
  const child_end own = in_forked_child([] {
    float* e = nullptr;
    float back = 0.0f;
    if (cudaMalloc(&e, 64) != cudaSuccess) _exit(2);
    qelcuda::launch(store_kf, 1, 1, e, 3L);
    if (cudaGetLastError() != cudaSuccess || cudaMemcpy(&back, e + 3, 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
        back != 1.0f)
      _exit(3);
    (void)static_cast<volatile float*>(e)[3];
    _exit(4);
  });
  EXPECT_TRUE(died_of_segv(own)) << "status " << own.status << ": " << own.err;
  EXPECT_TRUE(says(own.err, "host code read 0x", ", inside device allocation 0x", " (64 bytes)\n")) << own.err;

  for (void* parents : {static_cast<void*>(d), static_cast<void*>(a)}) {
    const child_end e = in_forked_child([&] {
      if (shared_device_mappings() != 0) _exit(2);
      const int mine = 7;
      if (cudaMemcpy(parents, &mine, sizeof mine, cudaMemcpyHostToDevice) != cudaErrorInvalidValue) _exit(3);
      if (cudaFree(parents) != cudaErrorInvalidValue) _exit(4);
      (void)*static_cast<volatile int*>(parents);
      _exit(5);
    });
    EXPECT_TRUE(died_of_segv(e)) << "status " << e.status << ": " << e.err;
    EXPECT_TRUE(says(e.err, "host code read 0x", ", inside freed device allocation 0x", " (256 bytes)\n")) << e.err;
  }
  r.release.store(1);
  kernel.join();
  int seen = -1;
  float held = 0.0f;
  ASSERT_EQ(cudaMemcpy(&seen, d, sizeof seen, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&held, a, sizeof held, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(held, 5.0f);
  cudaFree(d);
  cudaFree(a);
}

namespace {
// How many bytes of a fresh allocation of `bytes` read `value`.
long fresh_bytes_reading(size_t bytes, unsigned char value) {
  unsigned char* d = nullptr;
  if (cudaMalloc(&d, bytes) != cudaSuccess) return -1;
  std::vector<unsigned char> h(bytes, static_cast<unsigned char>(~value));
  const cudaError_t copied = cudaMemcpy(h.data(), d, bytes, cudaMemcpyDeviceToHost);
  cudaFree(d);
  return copied == cudaSuccess ? static_cast<long>(std::count(h.begin(), h.end(), value)) : -1;
}
}  // namespace

TEST_P(Strict, NewAllocationsHoldPoison) {
  for (const size_t bytes : {size_t(1), size_t(4096), size_t(3 << 20) + 5})
    EXPECT_EQ(fresh_bytes_reading(bytes, 0xFF), static_cast<long>(bytes)) << bytes;
}

// Faults that are not strict mode's go to the handler that was there before, or
// to one installed later; a handler installed later does not take the faults
// that open device memory to kernels.
TEST_P(Strict, OtherFaultsReachTheProcessHandler) {
  static void* foreign = nullptr;
  const auto run = [](bool install_first) {
    foreign = mmap(nullptr, page_size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = [](int, siginfo_t* info, void*) { _exit(info->si_addr == foreign ? 42 : 43); };
    if (install_first) sigaction(SIGSEGV, &sa, nullptr);
    float* d = nullptr;
    if (cudaMalloc(&d, 256) != cudaSuccess) _exit(1);
    if (!install_first) sigaction(SIGSEGV, &sa, nullptr);
    qelcuda::launch(store_kf, 1, 1, d, 3L);
    float v = 0.0f;
    if (cudaGetLastError() != cudaSuccess || cudaMemcpy(&v, d + 3, 4, cudaMemcpyDeviceToHost) != cudaSuccess ||
        v != 1.0f)
      _exit(2);
    (void)*static_cast<volatile char*>(foreign);
    _exit(3);
  };
  EXPECT_EXIT(run(true), testing::ExitedWithCode(42), "");
  EXPECT_EXIT(run(false), testing::ExitedWithCode(42), "");
}

// ---- the memory limit -------------------------------------------------------------
namespace {
class Memory : public qelcu_test::RuntimeTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    was_strict_ = hrt::strict();
    hrt::set_strict(GetParam());
    limit_ = hrt::device_memory_limit();
  }
  void TearDown() override {
    hrt::set_device_memory_limit(limit_);
    hrt::set_strict(was_strict_);
    RuntimeTest::TearDown();
  }
  bool was_strict_ = false;
  size_t limit_ = 0;
};
}  // namespace

INSTANTIATE_TEST_SUITE_P(, Memory, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Strict" : "Plain"; });

// Unset, the limit is the machine's memory: an allocation no machine here could
// hold fails as a full GPU's does, instead of succeeding until first touch.
TEST_P(Memory, DefaultLimitIsPhysicalMemory) {
  if (std::getenv("QELCU_DEVICE_MEMORY") != nullptr) GTEST_SKIP() << "QELCU_DEVICE_MEMORY sets the limit";
  hrt::set_device_memory_limit(1);
  hrt::reset_device_memory_limit();
  const size_t physical = static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * page_size();
  EXPECT_EQ(hrt::device_memory_limit(), physical);
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaMalloc(&p, size_t(64) << 40), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
}

// The limit counts whole pages: tiny allocations use it up a page at a time.
TEST_P(Memory, LimitCountsWhatAllocationsHold) {
  const size_t page = page_size(), limit = size_t(1) << 20;
  hrt::set_device_memory_limit(limit);
  std::vector<void*> held;
  for (size_t i = 0; i <= limit / page; ++i) {
    void* p = nullptr;
    if (cudaMalloc(&p, 1) != cudaSuccess) break;
    held.push_back(p);
  }
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(held.size(), limit / page);
  EXPECT_EQ(hrt::device_memory_used(0), limit);
  for (void* p : held) cudaFree(p);
  EXPECT_EQ(hrt::device_memory_used(0), 0u);
}

// Outside strict mode fresh memory reads zero, as fresh pages do.
TEST(PlainMemory, FreshAllocationsReadZero) {
  const bool was = hrt::strict();
  hrt::set_strict(false);
  for (const size_t bytes : {size_t(1), size_t(3 << 20) + 5})
    EXPECT_EQ(fresh_bytes_reading(bytes, 0), static_cast<long>(bytes)) << bytes;
  hrt::set_strict(was);
}

// ---- the library's buffer operations check what they are given -------------------
// Each refused call runs nothing: no allocation, no launch. A GPU's illegal
// address outlives cudaGetLastError and only cudaDeviceReset ends it, so each
// case ends with one and frees whatever the reset left.
using BufferChecks = qelcu_test::RuntimeTest;

TEST_F(BufferChecks, ABufferThatIsNotDeviceMemoryOfTheSizeIsAnIllegalAddress) {
  constexpr int n = 1024;
  float *lo = nullptr, *hi = nullptr;
  std::vector<float> host(2 * n, 2.0f);
  int seed = 7;
  float lo_min = -1.0f, lo_max = -1.0f, sum = -1.0f;
  struct case_t {
    const char* what;
    std::function<void()> call;
    const char* line;
  };
  const case_t cases[] = {
      {"sum of a host vector", [&] { sum = qelcuda::dbuff_sum(host.data(), n); }, "qelcu::dbuff_sum error"},
      {"sum one element too many", [&] { sum = qelcuda::dbuff_sum(lo + 1, n); }, "qelcu::dbuff_sum error"},
      {"extremes of a host vector", [&] { qelcuda::dbuff_minmax(host.data(), n, &lo_min, &lo_max); },
       "qelcu::dbuff_minmax error"},
      {"fill twice the buffer", [&] { qelcuda::dbuff_setall(lo, 2 * n, 3.0f); }, "qelcu::dbuff_setall error"},
      {"uniform fill of a host vector", [&] { qelcuda::dbuff_rand_dpr32(host.data(), n, &seed, 4, 32); },
       "qelcu::dbuff_rand_dpr32 error"},
      {"normal fill past the end", [&] { qelcuda::dbuff_rand_dpr32n(hi, n + 1, &seed, 4, 32); },
       "qelcu::dbuff_rand_dpr32 error"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cudaMalloc(&lo, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&hi, n * sizeof(float)), cudaSuccess);
    const size_t launches = hrt::call_count(hrt::op::launch), mallocs = hrt::call_count(hrt::op::malloc);
    EXPECT_EQ(captured_stdout(c.call), std::string(c.line) + ": an illegal memory access was encountered\n");
    EXPECT_EQ(hrt::call_count(hrt::op::launch), launches) << "a kernel ran on it";
    EXPECT_EQ(hrt::call_count(hrt::op::malloc), mallocs);
    cudaGetLastError();
    cudaDeviceReset();
    for (float* p : {lo, hi})
      if (hrt::is_device_pointer(p)) cudaFree(p);
  }
  EXPECT_EQ(host, std::vector<float>(2 * n, 2.0f));
  EXPECT_EQ(seed, 7);
  EXPECT_EQ(sum, 0.0f);
  EXPECT_EQ(lo_min, 0.0f);
  EXPECT_EQ(lo_max, 0.0f);
  // The exact extent is fine.
  std::vector<float> pattern(n);
  for (int i = 0; i < n; ++i) pattern[i] = static_cast<float>(i);
  ASSERT_EQ(cudaMalloc(&lo, n * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(lo, pattern.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(captured_stdout([&] { sum = qelcuda::dbuff_sum(lo + 1, n - 1); }), "");
  EXPECT_EQ(sum, static_cast<float>(n * (n - 1) / 2));
  cudaFree(lo);
}
