// Stream work inside the CPU runtime: how a call becomes an item of a stream's
// queue (streams.cpp). The calls that copy, fill, launch or free go through it,
// the synchronous ones on the legacy default stream.
#pragma once

#include "inflight.h"
#include "state.h"

#include <memory>
#include <utility>

namespace qelcuda {
namespace hostrt {
namespace internal {

struct stream_item;
struct stream_state;

// One call's item. open() resolves the handle; the caller then checks its
// arguments, begins work() where a synchronous call would begin its running
// work (a copy: under the registry lock, where its ranges are checked), and
// run() queues the item behind what it must follow and returns the body's
// result. An item whose work never began (a marker, a free) is not running
// work: cudaFree and cudaDeviceSynchronize do not wait for it.
//
// The schedule: run() runs the body on the calling thread as soon as what
// the item follows has run. A schedule that defers items to a later
// synchronising call would have them run by whoever synchronises; their bodies
// would then need state of their own, where today they point into the
// caller's frame.
class stream_work {
 public:
  stream_work();
  ~stream_work();
  stream_work(const stream_work&) = delete;
  stream_work& operator=(const stream_work&) = delete;

  // cudaErrorInvalidResourceHandle for a handle that is no live stream, or
  // (same_device) a stream of a device other than the current one. Not
  // recorded as the pending error.
  cudaError_t open(cudaStream_t stream, bool same_device = false);
  // The stream's device, on which the body runs (it is current there).
  int device() const { return device_; }
  running_work& work();
  // Makes the item follow `other` too (an event's record).
  void follow(const std::shared_ptr<stream_item>& other);
  const std::shared_ptr<stream_item>& item() const { return item_; }

  template <class Body>
  cudaError_t run(Body&& body) {
    return run_body(
        [](void* b, const running_work& w) -> cudaError_t { return (*static_cast<std::remove_reference_t<Body>*>(b))(w); },
        &body);
  }

 private:
  cudaError_t run_body(cudaError_t (*fn)(void*, const running_work&), void* ctx);

  std::shared_ptr<stream_state> stream_;
  std::shared_ptr<stream_item> item_;
  int device_ = 0;
  bool direct_ = false;  // kernel code: runs at once, outside any stream's order
};

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
