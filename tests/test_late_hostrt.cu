// The late schedule: stream work runs at the next call that synchronises with
// it, so that a program reading results before synchronising sees them stale;
// each synchronising call runs what it waits for, queries end a polling loop,
// events still order streams, and a deferred kernel's error reaches the call
// that runs it.
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace qelcu_test;

namespace {

class Late : public RuntimeTest {};

constexpr int n = 512;

__global__ void iota_kf(int* d, int count, int base) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < count) d[i] = base + i;
}

__global__ void store_kf(int* p, int v) { *p = v; }

__global__ void trap_kf() { __trap(); }

// Device memory of n ints, a pinned copy of it, and a stream.
struct buffers {
  int* device = nullptr;
  int* pinned = nullptr;
  cudaStream_t stream = nullptr;
  buffers() {
    EXPECT_EQ(cudaMalloc(&device, n * sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    std::fill(pinned, pinned + n, -1);
  }
  ~buffers() {
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
  }
  // How many of the pinned ints hold base + i.
  long right(int base) const {
    long k = 0;
    for (int i = 0; i < n; ++i) k += pinned[i] == base + i;
    return k;
  }
};

// The kernel's arguments live in this frame only, which the next call
// reuses: a deferred launch must have copied them.
__attribute__((noinline)) void issue_iota(int* d, int base, cudaStream_t s) {
  const int count = n;
  qelcuda::launch(iota_kf, {(count + 127) / 128, 128, 0, s}, d, count, base);
}

}  // namespace

// The planted bug: a host read of cudaMemcpyAsync's destination (a kernel's
// output, or a buffer filled from the host) before cudaStreamSynchronize. A
// GPU may run it "correctly" by luck, as the eager schedules do; the late
// schedule shows the stale data. Its twin synchronises first and is right
// under every schedule.
TEST_F(Late, AReadBeforeSynchronisingSeesStaleDataAndItsTwinIsRight) {
  const struct {
    const char* what;
    std::function<void(buffers&, int base)> issue;
  } programs[] = {
      {"a kernel's output copied back", [](buffers& b, int base) {
         issue_iota(b.device, base, b.stream);
         EXPECT_EQ(cudaMemcpyAsync(b.pinned, b.device, n * sizeof(int), cudaMemcpyDeviceToHost, b.stream), cudaSuccess);
       }},
      {"a copy to the device and back", [](buffers& b, int base) {
         std::vector<int> values(n);
         for (int i = 0; i < n; ++i) values[i] = base + i;
         EXPECT_EQ(cudaMemcpy(b.device, values.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
         EXPECT_EQ(cudaMemcpyAsync(b.pinned, b.device, n * sizeof(int), cudaMemcpyDeviceToHost, b.stream), cudaSuccess);
       }},
  };
  for (const char* order : {"forward", "reverse", "shuffle:7"}) {
    for (const bool late : {false, true}) {
      const std::string schedule = std::string(order) + (late ? ",late" : "");
      const schedule_scope scope(schedule);
      for (const auto& p : programs) {
        SCOPED_TRACE(schedule + ": " + p.what);
        {
          buffers bug;
          p.issue(bug, 100);
          const long seen = bug.right(100);  // before cudaStreamSynchronize
          EXPECT_EQ(seen, late ? 0 : n);
        }
        buffers twin;
        p.issue(twin, 200);
        EXPECT_EQ(cudaStreamSynchronize(twin.stream), cudaSuccess);
        EXPECT_EQ(twin.right(200), n);
      }
    }
  }
}

// Memory from cudaMallocAsync is the stream's from its place in the stream
// on: a copy into it on the legacy stream, which does not follow the
// non-blocking stream, is lost under the late schedule (on a GPU it is
// undefined); the twin copies on the stream itself.
TEST_F(Late, StreamOrderedMemoryIsNewAtItsPlaceInTheStream) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late" : "eager");
    const schedule_scope scope(without_late(hrt::schedule()) + (late ? ",late" : ""));
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    const std::vector<int> values(n, 7);
    for (const bool on_stream : {false, true}) {
      int* d = nullptr;
      ASSERT_EQ(cudaMallocAsync(&d, n * sizeof(int), s), cudaSuccess);
      EXPECT_EQ(cudaMemcpyAsync(d, values.data(), n * sizeof(int), cudaMemcpyHostToDevice, on_stream ? s : nullptr),
                cudaSuccess);
      std::vector<int> back(n, 0);
      EXPECT_EQ(cudaMemcpyAsync(back.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
      EXPECT_EQ(cudaFreeAsync(d, s), cudaSuccess);
      EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
      EXPECT_EQ(std::count(back.begin(), back.end(), 7), late && !on_stream ? 0 : n) << (on_stream ? "twin" : "bug");
    }
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
}

// Each call that synchronises with deferred work runs it (and what it
// follows) before it returns; a call that does not leaves it waiting.
TEST_F(Late, EachSynchronisingCallRunsTheWorkItWaitsFor) {
  watchdog dog(60, "synchronising calls under the late schedule");
  const schedule_scope late(without_late(hrt::schedule()) + ",late");
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  struct issued {
    cudaStream_t stream;  // where the kernel storing 1 went
    cudaEvent_t after;    // recorded behind it
    int* device;          // memory of the stream's device, which it reads
  };
  const auto sync_from_another_thread = [](const std::function<cudaError_t()>& call) {
    cudaError_t e = cudaErrorUnknown;
    std::thread([&] { e = call(); }).join();
    return e;
  };
  int* other = nullptr;
  const struct {
    const char* what;
    bool nonblocking;  // the kernel's stream
    std::function<cudaError_t(issued&)> call;
    bool runs;
  } cases[] = {
      {"cudaStreamSynchronize", false, [](issued& i) { return cudaStreamSynchronize(i.stream); }, true},
      {"cudaEventSynchronize", true, [](issued& i) { return cudaEventSynchronize(i.after); }, true},
      {"cudaDeviceSynchronize", true, [](issued&) { return cudaDeviceSynchronize(); }, true},
      {"cudaDeviceSynchronize on another host thread", true,
       [&](issued&) { return sync_from_another_thread([] { return cudaDeviceSynchronize(); }); }, true},
      {"cudaStreamSynchronize of the legacy stream", false, [](issued&) { return cudaStreamSynchronize(nullptr); }, true},
      {"a blocking copy on the legacy stream", false,
       [&](issued& i) { return cudaMemcpy(other, i.device, sizeof(int), cudaMemcpyDeviceToDevice); }, true},
      {"a blocking fill on the legacy stream", false, [&](issued&) { return cudaMemset(other, 0, sizeof(int)); }, true},
      {"a stream waiting for the event, synchronised", true,
       [](issued& i) {
         cudaStream_t s2;
         cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking);
         cudaStreamWaitEvent(s2, i.after);
         const cudaError_t e = cudaStreamSynchronize(s2);
         cudaStreamDestroy(s2);
         return e;
       },
       true},
      {"cudaFree of memory the kernel reads", true, [](issued& i) {
         const cudaError_t e = cudaFree(i.device);
         i.device = nullptr;
         return e;
       }, true},
      {"cudaFreeHost", true, [](issued&) {
         void* p = nullptr;
         cudaMallocHost(&p, 64);
         return cudaFreeHost(p);
       }, true},
      {"cudaDeviceReset", true, [](issued& i) {
         i.device = nullptr;  // freed by the reset, the stream and event destroyed
         i.stream = nullptr;
         i.after = nullptr;
         return cudaDeviceReset();
       }, true},
      {"a second query with nothing new", true, [](issued& i) {
         EXPECT_EQ(cudaStreamQuery(i.stream), cudaErrorNotReady);
         return cudaStreamQuery(i.stream);
       }, true},
      {"a second event query", true, [](issued& i) {
         EXPECT_EQ(cudaEventQuery(i.after), cudaErrorNotReady);
         return cudaEventQuery(i.after);
       }, true},
      {"one query", true, [](issued& i) { return cudaStreamQuery(i.stream) == cudaErrorNotReady ? cudaSuccess : cudaErrorUnknown; }, false},
      {"cudaStreamSynchronize of another stream", true, [](issued&) {
         cudaStream_t s2;
         cudaStreamCreate(&s2);
         const cudaError_t e = cudaStreamSynchronize(s2);
         cudaStreamDestroy(s2);
         return e;
       }, false},
      {"the legacy stream beside a non-blocking stream", true,
       [&](issued&) { return cudaMemset(other, 0, sizeof(int)); }, false},
      {"a copy between host buffers, which blocks", true, [&](issued&) {
         int a = 1, b = 0;
         const cudaError_t e = cudaMemcpyAsync(&b, &a, sizeof a, cudaMemcpyHostToHost, nullptr);
         EXPECT_EQ(b, 1);
         return e;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cudaMalloc(&other, sizeof(int)), cudaSuccess);
    issued i{};
    ASSERT_EQ(cudaStreamCreateWithFlags(&i.stream, c.nonblocking ? cudaStreamNonBlocking : cudaStreamDefault), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&i.after), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&i.device, sizeof(int)), cudaSuccess);
    *pinned = 0;
    qelcuda::launch(store_kf, {1, 1, 0, i.stream}, i.device, 5);
    EXPECT_EQ(cudaMemcpyAsync(pinned, i.device, sizeof(int), cudaMemcpyDeviceToHost, i.stream), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(i.after, i.stream), cudaSuccess);
    EXPECT_EQ(*pinned, 0) << "ran when issued";
    EXPECT_EQ(c.call(i), cudaSuccess);
    EXPECT_EQ(*pinned, c.runs ? 5 : 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    if (i.stream != nullptr) {
      EXPECT_EQ(cudaStreamSynchronize(i.stream), cudaSuccess);
      EXPECT_EQ(*pinned, 5);
      EXPECT_EQ(cudaStreamDestroy(i.stream), cudaSuccess);
      EXPECT_EQ(cudaEventDestroy(i.after), cudaSuccess);
    }
    if (i.device != nullptr) {
      EXPECT_EQ(cudaFree(i.device), cudaSuccess);
    }
    if (hrt::is_device_pointer(other)) {
      EXPECT_EQ(cudaFree(other), cudaSuccess);
    }
  }
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// A query answers not ready (no error) while deferred work waits; the next
// query that finds nothing new since runs it, so a polling loop ends after
// one turn, while work issued in between keeps the answer not ready.
TEST_F(Late, QueriesAnswerNotReadyAndAPollingLoopEnds) {
  watchdog dog(60, "polling under the late schedule");
  const schedule_scope late(without_late(hrt::schedule()) + ",late");
  buffers b;
  cudaEvent_t e;
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(b.stream), cudaSuccess) << "nothing issued";
  issue_iota(b.device, 0, b.stream);
  EXPECT_EQ(cudaStreamQuery(b.stream), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is no error";
  EXPECT_EQ(cudaMemcpyAsync(b.pinned, b.device, n * sizeof(int), cudaMemcpyDeviceToHost, b.stream), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(b.stream), cudaErrorNotReady) << "new work since the last answer";
  EXPECT_EQ(b.right(0), 0);
  int turns = 0;
  while (cudaStreamQuery(b.stream) == cudaErrorNotReady) ++turns;
  EXPECT_EQ(turns, 0);
  EXPECT_EQ(b.right(0), n);

  issue_iota(b.device, 50, b.stream);
  EXPECT_EQ(cudaMemcpyAsync(b.pinned, b.device, n * sizeof(int), cudaMemcpyDeviceToHost, b.stream), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(e, b.stream), cudaSuccess);
  turns = 0;
  while (cudaEventQuery(e) == cudaErrorNotReady) ++turns;
  EXPECT_EQ(turns, 1);
  EXPECT_EQ(b.right(50), n);
  EXPECT_EQ(cudaStreamQuery(b.stream), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
}

// Two deferred launches issued from the same frame, one after the other: each
// runs with its own arguments.
TEST_F(Late, ADeferredLaunchKeepsItsOwnArguments) {
  const schedule_scope late(without_late(hrt::schedule()) + ",late");
  buffers a, b;
  issue_iota(a.device, 1000, a.stream);
  issue_iota(b.device, 2000, a.stream);
  EXPECT_EQ(cudaMemcpyAsync(a.pinned, a.device, n * sizeof(int), cudaMemcpyDeviceToHost, a.stream), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(b.pinned, b.device, n * sizeof(int), cudaMemcpyDeviceToHost, a.stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(a.stream), cudaSuccess);
  EXPECT_EQ(a.right(1000), n);
  EXPECT_EQ(b.right(2000), n);
}

// Events order work across streams under the late schedule too: synchronising
// the last stream of a chain runs the others' work it waits for, and none
// issued after the records it follows.
TEST_F(Late, EventsStillOrderStreams) {
  const schedule_scope late(without_late(hrt::schedule()) + ",late");
  buffers first, second;
  cudaEvent_t made;
  ASSERT_EQ(cudaEventCreateWithFlags(&made, cudaEventDisableTiming), cudaSuccess);
  issue_iota(first.device, 10, first.stream);
  ASSERT_EQ(cudaEventRecord(made, first.stream), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(second.stream, made, 0), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(second.device, first.device, n * sizeof(int), cudaMemcpyDeviceToDevice, second.stream), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(second.pinned, second.device, n * sizeof(int), cudaMemcpyDeviceToHost, second.stream), cudaSuccess);
  issue_iota(first.device, 20, first.stream);  // after the record: not waited for
  EXPECT_EQ(cudaMemcpyAsync(first.pinned, first.device, n * sizeof(int), cudaMemcpyDeviceToHost, first.stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(second.stream), cudaSuccess);
  EXPECT_EQ(second.right(10), n);
  EXPECT_EQ(first.right(20), 0);
  EXPECT_EQ(cudaEventQuery(made), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(first.stream), cudaSuccess);
  EXPECT_EQ(first.right(20), n);
  EXPECT_EQ(cudaEventDestroy(made), cudaSuccess);
}

// A deferred kernel's failure is asynchronous, as on a GPU: the launch
// succeeds, and the call that runs the kernel returns the sticky error.
TEST_F(Late, ADeferredKernelsErrorSurfacesAtTheSynchronisingCall) {
  const schedule_scope late(without_late(hrt::schedule()) + ",late");
  const struct {
    const char* what;
    std::function<cudaError_t(cudaStream_t, cudaEvent_t)> call;
  } calls[] = {
      {"cudaStreamSynchronize", [](cudaStream_t s, cudaEvent_t) { return cudaStreamSynchronize(s); }},
      {"cudaEventSynchronize", [](cudaStream_t, cudaEvent_t e) { return cudaEventSynchronize(e); }},
      {"cudaDeviceSynchronize", [](cudaStream_t, cudaEvent_t) { return cudaDeviceSynchronize(); }},
      {"a blocking fill", [](cudaStream_t, cudaEvent_t) {
         void* d = nullptr;
         cudaMalloc(&d, 16);  // under the sticky error it would be refused: this runs first
         return cudaMemset(d, 0, 16);
       }},
      {"a polling loop", [](cudaStream_t s, cudaEvent_t) {
         cudaError_t e;
         while ((e = cudaStreamQuery(s)) == cudaErrorNotReady) {
         }
         return e;
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    cudaStream_t s;
    cudaEvent_t e;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    const cudaLaunchConfig_t on_s{1, 32, 0, s, nullptr, 0};
    EXPECT_EQ(cudaLaunchKernelEx(&on_s, trap_kf), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(e, s), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "nothing has run yet";
    EXPECT_EQ(c.call(s, e), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorLaunchFailure) << "sticky";
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  }
}

// Work that no call synchronised with by exit is dropped, with one line: the
// host function below would end the process with another status.
TEST_F(Late, WorkNeverSynchronisedIsDroppedAtExitWithANote) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose exit runs its handlers
  EXPECT_EXIT(
      {
        hrt::set_schedule("forward,late");
        cudaLaunchHostFunc(nullptr, [](void*) { std::_Exit(5); }, nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "qelcuda: late schedule \\(QELCU_SCHEDULE=forward,late\\): 1 stream item was never synchronised with by exit; "
      "dropped unrun");
}
