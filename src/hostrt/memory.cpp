// Device memory of the CPU runtime: the allocation registry, the memory limit,
// copies and fills. Strict mode's protection lives in strict.cpp.
#include "memory.h"

#include "inflight.h"
#include "racecheck.h"
#include "stream_queue.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace qelcuda {
namespace hostrt {
namespace internal {

namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool holds_registry = false;
// Launches this thread is inside: all a forked child's running kernels can be.
thread_local int launches_here = 0;

// Large plain allocations sit on 2 MB boundaries and ask for transparent huge
// pages: the row-by-row kernels touch a new 4 KB page every few hundred bytes of
// their share of a row, and with small pages each of those is a TLB miss.
constexpr size_t huge_page = size_t(2) << 20;

void* map_plain_pages(const size_t bytes) {
  constexpr int prot = PROT_READ | PROT_WRITE, flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (bytes < huge_page || bytes > SIZE_MAX - huge_page) return mmap(nullptr, bytes, prot, flags, -1, 0);
  void* raw = mmap(nullptr, bytes + huge_page, prot, flags, -1, 0);
  if (raw == MAP_FAILED) return raw;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + huge_page - 1) & ~(huge_page - 1);
  if (start > base) munmap(raw, start - base);
  const uintptr_t tail = start + bytes, end = base + bytes + huge_page;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  void* p = reinterpret_cast<void*>(start);
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the pages are small
  return p;
}

// What a GPU of this machine would have: its physical memory.
size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return SIZE_MAX;
  const size_t n = static_cast<size_t>(pages);
  return n > SIZE_MAX / page_size() ? SIZE_MAX : n * page_size();
}

size_t default_limit() {
  const size_t set = settings().device_memory;
  return set != 0 ? set : physical_memory();
}

// Caller holds the lock.
void* take_spare(memory_registry& r, size_t bytes) {
  for (auto it = r.spare.begin(); it != r.spare.end(); ++it) {
    if (it->second != bytes) continue;
    void* p = it->first;
    r.spare_bytes -= bytes;
    r.spare.erase(it);
    return p;
  }
  return nullptr;
}

bool keep_spare(memory_registry& r, void* p, size_t bytes) {
  if (r.strict || bytes >= huge_page || r.spare.size() >= r.spare_count || r.spare_bytes + bytes > r.spare_limit)
    return false;
  r.spare.emplace_back(p, bytes);
  r.spare_bytes += bytes;
  return true;
}

// Caller holds the lock. Records the live allocation at user, in a freed
// allocation's record when one is kept.
void record_live(memory_registry& r, const uintptr_t user, const allocation& a) {
  if (r.spare_records.empty()) {
    r.live.emplace(user, a);
    return;
  }
  auto record = std::move(r.spare_records.back());
  r.spare_records.pop_back();
  record.key() = user;
  record.mapped() = a;
  r.live.insert(std::move(record));
}

// Caller holds the lock. Takes the record out of the live map, keeping it for
// reuse while there is room (reserved, so keeping never allocates).
void drop_live(memory_registry& r, const std::map<uintptr_t, allocation>::iterator it) {
  auto record = r.live.extract(it);
  if (r.spare_records.size() < r.spare_count) r.spare_records.push_back(std::move(record));
}

void drop_spares(memory_registry& r) {
  for (const auto& [p, bytes] : r.spare) munmap(p, bytes);
  r.spare.clear();
  r.spare_bytes = 0;
}

void release_pages(const allocation& a) {
  if (a.kind == guard_kind::none) {
    munmap(reinterpret_cast<void*>(a.map), a.held);
  } else {
    unmap_strict(a);
  }
}

// Caller holds the lock. Takes the live allocation out of the registry; true
// when its pages are then to be unmapped (release_pages, outside the lock).
bool take_out(memory_registry& r, const std::map<uintptr_t, allocation>::iterator it, allocation* a) {
  const uintptr_t base = it->first;
  *a = it->second;
  racecheck_forget(base, a->size);
  r.used[a->device] -= a->held;
  if (a->kind == guard_kind::pages) --r.pages_live;
  if (a->open) r.opened.erase(std::find(r.opened.begin(), r.opened.end(), base));
  drop_live(r, it);
  if (a->kind != guard_kind::none) {
    retire_strict(r, base, *a);
    return false;
  }
  return !keep_spare(r, reinterpret_cast<void*>(base), a->held);
}

// Frees the record at p of `records` (device allocations or pinned blocks)
// once the work on on(record)'s devices that began before this call has
// ended (deferred work among it runs first: the free synchronises). The fence is taken under the lock, where copies begin, so every copy
// either counts as earlier or finds the record being freed and refuses it.
// take_out(it) removes the record, under the lock. False when p is no record,
// or one being freed already. *ran: the first error of the deferred work run.
template <class Map, class On, class TakeOut>
bool free_after_running_work(Map& records, const uintptr_t p, On on, TakeOut take_out, cudaError_t* ran) {
  work_fence fence;
  {
    registry_lock lock;
    const auto it = records.find(p);
    if (it == records.end() || it->second.releasing != 0) return false;
    fence = fence_running_work(on(it->second));
    if (!still_running(fence)) {
      take_out(it);
      return true;
    }
    it->second.releasing = freed_by_cudafree;
  }
  *ran = finish_work(fence);
  registry_lock lock;
  take_out(records.find(p));  // still there: a record marked by this call is this call's to remove
  return true;
}

// True when [p, p + n) overlaps pinned memory that cudaFreeHost is freeing.
// Caller holds the lock.
bool overlaps_pinned_being_freed(const memory_registry& r, const uintptr_t p, const size_t n) {
  if (r.pinned.empty()) return false;
  auto it = r.pinned.upper_bound(p);
  if (it != r.pinned.begin()) --it;  // the block that may hold p
  for (; it != r.pinned.end(); ++it) {
    const uintptr_t b = it->first;
    if (b >= p && b - p >= n) break;
    if (b < p && p - b >= it->second.size) continue;
    if (it->second.releasing != 0) return true;
  }
  return false;
}

}  // namespace

memory_registry::memory_registry() : limit(default_limit()), strict(settings().strict) {
  spare_records.reserve(spare_count);
  // The key exists before any thread runs device code, so that every such
  // thread enables it when it starts.
  protection_keys_available();
}

std::map<uintptr_t, allocation>::iterator memory_registry::containing(uintptr_t p, size_t n) {
  auto it = live.upper_bound(p);
  if (it == live.begin()) return live.end();
  --it;
  const uintptr_t base = it->first;
  const size_t size = it->second.size;
  if (p - base >= size) return live.end();
  if (n > size - (p - base)) return live.end();
  return it;
}

bool memory_registry::overlaps(uintptr_t p, size_t n) {
  if (n == 0) n = 1;
  auto it = live.lower_bound(p);
  if (it != live.end() && it->first - p < n) return true;
  if (it == live.begin()) return false;
  --it;
  return p - it->first < it->second.size;
}

allocation* memory_registry::owner(uintptr_t p) {
  auto it = live.upper_bound(p);
  if (it != live.end() && it->second.start() <= p) return &it->second;  // its guard or head, before its start
  if (it == live.begin()) return nullptr;
  --it;
  return p - it->second.start() < it->second.reserved ? &it->second : nullptr;
}

bool memory_registry::inside_symbol(uintptr_t p, size_t n) const {
  auto it = symbols.upper_bound(p);
  if (it == symbols.begin()) return false;
  --it;
  return p - it->first < it->second && n <= it->second - (p - it->first);
}

memory_registry& registry() {
  // Never torn down: kernels may still free at exit. A forked child gets the
  // lock free, whatever another thread of the parent was doing, and none of
  // the parent's strict device memory.
  static memory_registry* r = [] {
    auto* fresh = new memory_registry();
    pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                   [] {
                     forget_after_fork(registry(), launches_here);
                     registry().mutex.unlock();
                   });
    return fresh;
  }();
  return *r;
}

registry_lock::registry_lock() {
  registry().mutex.lock();
  holds_registry = true;
}

registry_lock::~registry_lock() {
  holds_registry = false;
  registry().mutex.unlock();
}

bool registry_lock::acquire_in_handler() {
  if (holds_registry) return false;
  // The holder is another thread, busy with bookkeeping only: it lets go soon.
  auto& m = registry().mutex;
  while (!m.try_lock()) sched_yield();
  holds_registry = true;
  return true;
}

void registry_lock::release_in_handler() {
  holds_registry = false;
  registry().mutex.unlock();
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void device_access_begin() {
  auto& r = registry();
  registry_lock lock;
  ++r.kernels;
  ++launches_here;
  if (r.pages_live > 0) ensure_fault_handler();  // it opens their pages to the kernel
}

void device_access_end() {
  auto& r = registry();
  registry_lock lock;
  --launches_here;
  if (--r.kernels == 0 && !r.opened.empty()) close_opened(r);
}

}  // namespace internal

using internal::registry;
using internal::registry_lock;

void set_strict(bool on) {
  auto& r = registry();
  registry_lock lock;
  r.strict = on;
  if (on) internal::drop_spares(r);
}

bool strict() {
  registry_lock lock;
  return registry().strict;
}

void set_strict_protection_keys(bool use) {
  registry_lock lock;
  registry().use_keys = use;
}

void set_device_memory_limit(size_t bytes) {
  registry_lock lock;
  registry().limit = bytes;
}

void reset_device_memory_limit() { set_device_memory_limit(internal::default_limit()); }

size_t device_memory_limit() {
  registry_lock lock;
  return registry().limit;
}

size_t device_memory_used(int device) {
  if (device < 0 || device >= internal::max_devices) return 0;
  registry_lock lock;
  return registry().used[device];
}

size_t device_memory_peak(int device) {
  if (device < 0 || device >= internal::max_devices) return 0;
  registry_lock lock;
  return registry().peak[device];
}

void reset_device_memory_peak() {
  auto& r = registry();
  registry_lock lock;
  for (int d = 0; d < internal::max_devices; ++d) r.peak[d] = r.used[d];
}

size_t live_allocations() {
  registry_lock lock;
  return registry().live.size();
}

bool is_device_pointer(const void* p) {
  auto& r = registry();
  registry_lock lock;
  return r.containing(reinterpret_cast<uintptr_t>(p), 0) != r.live.end();
}

size_t pinned_allocations() {
  registry_lock lock;
  return registry().pinned.size();
}

size_t pinned_memory_used() {
  registry_lock lock;
  return registry().pinned_used;
}

cudaError_t check_device_range(const void* p, size_t bytes) {
  auto& r = registry();
  {
    registry_lock lock;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const auto it = p != nullptr ? r.containing(a, bytes) : r.live.end();
    if (it != r.live.end() && it->second.releasing == 0) return cudaSuccess;
    if (p != nullptr && it == r.live.end() && r.inside_symbol(a, bytes)) return cudaSuccess;
  }
  return internal::fail(cudaErrorIllegalAddress);
}

void internal::free_device_allocations(int device) {
  auto& r = registry();
  work_fence fence;
  {
    registry_lock lock;
    fence = fence_running_work(device_bit(device));
    for (auto& [base, a] : r.live)
      if (a.device == device && a.releasing == 0) a.releasing = fence.below;
  }
  finish_work(fence);
  // One at a time, unmapping outside the lock; the map is ordered, so each
  // search goes on from the last one taken.
  for (uintptr_t from = 0;;) {
    allocation a;
    bool unmap;
    {
      registry_lock lock;
      auto it = r.live.lower_bound(from);
      while (it != r.live.end() && !(it->second.device == device && it->second.releasing == fence.below)) ++it;
      if (it == r.live.end()) return;
      from = it->first;
      unmap = take_out(r, it, &a);
    }
    if (unmap) release_pages(a);
  }
}

}  // namespace hostrt
}  // namespace qelcuda

using qelcuda::hostrt::internal::allocation;
using qelcuda::hostrt::internal::fail;
using qelcuda::hostrt::internal::guard_kind;
using qelcuda::hostrt::internal::registry;
using qelcuda::hostrt::internal::registry_lock;

cudaError_t qelcuda::hostrt::internal::allocate_device(void** devPtr, size_t size, bool managed) {
  namespace in = qelcuda::hostrt::internal;
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  cudaError_t injected;
  if (in::take_fault(qelcuda::hostrt::op::malloc, &injected)) return fail(injected);
  if (size == 0) return cudaSuccess;
  const size_t page = in::page_size();
  if (size > SIZE_MAX / 2) return fail(cudaErrorMemoryAllocation);  // no address space for it anyway
  const size_t held = (size + page - 1) / page * page;
  auto& r = registry();
  const int device = in::current_device();
  guard_kind kind;
  void* spare = nullptr;
  {
    registry_lock lock;
    if (held > r.limit || r.used[device] > r.limit - held) return fail(cudaErrorMemoryAllocation);
    r.used[device] += held;  // reserved before mapping, which happens outside the lock
    r.peak[device] = std::max(r.peak[device], r.used[device]);
    kind = !r.strict ? guard_kind::none
           : managed ? guard_kind::open
                     : (r.use_keys ? guard_kind::key : guard_kind::pages);
    if (kind == guard_kind::none && held < in::huge_page) spare = in::take_spare(r, held);
  }
  allocation a{size, held, 0, held, nullptr, device, kind, false};
  bool mapped = true;
  if (kind != guard_kind::none) {
    mapped = in::map_strict(size, kind, &a);
    a.device = device;
  } else if (spare != nullptr) {
    // What the allocation spans, to its 256-byte rounding, reads as zero, as
    // fresh pages do; the rest of the page is not worth the cache misses.
    std::memset(spare, 0, a.rounded());
    a.map = reinterpret_cast<uintptr_t>(spare);
  } else {
    void* p = in::map_plain_pages(held);
    mapped = p != MAP_FAILED;
    a.map = reinterpret_cast<uintptr_t>(p);
  }
  a.managed = managed;
  const uintptr_t user = a.kind == guard_kind::none ? a.map : a.base();
  registry_lock lock;
  if (mapped) {
    try {
      in::record_live(r, user, a);
      // The fault handler must never grow it; doubling keeps this linear overall.
      if (r.opened.capacity() < r.live.size()) r.opened.reserve(std::max<size_t>(64, 2 * r.live.size()));
    } catch (...) {
      r.live.erase(user);
      mapped = false;
    }
    if (!mapped) in::release_pages(a);
  }
  if (!mapped) {
    r.used[device] -= held;
    return fail(cudaErrorMemoryAllocation);
  }
  if (a.kind == guard_kind::pages) ++r.pages_live;
  *devPtr = reinterpret_cast<void*>(user);
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  return qelcuda::hostrt::internal::allocate_device(devPtr, size, false);
}

cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  // Either flag gives what all managed memory is here: reachable by host code
  // and every kernel alike. A GPU refuses an empty managed allocation.
  if ((flags != cudaMemAttachGlobal && flags != cudaMemAttachHost) || size == 0) return fail(cudaErrorInvalidValue);
  return qelcuda::hostrt::internal::allocate_device(devPtr, size, true);
}

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  if (devPtr == nullptr || pitch == nullptr) return fail(cudaErrorInvalidValue);
  *devPtr = nullptr;
  constexpr size_t align = qelcuda::hostrt::pitch_alignment;
  if (width > in::max_pitch) return fail(cudaErrorInvalidValue);
  const size_t rows = (width + align - 1) / align * align;
  size_t bytes;
  if (__builtin_mul_overflow(rows, height, &bytes)) return fail(cudaErrorMemoryAllocation);
  const cudaError_t e = in::allocate_device(devPtr, bytes, false);
  if (e == cudaSuccess) *pitch = rows;
  return e;
}

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  if (free == nullptr || total == nullptr) return fail(cudaErrorInvalidValue);
  auto& r = registry();
  registry_lock lock;
  const size_t used = r.used[qelcuda::hostrt::internal::current_device()];
  *total = r.limit;
  *free = used < r.limit ? r.limit - used : 0;  // a lowered limit may be below what is held
  return cudaSuccess;
}

// As on a GPU, the free waits for the kernels and copies running on the
// allocation's device, from any host thread, that began before it.
cudaError_t cudaFree(void* devPtr) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  if (devPtr == nullptr) return cudaSuccess;
  auto& r = registry();
  allocation a;
  bool unmap = false;
  cudaError_t ran = cudaSuccess;
  const bool freed = in::free_after_running_work(
      r.live, reinterpret_cast<uintptr_t>(devPtr), [](const allocation& x) { return in::device_bit(x.device); },
      [&](const auto it) { unmap = in::take_out(r, it, &a); }, &ran);
  if (!freed) return fail(cudaErrorInvalidValue);
  if (unmap) in::release_pages(a);
  return ran;
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  if (pHost == nullptr) return fail(cudaErrorInvalidValue);
  *pHost = nullptr;
  // Every flag asks for something all host memory has here: kernels reach it,
  // from any device.
  constexpr unsigned known = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
  if ((flags & ~known) != 0) return fail(cudaErrorInvalidValue);
  if (size == 0) return cudaSuccess;
  if (size > SIZE_MAX / 2) return fail(cudaErrorMemoryAllocation);
  const size_t page = in::page_size();
  const size_t held = (size + page - 1) / page * page;
  void* p = in::map_plain_pages(held);
  if (p == MAP_FAILED) return fail(cudaErrorMemoryAllocation);
  auto& r = registry();
  bool recorded = true;
  {
    registry_lock lock;
    try {
      r.pinned.emplace(reinterpret_cast<uintptr_t>(p), in::pinned_block{size, held});
      r.pinned_used += held;
    } catch (...) {
      recorded = false;
    }
  }
  if (!recorded) {
    munmap(p, held);
    return fail(cudaErrorMemoryAllocation);
  }
  *pHost = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

// Waits for running work as cudaFree does, on every device: any of them may
// be copying from it or running a kernel that reads it.
cudaError_t cudaFreeHost(void* ptr) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  if (ptr == nullptr) return cudaSuccess;
  auto& r = registry();
  size_t held = 0;
  cudaError_t ran = cudaSuccess;
  const bool freed = in::free_after_running_work(
      r.pinned, reinterpret_cast<uintptr_t>(ptr), [](const in::pinned_block&) { return in::every_device; },
      [&](const auto it) {
        held = it->second.held;
        in::racecheck_forget(it->first, it->second.size);
        r.pinned_used -= held;
        r.pinned.erase(it);
      },
      &ran);
  if (!freed) return fail(cudaErrorInvalidValue);
  munmap(ptr, held);
  return ran;
}

namespace {

struct copy_job {
  char* dst;
  const char* src;
};

void copy_piece(void* ctx, size_t begin, size_t end) {
  auto* job = static_cast<copy_job*>(ctx);
  qelcuda::hostrt::internal::thread_device_access copying(false);
  std::memcpy(job->dst + begin, job->src + begin, end - begin);
}

void copy_bytes(char* dst, const char* src, size_t count) {
  // Large copies use every core, as a GPU's copy engines saturate the bus.
  constexpr size_t parallel_from = size_t(8) << 20;
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  const bool overlapping = d < s + count && s < d + count;  // memmove's meaning must hold
  if (count >= parallel_from && !overlapping && qelcuda::hostrt::threads() > 1) {
    // Not under this thread's own device access: threads started for the copy
    // would inherit it.
    copy_job job{dst, src};
    if (qelcuda::hostrt::parallel_for(count, copy_piece, &job)) return;
  }
  qelcuda::hostrt::internal::thread_device_access copying(false);
  std::memmove(dst, src, count);
}

enum class side { host, device };

// Checks one side of a copy and gives the address the runtime copies through;
// null when the side is not where the kind says, or is being freed. A device
// side adds its allocation's device to *on.
char* resolve(qelcuda::hostrt::internal::memory_registry& r, const void* p, size_t n, side s,
              qelcuda::hostrt::internal::device_set* on) {
  namespace in = qelcuda::hostrt::internal;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (s == side::host && !r.overlaps(a, n))
    return in::overlaps_pinned_being_freed(r, a, n) ? nullptr : reinterpret_cast<char*>(a);
  auto it = r.containing(a, n);
  if (it == r.live.end() && s == side::device && r.inside_symbol(a, n)) return reinterpret_cast<char*>(a);
  // Managed memory is host memory as well as device memory.
  if (it == r.live.end() || it->second.releasing != 0 || (s == side::host && !it->second.managed)) return nullptr;
  *on |= in::device_bit(it->second.device);
  return it->second.runtime_address(a);
}

// cudaMemcpy, cudaMemcpyAsync and the 2D copies: the checks when issued, over
// the span from each side's first row to its last row's end; the copy of
// `height` rows of `width` bytes, `dpitch` and `spitch` apart, as an item of
// `stream`. A copy between host buffers blocks, as CUDA's does, whatever `call`.
using call = qelcuda::hostrt::internal::stream_work::call;
cudaError_t copy_rows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                      cudaMemcpyKind kind, cudaStream_t stream, call how) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  cudaError_t injected;
  if (in::take_fault(qelcuda::hostrt::op::memcpy, &injected)) return fail(injected);
  in::stream_work item;
  if (const cudaError_t e = item.open(stream)) return fail(e);
  if (width == 0 || height == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  size_t dspan, sspan;
  if (__builtin_mul_overflow(dpitch, height - 1, &dspan) || __builtin_add_overflow(dspan, width, &dspan) ||
      __builtin_mul_overflow(spitch, height - 1, &sspan) || __builtin_add_overflow(sspan, width, &sspan))
    return fail(cudaErrorInvalidValue);
  // A caller may pass any bit pattern as the kind; read it as its underlying
  // integer, since a load of the enum itself may assume a valid value.
  std::underlying_type_t<cudaMemcpyKind> k;
  std::memcpy(&k, &kind, sizeof k);
  auto& r = registry();
  char* to;
  const char* from;
  {
    registry_lock lock;
    side ds, ss;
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
    // A copy runs on its stream's device, as a GPU's copy engine does, and on
    // the devices whose memory it touches.
    in::device_set on = in::device_bit(item.device());
    to = resolve(r, dst, dspan, ds, &on);
    from = resolve(r, src, sspan, ss, &on);
    if (to == nullptr || from == nullptr) return fail(cudaErrorInvalidValue);
    item.work().begin(on);
    if (ds == side::host && ss == side::host) how = call::blocking;
  }
  return item.run(
      [dst, to, from, dpitch, spitch, width, height, dspan](const in::running_work&) {
        in::racecheck_gate gate(dst, dspan);
        if (width == dpitch && width == spitch) {
          copy_bytes(to, from, dspan);  // rows that adjoin on both sides are one copy
        } else {
          for (size_t row = 0; row < height; ++row) copy_bytes(to + row * dpitch, from + row * spitch, width);
        }
        return cudaSuccess;
      },
      how);
}

// cudaMemset, cudaMemsetAsync and cudaMemset2D: `height` rows of `width`
// bytes, `pitch` apart, with cudaMemset's checks over their span.
cudaError_t fill_rows(void* devPtr, size_t pitch, int value, size_t width, size_t height, cudaStream_t stream,
                      call how) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  in::stream_work item;
  if (const cudaError_t e = item.open(stream)) return fail(e);
  if (width == 0 || height == 0) return cudaSuccess;
  size_t span;
  if (__builtin_mul_overflow(pitch, height - 1, &span) || __builtin_add_overflow(span, width, &span))
    return fail(cudaErrorInvalidValue);
  auto& r = registry();
  char* to;
  {
    registry_lock lock;
    in::device_set on = in::device_bit(item.device());
    to = devPtr == nullptr ? nullptr : resolve(r, devPtr, span, side::device, &on);
    if (to == nullptr) return fail(cudaErrorInvalidValue);
    item.work().begin(on);
  }
  return item.run(
      [devPtr, to, value, pitch, width, height, span](const in::running_work&) {
        in::racecheck_gate gate(devPtr, span);
        in::thread_device_access filling(false);
        if (width == pitch) {
          std::memset(to, value, span);
        } else {
          for (size_t row = 0; row < height; ++row) std::memset(to + row * pitch, value, width);
        }
        return cudaSuccess;
      },
      how);
}

// A 2D call's own checks, before those of its rows.
cudaError_t pitch_status(size_t width, std::initializer_list<size_t> pitches) {
  if (const cudaError_t e = qelcuda::hostrt::internal::entry_status()) return e;
  for (const size_t pitch : pitches)
    if (width > pitch || pitch > qelcuda::hostrt::internal::max_pitch) return fail(cudaErrorInvalidPitchValue);
  return cudaSuccess;
}

}  // namespace

// The plain forms are on the legacy default stream: they follow the work
// issued before them to the device's blocking streams, and return when done.
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  return copy_rows(dst, count, src, count, count, 1, kind, nullptr, call::blocking);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return copy_rows(dst, count, src, count, count, 1, kind, stream, call::async);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  if (const cudaError_t e = pitch_status(width, {dpitch, spitch})) return e;
  return copy_rows(dst, dpitch, src, spitch, width, height, kind, nullptr, call::blocking);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  return fill_rows(devPtr, count, value, count, 1, nullptr, call::blocking);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
  return fill_rows(devPtr, count, value, count, 1, stream, call::async);
}

cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height) {
  if (const cudaError_t e = pitch_status(width, {pitch})) return e;
  return fill_rows(devPtr, pitch, value, width, height, nullptr, call::blocking);
}

cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  in::stream_work item;
  if (const cudaError_t e = item.open(stream)) return fail(e);
  in::current_device_scope on(item.device());
  const cudaError_t e = cudaMalloc(devPtr, size);
  if (e != cudaSuccess || !item.deferred() || *devPtr == nullptr) return e;
  // Under the late schedule the memory becomes new again at its place in the
  // stream, so that what reached it outside the stream's order (which CUDA
  // leaves undefined) is lost, as it may be on a GPU.
  auto& r = registry();
  char* at;
  unsigned char fresh;
  {
    registry_lock lock;
    const allocation& a = r.live.find(reinterpret_cast<uintptr_t>(*devPtr))->second;
    at = a.runtime_address(reinterpret_cast<uintptr_t>(*devPtr));
    fresh = a.kind == guard_kind::none ? 0 : in::new_strict_memory;
    item.work().begin(in::device_bit(a.device));
  }
  const cudaError_t queued = item.run([at, size, fresh](const in::running_work&) {
    in::thread_device_access filling(false);
    std::memset(at, fresh, size);
    return cudaSuccess;
  });
  if (queued != cudaSuccess) {
    cudaFree(*devPtr);
    *devPtr = nullptr;
  }
  return queued;
}

// The fence is taken when the free is issued, not when it runs: later work
// may wait for this item, and a fence taken then would wait for that work.
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  in::stream_work item;
  if (const cudaError_t e = item.open(stream)) return fail(e);
  if (devPtr == nullptr) return cudaSuccess;
  auto& r = registry();
  const uintptr_t p = reinterpret_cast<uintptr_t>(devPtr);
  in::work_fence fence;
  {
    registry_lock lock;
    const auto it = r.live.find(p);
    if (it == r.live.end() || it->second.releasing != 0) return fail(cudaErrorInvalidValue);
    fence = in::fence_running_work(in::device_bit(it->second.device));
    it->second.releasing = in::freed_by_cudafree;
  }
  return item.run([&r, p, fence](const in::running_work&) {
    in::finish_work(fence);
    allocation a;
    bool unmap;
    {
      registry_lock lock;
      unmap = in::take_out(r, r.live.find(p), &a);  // marked by this call: still there
    }
    if (unmap) in::release_pages(a);
    return cudaSuccess;
  });
}
