// Internal state shared by the CPU runtime's sources.
#pragma once

#include "qelcuda/hostrt/runtime.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace qelcuda {
namespace hostrt {
namespace internal {

// Emulated devices the runtime can offer at most.
constexpr int max_devices = 64;
// CPU threads a launch may use at most (QELCU_THREADS, set_threads).
constexpr int max_threads = 1024;
// Threads of one block at most, as on a GPU.
constexpr unsigned max_threads_per_block = 1024;
// The launch shapes a GPU accepts: the launch checks and the device properties
// both read these.
constexpr unsigned max_block_dim[3] = {max_threads_per_block, max_threads_per_block, 64};
constexpr unsigned max_grid_dim[3] = {0x7FFFFFFFu, 65535u, 65535u};
// Pieces a launch of unknown cost is cut into per CPU thread, so that a core
// busy with other work delays only one of them.
constexpr size_t pieces_per_thread = 4;
// Widest pitch the 2D copies and fills take, as a GPU's.
constexpr size_t max_pitch = 0x7FFFFFFF;

// Dynamic shared memory a block of `kernel` may have (cudaFuncSetAttribute's
// value, or shared_memory_default).
size_t dynamic_shared_limit(const void* kernel);

// The calling host thread's current device.
int current_device();

// Makes `device` current on the calling CPU thread for the scope: kernel code
// sees its launch's device, whichever CPU thread runs its piece.
class current_device_scope {
 public:
  explicit current_device_scope(int device);
  ~current_device_scope();
  current_device_scope(const current_device_scope&) = delete;
  current_device_scope& operator=(const current_device_scope&) = delete;

 private:
  int saved_;
};

// Records code as this host thread's pending error and returns it. A kernel
// failure (cudaErrorLaunchFailure, cudaErrorIllegalAddress) also becomes the
// current device's sticky error, which only cudaDeviceReset clears.
cudaError_t fail(cudaError_t code);

// True for the codes that fail() makes sticky.
bool is_sticky(cudaError_t code);

// True for the codes the runtime defines (cudaSuccess among them).
bool is_runtime_code(cudaError_t code);

// Clears the sticky error of `device` and the calling thread's pending error.
void clear_device_errors(int device);

// What kernel code throws to end its launch (__trap): the launch catches it,
// as any exception, and fails with cudaErrorLaunchFailure.
struct kernel_trap {};

// Frees every allocation on `device` once the work running on it has ended
// (memory.cpp): cudaDeviceReset, as destroying a GPU's context does.
void free_device_allocations(int device);

// Destroys the streams and events made on `device` (cudaDeviceReset): their
// handles are refused from then on (streams.cpp).
void forget_device_streams(int device);

// True when a pending injected fault for `which` fires on this call; its code
// is then stored in *code.
bool take_fault(op which, cudaError_t* code);

// Bounds how long the OpenMP runtime's idle workers spin, where the user chose
// no policy; called before every team (it acts once per host thread).
void limit_idle_spinning();

// The order a launch takes its blocks in and runs each block's threads
// between waits (QELCU_SCHEDULE, set_schedule), and whether work issued to a
// stream waits for the next call that synchronises with it (`late`).
enum class thread_order : unsigned char { forward, reverse, shuffle };
struct schedule_t {
  uint64_t seed = 0;  // shuffle's
  thread_order order = thread_order::forward;
  bool late = false;
};
// QELCU_SCHEDULE's forms: comma-separated, at most one of forward, reverse,
// shuffle and shuffle:SEED, and late. A shuffle without a seed gets a fresh one.
bool parse_schedule(const char* text, schedule_t* out);
// The QELCU_SCHEDULE value that replays `s`.
std::string schedule_text(const schedule_t& s);
// The schedule launches that begin now run under.
schedule_t current_schedule();
// Its `late`, without a lock: read by every call that issues stream work.
bool late_schedule();
// QELCU_RACECHECK, or set_racecheck.
bool racecheck_on();
// The order of the launch piece the calling CPU thread runs: set by the launch
// around each piece (a race check runs its launches under two).
extern thread_local schedule_t piece_schedule;
// Set with it: whether a check has reported on the launch already (one line a launch).
extern thread_local std::atomic<bool>* piece_reported;

// The runtime's settings, read once from QELCU_THREADS, QELCU_DEVICES,
// QELCU_DEVICE_MEMORY, QELCU_STRICT, QELCU_STACK_SIZE, QELCU_SCHEDULE and
// QELCU_RACECHECK. When any of them is malformed, `valid` is false and every
// runtime call fails with cudaErrorInitializationError.
struct settings_t {
  bool valid = true;
  int threads = 0;               // 0: the default
  int devices = 1;
  size_t device_memory = 0;      // 0: unset (the default limit)
  bool strict = false;
  size_t stack_size = 0;         // 0: unset (the default fiber stack)
  schedule_t schedule;
  bool racecheck = false;
};
const settings_t& settings();

// What every runtime entry point checks first: cudaSuccess, or the error that
// the call must return without doing anything (an unusable configuration, or
// the current device's sticky kernel failure, which only cudaDeviceReset
// clears). A non-success result is also recorded as the calling thread's
// pending error.
cudaError_t entry_status();

// Set while this thread runs a host function (cudaLaunchHostFunc): a runtime
// call from one, which CUDA does not allow, could wait for the function
// itself, so config_status (and so entry_status) refuses it with
// cudaErrorNotPermitted.
class host_function_scope {
 public:
  host_function_scope();
  ~host_function_scope();
  host_function_scope(const host_function_scope&) = delete;
  host_function_scope& operator=(const host_function_scope&) = delete;

 private:
  bool was_;
};

// As entry_status, for the calls that choose a device rather than use one
// (cudaGetDeviceCount, cudaGetDevice, cudaSetDevice, cudaDeviceReset): only an
// unusable configuration stops them, so that a program can still select the
// failed device and reset it.
cudaError_t config_status();

// cudaSuccess when a launch may have what `extras` asks for (its dynamic
// shared memory, its stream); otherwise the error the launch returns.
cudaError_t launch_extras_status(const launch_extras& extras);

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
