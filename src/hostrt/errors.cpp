// Errors of the CPU runtime: each host thread's pending error and the one table
// behind both string functions.
#include "state.h"

namespace qelcuda {
namespace hostrt {
namespace internal {

namespace {
thread_local cudaError_t pending_error = cudaSuccess;

struct error_entry {
  cudaError_t code;
  const char* name;
  const char* text;
};

constexpr error_entry error_table[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const error_entry* find_error(cudaError_t code) {
  for (const auto& e : error_table)
    if (e.code == code) return &e;
  return nullptr;
}
}  // namespace

cudaError_t fail(cudaError_t code) {
  pending_error = code;
  return code;
}

cudaError_t entry_status() {
  if (!settings().valid) return fail(cudaErrorInitializationError);
  return cudaSuccess;
}

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda

using qelcuda::hostrt::internal::find_error;
using qelcuda::hostrt::internal::pending_error;

cudaError_t cudaGetLastError() {
  cudaError_t e = pending_error;
  pending_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return pending_error; }

const char* cudaGetErrorString(cudaError_t error) {
  const auto* e = find_error(error);
  return e != nullptr ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const auto* e = find_error(error);
  return e != nullptr ? e->name : "unrecognized error code";
}
