// Work running on the emulated devices: launches and copies, from every host
// thread. What frees memory (cudaFree, cudaFreeHost, cudaDeviceReset) or waits
// for a device (cudaDeviceSynchronize) waits here for the work that began
// before it, as on a GPU, and for nothing that began later, so that threads
// that keep launching cannot hold it up.
#pragma once

#include <cstdint>

namespace qelcuda {
namespace hostrt {
namespace internal {

// Emulated devices, one bit each (there are at most 64).
using device_set = uint64_t;
constexpr device_set every_device = ~device_set(0);
inline device_set device_bit(int device) { return device_set(1) << device; }

// Work is numbered in the order it began.
using work_number = uint64_t;

class work_tracker;

// One piece of running work. It lives where its owner keeps it (a launch's or
// copy's frame; a queued item), linked into the tracker from begin to end, so
// tracking never allocates. A copy begins while the registry lock is held, when
// its ranges have been checked, so that a free either sees it or finds that the
// copy refused the range.
class running_work {
 public:
  running_work() = default;
  ~running_work() { end(); }
  running_work(const running_work&) = delete;
  running_work& operator=(const running_work&) = delete;

  void begin(device_set devices);
  // Once only; nothing when it never began.
  void end();
  // While set, the work waits in a stream's queue for a synchronising call to
  // run it (the late schedule): a wait for it would never end by itself, so
  // wait_for returns to its caller instead. Nothing when it never began.
  void set_deferred(bool on);
  bool began() const { return tracker_ != nullptr; }
  work_number number() const { return number_; }
  device_set devices() const { return devices_; }

 private:
  friend class work_tracker;
  work_tracker* tracker_ = nullptr;  // null: not running
  work_number number_ = 0;
  device_set devices_ = 0;
  bool deferred_ = false;
  running_work* prev_ = nullptr;
  running_work* next_ = nullptr;
};

// The work on `devices` that had begun when the fence was taken.
struct work_fence {
  device_set devices = 0;
  work_number below = 0;
};

// A fence over the work running now. Taken by kernel code, it leaves out the
// launch that code belongs to and everything that began after it: that launch
// cannot end while its own code waits, and two kernels each waiting for the
// other's launch would never return.
work_fence fence_running_work(device_set devices);
bool still_running(const work_fence& fence);
// True once that work has ended; false as soon as part of it is deferred, which
// the caller must run before it waits again (finish_work, stream_queue.h).
bool wait_for(const work_fence& fence);
// The fence covers this work.
inline bool covers(const work_fence& fence, const running_work& w) {
  return w.began() && w.number() < fence.below && (w.devices() & fence.devices) != 0;
}

// The work this CPU thread runs part of (the outermost, for a launch from
// kernel code); 0 when none.
work_number outermost_work();

// For the scope, this CPU thread runs part of `work` (a piece of a kernel):
// the fences it takes leave that work out. Nests (a launch from kernel code).
class inside_work {
 public:
  explicit inside_work(const running_work& work);
  ~inside_work();
  inside_work(const inside_work&) = delete;
  inside_work& operator=(const inside_work&) = delete;

 private:
  work_number outer_;
};

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
