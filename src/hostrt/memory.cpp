// Device memory of the CPU runtime: the allocation registry, copies, and
// strict mode's page protection.
#include "state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace qelcuda {
namespace hostrt {
namespace {

using internal::max_devices;

// ---- device memory -------------------------------------------------------------
// Each allocation gets pages of its own (mmap), so that page protection can keep
// host code out of device memory.
struct allocation {
  size_t size;     // bytes asked for
  size_t mapped;   // bytes mapped (whole pages)
  int device;
};

// Large allocations sit on 2 MB boundaries and ask for transparent huge pages:
// the row-by-row kernels touch a new 4 KB page every few hundred bytes of their
// share of a row, and with small pages each of those is a TLB miss.
constexpr size_t huge_page = size_t(2) << 20;

void* map_device_pages(const size_t mapped) {
  constexpr int prot = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (mapped < huge_page || mapped > SIZE_MAX - huge_page) return mmap(nullptr, mapped, prot, flags, -1, 0);
  void* raw = mmap(nullptr, mapped + huge_page, prot, flags, -1, 0);
  if (raw == MAP_FAILED) return raw;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + huge_page - 1) & ~(huge_page - 1);
  if (start > base) munmap(raw, start - base);
  const uintptr_t tail = start + mapped, end = base + mapped + huge_page;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  void* p = reinterpret_cast<void*>(start);
  madvise(p, mapped, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return p;
}

struct memory_registry {
  std::mutex mutex;
  std::map<uintptr_t, allocation> live;  // keyed by start address
  size_t used[max_devices] = {};
  size_t peak[max_devices] = {};
  size_t limit = SIZE_MAX;
  bool strict = false;
  int access_depth = 0;  // kernels and copies running now

  // Freed small mappings kept for reuse. A fresh mapping costs a page fault for
  // every 4 KB page on first touch, which for the per-call tables of the buffer
  // operations (512 KB of seeds for a 256 x 512 fill) takes longer than the
  // kernel's own work. Never in strict mode, where an access after cudaFree
  // must still fault.
  std::vector<std::pair<void*, size_t>> spare;
  size_t spare_bytes = 0;
  static constexpr size_t spare_count = 64, spare_limit = size_t(16) << 20;

  // Caller holds the mutex.
  void* take_spare(size_t mapped) {
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      if (it->second != mapped) continue;
      void* p = it->first;
      spare_bytes -= mapped;
      spare.erase(it);
      return p;
    }
    return nullptr;
  }
  bool keep_spare(void* p, size_t mapped) {
    if (strict || mapped >= huge_page || spare.size() >= spare_count || spare_bytes + mapped > spare_limit) return false;
    spare.emplace_back(p, mapped);
    spare_bytes += mapped;
    return true;
  }
  void drop_spares() {
    for (const auto& [p, mapped] : spare) munmap(p, mapped);
    spare.clear();
    spare_bytes = 0;
  }

  memory_registry() {
    const auto& s = internal::settings();
    limit = s.device_memory != 0 ? s.device_memory : SIZE_MAX;
    strict = s.strict;
  }

  // Protection that device pages have right now. Caller holds the mutex.
  int protection() const { return (!strict || access_depth > 0) ? (PROT_READ | PROT_WRITE) : PROT_NONE; }

  void protect_all(int prot) {
    for (const auto& [base, a] : live) mprotect(reinterpret_cast<void*>(base), a.mapped, prot);
  }

  // The live allocation containing [p, p + n), or live.end(). n == 0 asks for p itself.
  std::map<uintptr_t, allocation>::iterator containing(uintptr_t p, size_t n) {
    auto it = live.upper_bound(p);
    if (it == live.begin()) return live.end();
    --it;
    const uintptr_t base = it->first;
    const size_t size = it->second.size;
    if (p - base >= size && !(size == 0 && p == base)) return live.end();
    if (n > size - (p - base)) return live.end();
    return it;
  }

  // True when [p, p + n) overlaps any live allocation.
  bool overlaps(uintptr_t p, size_t n) {
    if (n == 0) n = 1;
    auto it = live.lower_bound(p);
    if (it != live.end() && it->first - p < n) return true;
    if (it == live.begin()) return false;
    --it;
    return p - it->first < std::max<size_t>(it->second.size, 1);
  }
};

memory_registry& registry() {
  static memory_registry* r = new memory_registry();  // never torn down: kernels may still free at exit
  return *r;
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

namespace {
thread_local bool running_kernel = false;
}

internal::thread_device_access::thread_device_access(bool kernel) : kernel_(kernel), was_kernel_(running_kernel) {
  if (kernel_) running_kernel = true;
}

internal::thread_device_access::~thread_device_access() { running_kernel = was_kernel_; }

bool in_kernel() { return running_kernel; }

void internal::device_access_begin() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.access_depth++ == 0 && r.strict) r.protect_all(PROT_READ | PROT_WRITE);
}

void internal::device_access_end() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (--r.access_depth == 0 && r.strict) r.protect_all(PROT_NONE);
}

void set_strict(bool on) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.strict == on) return;
  r.strict = on;
  if (on) r.drop_spares();
  r.protect_all(r.protection());
}

bool strict() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.strict;
}

void set_device_memory_limit(size_t bytes) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.limit = bytes;
}

size_t device_memory_limit() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.limit;
}

size_t device_memory_used(int device) {
  if (device < 0 || device >= max_devices) return 0;
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.used[device];
}

size_t device_memory_peak(int device) {
  if (device < 0 || device >= max_devices) return 0;
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.peak[device];
}

void reset_device_memory_peak() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (int d = 0; d < max_devices; ++d) r.peak[d] = r.used[d];
}

size_t live_allocations() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.size();
}

bool is_device_pointer(const void* p) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.containing(reinterpret_cast<uintptr_t>(p), 0) != r.live.end();
}

std::vector<void*> internal::device_allocations(int device) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<void*> found;
  for (const auto& [base, a] : r.live)
    if (a.device == device) found.push_back(reinterpret_cast<void*>(base));
  return found;
}

}  // namespace hostrt
}  // namespace qelcuda

using qelcuda::hostrt::internal::fail;
using qelcuda::hostrt::registry;

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  cudaError_t injected;
  if (qelcuda::hostrt::internal::take_fault(qelcuda::hostrt::op::malloc, &injected)) return fail(injected);
  if (size == 0) return cudaSuccess;
  const size_t page = qelcuda::hostrt::page_size();
  if (size > SIZE_MAX - page) return fail(cudaErrorMemoryAllocation);
  const size_t mapped = (size + page - 1) / page * page;
  auto& r = registry();
  const int device = qelcuda::hostrt::internal::current_device();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (size > r.limit || r.used[device] > r.limit - size) return fail(cudaErrorMemoryAllocation);
    r.used[device] += size;  // reserve before mapping, outside the lock
    r.peak[device] = std::max(r.peak[device], r.used[device]);
  }
  void* p = nullptr;
  if (mapped < qelcuda::hostrt::huge_page) {
    std::lock_guard<std::mutex> lock(r.mutex);
    p = r.take_spare(mapped);
  }
  if (p != nullptr) {
    std::memset(p, 0, mapped);  // reads as zero, as fresh pages do
  } else {
    p = qelcuda::hostrt::map_device_pages(mapped);
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  if (p == MAP_FAILED) {
    r.used[device] -= size;
    return fail(cudaErrorMemoryAllocation);
  }
  if (r.protection() != (PROT_READ | PROT_WRITE)) mprotect(p, mapped, r.protection());
  r.live[reinterpret_cast<uintptr_t>(p)] = {size, mapped, device};
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  if (devPtr == nullptr) return cudaSuccess;
  auto& r = registry();
  qelcuda::hostrt::allocation a;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == r.live.end()) return fail(cudaErrorInvalidValue);
    a = it->second;
    r.used[a.device] -= a.size;
    r.live.erase(it);
    if (r.keep_spare(devPtr, a.mapped)) return cudaSuccess;
  }
  munmap(devPtr, a.mapped);
  return cudaSuccess;
}

namespace {

enum class side { host, device };

// Checks one side of a copy; returns false when it is not where the kind says.
bool side_ok(qelcuda::hostrt::memory_registry& r, const void* p, size_t n, side s) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (s == side::device) return r.containing(a, n) != r.live.end();
  return !r.overlaps(a, n);
}

struct copy_job {
  char* dst;
  const char* src;
};

void copy_piece(void* ctx, size_t begin, size_t end) {
  auto* job = static_cast<copy_job*>(ctx);
  qelcuda::hostrt::internal::thread_device_access copying(false);
  std::memcpy(job->dst + begin, job->src + begin, end - begin);
}

void copy_bytes(void* dst, const void* src, size_t count) {
  // Large copies use every core, as a GPU's copy engines saturate the bus.
  constexpr size_t parallel_from = size_t(8) << 20;
  if (count < parallel_from || qelcuda::hostrt::threads() == 1) {
    std::memmove(dst, src, count);
    return;
  }
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  if ((d < s + count) && (s < d + count)) {  // overlapping ranges: keep memmove's meaning
    std::memmove(dst, src, count);
    return;
  }
  copy_job job{static_cast<char*>(dst), static_cast<const char*>(src)};
  qelcuda::hostrt::parallel_for(count, copy_piece, &job);
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  cudaError_t injected;
  if (qelcuda::hostrt::internal::take_fault(qelcuda::hostrt::op::memcpy, &injected)) return fail(injected);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  auto& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    side ds, ss;
    // A caller may pass any bit pattern as the kind; read it as its underlying
    // integer, since a load of the enum itself may assume a valid value.
    std::underlying_type_t<cudaMemcpyKind> k;
    std::memcpy(&k, &kind, sizeof k);
    switch (k) {
      case cudaMemcpyHostToHost: ds = side::host; ss = side::host; break;
      case cudaMemcpyHostToDevice: ds = side::device; ss = side::host; break;
      case cudaMemcpyDeviceToHost: ds = side::host; ss = side::device; break;
      case cudaMemcpyDeviceToDevice: ds = side::device; ss = side::device; break;
      case cudaMemcpyDefault:
        ds = r.containing(reinterpret_cast<uintptr_t>(dst), 0) != r.live.end() ? side::device : side::host;
        ss = r.containing(reinterpret_cast<uintptr_t>(src), 0) != r.live.end() ? side::device : side::host;
        break;
      default: return fail(cudaErrorInvalidMemcpyDirection);
    }
    if (!side_ok(r, dst, count, ds) || !side_ok(r, src, count, ss)) return fail(cudaErrorInvalidValue);
  }
  qelcuda::hostrt::internal::device_access open;
  qelcuda::hostrt::internal::thread_device_access copying(false);
  copy_bytes(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  if (count == 0) return cudaSuccess;
  auto& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (devPtr == nullptr || !side_ok(r, devPtr, count, side::device)) return fail(cudaErrorInvalidValue);
  }
  qelcuda::hostrt::internal::device_access open;
  qelcuda::hostrt::internal::thread_device_access copying(false);
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

