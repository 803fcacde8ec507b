// Strict mode: device pages host code cannot touch, a guard page after every
// allocation, poison in new memory, and the fault handler that names what was hit.
//
// Two means keep host code out:
// - A memory protection key (pkey_alloc), where the processor and kernel have
//   them. Host threads leave the key disabled; a thread enables it for itself
//   while it runs part of a kernel or a copy (thread_device_access), so every
//   other thread still faults. Nothing is mprotect'ed after cudaMalloc.
// - Page protection elsewhere. The memory is a memfd mapped twice: the address
//   users see, PROT_NONE, and an alias that is always accessible, through which
//   the runtime's copies and fills go, so they never change a protection. A
//   kernel's first touch of an allocation faults; the handler sees that the
//   thread runs device code and opens that one allocation, and when the last
//   running kernel ends the allocations it opened close again. A launch thus
//   costs a fault and two mprotect calls per allocation it touches, whatever the
//   number of live allocations; the price is that while a kernel runs, what it
//   has touched is open to every thread of the process.
#include "memory.h"

#include "fault_line.h"
#include "fibers.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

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

constexpr unsigned char poison = 0xFF;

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
[[noreturn]] void report_and_die(int sig, const void* context, uintptr_t at, uintptr_t base, size_t size,
                                 const char* what) {
  line l;
  l.add("qelcuda strict mode: ");
  l.add(running_kernel ? "a kernel " : "host code ");
  l.add(access_verb(context));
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
      if (f.reserved != 0 && at - f.map < f.reserved) gone = &f;
    if (gone == nullptr) {
      registry_lock::release_in_handler();
      pass_on(sig, info, context);
      errno = saved_errno;
      return;
    }
    const uintptr_t base = gone->base;
    const size_t size = gone->size;
    registry_lock::release_in_handler();
    report_and_die(sig, context, at, base, size, "freed device allocation ");
  }
  const uintptr_t base = a->map + a->held - a->rounded();
  const bool in_data = at >= base && at < base + a->rounded();
  // A kernel's first touch of a page-protected allocation: open it for the kernels running now.
  if (access_depth > 0 && a->kind == guard_kind::pages && in_data) {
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
  registry_lock::release_in_handler();
  report_and_die(sig, context, at, base, size, "device allocation ");
}

int probe_key() {
  static const int key = [] {
    const int k = pkey_alloc(0, PKEY_DISABLE_ACCESS);
    if (k >= 0) active_key.store(k, std::memory_order_release);
    return k;
  }();
  return key;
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
  a.reserved = a.held + page;
  if (kind == guard_kind::key && probe_key() < 0) kind = guard_kind::pages;
  a.kind = kind;
  ensure_fault_handler();
  void* region = mmap(nullptr, a.reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  a.map = reinterpret_cast<uintptr_t>(region);
  if (kind == guard_kind::key) {
    if (pkey_mprotect(region, a.held, PROT_READ | PROT_WRITE, probe_key()) != 0) {
      munmap(region, a.reserved);
      return false;
    }
    thread_device_access filling(false);
    std::memset(region, poison, a.held);
  } else {
    const int fd = memfd_create("qelcuda device memory", MFD_CLOEXEC);
    if (fd < 0) {
      munmap(region, a.reserved);
      return false;
    }
    void* alias = MAP_FAILED;
    const bool ok = ftruncate(fd, static_cast<off_t>(a.held)) == 0 &&
                    mmap(region, a.held, PROT_NONE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
                    (alias = mmap(nullptr, a.held, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)) !=
                        MAP_FAILED;
    close(fd);
    if (!ok) {
      munmap(region, a.reserved);
      return false;
    }
    a.alias = static_cast<char*>(alias);
    std::memset(a.alias, poison, a.held);
  }
  *out = a;
  return true;
}

void unmap_strict(const allocation& a) {
  munmap(reinterpret_cast<void*>(a.map), a.reserved);
  if (a.alias != nullptr) munmap(a.alias, a.held);
}

void retire_strict(memory_registry& r, const uintptr_t base, const allocation& a) {
  // One PROT_NONE mapping over the data and the guard hands the memory back.
  void* p = mmap(reinterpret_cast<void*>(a.map), a.reserved, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (a.alias != nullptr) munmap(a.alias, a.held);
  if (p == MAP_FAILED) {
    munmap(reinterpret_cast<void*>(a.map), a.reserved);
    return;
  }
  memory_registry::freed_range& slot = r.freed[r.freed_next];
  if (slot.reserved != 0) munmap(reinterpret_cast<void*>(slot.map), slot.reserved);
  slot = {a.map, base, a.reserved, a.size};
  r.freed_next = (r.freed_next + 1) % memory_registry::quarantine_slots;
}

void unshare_after_fork(memory_registry& r) {
  for (auto& [base, a] : r.live) {
    if (a.kind != guard_kind::pages) continue;
    const int fd = memfd_create("qelcuda device memory", MFD_CLOEXEC);
    if (fd < 0) continue;
    void* alias = MAP_FAILED;
    const bool ok = ftruncate(fd, static_cast<off_t>(a.held)) == 0 &&
                    (alias = mmap(nullptr, a.held, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) != MAP_FAILED;
    if (ok) {
      std::memcpy(alias, a.alias, a.held);
      const int prot = a.open ? PROT_READ | PROT_WRITE : PROT_NONE;
      if (mmap(reinterpret_cast<void*>(a.map), a.held, prot, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED) {
        munmap(a.alias, a.held);
        a.alias = static_cast<char*>(alias);
      } else {
        munmap(alias, a.held);
      }
    }
    close(fd);
  }
}

void close_opened(memory_registry& r) {
  size_t kept = 0;
  for (const uintptr_t base : r.opened) {
    auto it = r.live.find(base);
    if (it == r.live.end()) continue;
    allocation& a = it->second;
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
