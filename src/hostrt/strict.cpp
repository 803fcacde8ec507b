// Strict mode: device pages host code cannot touch, guards around every
// allocation, poison in new memory and in the bytes around each allocation that
// share its pages, and the fault handler that names what was hit.
//
// Two means keep host code out:
// - A memory protection key (pkey_alloc), where the processor and kernel have
//   them. Host threads leave the key disabled; a thread enables it for itself
//   while it runs part of a kernel or a copy (thread_device_access), so every
//   other thread still faults. Nothing is mprotect'ed after cudaMalloc.
// - Page protection elsewhere. The memory is a memfd mapped twice: the address
//   users see, PROT_NONE, and an alias that is always accessible, through which
//   the runtime's copies and fills go, so they never change a protection. The
//   aliases live in chunks of address space of their own, far from any user
//   address, so that no stray pointer reaches one. A kernel's first touch of an
//   allocation faults; the handler sees that the thread runs device code and
//   opens that one allocation, and when the last running kernel ends the
//   allocations it opened are checked and close again. A launch thus costs a
//   fault, two mprotect calls and a check of under a page per allocation it
//   touches, whatever the number of live allocations; the price is that while a
//   kernel runs, what it has touched is open to every thread of the process.
//
// The head and slack (the bytes around an allocation inside its pages) are
// checked when the kernels that opened it end and at cudaFree. With keys no
// launch knows what it touched, and checking every live allocation at each
// kernel's end would make a launch's cost grow with them, so there the check
// waits for cudaFree. A changed byte ends the process as a fault does: the
// report is the same whether an overrun stayed inside the rounding or not.
#include "memory.h"

#include "fault_line.h"
#include "fibers.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace qelcuda {
namespace hostrt {
namespace internal {

namespace {

// Read by the fault handler: initial-exec keeps their access free of allocation.
__attribute__((tls_model("initial-exec"))) thread_local int access_depth = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool running_kernel = false;

std::atomic<int> active_key{-1};

constexpr unsigned char poison = new_strict_memory;
// The head and slack: not a byte a kernel's stray store of -1, 0 or a small
// number leaves behind.
constexpr unsigned char edge_poison = 0xA5;

constexpr size_t guard_bytes = size_t(1) << 20;  // before and after each allocation
constexpr size_t alias_pad = size_t(1) << 20;    // at either end of an alias chunk
constexpr size_t alias_chunk_bytes = size_t(64) << 30;

// How a report names the allocation.
const char* allocation_noun(const allocation& a) { return a.managed ? "managed allocation " : "device allocation "; }

// ---- the fault handler ---------------------------------------------------------
std::mutex install_mutex;
struct sigaction previous_action;  // what was installed before us; written under install_mutex

void fault_handler(int sig, siginfo_t* info, void* context);

bool ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == fault_handler; }

// Hands a fault that is not ours to whoever had it before, or dies of it.
void pass_on(int sig, siginfo_t* info, void* context) {
  const struct sigaction prev = previous_action;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered on return; a hardware fault would recur there anyway
}

const char* access_verb(const void* context) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? "wrote" : "read";
#else
  (void)context;
  return "touched";
#endif
}

// "qelcuda strict mode: <who> <read|wrote> <at>, <where> <what><base> (<size> bytes)"
[[noreturn]] void report_and_die(int sig, const char* who, const char* verb, uintptr_t at, uintptr_t base,
                                 size_t size, const char* what) {
  line l;
  l.add("qelcuda strict mode: ");
  l.add(who);
  l.add(" ");
  l.add(verb);
  l.add(" ");
  l.add_address(at);
  l.add(", ");
  if (at < base) {
    l.add_unsigned(base - at, 10);
    l.add(" bytes before ");
  } else if (at < base + size) {
    l.add("inside ");
  } else {
    l.add_unsigned(at - (base + size), 10);
    l.add(" bytes past the end of ");
  }
  l.add(what);
  l.add_address(base);
  l.add(" (");
  l.add_unsigned(size, 10);
  l.add(" bytes)");
  die_of(sig, l);
}

void fault_handler(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  report_fiber_overflow(info->si_addr, context);
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (!registry_lock::acquire_in_handler()) {  // a fault inside the runtime's own bookkeeping
    pass_on(sig, info, context);
    errno = saved_errno;
    return;
  }
  memory_registry& r = registry();
  allocation* a = r.owner(at);
  if (a == nullptr || a->kind == guard_kind::none) {
    const memory_registry::freed_range* gone = nullptr;
    for (const auto& f : r.freed)
      if (f.reserved != 0 && at - f.start < f.reserved) gone = &f;
    if (gone == nullptr) {
      registry_lock::release_in_handler();
      pass_on(sig, info, context);
      errno = saved_errno;
      return;
    }
    const uintptr_t base = gone->base;
    const size_t size = gone->size;
    registry_lock::release_in_handler();
    report_and_die(sig, running_kernel ? "a kernel" : "host code", access_verb(context), at, base, size,
                   "freed device allocation ");
  }
  const uintptr_t base = a->base();
  // A kernel's first touch of a page-protected allocation, inside what it asked
  // for: open it for the kernels running now.
  if (access_depth > 0 && a->kind == guard_kind::pages && at >= base && at - base < a->size) {
    bool opened = a->open;
    if (!opened && mprotect(reinterpret_cast<void*>(a->map), a->held, PROT_READ | PROT_WRITE) == 0) {
      a->open = opened = true;
      r.opened.push_back(base);  // capacity reserved by cudaMalloc
    }
    const int why = errno;
    registry_lock::release_in_handler();
    if (!opened) {
      line l;
      l.add("qelcuda strict mode: cannot open device allocation ");
      l.add_address(base);
      l.add(" to a kernel (mprotect failed, errno ");
      l.add_unsigned(static_cast<unsigned>(why), 10);
      l.add(")");
      die_of(sig, l);
    }
    errno = saved_errno;
    return;
  }
  const size_t size = a->size;
  const char* noun = allocation_noun(*a);
  registry_lock::release_in_handler();
  report_and_die(sig, running_kernel ? "a kernel" : "host code", access_verb(context), at, base, size, noun);
}

int probe_key() {
  static const int key = [] {
    const int k = pkey_alloc(0, PKEY_DISABLE_ACCESS);
    if (k >= 0) active_key.store(k, std::memory_order_release);
    return k;
  }();
  return key;
}

// ---- head and slack ---------------------------------------------------------------
struct edge_pattern {
  unsigned char bytes[512];
  constexpr edge_pattern() : bytes{} {
    for (unsigned char& b : bytes) b = edge_poison;
  }
};
constexpr edge_pattern edge_bytes;

// The first byte of [p, p + n) that no longer holds edge_poison, or n.
size_t first_changed(const unsigned char* p, size_t n) {
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, sizeof edge_bytes.bytes);
    if (std::memcmp(p + done, edge_bytes.bytes, k) != 0)
      for (size_t i = 0; i < k; ++i)
        if (p[done + i] != edge_poison) return done + i;
    done += k;
  }
  return n;
}

// Only kernels (and, in managed memory, host code) can have written there:
// copies and fills stay inside the size, and host code faults elsewhere.
void check_edges(const allocation& a) {
  const uintptr_t base = a.base();
  const size_t head = base - a.map, slack = a.rounded() - a.size;
  thread_device_access reading(false);  // the key, where the pages carry one
  const auto* mem = reinterpret_cast<const unsigned char*>(a.runtime_address(a.map));
  size_t at = first_changed(mem, head);
  if (at == head) {
    const size_t past = first_changed(mem + head + a.size, slack);
    if (past == slack) return;
    at = head + a.size + past;
  }
  // Host code may write managed memory's edges too.
  report_and_die(SIGSEGV, a.managed ? "a kernel or host code" : "a kernel", "wrote", a.map + at, base, a.size,
                 allocation_noun(a));
}

void fill_poison(const allocation& a) {
  const size_t head = a.base() - a.map;
  char* mem = a.runtime_address(a.map);
  thread_device_access filling(false);
  std::memset(mem, edge_poison, head);
  std::memset(mem + head, poison, a.size);
  std::memset(mem + head + a.size, edge_poison, a.held - head - a.size);
}

// ---- alias chunks (callers hold the registry lock) -----------------------------------
constexpr int reserve_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

bool reserve_again(const uintptr_t start, const size_t bytes) {
  return mmap(reinterpret_cast<void*>(start), bytes, PROT_NONE, reserve_flags | MAP_FIXED, -1, 0) != MAP_FAILED;
}

// A slot of `bytes` (whole pages) for an alias, or 0 when there is no address space left.
uintptr_t take_alias(memory_registry& r, const size_t bytes) {
  for (alias_chunk& c : r.alias_chunks) {
    if (c.end - c.next < bytes) continue;
    const uintptr_t slot = c.next;
    c.next += bytes;
    ++c.live;
    return slot;
  }
  // Under an address-space limit a smaller chunk may still fit.
  for (size_t want = std::max(alias_chunk_bytes, bytes);; want = std::max(bytes, want / 8)) {
    if (want > SIZE_MAX / 2) return 0;
    void* p = mmap(nullptr, want + 2 * alias_pad, PROT_NONE, reserve_flags, -1, 0);
    if (p != MAP_FAILED) {
      const uintptr_t start = reinterpret_cast<uintptr_t>(p) + alias_pad;
      try {
        r.alias_chunks.push_back({start, start + want, start + bytes, 1});
      } catch (...) {
        munmap(p, want + 2 * alias_pad);
        return 0;
      }
      return start;
    }
    if (want == bytes) return 0;
  }
}

void give_alias(memory_registry& r, const uintptr_t slot, const size_t bytes) {
  // Reserved again, never unmapped: a hole among the aliases could take a
  // user mapping. Should that fail the stale alias stays until its slot is
  // taken again (the new alias replaces it).
  reserve_again(slot, bytes);
  for (auto c = r.alias_chunks.begin(); c != r.alias_chunks.end(); ++c) {
    if (slot < c->start || slot >= c->end) continue;
    if (slot + bytes == c->next) c->next = slot;
    if (--c->live == 0) {
      c->next = c->start;
      if (c + 1 != r.alias_chunks.end()) {  // the last one stays for the next allocation
        munmap(reinterpret_cast<void*>(c->start - alias_pad), c->end - c->start + 2 * alias_pad);
        r.alias_chunks.erase(c);
      }
    }
    return;
  }
}

// Names the allocation's reserved addresses as freed; the oldest name goes,
// and with it, unless `keep_oldest`, the addresses it named.
void remember_freed(memory_registry& r, const uintptr_t base, const allocation& a, const bool keep_oldest) {
  memory_registry::freed_range& slot = r.freed[r.freed_next];
  if (slot.reserved != 0 && !keep_oldest) munmap(reinterpret_cast<void*>(slot.start), slot.reserved);
  slot = {a.start(), base, a.reserved, a.size};
  r.freed_next = (r.freed_next + 1) % memory_registry::quarantine_slots;
}

}  // namespace

void ensure_fault_handler() {
  std::lock_guard<std::mutex> lock(install_mutex);
  struct sigaction current;
  if (sigaction(SIGSEGV, nullptr, &current) == 0 && ours(current)) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fault_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  struct sigaction before;
  if (sigaction(SIGSEGV, &sa, &before) == 0 && !ours(before)) previous_action = before;
}

bool map_strict(const size_t size, guard_kind kind, allocation* out) {
  const size_t page = page_size();
  allocation a{};
  a.size = size;
  a.held = (a.rounded() + page - 1) / page * page;
  a.guard = (guard_bytes + page - 1) / page * page;
  a.reserved = a.held + 2 * a.guard;
  if (kind == guard_kind::key && probe_key() < 0) kind = guard_kind::pages;
  a.kind = kind;
  ensure_fault_handler();
  void* region = mmap(nullptr, a.reserved, PROT_NONE, reserve_flags, -1, 0);
  if (region == MAP_FAILED) return false;
  a.map = reinterpret_cast<uintptr_t>(region) + a.guard;
  void* data = reinterpret_cast<void*>(a.map);
  // A forked child inherits none of it, guards included: fork then copies no
  // mapping of it (forget_after_fork).
  if (kind != guard_kind::pages) {
    const int made = kind == guard_kind::key ? pkey_mprotect(data, a.held, PROT_READ | PROT_WRITE, probe_key())
                                             : mprotect(data, a.held, PROT_READ | PROT_WRITE);
    if (made != 0 || madvise(region, a.reserved, MADV_DONTFORK) != 0) {
      munmap(region, a.reserved);
      return false;
    }
  } else {
    const int fd = memfd_create("qelcuda device memory", MFD_CLOEXEC);
    if (fd < 0) {
      munmap(region, a.reserved);
      return false;
    }
    bool ok = ftruncate(fd, static_cast<off_t>(a.held)) == 0;
    uintptr_t slot = 0;
    {
      // Under the lock, which fork takes too: no child ever holds a shared
      // mapping that MADV_DONTFORK has not marked yet.
      registry_lock lock;
      if (ok) slot = take_alias(registry(), a.held);
      void* alias = reinterpret_cast<void*>(slot);
      ok = ok && slot != 0 && mmap(data, a.held, PROT_NONE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
           madvise(region, a.reserved, MADV_DONTFORK) == 0 &&
           mmap(alias, a.held, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
           madvise(alias, a.held, MADV_DONTFORK) == 0;
      if (!ok) {
        munmap(region, a.reserved);
        if (slot != 0) give_alias(registry(), slot, a.held);
      }
    }
    close(fd);
    if (!ok) return false;
    a.alias = reinterpret_cast<char*>(slot);
#ifdef MADV_POPULATE_WRITE
    // Faster than the poison's faults page by page, once there are enough pages
    // to pay for the call; advice only.
    if (a.held >= size_t(64) << 10) madvise(a.alias, a.held, MADV_POPULATE_WRITE);
#endif
  }
  fill_poison(a);
  *out = a;
  return true;
}

void unmap_strict(const allocation& a) {
  munmap(reinterpret_cast<void*>(a.start()), a.reserved);
  if (a.alias != nullptr) give_alias(registry(), reinterpret_cast<uintptr_t>(a.alias), a.held);
}

void retire_strict(memory_registry& r, const uintptr_t base, const allocation& a) {
  check_edges(a);
  // One PROT_NONE mapping over the data and the guards hands the memory back.
  const bool reserved = reserve_again(a.start(), a.reserved);
  if (a.alias != nullptr) give_alias(r, reinterpret_cast<uintptr_t>(a.alias), a.held);
  if (reserved) {
    remember_freed(r, base, a, false);
  } else {
    munmap(reinterpret_cast<void*>(a.start()), a.reserved);
  }
}

void forget_after_fork(memory_registry& r, const int own_kernels) {
  // The child has nothing where they were. Their addresses are reserved
  // again, one mapping for each run of adjoining allocations (they are made
  // next to each other), so that fork and exec stay fast with many of them;
  // those beyond the quarantine's names stay reserved unnamed.
  uintptr_t run_start = 0, run_end = 0;
  for (auto it = r.live.begin(); it != r.live.end();) {
    const allocation& a = it->second;
    if (a.kind == guard_kind::none) {  // private memory, which fork copies on write
      ++it;
      continue;
    }
    if (a.start() != run_end) {
      if (run_end != run_start) reserve_again(run_start, run_end - run_start);
      run_start = a.start();
    }
    run_end = a.start() + a.reserved;
    r.used[a.device] -= a.held;
    remember_freed(r, it->first, a, true);
    it = r.live.erase(it);
  }
  if (run_end != run_start) reserve_again(run_start, run_end - run_start);
  for (alias_chunk& c : r.alias_chunks) {  // every alias in them was the parent's
    if (c.next > c.start) reserve_again(c.start, c.next - c.start);
    c.next = c.start;
    c.live = 0;
  }
  r.opened.clear();
  r.pages_live = 0;
  r.kernels = own_kernels;
}

void close_opened(memory_registry& r) {
  size_t kept = 0;
  for (const uintptr_t base : r.opened) {
    auto it = r.live.find(base);
    if (it == r.live.end()) continue;
    allocation& a = it->second;
    check_edges(a);
    // One whole mapping changes, so no mapping is split and no kernel memory is
    // needed; should it fail all the same, the allocation stays open (unguarded,
    // never broken) and the next close tries again.
    if (mprotect(reinterpret_cast<void*>(a.map), a.held, PROT_NONE) == 0) {
      a.open = false;
    } else {
      r.opened[kept++] = base;
    }
  }
  r.opened.resize(kept);
}

thread_device_access::thread_device_access(bool kernel) : kernel_(kernel), was_kernel_(running_kernel) {
  if (kernel_) running_kernel = true;
  if (access_depth++ == 0) {
    const int key = active_key.load(std::memory_order_acquire);
    if (key >= 0) pkey_set(key, 0);
  }
}

thread_device_access::~thread_device_access() {
  // Disabled, not restored: a thread started while its parent had the key
  // enabled inherited that, and must not keep it.
  if (--access_depth == 0) {
    const int key = active_key.load(std::memory_order_acquire);
    if (key >= 0) pkey_set(key, PKEY_DISABLE_ACCESS);
  }
  running_kernel = was_kernel_;
}

}  // namespace internal

bool in_kernel() { return internal::running_kernel; }

bool protection_keys_available() { return internal::probe_key() >= 0; }

}  // namespace hostrt
}  // namespace qelcuda
