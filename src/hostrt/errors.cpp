// Errors of the CPU runtime: each host thread's pending error, each device's
// sticky kernel failure, and the one table behind both string functions.
#include "state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qelcuda {
namespace hostrt {
namespace internal {

namespace {
// Written by fail and taken by cudaGetLastError on the same thread, so one thread's invalid
// argument is not reported to another.
thread_local cudaError_t pending_error = cudaSuccess;
// While set, config_status refuses runtime calls made from this thread.
thread_local bool in_host_function = false;

// A GPU keeps a kernel failure in the device's context, which every host
// thread using that device shares, until the context is destroyed; so these
// are per device, not per thread or per process.
std::atomic<cudaError_t> sticky_error[max_devices];

// The acquire load pairs with the releasing writes in fail and clear_device_errors, which may run
// on other threads.
cudaError_t sticky_of_current() { return sticky_error[current_device()].load(std::memory_order_acquire); }

struct error_entry {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Entries can stand in any order because find_error scans them all. A code left out here is not a
// runtime code and gets the unrecognized text from both string functions.
constexpr error_entry error_table[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorUnsupportedLimit, "cudaErrorUnsupportedLimit", "limit is not supported on this architecture"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// The pointer refers to the static table, so it stays valid for the life of the program. Null
// means the code is not listed.
const error_entry* find_error(cudaError_t code) {
  for (const auto& e : error_table)
    if (e.code == code) return &e;
  return nullptr;
}
}  // namespace

// These codes outlast cudaGetLastError and block the device through entry_status; other codes are
// only pending on the calling thread.
bool is_sticky(cudaError_t code) {
  return code == cudaErrorLaunchFailure || code == cudaErrorIllegalAddress || code == cudaErrorMisalignedAddress;
}

bool is_runtime_code(cudaError_t code) { return find_error(code) != nullptr; }

// Records the error and hands the same code back, so callers can write return fail(code). If a
// launch failure is already stored and an illegal address follows, the device keeps the launch
// failure while this thread's pending error becomes the illegal address.
cudaError_t fail(cudaError_t code) {
  if (is_sticky(code)) {
    // Must be a local variable: a failed exchange overwrites it with the code already stored.
    cudaError_t none = cudaSuccess;  // the first failure is the one that stays
    sticky_error[current_device()].compare_exchange_strong(none, code, std::memory_order_acq_rel);
  }
  pending_error = code;
  return code;
}

// Clears the device's error for all threads, but the pending error of the calling thread only.
void clear_device_errors(int device) {
  sticky_error[device].store(cudaSuccess, std::memory_order_release);
  pending_error = cudaSuccess;
}

// Ignores the device's sticky error, so calls that check only this, cudaDeviceReset among them,
// still work after a kernel failure. An invalid configuration takes precedence over the host
// function test.
cudaError_t config_status() {
  if (!settings().valid) return fail(cudaErrorInitializationError);
  if (in_host_function) return fail(cudaErrorNotPermitted);
  return cudaSuccess;
}

// Saves the earlier value rather than assuming false, so the end of a nested scope does not lift
// the ban set by the outer one.
host_function_scope::host_function_scope() : was_(in_host_function) { in_host_function = true; }

host_function_scope::~host_function_scope() { in_host_function = was_; }

// The stricter check: it also refuses while the current device has a sticky failure, and makes
// that failure this thread's pending error again.
cudaError_t entry_status() {
  if (const cudaError_t e = config_status()) return e;
  if (const cudaError_t e = sticky_of_current()) return fail(e);
  return cudaSuccess;
}

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda

using qelcuda::hostrt::internal::find_error;
using qelcuda::hostrt::internal::pending_error;

// Neither clears what stays: an unusable configuration, or the device's
// sticky failure (until cudaDeviceReset).
cudaError_t cudaGetLastError() {
  if (!qelcuda::hostrt::internal::settings().valid) return cudaErrorInitializationError;
  // The pending error is taken and cleared even when the sticky one is returned instead. With an
  // invalid value pending and a launch failure stored, the caller sees the launch failure and the
  // invalid value is dropped.
  const cudaError_t e = pending_error;
  pending_error = cudaSuccess;
  const cudaError_t sticky = qelcuda::hostrt::internal::sticky_of_current();
  return sticky != cudaSuccess ? sticky : e;
}

// Uses the same precedence as cudaGetLastError but leaves the pending error in place, so repeated
// calls can return it again.
cudaError_t cudaPeekAtLastError() {
  if (!qelcuda::hostrt::internal::settings().valid) return cudaErrorInitializationError;
  const cudaError_t sticky = qelcuda::hostrt::internal::sticky_of_current();
  return sticky != cudaSuccess ? sticky : pending_error;
}

// Neither path returns to the caller. In a kernel the exception unwinds the stack, running
// destructors on the way; elsewhere the process ends after the message.
void __trap() {
  if (qelcuda::hostrt::in_kernel()) throw qelcuda::hostrt::internal::kernel_trap{};
  // Host code has no launch to end.
  std::fputs("qelcuda: __trap() called outside kernel code\n", stderr);
  std::abort();
}

// An unlisted code yields a fixed string instead of null, so the result can be printed without a
// check.
const char* cudaGetErrorString(cudaError_t error) {
  const auto* e = find_error(error);
  return e != nullptr ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const auto* e = find_error(error);
  return e != nullptr ? e->name : "unrecognized error code";
}
