// Streams and events of the CPU runtime: order within a stream and between
// streams, from several host threads; events and their times; host functions;
// stream-ordered allocation; refusals of bad handles and flags.
#include "qelcuda/qelcuda.h"
#include "runtime_controls.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace qelcu_test;
using namespace std::chrono_literals;

namespace {

class Streams : public RuntimeTest {};

__global__ void add_kf(int* d, int n, int v) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) d[i] += v;
}

__global__ void scale_into_kf(const int* a, int* b, int n, int f) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) b[i] = a[i] * f;
}

}  // namespace

// A chain across two streams and the legacy stream, joined by events; each
// step reads what the one before wrote.
TEST_F(Streams, CopiesAndKernelsFollowTheirStreamsAndEvents) {
  constexpr int n = 1000;
  cudaStream_t s1, s2;
  cudaEvent_t filled, scaled;
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&filled), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&scaled, cudaEventDisableTiming), cudaSuccess);
  int *a, *b, *host;
  ASSERT_EQ(cudaMalloc(&a, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, n * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&host, n * sizeof(int)), cudaSuccess);
  for (int i = 0; i < n; ++i) host[i] = i;
  const qelcuda::launch_shape on1{(n + 127) / 128, 128, 0, s1}, on2{(n + 127) / 128, 128, 0, s2};

  EXPECT_EQ(cudaMemsetAsync(b, 0xFF, n * sizeof(int), s2), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(a, host, n * sizeof(int), cudaMemcpyHostToDevice, s1), cudaSuccess);
  qelcuda::launch(add_kf, on1, a, n, 5);
  EXPECT_EQ(cudaEventRecord(filled, s1), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(s2, filled, 0), cudaSuccess);
  qelcuda::launch(scale_into_kf, on2, a, b, n, 3);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(scaled, s2), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(nullptr, scaled), cudaSuccess);
  qelcuda::launch(add_kf, (n + 127) / 128, 128, b, n, 1);  // the legacy stream
  EXPECT_EQ(cudaMemcpyAsync(host, b, n * sizeof(int), cudaMemcpyDeviceToHost, cudaStreamLegacy), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(scaled), cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(host[i], (i + 5) * 3 + 1) << "at " << i;
  for (cudaStream_t s : {s1, s2}) {
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  }
  for (cudaEvent_t e : {filled, scaled}) {
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  }
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

namespace {

// A kernel held on a stream by another host thread, and what this thread
// does meanwhile.
struct hold {
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<bool> timed_out{false};
  std::atomic<int> written{0};
};

// Held: waits for the release (or gives up after 10 s). Otherwise sleeps long
// enough that work which does not wait for it finds nothing written.
__global__ void hold_kf(hold* h, bool held, int* data, int n) {
  h->started = true;
  if (held) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!h->released && !(h->timed_out = std::chrono::steady_clock::now() > until)) std::this_thread::sleep_for(1ms);
  } else {
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < n; ++i) data[i] = 7;
  h->written = 1;
}

// Streams that tests share: made by the thread that runs the test.
struct stream_set {
  cudaStream_t blocking = nullptr, other = nullptr, nonblocking = nullptr;
  stream_set() {
    EXPECT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
    EXPECT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamDefault), cudaSuccess);
    EXPECT_EQ(cudaStreamCreateWithFlags(&nonblocking, cudaStreamNonBlocking), cudaSuccess);
  }
  ~stream_set() {
    for (cudaStream_t s : {blocking, other, nonblocking}) cudaStreamDestroy(s);
  }
};

}  // namespace

// Whether work issued by this thread while another host thread's kernel runs
// on a stream follows that kernel: a follower finds the kernel's writes done
// when it returns; other work returns while the kernel is still held.
TEST_F(Streams, WorkFollowsWhatItsStreamFollowsFromAnyThread) {
  watchdog dog(120, "work following another thread's kernel");
  const eager_streams running;  // the kernel runs while this thread watches
  const stream_set st;
  int* scratch = nullptr;
  ASSERT_EQ(cudaMalloc(&scratch, 64), cudaSuccess);
  const auto fill = [&](cudaStream_t s) { return cudaMemsetAsync(scratch, 0, 64, s); };
  const auto fill_and_wait = [&](cudaStream_t s) {
    const cudaError_t e = cudaMemsetAsync(scratch, 0, 64, s);
    return e != cudaSuccess ? e : cudaStreamSynchronize(s);
  };
  const struct {
    const char* what;
    cudaStream_t kernel_on;  // cudaStreamPerThread: the launching thread's own
    std::function<cudaError_t(int* data)> then;
    bool follows;
  } cases[] = {
      {"a fill on the same stream", st.blocking, [&](int*) { return fill(st.blocking); }, true},
      {"a fill on the legacy stream after a blocking stream", st.blocking, [&](int*) { return cudaMemset(scratch, 0, 64); }, true},
      {"a copy on the legacy stream after a blocking stream", st.blocking,
       [&](int*) { return cudaMemcpy(scratch, scratch + 8, 8, cudaMemcpyDeviceToDevice); }, true},
      {"the legacy stream after another thread's per-thread stream", cudaStreamPerThread,
       [&](int*) { return fill(nullptr); }, true},
      {"a blocking stream after the legacy stream", nullptr, [&](int*) { return fill_and_wait(st.other); }, true},
      {"the per-thread stream after the legacy stream", nullptr, [&](int*) { return fill(cudaStreamPerThread); }, true},
      {"cudaStreamSynchronize", st.blocking, [&](int*) { return cudaStreamSynchronize(st.blocking); }, true},
      {"cudaStreamSynchronize of the legacy stream", st.other, [&](int*) { return cudaStreamSynchronize(nullptr); }, true},
      {"cudaDeviceSynchronize", st.nonblocking, [&](int*) { return cudaDeviceSynchronize(); }, true},
      {"cudaFreeAsync of the kernel's memory on its stream", st.blocking,
       [&](int* d) { return cudaFreeAsync(d, st.blocking); }, true},
      {"cudaFreeAsync of the kernel's memory on another stream", st.nonblocking,
       [&](int* d) { return cudaFreeAsync(d, st.other); }, true},
      {"the legacy stream beside a non-blocking stream", st.nonblocking, [&](int*) { return cudaMemset(scratch, 0, 64); }, false},
      {"another blocking stream", st.blocking, [&](int*) { return fill_and_wait(st.other); }, false},
      {"a non-blocking stream beside the legacy stream", nullptr, [&](int*) { return fill_and_wait(st.nonblocking); }, false},
      {"two threads' per-thread streams", cudaStreamPerThread, [&](int*) { return fill(cudaStreamPerThread); }, false},
      {"cudaStreamSynchronize of another stream", st.blocking, [&](int*) { return cudaStreamSynchronize(st.other); }, false},
  };
  constexpr int n = 256;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int* data = nullptr;
    ASSERT_EQ(cudaMalloc(&data, n * sizeof(int)), cudaSuccess);
    hold h;
    cudaError_t launched = cudaErrorUnknown;
    std::thread launcher([&] {
      qelcuda::launch(hold_kf, {1, 1, 0, c.kernel_on}, &h, !c.follows, data, n);
      launched = cudaGetLastError();
    });
    while (!h.started) std::this_thread::yield();
    EXPECT_EQ(c.then(data), cudaSuccess);
    EXPECT_EQ(h.written.load(), c.follows ? 1 : 0);
    h.released = true;
    launcher.join();
    EXPECT_EQ(launched, cudaSuccess);
    EXPECT_FALSE(h.timed_out) << "the kernel waited for work that waited for it";
    if (hrt::is_device_pointer(data)) {
      std::vector<int> back(n);
      EXPECT_EQ(cudaMemcpy(back.data(), data, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(std::count(back.begin(), back.end(), 7), n);
      EXPECT_EQ(cudaFree(data), cudaSuccess);
    }
  }
  EXPECT_EQ(cudaFree(scratch), cudaSuccess);
}

namespace {

// Items of one stream, issued from several host threads at once: none may
// overlap another, and each thread's own come in the order it issued them.
struct ordered_log {
  std::atomic<bool> inside{false};
  bool overlapped = false;  // written by items only: a race if two overlap
  std::vector<std::pair<int, int>> entries;  // (thread, its item number)
};

struct log_entry {
  ordered_log* log;
  int thread, number;
};

void append_entry(void* p) {
  auto* e = static_cast<log_entry*>(p);
  if (e->log->inside.exchange(true)) e->log->overlapped = true;
  e->log->entries.emplace_back(e->thread, e->number);
  e->log->inside = false;
}

}  // namespace

TEST_F(Streams, OneStreamRunsItsItemsOneAtATimeInIssueOrderFromManyThreads) {
  watchdog dog(120, "one stream from many threads");
  constexpr int threads = 4, per_thread = 200;
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy stream" : "a created stream");
    cudaStream_t s = nullptr;
    if (!legacy) {
      ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    }
    ordered_log log;
    std::vector<std::vector<log_entry>> entries(threads, std::vector<log_entry>(per_thread));
    std::vector<std::thread> issuers;
    for (int t = 0; t < threads; ++t) {
      issuers.emplace_back([&, t] {
        for (int k = 0; k < per_thread; ++k) {
          entries[t][k] = {&log, t, k};
          EXPECT_EQ(cudaLaunchHostFunc(s, append_entry, &entries[t][k]), cudaSuccess);
        }
      });
    }
    for (auto& i : issuers) i.join();
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_FALSE(log.overlapped);
    ASSERT_EQ(log.entries.size(), size_t(threads * per_thread));
    std::vector<int> next(threads, 0);
    for (const auto& [t, k] : log.entries) EXPECT_EQ(k, next[t]++) << "thread " << t;
    if (!legacy) {
      EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    }
  }
}

namespace {

__global__ void store_kf(int* p, int v) { *p = v; }

struct host_step {
  const int* seen;
  std::vector<int>* log;
  cudaStream_t stream;
  std::vector<cudaError_t>* inside;
};

// Logs what the kernel before it stored, and tries runtime calls a host
// function must not make.
void log_step(void* p) {
  auto* s = static_cast<host_step*>(p);
  s->log->push_back(*s->seen);
  cudaEvent_t e = nullptr;
  s->inside->push_back(cudaStreamQuery(s->stream));
  s->inside->push_back(cudaStreamSynchronize(s->stream));
  s->inside->push_back(cudaEventCreate(&e));
  s->inside->push_back(cudaMemsetAsync(nullptr, 0, 0, s->stream));
  s->inside->push_back(cudaLaunchHostFunc(s->stream, log_step, p));
  int* d = nullptr;
  s->inside->push_back(cudaMallocAsync(&d, 16, s->stream));
  s->inside->push_back(cudaDeviceSynchronize());
  s->inside->push_back(cudaFree(nullptr));
  s->inside->push_back(cudaDeviceReset());
}

}  // namespace

// Host functions run between the kernels around them, in order; runtime calls
// made from one are refused (they could wait for the function itself).
TEST_F(Streams, HostFunctionsRunInOrderAndMayNotIssueWork) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  std::vector<int> log;
  std::vector<cudaError_t> inside;
  host_step step{pinned, &log, s, &inside};
  for (int v = 1; v <= 3; ++v) {
    qelcuda::launch(store_kf, {1, 1, 0, s}, pinned, v);
    EXPECT_EQ(cudaLaunchHostFunc(s, log_step, &step), cudaSuccess);
  }
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(inside.size(), 27u);
  for (const cudaError_t e : inside) EXPECT_EQ(e, cudaErrorNotPermitted) << cudaGetErrorName(e);
  EXPECT_EQ(cudaLaunchHostFunc(s, nullptr, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

namespace {
void sleep_20ms(void*) { std::this_thread::sleep_for(20ms); }
}  // namespace

TEST_F(Streams, ElapsedTimeMeasuresTheWorkBetweenTwoRecords) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t start, end, untimed, unrecorded, destroyed;
  for (cudaEvent_t* e : {&start, &end, &unrecorded, &destroyed}) ASSERT_EQ(cudaEventCreate(e), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming | cudaEventBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaEventDestroy(destroyed), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(start, s), cudaSuccess);
  EXPECT_EQ(cudaLaunchHostFunc(s, sleep_20ms, nullptr), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(end, s), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(untimed, s), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(end), cudaSuccess);
  float ms = -1, back = 0;
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
  EXPECT_GE(ms, 19.9f);
  EXPECT_LT(ms, 10000.0f);
  ASSERT_EQ(cudaEventElapsedTime(&back, end, start), cudaSuccess);
  EXPECT_EQ(back, -ms);
  const struct {
    const char* what;
    float* ms;
    cudaEvent_t a, b;
    cudaError_t code;
  } refusals[] = {
      {"no result", nullptr, start, end, cudaErrorInvalidValue},
      {"a start never recorded", &ms, unrecorded, end, cudaErrorInvalidResourceHandle},
      {"an end never recorded", &ms, start, unrecorded, cudaErrorInvalidResourceHandle},
      {"timing disabled", &ms, start, untimed, cudaErrorInvalidResourceHandle},
      {"a destroyed event", &ms, destroyed, end, cudaErrorInvalidResourceHandle},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(r.ms, r.a, r.b), r.code);
    EXPECT_EQ(cudaGetLastError(), r.code);
    EXPECT_EQ(ms, -1);
  }
  // Never recorded: nothing to wait for.
  EXPECT_EQ(cudaEventQuery(unrecorded), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(unrecorded), cudaSuccess);
  for (cudaEvent_t e : {start, end, untimed, unrecorded}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// While another thread's kernel holds a stream, queries say so without
// waiting, and an event recorded behind the kernel (by a third thread) is
// not ready, nor is its time.
TEST_F(Streams, QueriesAreNotReadyBehindRunningWork) {
  watchdog dog(60, "queries behind a held kernel");
  const eager_streams running;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t before, behind;
  ASSERT_EQ(cudaEventCreate(&before), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&behind), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(before, s), cudaSuccess);
  int* data = nullptr;
  ASSERT_EQ(cudaMalloc(&data, sizeof(int)), cudaSuccess);
  hold h;
  std::thread launcher([&] { qelcuda::launch(hold_kf, {1, 1, 0, s}, &h, true, data, 1); });
  while (!h.started) std::this_thread::yield();
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);  // the legacy stream follows s
  EXPECT_EQ(cudaStreamQuery(cudaStreamPerThread), cudaSuccess);
  cudaError_t recorded = cudaErrorUnknown;
  std::thread recorder([&] { recorded = cudaEventRecord(behind, s); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (cudaEventQuery(behind) == cudaSuccess && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(cudaEventQuery(behind), cudaErrorNotReady);
  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, before, behind), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is no error";
  h.released = true;
  EXPECT_EQ(cudaEventSynchronize(behind), cudaSuccess);
  EXPECT_EQ(h.written.load(), 1);
  launcher.join();
  recorder.join();
  EXPECT_EQ(recorded, cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, before, behind), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(cudaFree(data), cudaSuccess);
  for (cudaEvent_t e : {before, behind}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

namespace {
__global__ void flag_kf(int* ran) { *ran = 1; }
void flag_host(void* ran) { *static_cast<int*>(ran) = 1; }
}  // namespace

// Destroyed, reset and made-up handles, and bad flags: the error, and nothing
// run or changed.
TEST_F(Streams, BadHandlesAndFlagsAreRefusedAndRunNothing) {
  hrt::set_device_count(2);
  cudaStream_t live, dead, other_device, reset_away;
  cudaEvent_t event, dead_event, reset_event;
  ASSERT_EQ(cudaStreamCreate(&live), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&dead), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&dead_event), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(dead), cudaSuccess);
  ASSERT_EQ(cudaEventDestroy(dead_event), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other_device), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&reset_away), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&reset_event), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // takes reset_away and reset_event with it
  ASSERT_EQ(cudaStreamCreate(&other_device), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  int local = 0;
  const cudaStream_t made_up = reinterpret_cast<cudaStream_t>(&local);
  const cudaEvent_t made_up_event = reinterpret_cast<cudaEvent_t>(&local);

  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 64), cudaSuccess);
  int host_flag = 0;
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
  *pinned = 0;
  const size_t allocations = hrt::live_allocations();
  cudaStream_t made = nullptr;
  cudaEvent_t made_event = nullptr;
  void* allocated = nullptr;
  const cudaLaunchConfig_t on_dead{1, 1, 0, dead, nullptr, 0};
  constexpr cudaError_t handle = cudaErrorInvalidResourceHandle, value = cudaErrorInvalidValue;
  const struct {
    const char* what;
    std::function<cudaError_t()> call;
    cudaError_t code;
  } refusals[] = {
      {"launch on a destroyed stream", [&] { return cudaLaunchKernelEx(&on_dead, flag_kf, pinned); }, handle},
      {"launch on a made-up stream", [&] { qelcuda::launch(flag_kf, {1, 1, 0, made_up}, pinned); return cudaPeekAtLastError(); }, handle},
      {"launch on another device's stream", [&] { qelcuda::launch(flag_kf, {1, 1, 0, other_device}, pinned); return cudaPeekAtLastError(); }, handle},
      {"launch on a stream of a reset device", [&] { qelcuda::launch(flag_kf, {1, 1, 0, reset_away}, pinned); return cudaPeekAtLastError(); }, handle},
      {"cudaMemsetAsync", [&] { return cudaMemsetAsync(d, 1, 64, dead); }, handle},
      {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(d, pinned, sizeof(int), cudaMemcpyHostToDevice, made_up); }, handle},
      {"cudaLaunchHostFunc", [&] { return cudaLaunchHostFunc(dead, flag_host, &host_flag); }, handle},
      {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(dead); }, handle},
      {"cudaStreamQuery", [&] { return cudaStreamQuery(reset_away); }, handle},
      {"cudaStreamDestroy twice", [&] { return cudaStreamDestroy(dead); }, handle},
      {"cudaStreamDestroy of the null stream", [&] { return cudaStreamDestroy(nullptr); }, handle},
      {"cudaStreamDestroy of cudaStreamLegacy", [&] { return cudaStreamDestroy(cudaStreamLegacy); }, handle},
      {"cudaStreamDestroy of cudaStreamPerThread", [&] { return cudaStreamDestroy(cudaStreamPerThread); }, handle},
      {"cudaStreamWaitEvent on a destroyed stream", [&] { return cudaStreamWaitEvent(dead, event, 0); }, handle},
      {"cudaStreamWaitEvent for a destroyed event", [&] { return cudaStreamWaitEvent(live, dead_event, 0); }, handle},
      {"cudaStreamWaitEvent with a flag", [&] { return cudaStreamWaitEvent(live, event, 1); }, value},
      {"cudaEventRecord of a destroyed event", [&] { return cudaEventRecord(dead_event, live); }, handle},
      {"cudaEventRecord of a made-up event", [&] { return cudaEventRecord(made_up_event, live); }, handle},
      {"cudaEventRecord on a destroyed stream", [&] { return cudaEventRecord(event, dead); }, handle},
      {"cudaEventRecord on another device's stream", [&] { return cudaEventRecord(event, other_device); }, handle},
      {"cudaEventSynchronize", [&] { return cudaEventSynchronize(reset_event); }, handle},
      {"cudaEventQuery", [&] { return cudaEventQuery(dead_event); }, handle},
      {"cudaEventDestroy twice", [&] { return cudaEventDestroy(dead_event); }, handle},
      {"cudaMallocAsync", [&] { return cudaMallocAsync(&allocated, 64, dead); }, handle},
      {"cudaFreeAsync on a destroyed stream", [&] { return cudaFreeAsync(d, dead); }, handle},
      {"cudaFreeAsync of no allocation", [&] { return cudaFreeAsync(&local, live); }, value},
      {"cudaStreamCreateWithFlags with an unknown flag", [&] { return cudaStreamCreateWithFlags(&made, 2); }, value},
      {"cudaStreamCreate without a result", [&] { return cudaStreamCreate(nullptr); }, value},
      {"cudaEventCreateWithFlags with an unknown flag", [&] { return cudaEventCreateWithFlags(&made_event, 8); }, value},
      {"cudaEventCreate without a result", [&] { return cudaEventCreate(nullptr); }, value},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), r.code);
    EXPECT_EQ(cudaGetLastError(), r.code);
  }
  EXPECT_EQ(*pinned, 0) << "a refused launch ran";
  EXPECT_EQ(host_flag, 0) << "a refused host function ran";
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(made_event, nullptr);
  EXPECT_EQ(allocated, nullptr);
  EXPECT_EQ(hrt::live_allocations(), allocations);
  std::vector<int> back(16, -1);
  EXPECT_EQ(cudaMemcpy(back.data(), d, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::count(back.begin(), back.end(), 0), 16) << "a refused fill or copy ran";
  // The live ones still work.
  EXPECT_EQ(cudaLaunchHostFunc(live, flag_host, &host_flag), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(live), cudaSuccess);
  EXPECT_EQ(host_flag, 1);
  EXPECT_EQ(cudaEventRecord(event, live), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(other_device, event, 0), cudaSuccess) << "an event of another device may be waited for";
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(live), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(other_device), cudaSuccess);
  hrt::set_device_count(1);
}

// cudaMallocAsync gives memory at once; work on the stream uses it in order,
// and cudaFreeAsync takes it back after that work.
TEST_F(Streams, StreamOrderedAllocation) {
  constexpr int n = 300;
  for (const cudaStream_t s : {cudaStream_t(nullptr), cudaStreamPerThread}) {
    cudaStream_t own = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&own, cudaStreamNonBlocking), cudaSuccess);
    for (const cudaStream_t on : {s, own}) {
      int* d = nullptr;
      ASSERT_EQ(cudaMallocAsync(&d, n * sizeof(int), on), cudaSuccess);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(cudaMemsetAsync(d, 0, n * sizeof(int), on), cudaSuccess);
      qelcuda::launch(add_kf, {(n + 63) / 64, 64, 0, on}, d, n, 4);
      std::vector<int> back(n);
      EXPECT_EQ(cudaMemcpyAsync(back.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost, on), cudaSuccess);
      EXPECT_EQ(cudaFreeAsync(d, on), cudaSuccess);
      EXPECT_EQ(cudaStreamSynchronize(on), cudaSuccess);
      EXPECT_EQ(std::count(back.begin(), back.end(), 4), n);
      EXPECT_FALSE(hrt::is_device_pointer(d));
      EXPECT_EQ(cudaFreeAsync(d, on), cudaErrorInvalidValue) << "freed twice";
      EXPECT_EQ(cudaMemsetAsync(d, 0, 4, on), cudaErrorInvalidValue);
    }
    EXPECT_EQ(cudaStreamDestroy(own), cudaSuccess);
  }
  EXPECT_EQ(live(), 0u);
  EXPECT_EQ(cudaMallocAsync(nullptr, 16, nullptr), cudaErrorInvalidValue);
}

namespace {
__global__ void trap_kf() { __trap(); }
}  // namespace

// A kernel failing on a stream fails the device, as on the legacy stream:
// every later call returns it until cudaDeviceReset, which takes the device's
// streams with it. The launch returns it, or under the late schedule the
// synchronisation that runs the kernel.
TEST_F(Streams, AKernelFailingOnAStreamIsSticky) {
  cudaStream_t s;
  cudaEvent_t e;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  cudaLaunchConfig_t config{1, 32, 0, s, nullptr, 0};
  EXPECT_EQ(cudaLaunchKernelEx(&config, trap_kf), late_schedule() ? cudaSuccess : cudaErrorLaunchFailure);
  int ran = 0;
  for (const auto& call : std::vector<std::function<cudaError_t()>>{
           [&] { return cudaStreamSynchronize(s); }, [&] { return cudaStreamQuery(s); },
           [&] { return cudaEventRecord(e, s); }, [&] { return cudaLaunchHostFunc(s, flag_host, &ran); },
           [&] { return cudaStreamCreate(&s); }, [&] { return cudaGetLastError(); }})
    EXPECT_EQ(call(), cudaErrorLaunchFailure);
  EXPECT_EQ(ran, 0);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventQuery(e), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

namespace {
__global__ void synchronise_kf(cudaStream_t s, cudaEvent_t e, cudaError_t* out) {
  out[0] = cudaStreamSynchronize(s);
  out[1] = cudaEventSynchronize(e);
  out[2] = cudaMemsetAsync(nullptr, 0, 0, s);
}
}  // namespace

// Kernel code on a stream cannot wait for that stream (its own launch is on
// it) and is refused rather than left hanging; its other stream calls work.
TEST_F(Streams, KernelCodeIsRefusedTheSynchronisingCalls) {
  watchdog dog(60, "a kernel synchronising its own stream");
  cudaStream_t s;
  cudaEvent_t e;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
  cudaError_t* out = nullptr;
  ASSERT_EQ(cudaMallocHost(&out, 3 * sizeof(cudaError_t)), cudaSuccess);
  const cudaLaunchConfig_t on_s{1, 1, 0, s, nullptr, 0};
  EXPECT_EQ(cudaLaunchKernelEx(&on_s, synchronise_kf, s, e, out), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  cudaGetLastError();  // kernel code's refusals are its CPU thread's pending errors
  EXPECT_EQ(out[0], cudaErrorNotPermitted);
  EXPECT_EQ(out[1], cudaErrorNotPermitted);
  EXPECT_EQ(out[2], cudaSuccess);
  EXPECT_EQ(cudaFreeHost(out), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A forked child has none of its parent's streams, nor waits for the work
// another thread of the parent was running: its legacy stream is free.
TEST_F(Streams, AForkedChildStartsWithNoStreamWork) {
  watchdog dog(60, "a forked child behind its parent's stream work");
  const eager_streams running;
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  int* data = nullptr;
  ASSERT_EQ(cudaMalloc(&data, sizeof(int)), cudaSuccess);
  hold h;
  std::thread launcher([&] { qelcuda::launch(hold_kf, {1, 1, 0, s}, &h, true, data, 1); });
  while (!h.started) std::this_thread::yield();
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(30);  // a hang ends the child with SIGALRM
    int* d = nullptr;
    const bool ok = cudaMalloc(&d, 64) == cudaSuccess && cudaMemset(d, 1, 64) == cudaSuccess &&
                    cudaStreamQuery(nullptr) == cudaSuccess && cudaStreamSynchronize(s) == cudaErrorInvalidResourceHandle;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  h.released = true;
  launcher.join();
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(cudaFree(data), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}
