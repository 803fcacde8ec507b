// Stream work inside the CPU runtime: how a call becomes an item of a stream's
// queue (streams.cpp). The calls that copy, fill, launch or free go through it,
// the synchronous ones on the legacy default stream.
#pragma once

#include "inflight.h"
#include "state.h"

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qelcuda {
namespace hostrt {
namespace internal {

struct stream_item;
struct stream_state;

// One call's item. open() resolves the handle; the caller then checks its
// arguments, begins work() where a synchronous call would begin its running
// work (a copy: under the registry lock, where its ranges are checked), and
// run() queues the item, with its body, behind what it must follow. An item
// whose work never began (a record, a wait, a free) is not running work:
// cudaFree and cudaDeviceSynchronize do not wait for it.
//
// The schedule: run() runs the body on the calling thread as soon as what the
// item follows has run, and returns the body's result. Under the late
// schedule an asynchronous call's item is deferred instead: the call returns
// cudaSuccess, and the next call that synchronises with the item runs it (and
// what it follows) on its own thread. Bodies live in their items and hold
// their arguments by value; a launch's body points into the launching frame
// (its argument pack) unless deferred(), when it owns a copy.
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
  // True when run() of an asynchronous call will defer the item.
  bool deferred() const { return deferred_; }

  // A blocking call (cudaMemcpy, cudaMemset, a copy between host buffers)
  // returns with its work done under every schedule.
  enum class call { async, blocking };

  // body(const running_work&) -> cudaError_t, moved into the item. A call that
  // runs deferred items (those its own follows) returns their first error
  // when its own body succeeds.
  static constexpr size_t body_capacity = 96;
  template <class Body>
  cudaError_t run(Body&& body, call kind = call::async) {
    using B = std::decay_t<Body>;
    static_assert(sizeof(B) <= body_capacity && alignof(B) <= alignof(std::max_align_t), "a stream item's body is small");
    new (body_storage()) B(std::forward<Body>(body));
    return run_stored([](void* b, const running_work& w) -> cudaError_t { return (*static_cast<B*>(b))(w); },
                      [](void* b) { static_cast<B*>(b)->~B(); }, kind);
  }

 private:
  void* body_storage();
  cudaError_t run_stored(cudaError_t (*invoke)(void*, const running_work&), void (*destroy)(void*), call kind);

  std::shared_ptr<stream_state> stream_;
  std::shared_ptr<stream_item> item_;
  int device_ = 0;
  bool direct_ = false;    // kernel code: runs at once, outside any stream's order
  bool deferred_ = false;  // the late schedule
};

// The implicitly synchronising calls' part: each runs the deferred items that
// the work it waits for includes, and returns their first error.
// The work `fence` covers (cudaFree, cudaFreeHost, cudaFreeAsync): its
// deferred items run, then the rest of it is waited for.
cudaError_t finish_work(const work_fence& fence);
// cudaDeviceSynchronize and cudaDeviceReset: every item issued so far to the
// device's streams (from kernel code: the work older than its launch), then
// the device's running work.
cudaError_t finish_device_work(int device);

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
