// Fibers: guarded stacks carved per CPU thread, and the switch between them.
//
// The switch saves only what the calling convention asks a callee to keep
// (x86-64: six registers; aarch64: x19-x30 and d8-d15) and jumps straight to
// the next fiber; on x86-64 it is also in line at each waiting point
// (fibers.h), which a context library's call cannot be. The block runner
// switches once per thread per barrier, so this is the cost of every barrier
// (bench/README.md has the figures). Elsewhere ucontext serves, slowly.
#include "fibers.h"

#include "fault_line.h"
#include "memory.h"
#include "state.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(QELCU_ASAN)
#  include <sanitizer/asan_interface.h>
#  include <sanitizer/common_interface_defs.h>
#endif
#if defined(QELCU_TSAN)
#  include <sanitizer/tsan_interface.h>
#endif

#include <ucontext.h>

namespace qelcuda {
namespace hostrt {
namespace internal {

__attribute__((tls_model("initial-exec"))) __thread fiber* running_fiber = nullptr;

namespace {

__attribute__((tls_model("initial-exec"))) thread_local const overflow_context* running_overflow_context = nullptr;


#if defined(QELCU_ASAN)
// Who switched last: a CPU thread's own stack learns its bounds from the
// switch that leaves it, so that the switch back can name them.
thread_local fiber* switched_from = nullptr;

void note_bounds(const void* bottom, size_t size) {
  if (switched_from != nullptr && switched_from->map == nullptr) {
    switched_from->bottom = bottom;
    switched_from->size = size;
  }
}
#endif

#if defined(QELCU_ASAN) || defined(QELCU_TSAN)
// Instrumented frames are several times larger.
constexpr size_t default_stack_bytes = 64 * 1024;
#else
constexpr size_t default_stack_bytes = 16 * 1024;
#endif

// A guard page makes each stack two mappings of its own. The thread
// sanitizer adds mappings of its own per fiber, and with guards a 1024-thread
// block on every core would exhaust the process's mappings: there the stacks
// go unguarded (and adjacent ones merge into one mapping).
#if defined(QELCU_TSAN)
constexpr bool guard_pages = false;
#else
constexpr bool guard_pages = true;
#endif

}  // namespace

std::atomic<size_t> requested_stack{0};
std::atomic<unsigned> fork_generation{0};

size_t fiber_stack_bytes() {
  const size_t page = page_size();
  const size_t want = std::max({requested_stack.load(std::memory_order_relaxed), settings().stack_size,
                                default_stack_bytes});
  return (want + page - 1) / page * page;
}

const overflow_context* set_overflow_context(const overflow_context* c) {
  const overflow_context* was = running_overflow_context;
  running_overflow_context = c;
  return was;
}

void raise_fiber_stack(size_t bytes) { requested_stack.store(bytes, std::memory_order_relaxed); }

namespace {

#if !defined(QELCU_UCONTEXT)
extern "C" void qelcu_fiber_start();
#endif

#if defined(__x86_64__)
// A saved context is its stack pointer, at the address to resume from: a
// switch pops it and jumps there. This one (the sanitizers' builds) saves the
// six registers a callee keeps on the stack; switch_stack's inlined form only
// rbp, as the compiler saves the others it uses. A new fiber
// "resumes" into qelcu_fiber_start, which pops its argument and entry and
// calls it on a 16-byte aligned stack.
__asm__(
    ".text\n"
    ".globl qelcu_fiber_switch\n"
    ".hidden qelcu_fiber_switch\n"
    ".type qelcu_fiber_switch,@function\n"
    "qelcu_fiber_switch:\n"
    "  pushq %rbp\n  pushq %rbx\n  pushq %r12\n  pushq %r13\n  pushq %r14\n  pushq %r15\n"
    "  leaq 1f(%rip), %rax\n"
    "  pushq %rax\n"
    "  movq %rsp, (%rdi)\n"
    "  movq %rsi, %rsp\n"
    "  popq %rax\n"
    "  jmpq *%rax\n"
    "1:\n"
    "  popq %r15\n  popq %r14\n  popq %r13\n  popq %r12\n  popq %rbx\n  popq %rbp\n"
    "  ret\n"
    ".size qelcu_fiber_switch,.-qelcu_fiber_switch\n"
    ".globl qelcu_fiber_start\n"
    ".hidden qelcu_fiber_start\n"
    ".type qelcu_fiber_start,@function\n"
    "qelcu_fiber_start:\n"
    "  popq %rdi\n"
    "  popq %rax\n"
    "  xorl %ebp, %ebp\n"  // the end of the frame chain
    "  andq $-16, %rsp\n"
    "  callq *%rax\n"
    "  ud2\n"
    ".size qelcu_fiber_start,.-qelcu_fiber_start\n");

void* initial_frame(char* top, void (*entry)(void*), void* arg) {
  auto* slot = reinterpret_cast<uintptr_t*>(top - 32);
  slot[0] = reinterpret_cast<uintptr_t>(&qelcu_fiber_start);
  slot[1] = reinterpret_cast<uintptr_t>(arg);
  slot[2] = reinterpret_cast<uintptr_t>(entry);
  slot[3] = 0;
  return slot;
}
#elif defined(__aarch64__)
// Frame: x19-x30 at 0..95, d8-d15 at 96..159, 176 bytes in all. The new
// fiber's first switch loads x19 (argument), x20 (entry) and x30 (lr).
__asm__(
    ".text\n"
    ".globl qelcu_fiber_switch\n"
    ".hidden qelcu_fiber_switch\n"
    ".type qelcu_fiber_switch,%function\n"
    "qelcu_fiber_switch:\n"
    "  sub sp, sp, #176\n"
    "  stp x19, x20, [sp, #0]\n  stp x21, x22, [sp, #16]\n  stp x23, x24, [sp, #32]\n"
    "  stp x25, x26, [sp, #48]\n  stp x27, x28, [sp, #64]\n  stp x29, x30, [sp, #80]\n"
    "  stp d8, d9, [sp, #96]\n  stp d10, d11, [sp, #112]\n  stp d12, d13, [sp, #128]\n  stp d14, d15, [sp, #144]\n"
    "  mov x2, sp\n  str x2, [x0]\n  mov sp, x1\n"
    "  ldp x19, x20, [sp, #0]\n  ldp x21, x22, [sp, #16]\n  ldp x23, x24, [sp, #32]\n"
    "  ldp x25, x26, [sp, #48]\n  ldp x27, x28, [sp, #64]\n  ldp x29, x30, [sp, #80]\n"
    "  ldp d8, d9, [sp, #96]\n  ldp d10, d11, [sp, #112]\n  ldp d12, d13, [sp, #128]\n  ldp d14, d15, [sp, #144]\n"
    "  add sp, sp, #176\n"
    "  ret\n"
    ".size qelcu_fiber_switch,.-qelcu_fiber_switch\n"
    ".globl qelcu_fiber_start\n"
    ".hidden qelcu_fiber_start\n"
    ".type qelcu_fiber_start,%function\n"
    "qelcu_fiber_start:\n"
    "  mov x0, x19\n"
    "  blr x20\n"
    "  brk #0\n"
    ".size qelcu_fiber_start,.-qelcu_fiber_start\n");

void* initial_frame(char* top, void (*entry)(void*), void* arg) {
  auto* slot = reinterpret_cast<uintptr_t*>(top - 176);
  for (int i = 0; i < 22; ++i) slot[i] = 0;
  slot[0] = reinterpret_cast<uintptr_t>(arg);
  slot[1] = reinterpret_cast<uintptr_t>(entry);
  slot[11] = reinterpret_cast<uintptr_t>(&qelcu_fiber_start);
  return slot;
}
#else
// ucontext's makecontext passes int arguments only: the fiber is found through this.
thread_local fiber* starting_fiber = nullptr;
struct ucontext_fiber {
  ucontext_t uc;
  void (*entry)(void*);
  void* arg;
};
void ucontext_start() {
  auto* u = static_cast<ucontext_fiber*>(starting_fiber->sp);
  u->entry(u->arg);
}
#endif

// A forked child makes its fibers afresh: the thread sanitizer does not carry
// a fiber's history across fork, and would see races between the parent's
// switches and the child's.
void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }
const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

// Stacks are carved in turn from large mappings, one CPU thread's apart from
// any other's. Each in a mapping of its own, the stacks of all CPU threads lay
// interleaved in the address space, and a wait cost each of 8 CPU threads 40
// ns against 23 for one alone (a bare ring of fibers showed the same, and the
// same stacks in separate processes did not).
// A chunk's first page holds its record (nothing but the fibers' own records,
// which leak checkers do not read, points to it).
struct stack_chunk {
  size_t bytes;
  size_t carved;
  size_t live = 1;  // fibers carved from it and not destroyed, and the maker while it carves here
};

void drop_chunk(stack_chunk* c) {
  if (--c->live == 0) munmap(c, c->bytes);
}

// Per CPU thread: the mapping stacks are carved from, what they are carved
// for, and the alternate signal stack on which an overflow can still be reported.
struct fiber_maker {
  stack_chunk* carving = nullptr;
  size_t made = 0;
  size_t requested = 0;  // the stack size asked for when the carving began
  size_t stack_bytes = 0;
  unsigned generation = 0;
  char* alt_stack = nullptr;
  size_t alt_bytes = 0;

  fiber_maker() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
      alt_bytes = std::max<size_t>(64 * 1024, size_t(SIGSTKSZ));
      void* m = mmap(nullptr, alt_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m != MAP_FAILED) {
        stack_t ss{};
        ss.ss_sp = m;
        ss.ss_size = alt_bytes;
        if (sigaltstack(&ss, nullptr) == 0) {
          alt_stack = static_cast<char*>(m);
        } else {
          munmap(m, alt_bytes);
        }
      }
    }
    ensure_fault_handler();
  }

  ~fiber_maker() {
    if (carving != nullptr) drop_chunk(carving);
    if (alt_stack != nullptr) {
      stack_t current;
      if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == alt_stack) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(alt_stack, alt_bytes);
      }
    }
  }

  static void destroy(fiber* f) {
#if defined(QELCU_TSAN)
    if (f->tsan != nullptr) __tsan_destroy_fiber(f->tsan);
#endif
#if defined(QELCU_ASAN)
    // The idle fiber's frames left their poison behind in the shadow.
    __asan_unpoison_memory_region(f->map, f->map_bytes);
#endif
#if defined(QELCU_UCONTEXT)
    delete static_cast<ucontext_fiber*>(f->sp);
#endif
    drop_chunk(static_cast<stack_chunk*>(f->chunk));  // the record goes with the chunk
  }

  // The next stack of `total` bytes, guard page first.
  char* carve(size_t total) {
    if (carving == nullptr || carving->bytes - carving->carved < total) {
      // Room for a 256-thread block at first, then as many again as there are.
      const size_t bytes = page_size() + total * std::max<size_t>(256, made);
      void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED) throw kernel_trap{};
      if (carving != nullptr) drop_chunk(carving);
      carving = new (m) stack_chunk{bytes, page_size()};
    }
    char* const at = reinterpret_cast<char*>(carving) + carving->carved;
    if (guard_pages && mprotect(at, page_size(), PROT_NONE) != 0) throw kernel_trap{};
    carving->carved += total;
    ++carving->live;
    return at;
  }
};

fiber_maker& maker() {
  static thread_local fiber_maker p;
  return p;
}

}  // namespace

fiber* make_fiber(void (*entry)(void*)) {
  fiber_maker& p = maker();
  const size_t requested = requested_stack_bytes();
  const unsigned generation = process_generation();
  // The size is worked out again only when a request changed it.
  if (requested != p.requested || p.stack_bytes == 0 || generation != p.generation) {
    const size_t bytes = fiber_stack_bytes();
    if (p.carving != nullptr) drop_chunk(p.carving);  // its stacks have the old size
    p.carving = nullptr;
    p.stack_bytes = bytes;
    p.requested = requested;
    p.generation = generation;
  }
  const size_t bytes = p.stack_bytes;
  // Above the stack, a page in which its top moves by a cache line per fiber:
  // the tops of a block's stacks, all touched at every barrier, then fall in
  // different cache sets (at one offset in their pages, they evicted each other).
  const size_t page = page_size();
  const size_t total = bytes + 2 * page;
  const size_t color = (p.made++ % (page / 64)) * 64;
  char* const m = p.carve(total);
  // The fiber's own record sits at the top of its stack, in the lines that a
  // switch to it touches anyway.
  char* const end = m + total - color;
  auto* f = new (end - (sizeof(fiber) + 63) / 64 * 64) fiber;
  f->map = m;
  f->map_bytes = total;
  f->chunk = p.carving;
  f->bottom = f->map + page;
  f->size = static_cast<size_t>(reinterpret_cast<char*>(f) - f->map) - page;
  f->stack_bytes = bytes;
  char* top = reinterpret_cast<char*>(f);
#if defined(QELCU_UCONTEXT)
  auto* u = new ucontext_fiber;
  getcontext(&u->uc);
  u->uc.uc_stack.ss_sp = f->map + page;
  u->uc.uc_stack.ss_size = bytes;
  u->uc.uc_link = nullptr;
  u->entry = entry;
  u->arg = f;
  f->sp = u;
  starting_fiber = f;
  makecontext(&u->uc, ucontext_start, 0);
#else
  f->sp = initial_frame(top, entry, f);
#endif
  (void)top;
#if defined(QELCU_TSAN)
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

void destroy_fiber(fiber* f) { fiber_maker::destroy(f); }

#if !QELCU_PLAIN_SWITCH
void switch_fiber(fiber* from, fiber* to) {
#if defined(QELCU_TSAN)
  // A CPU thread's own stack, or the fiber a nested launch came from.
  if (from->map == nullptr) from->tsan = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to->tsan, 0);
#endif
#if defined(QELCU_ASAN)
  __sanitizer_start_switch_fiber(&from->fake_stack, to->bottom, to->size);
#endif
#if defined(QELCU_ASAN)
  switched_from = from;
#endif
  fiber* const previous = running_fiber;
  running_fiber = to->map != nullptr ? to : nullptr;
#if defined(QELCU_UCONTEXT)
  // Each fiber's sp holds its ucontext; a CPU thread's own stack gets one on first use.
  if (from->sp == nullptr) from->sp = new ucontext_fiber;
  starting_fiber = to;
  swapcontext(&static_cast<ucontext_fiber*>(from->sp)->uc, &static_cast<ucontext_fiber*>(to->sp)->uc);
#else
  qelcu_fiber_switch(&from->sp, to->sp);
#endif
  running_fiber = previous;
#if defined(QELCU_ASAN)
  const void* came_bottom = nullptr;
  size_t came_size = 0;
  __sanitizer_finish_switch_fiber(from->fake_stack, &came_bottom, &came_size);
  note_bounds(came_bottom, came_size);
#endif
}
#endif

// A fiber's first entry finishes the switch that started it.
void fiber_started() {
#if defined(QELCU_ASAN)
  const void* came_bottom = nullptr;
  size_t came_size = 0;
  __sanitizer_finish_switch_fiber(nullptr, &came_bottom, &came_size);
  note_bounds(came_bottom, came_size);
#endif
}

void report_fiber_overflow(const void* address, const void* context) {
  const fiber* f = running_fiber;
  if (f == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(address);
  const auto lo = reinterpret_cast<uintptr_t>(f->map);
  const uintptr_t guard_end = lo + page_size();
  // A frame larger than a page may step over the guard: then the stack
  // pointer itself has left the stack.
  uintptr_t sp = guard_end;
#if defined(__x86_64__)
  sp = static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  sp = static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.sp);
#else
  (void)context;
#endif
  const bool in_guard = at >= lo && at < guard_end;
  const bool sp_left = sp < guard_end && guard_end - sp <= 64 * 1024;
  if (!in_guard && !sp_left) return;
  line l;
  l.add("qelcuda: a kernel thread overflowed its stack of ");
  l.add_unsigned(f->stack_bytes, 10);
  l.add(" bytes");
  if (const overflow_context* c = running_overflow_context) {
    l.add(" (");
    add_kernel(l, c->kernel_name, c->kernel_address);
    l.add(", grid ");
    add_dims(l, c->grid);
    l.add(", block ");
    add_dims(l, c->block);
    l.add(", blockIdx ");
    add_dims(l, {blockIdx.x, blockIdx.y, blockIdx.z});
    l.add(", threadIdx ");
    add_dims(l, {threadIdx.x, threadIdx.y, threadIdx.z});
    l.add(")");
  }
  l.add("; raise it with cudaDeviceSetLimit(cudaLimitStackSize, bytes) or QELCU_STACK_SIZE");
  die_of(SIGSEGV, l);
}

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  using namespace qelcuda::hostrt;
  if (const cudaError_t e = internal::entry_status()) return e;
  if (limit != cudaLimitStackSize) return internal::fail(cudaErrorUnsupportedLimit);
  if (value > (size_t(1) << 30)) return internal::fail(cudaErrorInvalidValue);
  internal::raise_fiber_stack(value);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
  using namespace qelcuda::hostrt;
  if (const cudaError_t e = internal::entry_status()) return e;
  if (value == nullptr) return internal::fail(cudaErrorInvalidValue);
  if (limit != cudaLimitStackSize) return internal::fail(cudaErrorUnsupportedLimit);
  *value = internal::fiber_stack_bytes();
  return cudaSuccess;
}
