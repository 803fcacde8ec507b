// Bugs a GPU may run "correctly" by luck, each beside its correct twin: the
// check meant for it finds the bug, and the twin passes every check under
// every schedule.
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace hrt = qelcuda::hostrt;
using qelcu_test::schedule_scope;
using qelcu_test::strict_as;

template <class T>
struct device_vec {
  T* ptr = nullptr;
  size_t n;
  explicit device_vec(size_t count, const std::vector<T>& init = {}) : n(count) {
    cudaMalloc(&ptr, n * sizeof(T));
    std::vector<T> h = init.empty() ? std::vector<T>(n, T{}) : init;
    cudaMemcpy(ptr, h.data(), n * sizeof(T), cudaMemcpyHostToDevice);
  }
  ~device_vec() { cudaFree(ptr); }
  std::vector<T> host() const {
    std::vector<T> h(n);
    cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost);
    return h;
  }
};

const char* const every_schedule[] = {"forward", "reverse", "shuffle:1", "shuffle:20261225"};

class Bugs : public qelcu_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    hrt::set_racecheck(false);  // each test turns on the checks it shows
  }
  void TearDown() override {
    hrt::set_racecheck(was_racecheck_);
    RuntimeTest::TearDown();
  }
  const bool was_racecheck_ = hrt::racecheck();
};

// ---- order dependence: results differ between schedules ---------------------------
constexpr unsigned block_threads = 256;

// Every thread reads its block's sum. The bug leaves out the barrier after the
// last step, so a thread that runs before thread 0's last add reads a partial sum.
__global__ void block_sum_kf(const int* in, int* out, int buggy) {
  __shared__ int s[block_threads];
  const unsigned t = threadIdx.x;
  s[t] = in[blockIdx.x * block_threads + t];
  __syncthreads();
  for (unsigned k = block_threads / 2; k > 0; k >>= 1) {
    if (t < k) s[t] += s[t + k];
    if (k > 1 || buggy == 0) __syncthreads();
  }
  out[blockIdx.x * block_threads + t] = s[0];
}

// The highest flagged index. The bug stores it without atomicMax: the last
// writer wins, which in index order happens to be the highest.
__global__ void highest_flag_kf(const int* flags, int* highest, int buggy) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (flags[i] == 0) return;
  if (buggy != 0) {
    *highest = i;
  } else {
    atomicMax(highest, i);
  }
}

struct order_case {
  const char* what;
  std::vector<int> (*run)(int buggy);
  std::vector<int> want;
};

std::vector<int> run_block_sum(int buggy) {
  constexpr unsigned blocks = 8;
  std::vector<int> in(blocks * block_threads);
  std::iota(in.begin(), in.end(), 1);
  device_vec<int> d_in(in.size(), in), d_out(in.size());
  qelcuda::launch(block_sum_kf, blocks, block_threads, d_in.ptr, d_out.ptr, buggy);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return d_out.host();
}

std::vector<int> block_sums() {
  std::vector<int> want(8 * block_threads);
  for (unsigned b = 0; b < 8; ++b) {
    int sum = 0;
    for (unsigned t = 0; t < block_threads; ++t) sum += static_cast<int>(b * block_threads + t + 1);
    std::fill_n(want.begin() + b * block_threads, block_threads, sum);
  }
  return want;
}

std::vector<int> run_highest_flag(int buggy) {
  std::vector<int> flags(4 * 128, 0);
  for (size_t i = 3; i < flags.size(); i += 7) flags[i] = 1;
  device_vec<int> d_flags(flags.size(), flags), d_highest(1, {-1});
  // One block: its threads share a CPU thread, so the racing stores are made
  // one after another (blocks on several CPU threads would race for real).
  qelcuda::launch(highest_flag_kf, 1, 512, d_flags.ptr, d_highest.ptr, buggy);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return d_highest.host();
}

const order_case order_cases[] = {
    {"the reduction missing its last __syncthreads", run_block_sum, block_sums()},
    {"the highest index stored without an atomic", run_highest_flag, {507}},
};

// Some schedule shows each bug; each twin gives the right result under every
// schedule, at one and at several CPU threads.
TEST_F(Bugs, OrderDependenceShowsUnderAnotherSchedule) {
  for (const order_case& c : order_cases) {
    for (const int threads : {1, 3}) {
      hrt::set_threads(threads);
      bool shown = false;
      for (const char* s : every_schedule) {
        const schedule_scope order(s);
        EXPECT_EQ(c.run(0), c.want) << c.what << ", twin, " << s << ", " << threads << " threads";
        shown = shown || c.run(1) != c.want;
      }
      EXPECT_TRUE(shown) << c.what << ": no schedule showed it at " << threads << " threads";
    }
  }
}

// A shuffle's seed replays its order exactly; another seed orders otherwise.
TEST_F(Bugs, AShuffleSeedReplaysItsOrder) {
  hrt::set_threads(1);
  const auto under = [](const char* s) {
    const schedule_scope order(s);
    return run_block_sum(1);
  };
  const std::vector<int> first = under("shuffle:99");
  EXPECT_NE(first, block_sums());
  EXPECT_EQ(under("shuffle:99"), first);
  EXPECT_NE(under("shuffle:100"), first);
}

// Each block's first thread to run takes a ticket for its block, and every
// thread one for itself within its block.
__global__ void ticket_kf(unsigned* counters, unsigned* block_ticket, unsigned* thread_ticket) {
  const unsigned mine = atomicAdd(&counters[1 + blockIdx.x], 1u);
  thread_ticket[blockIdx.x * blockDim.x + threadIdx.x] = mine;
  if (mine == 0) block_ticket[blockIdx.x] = atomicAdd(&counters[0], 1u);
}

// On one CPU thread the schedule is the order itself: blocks and each block's
// threads forward, reversed, or in a permutation of the seed's, different for
// each block.
TEST_F(Bugs, SchedulesOrderBlocksAndThreads) {
  hrt::set_threads(1);
  constexpr unsigned blocks = 6, threads = 40;
  const auto tickets = [&](const char* s) {
    const schedule_scope order(s);
    device_vec<unsigned> counters(1 + blocks), block_ticket(blocks), thread_ticket(blocks * threads);
    qelcuda::launch(ticket_kf, blocks, threads, counters.ptr, block_ticket.ptr, thread_ticket.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<unsigned> all = block_ticket.host(), t = thread_ticket.host();
    all.insert(all.end(), t.begin(), t.end());
    return all;
  };
  std::vector<unsigned> forward, reverse;
  for (unsigned b = 0; b < blocks; ++b) {
    forward.push_back(b);
    reverse.push_back(blocks - 1 - b);
  }
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) {
      forward.push_back(t);
      reverse.push_back(threads - 1 - t);
    }
  }
  EXPECT_EQ(tickets("forward"), forward);
  EXPECT_EQ(tickets("reverse"), reverse);
  const std::vector<unsigned> shuffled = tickets("shuffle:5");
  EXPECT_EQ(tickets("shuffle:5"), shuffled);
  std::vector<unsigned> blocks_order(shuffled.begin(), shuffled.begin() + blocks);
  EXPECT_NE(blocks_order, std::vector<unsigned>(forward.begin(), forward.begin() + blocks));
  std::sort(blocks_order.begin(), blocks_order.end());
  EXPECT_EQ(blocks_order, std::vector<unsigned>(forward.begin(), forward.begin() + blocks)) << "a permutation";
  const auto block_of = [&](unsigned b) {
    return std::vector<unsigned>(shuffled.begin() + blocks + b * threads, shuffled.begin() + blocks + (b + 1) * threads);
  };
  EXPECT_NE(block_of(0), block_of(1)) << "each block has an order of its own";
  std::vector<unsigned> sorted = block_of(2);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, std::vector<unsigned>(forward.begin() + blocks, forward.begin() + blocks + threads));
}

// ---- strict mode: threads that wait in different places ---------------------------
// The bug's first barrier is reached by threads 0-15 only, which then meet
// the others at the second.
const int inner_barrier_line = __LINE__ + 6;
const int outer_barrier_line = __LINE__ + 7;
__global__ void branch_barrier_kf(int* out, int buggy) {
  __shared__ int s[64];
  const unsigned t = threadIdx.x;
  s[t] = static_cast<int>(t);
  if (threadIdx.x < 16 || buggy == 0) __syncthreads();
  s[t] += 1;
  __syncthreads();
  out[t] = s[63 - t];
}

// The bug's shuffle names the whole warp in a branch that half of it takes;
// the other half returns (1), or waits at a warp barrier (2).
const int shuffle_line = __LINE__ + 5;
const int syncwarp_line = __LINE__ + 5;
__global__ void half_warp_shuffle_kf(int* out, int buggy) {
  const unsigned lane = threadIdx.x % 32;
  int v = static_cast<int>(lane);
  if (lane < 16) v = __shfl_down_sync(buggy != 0 ? 0xFFFFFFFFu : 0x0000FFFFu, v, 1, buggy != 0 ? 32 : 16);
  if (buggy == 2) __syncwarp();
  out[threadIdx.x] = v;
}

// The bug's warp barrier names the lanes that returned; the twin's, the lanes
// that stay.
const int early_syncwarp_line = __LINE__ + 6;
__global__ void early_exit_syncwarp_kf(int* out, int buggy) {
  __shared__ int s[64];
  const unsigned lane = threadIdx.x % 32;
  if (lane >= 16) return;
  s[threadIdx.x] = static_cast<int>(lane);
  __syncwarp(buggy != 0 ? 0xFFFFFFFFu : 0x0000FFFFu);
  out[threadIdx.x] = s[threadIdx.x ^ 1];
}

struct barrier_case {
  const char* what;
  void (*kernel)(int*, int);
  const char* name;  // as the line names it, from the symbol table
  int buggy;
  std::string line;  // what the report says after the block
};

std::string at(int line) { return std::string(__FILE__) + ":" + std::to_string(line); }

// A barrier in a branch, and a collective naming lanes that do not take part:
// one line naming the kernel's block, the threads and both places, and a
// sticky launch failure. The twins pass under every schedule.
TEST_F(Bugs, StrictModeFindsThreadsWaitingInDifferentPlaces) {
  const strict_as strict(true);
  const barrier_case cases[] = {
      {"a barrier inside if (threadIdx.x < 16)", branch_barrier_kf, "branch_barrier_kf", 1,
       ": threadIdx (0,0,0) and 15 more wait at the barrier at " + at(inner_barrier_line) +
           ", threadIdx (16,0,0) and 47 more at the barrier at " + at(outer_barrier_line)},
      {"a full-mask shuffle half the warp takes, the rest returning", half_warp_shuffle_kf, "half_warp_shuffle_kf", 1,
       ", warp 0: lane 15 (threadIdx (15,0,0)) waits in __shfl_down_sync at " + at(shuffle_line) +
           " with mask 0xffffffff and reads lane 16, which has returned"},
      {"a full-mask shuffle half the warp takes, the rest at __syncwarp", half_warp_shuffle_kf, "half_warp_shuffle_kf", 2,
       ", warp 0: lane 16 (threadIdx (16,0,0)) waits in __syncwarp at " + at(syncwarp_line) +
           " with mask 0xffffffff, but lane 0, which it names, waits in __shfl_down_sync at " + at(shuffle_line)},
      {"a full-mask __syncwarp after half the warp returned", early_exit_syncwarp_kf, "early_exit_syncwarp_kf", 1,
       ", warp 0: lane 0 (threadIdx (0,0,0)) waits in __syncwarp at " + at(early_syncwarp_line) +
           " with mask 0xffffffff, but lane 16, which it names, has returned"},
  };
  for (const barrier_case& c : cases) {
    for (const char* s : every_schedule) {
      const schedule_scope order(s);
      {
        device_vec<int> out(64);
        testing::internal::CaptureStderr();
        qelcuda::launch(c.kernel, 1, 64, out.ptr, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what << ", twin, " << s;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what << ", twin, " << s;
      }
      device_vec<int> out(64);
      testing::internal::CaptureStderr();
      qelcuda::launch(c.kernel, 1, 64, out.ptr, c.buggy);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << c.what << ", " << s;
      EXPECT_EQ(cudaMemset(out.ptr, 0, 4), cudaErrorLaunchFailure) << "sticky";
      cudaDeviceReset();
      out.ptr = nullptr;
      const std::string kernel = std::string("kernel ") + c.name + ", block (0,0,0)";
      const std::string replay = std::string(" (QELCU_STRICT=1 QELCU_SCHEDULE=") + s + " replays it)\n";
      if (std::string(s) == "forward") {
        EXPECT_EQ(err, "qelcuda barrier check: " + kernel + c.line + replay) << c.what;
      } else {  // which lanes are named first depends on the order
        EXPECT_EQ(err.rfind("qelcuda barrier check: " + kernel, 0), 0u) << c.what << ", " << s << ": " << err;
        EXPECT_NE(err.find(replay), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      }
    }
  }
}

// ---- strict mode: shared memory no thread wrote ------------------------------------
// The bug counts onto a shared counter no thread zeroed.
__global__ void shared_count_kf(int* out, int buggy) {
  QELCU_DYNAMIC_SHARED(int, count);
  if (threadIdx.x == 0 && buggy == 0) count[0] = 0;
  __syncthreads();
  atomicAdd(&count[0], 1);
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = count[0];
}

// Strict mode starts every block's dynamic shared memory as new device memory
// (all bits set), so the count is one short in every block, where without it
// the memory holds whatever the block before left (0 by luck at first).
TEST_F(Bugs, UnwrittenSharedMemoryReadsAsPoison) {
  const strict_as strict(true);
  for (const char* s : every_schedule) {
    const schedule_scope order(s);
    for (const int buggy : {0, 1}) {
      device_vec<int> out(5);
      qelcuda::launch(shared_count_kf, {5, 64, sizeof(int)}, out.ptr, buggy);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(out.host(), std::vector<int>(5, buggy != 0 ? 63 : 64)) << s << (buggy != 0 ? ", bug" : ", twin");
    }
  }
}

}  // namespace
