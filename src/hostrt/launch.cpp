// Kernel launches and parallel loops of the CPU runtime, on OpenMP.
//
// Nothing here holds a lock while device code runs: the thread count is one
// atomic read at the start of each call, so set_threads from any thread at any
// moment only changes the next call. Locks: probe_mutex (thread-creation probe)
// is taken alone, and held over a parallel region only where that region
// creates a team and runs no device code.
#include "inflight.h"
#include "racecheck.h"
#include "state.h"
#include "stream_queue.h"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

namespace qelcuda {
namespace hostrt {
namespace {

using internal::max_threads;

// -1: not set by set_threads yet, QELCU_THREADS applies. 0: OpenMP's default.
std::atomic<int> requested{-1};

// OpenMP's own default team size, read outside any parallel region (at load
// time), so that a first launch from inside a user's region does not see the
// nested default.
int read_default_threads() { return std::clamp(omp_get_max_threads(), 1, max_threads); }
const int omp_default_threads = read_default_threads();

int configured_threads() {
  int n = requested.load(std::memory_order_relaxed);
  if (n < 0) n = internal::settings().threads;
  return n > 0 ? std::min(n, max_threads) : omp_default_threads;
}

// ---- fork ---------------------------------------------------------------------
// A child forked after the parent ran a parallel region inherits an OpenMP
// runtime whose worker threads do not exist in it (GCC's libgomp then waits for
// them forever). Such a child runs its launches on the calling thread.
std::atomic<bool> team_started{false};
std::atomic<bool> serial_after_fork{false};

void on_fork_child() {
  if (team_started.load(std::memory_order_relaxed)) serial_after_fork.store(true, std::memory_order_relaxed);
}

const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

// ---- thread-creation probe ------------------------------------------------------
// The OpenMP runtimes end the process when they cannot create a team's threads.
// Before a host thread asks for a team larger than its last one, the missing
// threads are created here, held at once with the stack size OpenMP will give
// them, and released: when that fails, the call fails with an error code.

// OMP_STACKSIZE's forms: a number with an optional B, K, M or G (K when absent).
size_t parse_stack_size(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  while (*end == ' ') ++end;
  unsigned shift = 10;
  switch (*end) {
    case 'b': case 'B': shift = 0; break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    case '\0': break;
    default: return 0;
  }
  return v > (SIZE_MAX >> shift) ? SIZE_MAX : static_cast<size_t>(v) << shift;
}

size_t openmp_stack_size() {
  size_t s = 0;
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE", "KMP_STACKSIZE"}) s = std::max(s, parse_stack_size(std::getenv(name)));
  return s;
}

// Probe threads wait on the gate, which the creating thread holds until all exist.
void* probe_thread(void* gate) {
  std::lock_guard<std::mutex> lock(*static_cast<std::mutex*>(gate));
  return nullptr;
}

// Address space each new worker needs besides its stack. LLVM's workers
// allocate as they start, so each takes a malloc arena of its own (64 MB on a
// 64-bit machine: a team of 64 took 4.5 GB here); GCC's take none. The probe
// only reserves the room: arenas that its threads made would outlive them.
#if defined(KMP_VERSION_MAJOR)
constexpr size_t worker_heap = (size_t(8) << 20) * sizeof(long);
#else
constexpr size_t worker_heap = 0;
#endif

bool can_create_stacks(int extra) {
  static const size_t stack = openmp_stack_size();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  size_t fallback = 0;
  pthread_attr_getstacksize(&attr, &fallback);
  if (stack > fallback) pthread_attr_setstacksize(&attr, stack);
  std::mutex gate;
  pthread_t* ids = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t) * static_cast<size_t>(extra)));
  int made = 0;
  if (ids != nullptr) {
    gate.lock();
    while (made < extra && pthread_create(&ids[made], &attr, probe_thread, &gate) == 0) ++made;
    gate.unlock();
    for (int i = 0; i < made; ++i) pthread_join(ids[i], nullptr);
    std::free(ids);
  }
  pthread_attr_destroy(&attr);
  return ids != nullptr && made == extra;
}

bool can_create_threads(int extra) {
  const size_t heap_bytes = worker_heap * static_cast<size_t>(extra);
  void* const heaps =
      heap_bytes > 0 ? mmap(nullptr, heap_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) : nullptr;
  if (heaps == MAP_FAILED) return false;
  const bool made = can_create_stacks(extra);
  if (heaps != nullptr) munmap(heaps, heap_bytes);
  return made;
}

// Threads of this host thread's last team. GCC's runtime ends the workers that
// a smaller team leaves out, and LLVM's hands them to a pool any host thread
// may take from: a team larger than the last may need new threads either way.
thread_local int last_team = 1;

bool team_available(int n) {
  if (n <= last_team) return true;
  // The probe and the OpenMP runtime's own thread creation are one step for all
  // host threads: with a probe alone, two host threads could each find room for
  // one team and then both create theirs.
  static std::mutex probe_mutex;
  std::lock_guard<std::mutex> lock(probe_mutex);
  if (!can_create_threads(n - last_team)) return false;
  team_started.store(true, std::memory_order_relaxed);
  // The team comes into being here, running no user code. Its body is not
  // empty: a region with nothing in it may be compiled away.
  std::atomic<int> joined{0};
#pragma omp parallel num_threads(n)
  joined.fetch_add(1, std::memory_order_relaxed);
  last_team = n;
  return true;
}

// ---- parallel loops ---------------------------------------------------------------
// Set while this CPU thread runs a piece: a launch or copy started from inside
// one (a kernel calling the runtime) runs on this thread.
thread_local bool in_piece = false;

using internal::outcome;

struct piece_guard {
  bool was = in_piece;
  piece_guard() { in_piece = true; }
  ~piece_guard() { in_piece = was; }
};

bool run_inline(size_t count, void (*body)(void*, size_t, size_t), void* ctx) {
  piece_guard guard;
  try {
    body(ctx, 0, count);
    return true;
  } catch (...) {
    return false;
  }
}

bool serial_here() {
  // Inside a user's parallel region the caller's team already holds the cores.
  return in_piece || serial_after_fork.load(std::memory_order_relaxed) || omp_in_parallel();
}

// Pieces per CPU thread when the cost of a unit is unknown.
constexpr size_t most_pieces_per_thread = internal::pieces_per_thread;

// Runs body over [begin, count) in `per_thread` pieces (at most
// most_pieces_per_thread) per CPU thread on n CPU threads (n >= 2). Each CPU
// thread takes the lowest piece nobody has taken, one at a time, so with
// several per thread a core that another process holds delays only the piece
// it has. With one piece per thread, CPU thread k first takes piece k if it is
// still there: a launch over the buffer that the previous one walked then
// finds its part in the same core's cache (measured here: a repeated 100 MB
// fill went from 1.00-1.20 x the static OpenMP loop to 0.85-0.99 x). A thread
// that is free takes whatever piece a late one has not.
outcome run_team(size_t begin, size_t count, void (*body)(void*, size_t, size_t), void* ctx, int n,
                 size_t per_thread) {
  internal::limit_idle_spinning();
  bool probed;
  try {
    probed = team_available(n);
  } catch (...) {
    probed = false;
  }
  if (!probed) return outcome::no_threads;
  team_started.store(true, std::memory_order_relaxed);
  const size_t span = count - begin;
  const size_t pieces = std::min(span, static_cast<size_t>(n) * per_thread);
  const size_t base = span / pieces, extra = span % pieces;
  std::atomic<bool> failed{false};
  // No exception may leave the region: each piece catches its own.
  const auto run_piece = [&](size_t p) {
    const size_t first = begin + base * p + std::min(p, extra);
    try {
      body(ctx, first, first + base + (p < extra ? 1 : 0));
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
    }
  };
  std::atomic<bool> taken[max_threads * most_pieces_per_thread];
  for (size_t p = 0; p < pieces; ++p) taken[p].store(false, std::memory_order_relaxed);
  const auto take = [&](size_t p) {
    return !taken[p].load(std::memory_order_relaxed) && !taken[p].exchange(true, std::memory_order_relaxed);
  };
#pragma omp parallel num_threads(n)
  {
    piece_guard guard;
    const size_t own = static_cast<size_t>(omp_get_thread_num());
    if (per_thread == 1 && own < pieces && !failed.load(std::memory_order_relaxed) && take(own)) run_piece(own);
    for (size_t p = 0; p < pieces && !failed.load(std::memory_order_relaxed); ++p)
      if (take(p)) run_piece(p);
  }
  last_team = n;
  return failed.load() ? outcome::threw : outcome::done;
}

using clock_type = std::chrono::steady_clock;

// Waking a team costs tens of microseconds: work that the calling thread
// finishes alone within this never wakes one.
constexpr double solo_seconds = 20e-6;
// The least work worth one more CPU thread, as time on one thread.
constexpr double worker_seconds = 10e-6;

// Runs body over [0, count) on up to `workers` CPU threads when the cost of a
// unit is unknown. The calling thread starts alone on a few hundred units,
// doubling the slice, while the whole is predicted to fit in the solo budget;
// otherwise a team as large as the remaining work can use takes the rest.
// Every unit still runs once, whole, on one thread.
outcome run_adaptive(size_t count, void (*body)(void*, size_t, size_t), void* ctx, int workers) {
  if (count == 0) return outcome::done;
  const int most = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(std::max(workers, 1))));
  if (most == 1 || serial_here()) return run_inline(count, body, ctx) ? outcome::done : outcome::threw;
  const auto t0 = clock_type::now();
  size_t done = 0;
  for (size_t slice = 256; done < count; slice *= 2) {
    const size_t end = std::min(count, done + slice);
    {
      piece_guard guard;
      try {
        body(ctx, done, end);
      } catch (...) {
        return outcome::threw;
      }
    }
    done = end;
    const double spent = std::chrono::duration<double>(clock_type::now() - t0).count();
    const double rest = spent / static_cast<double>(done) * static_cast<double>(count - done);
    if (done < count && spent + rest > solo_seconds) {
      const int n = static_cast<int>(std::clamp(rest / worker_seconds, 1.0, static_cast<double>(most)));
      if (n >= 2) return run_team(done, count, body, ctx, n, most_pieces_per_thread);
    }
  }
  return outcome::done;
}

// Runs body over [0, count) on n CPU threads chosen by the caller, one piece
// each: the callers (copies, grid-stride loops run row by row) walk memory
// fastest in wide pieces.
outcome run_sized(size_t count, void (*body)(void*, size_t, size_t), void* ctx, int n) {
  if (count == 0) return outcome::done;
  n = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(std::max(n, 1))));
  if (n == 1 || serial_here()) return run_inline(count, body, ctx) ? outcome::done : outcome::threw;
  return run_team(0, count, body, ctx, n, 1);
}

// ---- grids -----------------------------------------------------------------------
// A piece of a kernel, run by whichever CPU thread takes it: that thread runs
// device code, on the launch's device and with device memory open to it, for
// the piece's duration.
struct kernel_job {
  void (*body)(void*, size_t, size_t);
  void* ctx;
  int device;
  const internal::running_work* work;
  internal::schedule_t schedule;
  mutable std::atomic<bool> reported{false};  // a check has written its line
};

void run_kernel_piece(void* p, size_t begin, size_t end) {
  const auto* job = static_cast<const kernel_job*>(p);
  internal::inside_work part_of(*job->work);
  internal::current_device_scope on(job->device);
  internal::thread_device_access device_code(true);
  struct schedule_scope {
    internal::schedule_t was = internal::piece_schedule;
    std::atomic<bool>* was_reported = internal::piece_reported;
    ~schedule_scope() {
      internal::piece_schedule = was;
      internal::piece_reported = was_reported;
    }
  } keep;
  internal::piece_schedule = job->schedule;
  internal::piece_reported = &job->reported;
  job->body(job->ctx, begin, end);
}

// The configuration's thread count, or 0 when the configuration is invalid.
size_t valid_thread_count(dim3 grid, dim3 block) {
  if (grid.x < 1 || grid.y < 1 || grid.z < 1 || block.x < 1 || block.y < 1 || block.z < 1) return 0;
  using internal::max_block_dim;
  using internal::max_grid_dim;
  if (grid.x > max_grid_dim[0] || grid.y > max_grid_dim[1] || grid.z > max_grid_dim[2]) return 0;
  if (block.x > max_block_dim[0] || block.y > max_block_dim[1] || block.z > max_block_dim[2]) return 0;
  const size_t per_block = size_t(block.x) * block.y * block.z;
  if (per_block > internal::max_threads_per_block) return 0;
  // Kernels index threads with signed 64-bit arithmetic: the total must fit there.
  size_t total = per_block;
  for (const unsigned extent : {grid.x, grid.y, grid.z})
    if (__builtin_mul_overflow(total, size_t(extent), &total)) return 0;
  return total <= size_t(INT64_MAX) ? total : 0;
}

// Elements per CPU thread of a launch of known work: one thread streams this
// many floats (4 MB) in about the time it takes to wake a sleeping team (here:
// an OpenMP loop over 2^18 floats took 110-140 us, the calling thread alone
// 26-37 us). Fewer elements per thread made 2^19-2^20 floats, just written by
// the caller, twice as slow as the caller alone.
constexpr size_t elements_per_worker = size_t(1) << 20;

// A deferred launch's own copy of its context, freed with its body.
class owned_context {
 public:
  owned_context() = default;
  owned_context(owned_context&& o) noexcept : copy_(o.copy_), ctx_(o.ctx_) { o.ctx_ = nullptr; }
  owned_context& operator=(owned_context&&) = delete;
  ~owned_context() {
    if (ctx_ != nullptr) copy_.drop(ctx_);
  }
  // Makes *ctx the copy; false when it cannot be made.
  bool copy(launch_copy how, void** ctx) {
    try {
      ctx_ = how.make(*ctx);
    } catch (...) {
      return false;
    }
    copy_ = how;
    *ctx = ctx_;
    return true;
  }

 private:
  launch_copy copy_;
  void* ctx_ = nullptr;
};

// A checked launch: pending faults, then the configuration, then the pieces.
cudaError_t run_launch(dim3 grid, dim3 block, void (*piece_body)(void*, size_t, size_t), void* ctx, size_t work,
                       const launch_extras& extras = {}) {
  if (const cudaError_t e = internal::entry_status()) return e;
  cudaError_t injected;
  if (internal::take_fault(op::launch, &injected)) return internal::fail(injected);
  const size_t total = valid_thread_count(grid, block);
  if (total == 0) return internal::fail(cudaErrorInvalidConfiguration);
  if (const cudaError_t e = internal::launch_extras_status(extras)) return internal::fail(e);
  internal::stream_work item;
  if (const cudaError_t e = item.open(extras.stream, true)) return internal::fail(e);
  const int device = item.device();
  const internal::schedule_t schedule = internal::current_schedule();
  // A deferred launch owns a copy of its context; one that cannot be copied
  // runs when issued.
  const bool owns = item.deferred() && extras.copy.make != nullptr;
  const auto how = item.deferred() && !owns ? internal::stream_work::call::blocking : internal::stream_work::call::async;
  owned_context owned;
  if (owns && !owned.copy(extras.copy, &ctx)) return internal::fail(cudaErrorMemoryAllocation);
  item.work().begin(internal::device_bit(device));
  const void* kernel = extras.kernel != nullptr ? extras.kernel : reinterpret_cast<const void*>(piece_body);
  return item.run([piece_body, ctx, device, schedule, total, work, kernel,
                   owned = std::move(owned)](const internal::running_work& running) {
    (void)owned;
    internal::device_access open;
    kernel_job job{piece_body, ctx, device, &running, schedule};
    const int configured = configured_threads();
    const auto pieces = [&](const internal::schedule_t& s) {
      job.schedule = s;
      return work == 0 ? run_adaptive(total, run_kernel_piece, &job, configured)
                       : run_sized(total, run_kernel_piece, &job,
                                   static_cast<int>(std::min<size_t>(configured, std::max<size_t>(1, work / elements_per_worker))));
    };
    const outcome result = internal::run_pieces(device, kernel, running, schedule, pieces);
    switch (result) {
      // A launch from the kernel's code that failed the device failed this launch too.
      case outcome::done: return internal::entry_status();
      case outcome::threw: return internal::fail(cudaErrorLaunchFailure);
      case outcome::no_threads: break;
    }
    return internal::fail(cudaErrorLaunchOutOfResources);
  }, how);
}

}  // namespace

bool set_threads(int n) {
  if (n < 0 || n > internal::max_threads) return false;  // what QELCU_THREADS refuses
  requested.store(n, std::memory_order_relaxed);
  return true;
}

int threads() { return configured_threads(); }

bool parallel_for(size_t count, void (*body)(void*, size_t, size_t), void* ctx) {
  switch (run_sized(count, body, ctx, configured_threads())) {
    case outcome::done: return true;
    case outcome::threw: return false;
    case outcome::no_threads: break;
  }
  // Without helper threads the work still gets done, on this one.
  return run_inline(count, body, ctx);
}

cudaError_t run_grid_chunks(dim3 grid, dim3 block, void (*chunk_body)(void*, size_t, size_t), void* ctx,
                            size_t work, launch_copy copy) {
  launch_extras extras;
  extras.copy = copy;
  return run_launch(grid, block, chunk_body, ctx, work, extras);
}

cudaError_t run_grid(dim3 grid, dim3 block, void (*range_body)(void*, size_t, size_t), void* ctx,
                     const launch_extras& extras) {
  // The launching thread's built-ins are its own business; keep them as they were.
  const uint3 saved_t = threadIdx, saved_b = blockIdx;
  const dim3 saved_bd = blockDim, saved_gd = gridDim;
  const cudaError_t result = run_launch(grid, block, range_body, ctx, 0, extras);
  threadIdx = saved_t;
  blockIdx = saved_b;
  blockDim = saved_bd;
  gridDim = saved_gd;
  return result;
}

}  // namespace hostrt
}  // namespace qelcuda

// What other host threads started on the device before this call is waited
// for, and what the late schedule deferred runs.
cudaError_t cudaDeviceSynchronize() {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  const cudaError_t ran = in::finish_device_work(in::current_device());
  return ran != cudaSuccess ? ran : in::entry_status();
}
