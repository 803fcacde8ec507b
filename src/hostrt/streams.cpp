// Streams and events of the CPU runtime (streams.h): queues of items, the
// legacy stream's ordering against blocking streams, and the registry of
// handles.
#include "stream_queue.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qelcuda {
namespace hostrt {
namespace internal {

using clock_type = std::chrono::steady_clock;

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
};

struct event_state {
  int device;
  unsigned flags;
  std::shared_ptr<stream_item> mark;  // null: never recorded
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

  // Caller holds `lock`.
  template <class Pred>
  void wait_until(std::unique_lock<std::mutex>& lock, Pred done) {
    if (done()) return;
    ++waiters;
    finished.wait(lock, done);
    --waiters;
  }
  void wait_done(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<stream_item>>& items) {
    wait_until(lock, [&] { return all_done(items); });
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
  i.done = i.blocking = i.timed = false;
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

cudaError_t stream_work::run_stored(cudaError_t (*invoke)(void*, const running_work&), void (*destroy)(void*)) {
  current_device_scope on(device_);
  auto& s = *sched();
  stream_item& item = *item_;
  item.invoke = invoke;
  item.destroy = destroy;
  if (direct_) {
    item.after.clear();
  } else {
    std::unique_lock<std::mutex> lock(s.mutex);
    try {
      s.ahead_of(*stream_, &item.after);
      if (stream_->kind == stream_kind::blocking) s.blocking_pending[device_].push_back(&item);
    } catch (...) {  // nothing queued: the item is dropped unrun
      item.destroy(item.body);
      return fail(cudaErrorMemoryAllocation);
    }
    item.blocking = stream_->kind == stream_kind::blocking;
    stream_->tail = item_;
    s.wait_done(lock, item.after);
  }
  cudaError_t result;
  try {
    result = item.invoke(item.body, item.work);
  } catch (...) {
    result = fail(cudaErrorUnknown);  // no exception leaves a runtime call
  }
  item.destroy(item.body);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (item.timed) item.finished = clock_type::now();
    item.done = true;
    item.after.clear();
    if (stream_->tail == item_) stream_->tail.reset();  // nothing follows a finished item
    if (item.blocking) {
      auto& pending = s.blocking_pending[device_];
      pending.erase(std::find(pending.begin(), pending.end(), &item));
    }
    if (s.waiters > 0) s.finished.notify_all();
  }
  // After `done`: once the device's running work has ended, its events have completed.
  item.work.end();
  return result;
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

// The items issued to `stream` so far that have not run; null when the handle is bad.
cudaError_t items_ahead(cudaStream_t stream, std::vector<std::shared_ptr<in::stream_item>>* out) {
  auto& s = *in::sched();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto st = in::find_stream(s, stream);
  if (st == nullptr) return cudaErrorInvalidResourceHandle;
  try {
    s.ahead_of(*st, out);
  } catch (...) {
    return cudaErrorMemoryAllocation;
  }
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (const cudaError_t e = in::waiting_call_status()) return e;
  std::vector<std::shared_ptr<in::stream_item>> ahead;
  if (const cudaError_t e = items_ahead(stream, &ahead)) return fail(e);
  auto& s = *in::sched();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wait_done(lock, ahead);
  }
  // A kernel that failed on the stream failed the device.
  return in::entry_status();
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (const cudaError_t e = in::entry_status()) return e;
  std::vector<std::shared_ptr<in::stream_item>> ahead;
  if (const cudaError_t e = items_ahead(stream, &ahead)) return fail(e);
  std::lock_guard<std::mutex> lock(in::sched()->mutex);
  return in::scheduler::all_done(ahead) ? cudaSuccess : cudaErrorNotReady;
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
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto mark = ev->mark;  // a record meanwhile moves it: this call waits for the one before
    if (mark != nullptr) s.wait_until(lock, [&] { return mark->done; });
  }
  return in::entry_status();
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  if (const cudaError_t e = in::entry_status()) return e;
  std::shared_ptr<in::event_state> ev;
  if (const cudaError_t e = event_mark(event, &ev)) return fail(e);
  std::lock_guard<std::mutex> lock(in::sched()->mutex);
  return ev->mark == nullptr || ev->mark->done ? cudaSuccess : cudaErrorNotReady;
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
