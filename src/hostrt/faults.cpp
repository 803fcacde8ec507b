// Fault injection: the n-th call of an operation from now fails with a chosen code.
#include "state.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace qelcuda {
namespace hostrt {
namespace internal {

namespace {

struct fault {
  op which;
  int remaining;  // calls of `which` still to pass before this one fires
  cudaError_t code;
};

std::mutex fault_mutex;
std::vector<fault> faults;
std::atomic<bool> faults_pending{false};

bool known(op which) { return static_cast<unsigned>(which) <= static_cast<unsigned>(op::launch); }

}  // namespace

std::atomic<size_t> calls[3];

bool take_fault(op which, cudaError_t* code) {
  calls[static_cast<int>(which)].fetch_add(1, std::memory_order_relaxed);
  if (!faults_pending.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(fault_mutex);
  bool fired = false;
  for (auto it = faults.begin(); it != faults.end();) {
    if (it->which != which || --it->remaining > 0) {
      ++it;
    } else if (!fired) {  // the earliest injected of those due fires
      fired = true;
      *code = it->code;
      it = faults.erase(it);
    } else {  // due as well: it waits for the next call
      it->remaining = 1;
      ++it;
    }
  }
  faults_pending.store(!faults.empty(), std::memory_order_release);
  return fired;
}

}  // namespace internal

bool inject_fault(op which, int nth, cudaError_t code) {
  // A fault that could never fire, a failure that succeeds, or one no runtime call has.
  if (nth < 1 || code == cudaSuccess || !internal::is_runtime_code(code) || !internal::known(which)) return false;
  std::lock_guard<std::mutex> lock(internal::fault_mutex);
  internal::faults.push_back({which, nth, code});
  internal::faults_pending.store(true, std::memory_order_release);
  return true;
}

size_t call_count(op which) {
  if (!internal::known(which)) return 0;
  return internal::calls[static_cast<int>(which)].load(std::memory_order_relaxed);
}

void clear_faults() {
  std::lock_guard<std::mutex> lock(internal::fault_mutex);
  internal::faults.clear();
  internal::faults_pending.store(false, std::memory_order_release);
}

}  // namespace hostrt
}  // namespace qelcuda
