// The race check (QELCU_RACECHECK, set_racecheck): a launch from host code
// runs twice from the same device memory, under its schedule and another, and
// a difference between the two final states fails it (racecheck.cpp).
#pragma once

#include "fault_line.h"
#include "inflight.h"
#include "state.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelcuda {
namespace hostrt {
namespace internal {

// The name of the function or object at `address` as the source spells it,
// from the symbol table of the file it was loaded from; empty where there is
// none (a stripped program). Not for signal handlers: it reads the file.
std::string symbol_name(const void* address);

// "kernel NAME" for a report line: the launch's own name where it knows one
// (`signature`, a kernel_naming name), else the symbol table's, else "kernel at ADDRESS".
void add_kernel_named(line& l, const void* kernel, const char* signature = nullptr);

// How a run of a launch's pieces ended.
enum class outcome { done, threw, no_threads };

// pieces(ctx, s) runs every piece of the launch once under schedule s.
using run_pieces_fn = outcome (*)(void* ctx, const schedule_t& s);

// Runs the launch of `kernel` (its address, for the report) on `device`, whose
// pieces run inside `work`, under the race check: twice, the user's schedule
// last, so that device memory ends as that run left it. A difference, or a
// run that failed where the other did not, is reported on stderr and the
// result is threw (the caller makes it the sticky launch failure). Checked
// launches run one at a time. Copies and fills from host code go on while the
// kernel runs (a kernel may wait for one), wait only while the check copies or
// compares memory, and the bytes they write are kept and not compared
// (racecheck_gate).
outcome run_checked(int device, const void* kernel, const running_work& work, const schedule_t& requested,
                    run_pieces_fn pieces, void* ctx);

// The schedule launches run under, checked when the check is on and the launch
// comes from host code (kernel code's launches are part of the outer one).
template <class Pieces>
outcome run_pieces(int device, const void* kernel, const running_work& work, const schedule_t& requested,
                   const Pieces& pieces) {
  if (!racecheck_on() || in_kernel()) return pieces(requested);
  return run_checked(
      device, kernel, work, requested,
      [](void* p, const schedule_t& s) { return (*static_cast<const Pieces*>(p))(s); },
      const_cast<void*>(static_cast<const void*>(&pieces)));
}

// Held by a copy or fill from host code while it writes [dst, dst + bytes)
// (the address the program gave): with the check on, it waits while a checked
// launch copies or compares memory, and tells a checked launch that runs now
// what it writes, which that launch keeps between its runs and leaves out of
// its comparison.
class racecheck_gate {
 public:
  racecheck_gate(const void* dst, size_t bytes);
  ~racecheck_gate();
  racecheck_gate(const racecheck_gate&) = delete;
  racecheck_gate& operator=(const racecheck_gate&) = delete;

 private:
  void* gate_;  // the lock it holds, if any
};

// A device symbol the program has named to a symbol call: the check saves and
// compares it from then on. Takes the registry lock.
void racecheck_note_symbol(const void* address, size_t size);

// Drops the allowed-to-differ marks inside [base, base + size), memory that is
// being freed. Caller holds the registry lock.
void racecheck_forget(uintptr_t base, size_t size);

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
