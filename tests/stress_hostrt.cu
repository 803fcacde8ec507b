// A bounded stress run of the CPU runtime: several host threads allocate, copy,
// launch and free at once, while another changes the CPU thread count and the
// memory limit and injects faults, and a third frees allocations that a
// kernel still reads. Every call must succeed or fail with a code
// its cause allows; results of calls that succeeded must be exact; nothing may
// leak, hang or crash. Usage: stress_hostrt [seconds] (default 4).
#include "qelcuda/qelcuda.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// The runtime's OpenMP stays inside the library: its users compile without it.
#ifdef _OPENMP
#error "an OpenMP flag reached a consumer's compile line"
#endif

namespace hrt = qelcuda::hostrt;

namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<long> failures{0}, rounds{0}, failed_calls{0};

// Allocations that a running kernel hands over to the reaper, which frees them
// at once: the free must wait for that kernel.
std::mutex handed_mutex;
std::vector<int*> handed;
std::atomic<bool> workers_done{false};

void report(const char* what, int worker, long detail) {
  failures.fetch_add(1);
  std::fprintf(stderr, "stress: worker %d: %s (%ld)\n", worker, what, detail);
}

// What the controller may make a call fail with.
bool allowed(cudaError_t e) {
  return e == cudaErrorMemoryAllocation || e == cudaErrorInvalidValue || e == cudaErrorLaunchOutOfResources;
}

__global__ void scale_add_kf(int* p, int n, int k) {
  const int g = blockIdx.x * blockDim.x + threadIdx.x;
  if (g < n) p[g] = p[g] * 3 + k;
}

// One thread: hands d over, then checks what it holds.
__global__ void hand_over_kf(int* d, int n, int id, long* wrong) {
  {
    std::lock_guard<std::mutex> lock(handed_mutex);
    handed.push_back(d);
  }
  long w = 0;
  for (int i = 0; i < n; ++i) w += d[i] != (i ^ id) * 3 + id + 1;
  *wrong = w;
}

struct chunk_job {
  int* p;
  size_t n;
};
void add_chunk(void* ctx, size_t first, size_t end) {
  const auto* job = static_cast<chunk_job*>(ctx);
  for (size_t g = first; g < end && g < job->n; ++g) job->p[g] += 1;
}

// Cheap reproducible sizes: from a few elements to past the parallel-copy threshold.
uint32_t next_random(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

void worker(int id, clock_type::time_point until) {
  uint32_t rng = 0x9E3779B9u * static_cast<uint32_t>(id + 1);
  std::vector<int> h, back;
  while (clock_type::now() < until) {
    const int n = (next_random(rng) % 8 == 0) ? (3 << 20) + static_cast<int>(next_random(rng) % 1000)
                                              : 1 + static_cast<int>(next_random(rng) % 100000);
    h.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) h[i] = i ^ id;
    int* d = reinterpret_cast<int*>(0x1);
    cudaError_t e = cudaMalloc(&d, sizeof(int) * static_cast<size_t>(n));
    if (e != cudaSuccess) {
      if (!allowed(e)) report("cudaMalloc failed with an unexpected code", id, e);
      if (d != nullptr) report("a failed cudaMalloc left a pointer", id, 0);
      failed_calls.fetch_add(1);
      cudaGetLastError();
      continue;
    }
    bool ok = (e = cudaMemcpy(d, h.data(), sizeof(int) * n, cudaMemcpyHostToDevice)) == cudaSuccess;
    if (ok) {
      qelcuda::launch(scale_add_kf, (n + 255) / 256, 256, d, n, id);
      e = cudaGetLastError();
      ok = e == cudaSuccess;
    }
    if (ok) {  // the chunked path that the library's grid-stride kernels take
      chunk_job job{d, static_cast<size_t>(n)};
      ok = (e = hrt::run_grid_chunks((n + 255) / 256, 256, add_chunk, &job)) == cudaSuccess;
    }
    if (ok) {
      back.assign(static_cast<size_t>(n), -1);
      ok = (e = cudaMemcpy(back.data(), d, sizeof(int) * n, cudaMemcpyDeviceToHost)) == cudaSuccess;
    }
    bool handed_over = false;
    if (ok) {
      long wrong = 0;
      for (int i = 0; i < n; ++i) wrong += back[i] != (i ^ id) * 3 + id + 1;
      if (wrong != 0) report("wrong results", id, wrong);
      if (next_random(rng) % 4 == 0) {
        qelcuda::launch(hand_over_kf, {1, 1, 0, cudaStreamPerThread}, d, n, id, &wrong);
        e = cudaGetLastError();
        if (e == cudaSuccess) e = cudaStreamSynchronize(cudaStreamPerThread);  // it writes `wrong`
        handed_over = e == cudaSuccess;
        if (handed_over && wrong != 0) report("wrong results while the reaper freed", id, wrong);
        if (!handed_over && !allowed(e)) report("a launch failed with an unexpected code", id, e);
      }
    } else {
      if (!allowed(e)) report("a copy or launch failed with an unexpected code", id, e);
      failed_calls.fetch_add(1);
    }
    if (!handed_over && cudaFree(d) != cudaSuccess) report("cudaFree of a live allocation failed", id, 0);
    cudaGetLastError();
    rounds.fetch_add(1);
  }
}

void reaper() {
  for (;;) {
    int* d = nullptr;
    {
      std::lock_guard<std::mutex> lock(handed_mutex);
      if (!handed.empty()) {
        d = handed.back();
        handed.pop_back();
      }
    }
    if (d == nullptr) {
      if (workers_done.load()) return;
      std::this_thread::yield();
      continue;
    }
    if (cudaFree(d) != cudaSuccess) report("cudaFree of a handed-over allocation failed", -1, 0);
    cudaGetLastError();
  }
}

void controller(clock_type::time_point until) {
  uint32_t rng = 12345;
  while (clock_type::now() < until) {
    switch (next_random(rng) % 4) {
      case 0: hrt::set_threads(static_cast<int>(next_random(rng) % 9)); break;
      case 1: hrt::set_device_memory_limit(next_random(rng) % 2 ? SIZE_MAX : size_t(next_random(rng) % (32u << 20))); break;
      case 2: hrt::inject_fault(hrt::op::malloc, 1 + next_random(rng) % 20, cudaErrorMemoryAllocation); break;
      case 3:
        hrt::inject_fault(next_random(rng) % 2 ? hrt::op::memcpy : hrt::op::launch, 1 + next_random(rng) % 20,
                          next_random(rng) % 2 ? cudaErrorInvalidValue : cudaErrorLaunchOutOfResources);
        break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + next_random(rng) % 2000));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  const auto until = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  const size_t live_before = hrt::live_allocations();
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id, until);
  threads.emplace_back(controller, until);
  std::thread reaping(reaper);
  for (auto& t : threads) t.join();
  workers_done = true;
  reaping.join();
  hrt::clear_faults();
  hrt::set_device_memory_limit(SIZE_MAX);
  hrt::set_threads(0);
  if (hrt::live_allocations() != live_before) report("device allocations leaked", -1, static_cast<long>(hrt::live_allocations()));
  std::printf("stress: %ld rounds, %ld failed as injected or limited, %ld faults found\n", rounds.load(),
              failed_calls.load(), failures.load());
  return failures.load() == 0 && rounds.load() > 0 ? 0 : 1;
}
