// The CPU runtime's thread pool and kernel launches.
#include "state.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qelcuda {
namespace hostrt {
namespace {

int default_threads() {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const int n = internal::settings().threads;
  return n > 0 ? n : static_cast<int>(std::min(hw, 1024u));
}

// A fixed set of workers that run one parallel_for at a time. The caller runs
// piece 0 itself; workers take pieces 1 … n-1.
class pool {
 public:
  ~pool() { stop(); }

  int size() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (nthreads_ == 0) nthreads_ = default_threads();
    return nthreads_;
  }

  void resize(int n) {
    std::lock_guard<std::mutex> run_lock(run_mutex_);
    std::lock_guard<std::mutex> lock(config_mutex_);
    stop();
    nthreads_ = n > 0 ? std::min(n, 1024) : default_threads();
  }

  bool run(size_t count, void (*body)(void*, size_t, size_t), void* ctx) {
    if (count == 0) return true;
    const int n = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(size())));
    if (n == 1 || in_worker_) return run_piece_inline(count, body, ctx);
    std::lock_guard<std::mutex> run_lock(run_mutex_);
    ensure_workers();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = {body, ctx, count, n};
      failed_.store(false, std::memory_order_relaxed);
      outstanding_ = n - 1;
      ++generation_;
    }
    wake_.notify_all();
    in_worker_ = true;  // a kernel on this thread that starts parallel work runs it inline
    execute(0);
    in_worker_ = false;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return outstanding_ == 0; });
    return !failed_.load(std::memory_order_relaxed);
  }

 private:
  struct job {
    void (*body)(void*, size_t, size_t) = nullptr;
    void* ctx = nullptr;
    size_t count = 0;
    int pieces = 0;
  };

  static bool run_piece_inline(size_t count, void (*body)(void*, size_t, size_t), void* ctx) {
    try {
      body(ctx, 0, count);
      return true;
    } catch (...) {
      return false;
    }
  }

  void execute(int piece) {
    const size_t begin = job_.count * static_cast<size_t>(piece) / static_cast<size_t>(job_.pieces);
    const size_t end = job_.count * static_cast<size_t>(piece + 1) / static_cast<size_t>(job_.pieces);
    try {
      if (begin < end) job_.body(job_.ctx, begin, end);
    } catch (...) {
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  void ensure_workers() {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (nthreads_ == 0) nthreads_ = default_threads();
    if (!workers_.empty()) return;
    uint64_t current;
    {
      std::lock_guard<std::mutex> job_lock(mutex_);
      stopping_ = false;
      current = generation_;  // new workers wait for the next job, not the last one
    }
    for (int i = 1; i < nthreads_; ++i) workers_.emplace_back([this, i, current] { worker(i, current); });
  }

  void worker(int index, uint64_t seen) {
    in_worker_ = true;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      const bool mine = index < job_.pieces;
      lock.unlock();
      if (!mine) continue;
      execute(index);
      lock.lock();
      if (--outstanding_ == 0) done_.notify_one();
    }
  }

  // Caller holds config_mutex_ (and run_mutex_ when called from resize).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  std::mutex run_mutex_;     // one parallel_for at a time
  std::mutex config_mutex_;  // worker set and size
  std::mutex mutex_;         // job hand-over
  std::condition_variable wake_, done_;
  std::vector<std::thread> workers_;
  int nthreads_ = 0;
  job job_;
  uint64_t generation_ = 0;
  int outstanding_ = 0;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  static thread_local bool in_worker_;
};

thread_local bool pool::in_worker_ = false;

pool& the_pool() {
  static pool* p = new pool();  // workers live until exit; never joined from a static destructor
  return *p;
}

// ---- grids -----------------------------------------------------------------------
struct grid_job {
  dim3 grid, block;
  void (*thread_body)(void*);
  void* ctx;
};

// Runs the emulated threads with global indices [begin, end): block-major, then
// thread x, y, z within the block.
void run_threads(void* p, size_t begin, size_t end) {
  const auto* job = static_cast<const grid_job*>(p);
  const size_t per_block = size_t(job->block.x) * job->block.y * job->block.z;
  gridDim = job->grid;
  blockDim = job->block;
  for (size_t g = begin; g < end;) {
    size_t b = g / per_block;
    size_t t = g % per_block;
    blockIdx.x = static_cast<unsigned>(b % job->grid.x);
    b /= job->grid.x;
    blockIdx.y = static_cast<unsigned>(b % job->grid.y);
    blockIdx.z = static_cast<unsigned>(b / job->grid.y);
    const size_t stop = std::min(end, g + (per_block - t));
    for (; g < stop; ++g, ++t) {
      threadIdx.x = static_cast<unsigned>(t % job->block.x);
      const size_t rest = t / job->block.x;
      threadIdx.y = static_cast<unsigned>(rest % job->block.y);
      threadIdx.z = static_cast<unsigned>(rest / job->block.y);
      job->thread_body(job->ctx);
    }
  }
}

// A piece of a kernel, run by whichever CPU thread takes it: that thread runs
// device code, with device memory open to it, for the piece's duration.
struct kernel_job {
  void (*body)(void*, size_t, size_t);
  void* ctx;
};

void run_kernel_piece(void* p, size_t begin, size_t end) {
  const auto* job = static_cast<const kernel_job*>(p);
  internal::thread_device_access device_code(true);
  job->body(job->ctx, begin, end);
}

bool valid_configuration(dim3 grid, dim3 block) {
  if (grid.x < 1 || grid.y < 1 || grid.z < 1 || block.x < 1 || block.y < 1 || block.z < 1) return false;
  if (grid.x > 0x7FFFFFFFu || grid.y > 65535u || grid.z > 65535u) return false;
  if (block.x > 1024u || block.y > 1024u || block.z > 64u) return false;
  return size_t(block.x) * block.y * block.z <= 1024u;
}

// Checks that a launch may run: pending faults first, then the configuration.
cudaError_t admit_launch(dim3 grid, dim3 block) {
  if (const cudaError_t e = internal::entry_status()) return e;
  cudaError_t injected;
  if (internal::take_fault(op::launch, &injected)) return internal::fail(injected);
  if (!valid_configuration(grid, block)) return internal::fail(cudaErrorInvalidConfiguration);
  return cudaSuccess;
}

size_t thread_count(dim3 grid, dim3 block) {
  return size_t(grid.x) * grid.y * grid.z * block.x * block.y * block.z;
}

}  // namespace

void set_threads(int n) { the_pool().resize(n); }

int threads() { return the_pool().size(); }

bool parallel_for(size_t count, void (*body)(void*, size_t, size_t), void* ctx) {
  return the_pool().run(count, body, ctx);
}

cudaError_t run_grid_chunks(dim3 grid, dim3 block, void (*chunk_body)(void*, size_t, size_t), void* ctx) {
  const cudaError_t admitted = admit_launch(grid, block);
  if (admitted != cudaSuccess) return admitted;
  internal::device_access open;
  kernel_job job{chunk_body, ctx};
  const bool ok = parallel_for(thread_count(grid, block), run_kernel_piece, &job);
  return ok ? cudaSuccess : internal::fail(cudaErrorLaunchFailure);
}

cudaError_t run_grid(dim3 grid, dim3 block, void (*thread_body)(void*), void* ctx) {
  const cudaError_t admitted = admit_launch(grid, block);
  if (admitted != cudaSuccess) return admitted;
  const size_t total = thread_count(grid, block);
  grid_job job{grid, block, thread_body, ctx};
  // The launching thread's built-ins are its own business; keep them as they were.
  const uint3 saved_t = threadIdx, saved_b = blockIdx;
  const dim3 saved_bd = blockDim, saved_gd = gridDim;
  internal::device_access open;
  kernel_job piece{run_threads, &job};
  const bool ok = parallel_for(total, run_kernel_piece, &piece);
  threadIdx = saved_t;
  blockIdx = saved_b;
  blockDim = saved_bd;
  gridDim = saved_gd;
  return ok ? cudaSuccess : internal::fail(cudaErrorLaunchFailure);
}

}  // namespace hostrt
}  // namespace qelcuda

// Launches are synchronous: there is never work to wait for.
cudaError_t cudaDeviceSynchronize() { return qelcuda::hostrt::internal::entry_status(); }
