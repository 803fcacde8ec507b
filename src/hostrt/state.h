// Internal state shared by the CPU runtime's sources.
#pragma once

#include "qelcuda/hostrt/runtime.h"

namespace qelcuda {
namespace hostrt {
namespace internal {

// Emulated devices the runtime can offer at most.
constexpr int max_devices = 64;

// The calling host thread's current device.
int current_device();

// Records code as this host thread's pending error and returns it.
cudaError_t fail(cudaError_t code);

// True when a pending injected fault for `which` fires on this call; its code
// is then stored in *code.
bool take_fault(op which, cudaError_t* code);

// Parses a non-negative integer setting from the environment; returns fallback
// when unset or malformed. Suffixes K, M, G multiply by powers of 1024.
size_t env_size(const char* name, size_t fallback);

// The runtime's settings, read once from QELCU_THREADS, QELCU_DEVICES,
// QELCU_DEVICE_MEMORY and QELCU_STRICT. When any of them is malformed, `valid`
// is false and every runtime call fails with cudaErrorInitializationError.
struct settings_t {
  bool valid = true;
  int threads = 0;               // 0: the default
  int devices = 1;
  size_t device_memory = 0;      // 0: unset (the default limit)
  bool strict = false;
};
const settings_t& settings();

// What every runtime entry point checks first: cudaSuccess, or the error that
// the call must return without doing anything (an unusable configuration, or
// a sticky kernel failure that only cudaDeviceReset clears). A non-success
// result is also recorded as the calling thread's pending error.
cudaError_t entry_status();

// Held by the launching thread for the duration of a launch: strict
// allocations protected by pages that its kernel opens stay open until the
// last running launch ends. Nests across threads.
void device_access_begin();
void device_access_end();

// Per CPU thread that runs a kernel's emulated threads or a copy's bytes: lets
// this thread alone touch device memory for the duration (memory protection
// keys), and marks it as running device code. Every thread that executes part
// of a kernel or copy holds one; device_access (launch-wide) is held as well.
struct thread_device_access {
  explicit thread_device_access(bool kernel);
  ~thread_device_access();
  thread_device_access(const thread_device_access&) = delete;
  thread_device_access& operator=(const thread_device_access&) = delete;

 private:
  bool kernel_;
  bool was_kernel_;
};

struct device_access {
  device_access() { device_access_begin(); }
  ~device_access() { device_access_end(); }
  device_access(const device_access&) = delete;
  device_access& operator=(const device_access&) = delete;
};

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
