// Device memory internals shared by the registry (memory.cpp) and strict mode
// (strict.cpp).
#pragma once

#include "state.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qelcuda {
namespace hostrt {
namespace internal {

// How an allocation keeps host code out.
enum class guard_kind {
  none,   // plain pages, open to everyone (strict mode off when it was made)
  key,    // a protection key only threads running device code enable
  pages,  // PROT_NONE pages, opened for kernels on first touch; copies use an alias
  open,   // managed memory in strict mode: guards and poison, but open to host code
};

// A record being freed waits for the work that began before the call, and
// copies refuse it meanwhile. Its mark: 0 while it is not being freed;
// cudaFree's; or the fence (inflight.h) of the cudaDeviceReset that marked
// it, so that each reset takes out only what its own wait covered.
constexpr uint64_t freed_by_cudafree = ~uint64_t(0);

// What the data of a new strict allocation holds: all bits set.
constexpr unsigned char new_strict_memory = 0xFF;

// A strict allocation's size is rounded up to 256 bytes (the alignment cudaMalloc
// promises) and placed so that its rounded end meets the guard after it:
//
//   map-guard        map              base       base+size    map+held        map+held+guard
//   | guard (never)  | head (< 1 page) | data ... | slack (<256) | guard (never) |
//
// The head and the slack share pages with the data, so page protection cannot
// keep a kernel out of them: they hold their own poison, checked when the
// kernels that opened the allocation end and at cudaFree. The guards are wide
// enough that an overrun of up to a megabyte faults rather than reaching
// another allocation. Plain allocations start at map and have no guard.
struct allocation {
  size_t size;       // bytes asked for
  size_t held;       // whole pages of memory behind it: what the limit counts
  uintptr_t map;     // first page of memory
  size_t reserved;   // address space, both guards included
  char* alias;       // pages: the same memory, always accessible, for copies; else null
  int device;
  guard_kind kind;
  bool open;         // pages: opened for the kernels running now
  size_t guard = 0;  // bytes of guard on each side
  uint64_t releasing = 0;  // being freed (freed_by_cudafree)
  bool managed = false;    // cudaMallocManaged: host memory to the copies too

  size_t rounded() const { return (size + 255) / 256 * 256; }
  uintptr_t start() const { return map - guard; }  // of the reservation
  uintptr_t base() const { return map + held - rounded(); }  // what cudaMalloc returned
  // Where the runtime itself reads and writes the byte at p.
  char* runtime_address(uintptr_t p) const {
    return alias != nullptr ? alias + (p - map) : reinterpret_cast<char*>(p);
  }
};

// Address space from which the aliases of page-protected allocations are
// taken: reserved in large chunks, each with a megabyte nothing uses at either
// end, so that no alias is within a megabyte of anything but other aliases.
// Slots go bump-wise; a chunk whose aliases are all gone starts over.
struct alias_chunk {
  uintptr_t start, end, next;  // the usable part, and its first free byte
  size_t live;                 // aliases in it now
};

// Pinned host memory (cudaMallocHost, cudaHostAlloc): host code's to touch,
// recorded so that cudaFreeHost knows it.
struct pinned_block {
  size_t size;  // bytes asked for
  size_t held;  // whole pages mapped
  uint64_t releasing = 0;  // being freed (freed_by_cudafree)
};

struct memory_registry {
  // Take it through registry_lock only. Lock order: the work tracker's lock
  // (inflight.cpp) may be taken while holding it, never the reverse.
  std::mutex mutex;
  std::map<uintptr_t, allocation> live;  // keyed by the address cudaMalloc returned
  std::map<uintptr_t, pinned_block> pinned;  // keyed by the address returned
  // Device symbols whose address cudaGetSymbolAddress handed out, and their
  // sizes: device memory to the copies and fills.
  std::map<uintptr_t, size_t> symbols;
  size_t pinned_used = 0;
  size_t used[max_devices] = {};
  size_t peak[max_devices] = {};
  size_t limit;
  bool strict;
  bool use_keys = true;  // strict allocations use a protection key where there is one

  // Kernels running now, and the page-protected allocations they opened: all of
  // them close when the last one ends. `opened` keeps capacity for every live
  // allocation, so that the fault handler never allocates.
  int kernels = 0;
  std::vector<uintptr_t> opened;
  size_t pages_live = 0;  // live page-protected allocations
  std::vector<alias_chunk> alias_chunks;

  // Strict allocations freed last, kept reserved and inaccessible, so that a
  // touch after cudaFree faults and is named; the oldest is unmapped when a
  // slot is needed.
  struct freed_range {
    uintptr_t start = 0, base = 0;
    size_t reserved = 0, size = 0;
  };
  static constexpr size_t quarantine_slots = 1024;
  freed_range freed[quarantine_slots];
  size_t freed_next = 0;

  // Freed small plain mappings kept for reuse. A fresh mapping costs a page fault
  // for every 4 KB page on first touch, which for the per-call tables of the
  // buffer operations (512 KB of seeds for a 256 x 512 fill) takes longer than
  // the kernel's own work. Never in strict mode, where an access after cudaFree
  // must still fault.
  std::vector<std::pair<void*, size_t>> spare;
  size_t spare_bytes = 0;
  static constexpr size_t spare_count = 64, spare_limit = size_t(16) << 20;
  // The records of freed allocations, reused, so that a small cudaMalloc and
  // cudaFree pair allocates no host memory of its own.
  std::vector<std::map<uintptr_t, allocation>::node_type> spare_records;

  memory_registry();

  // The live allocation whose user range holds [p, p + n), or live.end(). n == 0 asks for p itself.
  std::map<uintptr_t, allocation>::iterator containing(uintptr_t p, size_t n);
  // True when [p, p + n) overlaps any live allocation's user range.
  bool overlaps(uintptr_t p, size_t n);
  // The live allocation whose address space (guards, head, data) holds p.
  allocation* owner(uintptr_t p);
  // True when [p, p + n) lies inside one symbol of `symbols`.
  bool inside_symbol(uintptr_t p, size_t n) const;
};

memory_registry& registry();

// The registry's mutex, and a mark that this thread holds it: the fault handler
// must not wait for a lock its own thread holds.
class registry_lock {
 public:
  registry_lock();
  ~registry_lock();
  registry_lock(const registry_lock&) = delete;
  registry_lock& operator=(const registry_lock&) = delete;
  // For the fault handler: takes the lock unless this thread already holds it.
  static bool acquire_in_handler();
  static void release_in_handler();
};

size_t page_size();

// cudaMalloc after its entry checks, and cudaMallocManaged's when `managed`:
// host code may touch managed memory, strict mode included, where it keeps the
// guards and poison.
cudaError_t allocate_device(void** devPtr, size_t size, bool managed);

// ---- strict mode (strict.cpp) -----------------------------------------------------
// Maps a strict allocation of `size` bytes as `kind` (key, pages or open; key falls
// back to pages when the machine has no protection keys), filled with poison. False,
// with nothing left mapped, when the system refuses. Takes the registry lock.
bool map_strict(size_t size, guard_kind kind, allocation* out);
// Undoes map_strict. Caller holds the registry lock.
void unmap_strict(const allocation& a);
// cudaFree of a strict allocation: reports a kernel's write into its head or
// slack, then its memory goes and its addresses stay reserved for a while.
// Caller holds the registry lock.
void retire_strict(memory_registry& r, uintptr_t base, const allocation& a);
// Installs the fault handler if it is not the current one.
void ensure_fault_handler();
// In a forked child, which inherits none of the strict allocations' memory
// (MADV_DONTFORK): each becomes a freed one, so that a touch of the parent's
// device memory faults, and the kernel count is this thread's own. Caller holds
// the registry lock.
void forget_after_fork(memory_registry& r, int own_kernels);
// Checks what running kernels opened and closes it. Caller holds the registry lock.
void close_opened(memory_registry& r);

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
