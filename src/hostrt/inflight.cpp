// The tracker of running work (inflight.h).
#include "inflight.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qelcuda {
namespace hostrt {
namespace internal {

class work_tracker {
 public:
  explicit work_tracker(work_number next) : next_(next) {}

  void begin(running_work& w, device_set devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    w.tracker_ = this;
    w.number_ = next_++;
    w.devices_ = devices;
    w.deferred_ = false;
    w.prev_ = nullptr;
    w.next_ = head_;
    if (head_ != nullptr) head_->prev_ = &w;
    head_ = &w;
  }

  void set_deferred(running_work& w, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    w.deferred_ = on;
    if (on && waiters_ > 0) ended_.notify_all();
  }

  void end(running_work& w) {
    std::lock_guard<std::mutex> lock(mutex_);
    (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
    if (w.next_ != nullptr) w.next_->prev_ = w.prev_;
    if (waiters_ > 0) ended_.notify_all();
  }

  work_number next() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
  }
  // In a forked child, whose lock another thread of the parent may have held.
  work_number next_in_child() const { return next_; }

  bool running(const work_fence& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return any_before(f);
  }

  bool wait(const work_fence& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool deferred = false;
    ++waiters_;
    ended_.wait(lock, [&] { return !any_before(f, &deferred) || deferred; });
    --waiters_;
    return !deferred;
  }

 private:
  // Caller holds mutex_. The list is as long as the work running at once: a
  // few items per host thread.
  bool any_before(const work_fence& f, bool* deferred = nullptr) const {
    bool any = false;
    for (const running_work* w = head_; w != nullptr; w = w->next_) {
      if (w->number_ >= f.below || (w->devices_ & f.devices) == 0) continue;
      if (deferred == nullptr) return true;
      any = true;
      if (w->deferred_) {
        *deferred = true;
        break;
      }
    }
    return any;
  }

  // Lock order: taken alone, inside the registry lock (memory.h) by the
  // copies that begin there and the frees that take their fence there, or
  // inside the streams' lock by work deferred and taken up there; never the
  // other way round, and nothing is taken under it.
  std::mutex mutex_;
  std::condition_variable ended_;
  int waiters_ = 0;
  work_number next_;
  running_work* head_ = nullptr;
};

namespace {

// Never torn down: launches may still run at exit. A forked child starts with
// a fresh one: the work the parent's other threads were running does not exist
// there, and they may have held its lock. Work of the forking thread that ends
// in the child finds its tracker replaced and has nothing to unlink.
work_tracker*& tracker() {
  static work_tracker* current = [] {
    pthread_atfork(nullptr, nullptr, [] { tracker() = new work_tracker(tracker()->next_in_child()); });
    return new work_tracker(1);
  }();
  return current;
}

// The smallest number of the work this CPU thread runs part of; 0: none.
thread_local work_number outermost = 0;

}  // namespace

void running_work::begin(device_set devices) { tracker()->begin(*this, devices); }

void running_work::set_deferred(bool on) {
  if (tracker_ != nullptr && tracker_ == tracker()) tracker_->set_deferred(*this, on);
}

void running_work::end() {
  if (tracker_ == nullptr) return;
  if (tracker_ == tracker()) tracker_->end(*this);
  tracker_ = nullptr;
}

work_fence fence_running_work(device_set devices) {
  work_number below = tracker()->next();
  if (outermost != 0) below = std::min(below, outermost);
  return {devices, below};
}

bool still_running(const work_fence& fence) { return tracker()->running(fence); }

bool wait_for(const work_fence& fence) { return tracker()->wait(fence); }

work_number outermost_work() { return outermost; }

inside_work::inside_work(const running_work& work) : outer_(outermost) {
  if (outermost == 0 || work.number() < outermost) outermost = work.number();
}

inside_work::~inside_work() { outermost = outer_; }

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
