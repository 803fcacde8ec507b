/// @file
/// Streams and events in the CPU runtime.
///
/// A stream is a queue: each call below that CUDA makes asynchronous adds an
/// item to it, and items of one stream run one after another in the order they
/// were issued, from whichever host threads. Work on the legacy default stream
/// (0, cudaStreamLegacy; what every launch, cudaMemcpy and cudaMemset without a
/// stream uses) follows the work issued before it to the device's blocking
/// streams, and work on a blocking stream follows the legacy stream's earlier
/// work. Streams made with cudaStreamNonBlocking follow nothing but their own
/// items. cudaStreamPerThread is the calling host thread's own stream on the
/// current device, blocking as above.
///
/// When items run: as soon as they are issued, on the calling thread, once what
/// they follow has run (it may be running on another host thread, which the call
/// then waits for). Every call thus returns with its work done and its own
/// error, which on a GPU would surface at a later synchronisation; a program
/// that synchronises as CUDA asks gets the same results either way.
///
/// Under the late schedule (QELCU_SCHEDULE=late, set_schedule) an asynchronous
/// call's item waits instead, and the next call that synchronises with it runs
/// it, with what it follows, on that call's thread: cudaStreamSynchronize,
/// cudaEventSynchronize, cudaDeviceSynchronize, a blocking copy or fill (and a
/// copy between host buffers, which always blocks), and cudaFree,
/// cudaFreeHost and cudaDeviceReset for the work on the memory's devices. Such
/// a call returns the first error of the work it ran. A query that finds
/// deferred work, and nothing issued since its last cudaErrorNotReady answer
/// for the same stream or event, runs it, so a polling loop ends. Deferred
/// work never synchronised with by exit is dropped, with a line on stderr.
///
/// Handles are numbers kept in a registry, never dereferenced: a destroyed,
/// reset (cudaDeviceReset destroys the device's streams and events) or made-up
/// handle is cudaErrorInvalidResourceHandle, and the call does nothing. A
/// stream or event belongs to the device current when it was made; a launch on
/// a stream of another device, and a record of an event on a stream of another
/// device, are refused the same way. A host function must not call the
/// runtime (it could wait for itself): from one, every call but the error
/// calls (cudaGetLastError, cudaPeekAtLastError, the strings) is
/// cudaErrorNotPermitted. Kernel code's stream work runs at once, outside any
/// stream's order, as a launch from kernel code does, and its
/// cudaStreamSynchronize and cudaEventSynchronize (which could wait for its own
/// launch) are cudaErrorNotPermitted.
#pragma once

#include "qelcuda/hostrt/runtime.h"

#include <cstddef>

/// An event handle: a number looked up in the runtime's registry, never dereferenced.
typedef struct CUevent_st* cudaEvent_t;
/// A host function of cudaLaunchHostFunc.
typedef void (*cudaHostFn_t)(void* userData);

/// The legacy default stream, the same as a null stream handle.
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(0x1))
/// The calling host thread's own default stream on the current device (blocking).
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(0x2))

/// A blocking stream: it follows the legacy stream's earlier work, and the
/// legacy stream follows its work.
constexpr unsigned int cudaStreamDefault = 0x0;
/// A non-blocking stream: it follows only its own items and the events it waits for.
constexpr unsigned int cudaStreamNonBlocking = 0x1;

/// @{
/// Every event blocks the waiting thread (BlockingSync changes nothing here);
/// DisableTiming events are refused by cudaEventElapsedTime.
constexpr unsigned int cudaEventDefault = 0x0;
constexpr unsigned int cudaEventBlockingSync = 0x1;
constexpr unsigned int cudaEventDisableTiming = 0x2;
/// @}

// Flag bits other than cudaStreamNonBlocking are cudaErrorInvalidValue.
/// Makes a blocking stream on the current device.
cudaError_t cudaStreamCreate(cudaStream_t* pStream);
/// Makes a stream on the current device; flag bits other than
/// cudaStreamNonBlocking are cudaErrorInvalidValue.
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags);
/// Work still queued on the stream goes on; the handle goes at once. The
/// default streams cannot be destroyed.
cudaError_t cudaStreamDestroy(cudaStream_t stream);
/// Returns once what was issued to the stream before the call has run; then
/// the device's sticky error, if any.
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
/// cudaSuccess when that work has run, cudaErrorNotReady (not recorded as the
/// pending error) while it has not.
cudaError_t cudaStreamQuery(cudaStream_t stream);
/// Later work on the stream follows the event's last record (at this call; an
/// event never recorded makes it follow nothing). Flags: 0 only.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
/// fn(userData) runs as an item of the stream, on a host thread, and must not
/// call the runtime (above).
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData);

/// cudaMemcpy and cudaMemset as items of a stream: the same checks, made when
/// the call is issued; and the same fault injection (op::memcpy).
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
/// cudaMemset as an item of the stream, with its checks made at the call.
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = nullptr);

/// Stream-ordered allocation on the stream's device. The memory is there when
/// the call returns (earlier than the stream's order promises, which is
/// allowed; under the late schedule too, where it becomes new memory again at
/// its place in the stream, losing what reached it outside the stream's
/// order). The free is an item of the stream: it follows the stream's earlier
/// work, and, as cudaFree does, the work running on the device that began
/// before it; from the call on, copies and fills of the memory are refused.
cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream);
template <class T>
/// cudaMallocAsync for a typed pointer.
inline cudaError_t cudaMallocAsync(T** devPtr, size_t size, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void**>(devPtr), size, stream);
}
/// Frees devPtr as an item of the stream (see cudaMallocAsync); what is not a
/// live allocation is cudaErrorInvalidValue.
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream);

/// An event marks the point of a stream it was last recorded at: it completes
/// when the work issued to the stream before the record has run, and then
/// holds the time it did. Recording again moves the mark.
cudaError_t cudaEventCreate(cudaEvent_t* event);
/// Flag bits other than the three above are cudaErrorInvalidValue.
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
/// Records the event on the stream (null: the legacy stream): it completes when
/// the work issued to the stream before it has run. A stream of another device
/// is cudaErrorInvalidResourceHandle.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
/// An event never recorded has nothing to wait for: cudaSuccess at once.
cudaError_t cudaEventSynchronize(cudaEvent_t event);
/// cudaErrorNotReady (not recorded as the pending error) while its mark has not
/// been reached.
cudaError_t cudaEventQuery(cudaEvent_t event);
/// Milliseconds from start's completion to end's (negative when end came
/// first). cudaErrorInvalidResourceHandle when either was never recorded or
/// has timing disabled; cudaErrorNotReady while either has not completed.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
/// Destroys the event; its handle is invalid from then on.
cudaError_t cudaEventDestroy(cudaEvent_t event);
