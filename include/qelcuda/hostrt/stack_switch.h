/// @file
/// The CPU runtime's switch between the stacks of a block's threads, in line
/// at each waiting point: the block runner's, and the common barrier's in
/// kernel code (block.h). Included by qelcuda/hostrt/block.h.
#pragma once

/// 1 where the switch is these few instructions in line (x86-64); elsewhere
/// the runtime's own call, and barriers take the runtime's way.
#if defined(__x86_64__)
#  define QELCU_SWITCH_IN_LINE 1
#else
#  define QELCU_SWITCH_IN_LINE 0
#endif

#if QELCU_SWITCH_IN_LINE
namespace qelcuda {
namespace hostrt {
namespace detail {

// Saves the running context on its own stack and its stack pointer to *save,
// and resumes the context whose stack pointer is `to_sp`; returns when
// something resumes the one saved. A context is then in the lines its stack
// touches anyway, and the caller may keep the stack pointers of a block's
// threads side by side, the next one's at hand: in a ring of 256 fibers, a
// context in each fiber's record (a line of its own) took a fifth longer.
__attribute__((always_inline)) inline void switch_stack(void** save, void* to_sp) {
  // It pushes below the stack pointer, where a red zone would keep the
  // caller's data: CMakeLists.txt builds the runtime's sources that include
  // this without one (and says so); elsewhere, in a kernel's source among
  // them, the pushes step over it. The registers a callee keeps are clobbered
  // but rbp, so the compiler saves only those it uses.
  __asm__ volatile(
#if !defined(QELCU_NO_RED_ZONE)
      "leaq -128(%%rsp), %%rsp\n\t"
#endif
      "pushq %%rbp\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "movq %%rsp, (%0)\n\t"
      "movq %1, %%rsp\n\t"
      "popq %%rax\n\t"
      "jmpq *%%rax\n"  // not ret: the return predictor's stack stays in step
      "1:\n\t"
      "popq %%rbp\n\t"
#if !defined(QELCU_NO_RED_ZONE)
      "leaq 128(%%rsp), %%rsp\n\t"
#endif
      : "+D"(save), "+S"(to_sp)
      :
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory", "cc",
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15"
#if defined(__AVX512F__)
        , "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
        "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "k1", "k2", "k3", "k4", "k5", "k6", "k7"
#endif
  );
}

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda
#endif
