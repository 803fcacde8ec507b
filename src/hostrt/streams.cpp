// Streams and events of the CPU runtime (streams.h): queues of items, the
// legacy stream's ordering against blocking streams, and the registry of
// handles.
#include "stream_queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qelcuda {
namespace hostrt {
namespace internal {

using clock_type = std::chrono::steady_clock;

struct stream_state;

struct stream_item : std::enable_shared_from_this<stream_item> {
  // What the item follows, while it has not run: the stream's previous item,
  // and for the legacy stream the blocking streams' unfinished items, and so
  // on. Cleared when it has run, so that finished items hold nothing up.
  std::vector<std::shared_ptr<stream_item>> after;
  running_work work;
  // The call's work, stored by stream_work::run.
  alignas(std::max_align_t) unsigned char body[stream_work::body_capacity];
  cudaError_t (*invoke)(void*, const running_work&) = nullptr;
  void (*destroy)(void*) = nullptr;
  // Its stream, from issue until it has run: whoever runs it clears the tail.
  std::shared_ptr<stream_state> stream;
  // While deferred, the scheduler's list of deferred items holds it.
  std::shared_ptr<stream_item> queued;
  stream_item* prev = nullptr;
  stream_item* next = nullptr;
  uint64_t issued = 0;  // from 1, in the order items were queued
  uint64_t seen = 0;    // reaches_deferred's last visit
  bool deferred = false;  // waits for a synchronising call (nobody runs it yet)
  bool done = false;
  bool blocking = false;  // among its device's unfinished blocking-stream work
  bool timed = false;     // an event's record: `finished` is taken
  int device = 0;
  clock_type::time_point finished;
};

enum class stream_kind { legacy, blocking, nonblocking };

struct stream_state {
  int device;
  stream_kind kind;
  std::shared_ptr<stream_item> tail;  // the item issued last
  uint64_t polled = 0;  // the newest deferred work at the last not-ready query
};

struct event_state {
  int device;
  unsigned flags;
  std::shared_ptr<stream_item> mark;  // null: never recorded
  uint64_t polled = 0;  // as a stream's
};

namespace {

// Handles are numbers from here on, never reused, so that a stale one is
// never taken for a newer stream or event. Below: the default streams' values.
constexpr uintptr_t first_handle = 0x10000;

// One lock for all of it: items are few at a time (one or two per host
// thread), and each holds it for some bookkeeping only.
std::shared_ptr<stream_state> new_stream(int device, stream_kind kind) {
  auto s = std::make_shared<stream_state>();
  s->device = device;
  s->kind = kind;
  return s;
}

struct scheduler {
  // The legacy streams exist from the start, so that finding one takes no lock.
  explicit scheduler(uintptr_t next) : next_handle(next) {
    for (int d = 0; d < max_devices; ++d) legacy[d] = new_stream(d, stream_kind::legacy);
  }

  std::mutex mutex;
  std::condition_variable finished;
  // Freed items' memory, kept for the next ones (item_allocator). Its own
  // lock, taken alone or inside `mutex` (where replaced items are freed).
  std::mutex spare_mutex;
  void* spare = nullptr;  // a list through each block's first word
  size_t spares = 0;
  size_t spare_size = 0;  // of the blocks kept: one size only
  int waiters = 0;
  uintptr_t next_handle;
  std::unordered_map<uintptr_t, std::shared_ptr<stream_state>> streams;
  std::unordered_map<uintptr_t, std::shared_ptr<event_state>> events;
  std::shared_ptr<stream_state> legacy[max_devices];
  // Per device: issued items of blocking streams that have not run yet.
  std::vector<stream_item*> blocking_pending[max_devices];
  // Deferred items in the order they were issued.
  stream_item* deferred_first = nullptr;
  stream_item* deferred_last = nullptr;
  std::atomic<size_t> deferred_count{0};  // read at exit without the lock
  uint64_t issued = 0;
  uint64_t visits = 0;

  uintptr_t new_handle() {
    const uintptr_t h = next_handle;
    next_handle += 0x10;
    return h;
  }

  // Caller holds the lock. What an item issued now to `s` follows.
  void ahead_of(const stream_state& s, std::vector<std::shared_ptr<stream_item>>* out) {
    const auto add = [&](const std::shared_ptr<stream_item>& i) {
      if (i != nullptr && !i->done) out->push_back(i);
    };
    add(s.tail);
    switch (s.kind) {
      case stream_kind::legacy:
        for (stream_item* i : blocking_pending[s.device]) out->push_back(i->shared_from_this());
        break;
      case stream_kind::blocking: add(legacy[s.device]->tail); break;
      case stream_kind::nonblocking: break;
    }
  }

  static bool all_done(const std::vector<std::shared_ptr<stream_item>>& items) {
    return std::all_of(items.begin(), items.end(), [](const auto& i) { return i->done; });
  }

  // Caller holds the lock. The item waits for a synchronising call; its work
  // tells the tracker so, under the same lock, so that a wait for it turns to
  // finish_work instead of waiting for ever.
  void defer(const std::shared_ptr<stream_item>& item) {
    stream_item& i = *item;
    i.prev = deferred_last;
    i.next = nullptr;
    (deferred_last != nullptr ? deferred_last->next : deferred_first) = &i;
    deferred_last = &i;
    i.queued = item;
    i.deferred = true;
    i.work.set_deferred(true);
    deferred_count.fetch_add(1, std::memory_order_relaxed);
    if (waiters > 0) finished.notify_all();
  }

  // Caller holds the lock: the deferred item is this thread's to run.
  std::shared_ptr<stream_item> take(stream_item& i) {
    (i.prev != nullptr ? i.prev->next : deferred_first) = i.next;
    (i.next != nullptr ? i.next->prev : deferred_last) = i.prev;
    i.prev = i.next = nullptr;
    i.deferred = false;
    i.work.set_deferred(false);
    deferred_count.fetch_sub(1, std::memory_order_relaxed);
    return std::move(i.queued);
  }

  // Runs an item whose predecessors have run, on this thread, without the lock.
  cudaError_t run_item(stream_item& item) {
    current_device_scope on(item.device);
    cudaError_t result;
    try {
      result = item.invoke(item.body, item.work);
    } catch (...) {
      result = fail(cudaErrorUnknown);  // no exception leaves a runtime call
    }
    item.destroy(item.body);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (item.timed) item.finished = clock_type::now();
      item.done = true;
      item.after.clear();
      if (item.stream != nullptr && item.stream->tail.get() == &item) item.stream->tail.reset();  // nothing follows a finished item
      item.stream.reset();
      if (item.blocking) {
        auto& pending = blocking_pending[item.device];
        pending.erase(std::find(pending.begin(), pending.end(), &item));
      }
      if (waiters > 0) finished.notify_all();
    }
    // After `done`: once the device's running work has ended, its events have completed.
    item.work.end();
    return result;
  }

  // Caller holds `lock`. Every item of `items` and all they follow has run
  // when this returns: deferred ones on this thread, each after what it
  // follows; others (running elsewhere, or not queued yet) are waited for.
  // The first error of the items run here.
  cudaError_t settle(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<stream_item>>& items) {
    cudaError_t first = cudaSuccess;
    try {
      std::vector<std::shared_ptr<stream_item>> path;
      for (const auto& target : items) {
        path.push_back(target);
        while (!path.empty()) {
          stream_item& x = *path.back();
          if (x.done) {
            path.pop_back();
            continue;
          }
          if (!x.deferred) {
            ++waiters;
            finished.wait(lock);
            --waiters;
            continue;
          }
          const auto ahead = std::find_if(x.after.begin(), x.after.end(), [](const auto& i) { return !i->done; });
          if (ahead != x.after.end()) {
            path.push_back(*ahead);
            continue;
          }
          const std::shared_ptr<stream_item> mine = take(x);
          lock.unlock();
          const cudaError_t e = run_item(x);
          lock.lock();
          if (first == cudaSuccess) first = e;
          path.pop_back();
        }
      }
    } catch (...) {
      lock.unlock();
      const cudaError_t e = fail(cudaErrorMemoryAllocation);
      lock.lock();
      return e;
    }
    return first;
  }

  // Caller holds the lock. True when `items`, or what they follow, include a
  // deferred item.
  bool reaches_deferred(const std::vector<std::shared_ptr<stream_item>>& items) {
    const uint64_t visit = ++visits;
    std::vector<stream_item*> open;
    for (const auto& i : items) open.push_back(i.get());
    while (!open.empty()) {
      stream_item* x = open.back();
      open.pop_back();
      if (x->done || x->seen == visit) continue;
      x->seen = visit;
      if (x->deferred) return true;
      for (const auto& a : x->after) open.push_back(a.get());
    }
    return false;
  }

  // Caller holds the lock. The newest of the unfinished `items`.
  static uint64_t newest(const std::vector<std::shared_ptr<stream_item>>& items) {
    uint64_t n = 0;
    for (const auto& i : items)
      if (!i->done) n = std::max(n, i->issued);
    return n;
  }
};

// Never torn down: work may still be issued at exit. A forked child starts
// afresh, as no stream survives there (the parent's other threads may have
// held the lock, and their items would never finish); its handles are new
// numbers.
scheduler*& sched() {
  static scheduler* current = [] {
    pthread_atfork(nullptr, nullptr, [] { sched() = new scheduler(sched()->next_handle); });
    return new scheduler(first_handle);
  }();
  return current;
}

// Issuing work allocates nothing once a few items have existed: a launch or
// copy must work at the process's mapping limit too (under AddressSanitizer
// each fresh block of the heap may be a new mapping). One block type only: the
// item with its shared count.
template <class T>
struct item_allocator {
  using value_type = T;
  static constexpr size_t most_spares = 4096;

  item_allocator() = default;
  template <class U>
  item_allocator(const item_allocator<U>&) {}

  T* allocate(size_t n) {
    if (n == 1) {
      auto& s = *sched();
      std::lock_guard<std::mutex> lock(s.spare_mutex);
      if (s.spare != nullptr && s.spare_size == sizeof(T)) {
        void* p = s.spare;
        s.spare = *static_cast<void**>(p);
        --s.spares;
        return static_cast<T*>(p);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      auto& s = *sched();
      std::lock_guard<std::mutex> lock(s.spare_mutex);
      if (s.spare_size == 0) s.spare_size = sizeof(T);
      if (s.spares < most_spares && s.spare_size == sizeof(T)) {
        *reinterpret_cast<void**>(p) = s.spare;
        s.spare = p;
        ++s.spares;
        return;
      }
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const item_allocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const item_allocator<U>&) const { return false; }
};

// Each host thread's cudaStreamPerThread, one per device.
thread_local std::shared_ptr<stream_state> per_thread[max_devices];

// Null for a handle that is no live stream. The caller holds the lock for a
// stream it created (a handle of the registry).
std::shared_ptr<stream_state> find_stream(scheduler& s, cudaStream_t handle) {
  const uintptr_t h = reinterpret_cast<uintptr_t>(handle);
  const int device = current_device();
  if (h == 0 || handle == cudaStreamLegacy) return s.legacy[device];
  if (handle == cudaStreamPerThread) {
    auto& p = per_thread[device];
    if (p == nullptr) p = new_stream(device, stream_kind::blocking);
    return p;
  }
  const auto it = s.streams.find(h);
  return it != s.streams.end() ? it->second : nullptr;
}

std::shared_ptr<event_state> find_event(scheduler& s, cudaEvent_t handle) {
  const auto it = s.events.find(reinterpret_cast<uintptr_t>(handle));
  return it != s.events.end() ? it->second : nullptr;
}

// The synchronising calls, from kernel code, would wait for the launch that
// code belongs to when it is on the stream; CUDA's device code has none.
cudaError_t waiting_call_status() {
  if (const cudaError_t e = entry_status()) return e;
  if (in_kernel()) return fail(cudaErrorNotPermitted);
  return cudaSuccess;
}

}  // namespace

stream_work::stream_work() = default;

namespace {
// A finished item that nothing else holds, kept for this thread's next call:
// most calls then take no lock for their item.
thread_local std::shared_ptr<stream_item> spare_item;
}  // namespace

stream_work::~stream_work() {
  if (item_ == nullptr || item_.use_count() != 1 || spare_item != nullptr) return;
  stream_item& i = *item_;
  i.work.end();
  i.after.clear();
  i.invoke = nullptr;
  i.destroy = nullptr;
  {
    // Other threads read these under the lock until they let the item go:
    // the last of them may have done so a moment ago.
    std::lock_guard<std::mutex> lock(sched()->mutex);
    i.done = i.blocking = i.timed = false;
  }
  spare_item = std::move(item_);
}

cudaError_t stream_work::open(cudaStream_t stream, bool same_device) {
  auto& s = *sched();
  const uintptr_t h = reinterpret_cast<uintptr_t>(stream);
  if (h == 0 || stream == cudaStreamLegacy || stream == cudaStreamPerThread) {
    stream_ = find_stream(s, stream);
  } else {
    std::lock_guard<std::mutex> lock(s.mutex);
    stream_ = find_stream(s, stream);
  }
  if (stream_ == nullptr) return cudaErrorInvalidResourceHandle;
  device_ = stream_->device;
  if (same_device && device_ != current_device()) return cudaErrorInvalidResourceHandle;
  direct_ = in_kernel();
  deferred_ = !direct_ && late_schedule();
  try {
    item_ = spare_item != nullptr ? std::move(spare_item)
                                  : std::allocate_shared<stream_item>(item_allocator<stream_item>());
  } catch (...) {
    return cudaErrorMemoryAllocation;
  }
  item_->device = device_;
  return cudaSuccess;
}

running_work& stream_work::work() { return item_->work; }

void* stream_work::body_storage() { return item_->body; }

void stream_work::follow(const std::shared_ptr<stream_item>& other) {
  if (other != nullptr) item_->after.push_back(other);
}

namespace {

// Deferred work that no call synchronised with by exit is dropped: what it
// would read or call (host buffers, a host function's data) may be gone by
// then, and nothing waited for its result.
void report_dropped_work() {
  const size_t n = sched()->deferred_count.load(std::memory_order_relaxed);
  if (n == 0) return;
  std::fprintf(stderr,
               "qelcuda: late schedule (QELCU_SCHEDULE=%s): %zu stream item%s never synchronised with by exit; "
               "dropped unrun\n",
               schedule_text(current_schedule()).c_str(), n, n == 1 ? " was" : "s were");
}

}  // namespace

cudaError_t stream_work::run_stored(cudaError_t (*invoke)(void*, const running_work&), void (*destroy)(void*),
                                    call kind) {
  auto& s = *sched();
  stream_item& item = *item_;
  item.invoke = invoke;
  item.destroy = destroy;
  item.stream = std::move(stream_);
  cudaError_t ahead = cudaSuccess;
  if (direct_) {
    item.after.clear();
  } else {
    std::unique_lock<std::mutex> lock(s.mutex);
    try {
      s.ahead_of(*item.stream, &item.after);
      if (item.stream->kind == stream_kind::blocking) s.blocking_pending[device_].push_back(&item);
    } catch (...) {  // nothing queued: the item is dropped unrun
      item.destroy(item.body);
      return fail(cudaErrorMemoryAllocation);
    }
    item.blocking = item.stream->kind == stream_kind::blocking;
    item.stream->tail = item_;
    item.issued = ++s.issued;
    if (deferred_ && kind == call::async) {
      s.defer(item_);
      lock.unlock();
      static const bool reports = std::atexit(report_dropped_work) == 0;
      (void)reports;
      return cudaSuccess;
    }
    if (!scheduler::all_done(item.after)) ahead = s.settle(lock, item.after);
  }
  const cudaError_t result = s.run_item(item);
  return result != cudaSuccess ? result : ahead;
}

namespace {

// Runs the deferred items that `pick` chooses, in the order they were issued,
// with what each follows.
template <class Pick>
cudaError_t run_deferred(Pick pick) {
  auto& s = *sched();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.deferred_first == nullptr) return cudaSuccess;
  std::vector<std::shared_ptr<stream_item>> chosen;
  try {
    for (stream_item* i = s.deferred_first; i != nullptr; i = i->next)
      if (pick(*i)) chosen.push_back(i->shared_from_this());
  } catch (...) {
    lock.unlock();
    return fail(cudaErrorMemoryAllocation);
  }
  return s.settle(lock, chosen);
}

}  // namespace

cudaError_t finish_work(const work_fence& fence) {
  cudaError_t first = cudaSuccess;
  for (;;) {
    const cudaError_t e = run_deferred([&](const stream_item& i) { return covers(fence, i.work); });
    if (first == cudaSuccess) first = e;
    if (wait_for(fence)) return first;
  }
}

cudaError_t finish_device_work(int device) {
  const work_fence fence = fence_running_work(device_bit(device));
  cudaError_t first = cudaSuccess;
  // Kernel code leaves out what may follow its own launch.
  if (!in_kernel())
    first = run_deferred([&](const stream_item& i) {
      return i.device == device || (i.work.began() && (i.work.devices() & device_bit(device)) != 0);
    });
  const cudaError_t e = finish_work(fence);
  return first != cudaSuccess ? first : e;
}

// cudaDeviceReset destroys the device's streams and events.
void forget_device_streams(int device) {
  auto& s = *sched();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.streams.begin(); it != s.streams.end();) it = it->second->device == device ? s.streams.erase(it) : std::next(it);
  for (auto it = s.events.begin(); it != s.events.end();) it = it->second->device == device ? s.events.erase(it) : std::next(it);
}

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda

namespace in = qelcuda::hostrt::internal;
using in::fail;

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return cudaStreamCreateWithFlags(pStream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  if (const cudaError_t e = in::entry_status()) return e;
  if (pStream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return fail(cudaErrorInvalidValue);
  auto stream = in::new_stream(in::current_device(),
                               flags == cudaStreamNonBlocking ? in::stream_kind::nonblocking : in::stream_kind::blocking);
  auto& s = *in::sched();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uintptr_t h = s.new_handle();
  try {
    s.streams.emplace(h, std::move(stream));
  } catch (...) {
    return fail(cudaErrorMemoryAllocation);
  }
  *pStream = reinterpret_cast<cudaStream_t>(h);
  return cudaSuccess;
}

namespace {

// cudaStreamDestroy and cudaEventDestroy: the handle goes now; queued items
// hold what they need of what it named.
template <class Handles>
cudaError_t drop_handle(Handles in::scheduler::*handles, const void* handle) {
  if (const cudaError_t e = in::entry_status()) return e;
  auto& s = *in::sched();
  std::lock_guard<std::mutex> lock(s.mutex);
  if ((s.*handles).erase(reinterpret_cast<uintptr_t>(handle)) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaStreamDestroy(cudaStream_t stream) { return drop_handle(&in::scheduler::streams, stream); }

namespace {

// The items issued to `stream` so far that have not run, and the stream.
cudaError_t items_ahead(cudaStream_t stream, std::vector<std::shared_ptr<in::stream_item>>* out,
                        std::shared_ptr<in::stream_state>* state = nullptr) {
  auto& s = *in::sched();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto st = in::find_stream(s, stream);
  if (st == nullptr) return cudaErrorInvalidResourceHandle;
  try {
    s.ahead_of(*st, out);
  } catch (...) {
    return cudaErrorMemoryAllocation;
  }
  if (state != nullptr) *state = std::move(st);
  return cudaSuccess;
}

// What a synchronising call returns: the first error of the deferred work it
// ran, else the device's sticky error (a kernel that failed on the stream
// failed the device).
cudaError_t synchronised(cudaError_t ran) { return ran != cudaSuccess ? ran : in::entry_status(); }

// cudaStreamQuery and cudaEventQuery: cudaErrorNotReady while `items` (the
// stream's unfinished work, or the event's record) have not run. A query that
// finds deferred work, and nothing issued since its last not-ready answer for
// the same handle (*polled), runs it: a loop that polls until ready ends.
cudaError_t query(const std::vector<std::shared_ptr<in::stream_item>>& items, uint64_t* polled) {
  auto& s = *in::sched();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (in::scheduler::all_done(items)) return cudaSuccess;
  try {
    if (!s.reaches_deferred(items)) return cudaErrorNotReady;
  } catch (...) {
    lock.unlock();
    return fail(cudaErrorMemoryAllocation);
  }
  const uint64_t newest = in::scheduler::newest(items);
  if (*polled != newest) {
    *polled = newest;
    return cudaErrorNotReady;
  }
  const cudaError_t ran = s.settle(lock, items);
  lock.unlock();
  return synchronised(ran);
}

}  // namespace

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (const cudaError_t e = in::waiting_call_status()) return e;
  std::vector<std::shared_ptr<in::stream_item>> ahead;
  if (const cudaError_t e = items_ahead(stream, &ahead)) return fail(e);
  auto& s = *in::sched();
  std::unique_lock<std::mutex> lock(s.mutex);
  const cudaError_t ran = s.settle(lock, ahead);
  lock.unlock();
  return synchronised(ran);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (const cudaError_t e = in::entry_status()) return e;
  std::vector<std::shared_ptr<in::stream_item>> ahead;
  std::shared_ptr<in::stream_state> st;
  if (const cudaError_t e = items_ahead(stream, &ahead, &st)) return fail(e);
  return query(ahead, &st->polled);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (const cudaError_t e = in::entry_status()) return e;
  in::stream_work item;
  if (const cudaError_t e = item.open(stream)) return fail(e);
  std::shared_ptr<in::stream_item> mark;
  {
    auto& s = *in::sched();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto ev = in::find_event(s, event);
    if (ev == nullptr) return fail(cudaErrorInvalidResourceHandle);
    mark = ev->mark;
  }
  if (flags != 0) return fail(cudaErrorInvalidValue);
  item.follow(mark);
  return item.run([](const in::running_work&) { return cudaSuccess; });
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (const cudaError_t e = in::entry_status()) return e;
  in::stream_work item;
  if (const cudaError_t e = item.open(stream)) return fail(e);
  if (fn == nullptr) return fail(cudaErrorInvalidValue);
  // Running work of the device, so that cudaDeviceSynchronize waits for it.
  item.work().begin(in::device_bit(item.device()));
  return item.run([fn, userData](const in::running_work&) {
    const in::host_function_scope scope;
    fn(userData);
    return cudaSuccess;
  });
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (const cudaError_t e = in::entry_status()) return e;
  constexpr unsigned known = cudaEventBlockingSync | cudaEventDisableTiming;
  if (event == nullptr || (flags & ~known) != 0) return fail(cudaErrorInvalidValue);
  auto& s = *in::sched();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uintptr_t h = s.new_handle();
  try {
    s.events.emplace(h, std::make_shared<in::event_state>(in::event_state{in::current_device(), flags, nullptr}));
  } catch (...) {
    return fail(cudaErrorMemoryAllocation);
  }
  *event = reinterpret_cast<cudaEvent_t>(h);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (const cudaError_t e = in::entry_status()) return e;
  in::stream_work item;
  if (const cudaError_t e = item.open(stream)) return fail(e);
  {
    auto& s = *in::sched();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto ev = in::find_event(s, event);
    if (ev == nullptr || ev->device != item.device()) return fail(cudaErrorInvalidResourceHandle);
    ev->mark = item.item();
    ev->mark->timed = true;
  }
  return item.run([](const in::running_work&) { return cudaSuccess; });
}

namespace {

// The event's last record (null: none), or an error for a bad handle.
cudaError_t event_mark(cudaEvent_t event, std::shared_ptr<in::event_state>* out) {
  auto& s = *in::sched();
  std::lock_guard<std::mutex> lock(s.mutex);
  *out = in::find_event(s, event);
  return *out != nullptr ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

}  // namespace

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (const cudaError_t e = in::waiting_call_status()) return e;
  std::shared_ptr<in::event_state> ev;
  if (const cudaError_t e = event_mark(event, &ev)) return fail(e);
  auto& s = *in::sched();
  std::unique_lock<std::mutex> lock(s.mutex);
  const auto mark = ev->mark;  // a record meanwhile moves it: this call waits for the one before
  const cudaError_t ran = mark != nullptr ? s.settle(lock, {mark}) : cudaSuccess;
  lock.unlock();
  return synchronised(ran);
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (const cudaError_t e = in::entry_status()) return e;
  std::shared_ptr<in::event_state> ev;
  if (const cudaError_t e = event_mark(event, &ev)) return fail(e);
  std::shared_ptr<in::stream_item> mark;
  {
    std::lock_guard<std::mutex> lock(in::sched()->mutex);
    mark = ev->mark;
  }
  if (mark == nullptr) return cudaSuccess;
  return query({mark}, &ev->polled);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (const cudaError_t e = in::entry_status()) return e;
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  std::shared_ptr<in::event_state> a, b;
  if (const cudaError_t e = event_mark(start, &a)) return fail(e);
  if (const cudaError_t e = event_mark(end, &b)) return fail(e);
  std::lock_guard<std::mutex> lock(in::sched()->mutex);
  for (const auto* ev : {a.get(), b.get()})
    if (ev->mark == nullptr || (ev->flags & cudaEventDisableTiming) != 0) return fail(cudaErrorInvalidResourceHandle);
  if (!a->mark->done || !b->mark->done) return cudaErrorNotReady;
  *ms = std::chrono::duration<float, std::milli>(b->mark->finished - a->mark->finished).count();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) { return drop_handle(&in::scheduler::events, event); }
