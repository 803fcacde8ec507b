// The block runner: a launch's blocks on one CPU thread, their threads as a
// loop until one waits, then as fibers that switch straight to one another.
//
// Schedule once a thread of the block has waited: a thread that waits or ends
// hands over to the next runnable thread of its own warp (in lane order after
// it), else of the next warp that has one, else to the first thread not yet
// started, which runs on the fiber of a thread that ended or on a fresh one.
// The last thread to arrive at a barrier or collective goes on without a
// switch. With no runnable thread and none left to start, threads that still
// wait can never be released: the launch fails, as a GPU would hang.
//
// Forward and unchecked (the default), two cases take less: while a block
// has waited at barriers only, its threads run as a ring, each handing over to
// the next that has not returned (the common barrier of it in line in the
// kernel: detail::ring_wait); and a shuffle over the whole warp waits for
// its source lane only (see detail::shuffle_lanes), the common case of it in
// line in the kernel. A warp whose lane waits for a lane not yet started then
// starts the rest from the top down, as a reduction's sources lie above.
//
// Under a schedule other than forward (QELCU_SCHEDULE), blocks are taken in a
// permutation of the grid and each block's threads run in a permutation of
// their own: the plain loop runs them one by one in that order, and a thread
// that waits or ends hands over to the runnable one next after it in the
// order. Strict mode checks every barrier and warp collective for threads
// that wait in different places, and fills dynamic shared memory with poison
// at each block's start.
#include "fault_line.h"
#include "fibers.h"
#include "racecheck.h"
#include "state.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#if defined(__x86_64__) && defined(__linux__)
#  include <link.h>
#endif
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace qelcuda {
namespace hostrt {
namespace internal {
namespace {

using detail::warp_op;

constexpr unsigned lanes = 32;
constexpr unsigned max_warps = max_threads_per_block / lanes;

struct warp_state {
  uint32_t runnable;    // released, waiting to be switched to
  uint32_t waiting;     // parked in a warp collective
  uint32_t at_barrier;  // parked at the block barrier
  uint32_t exited;      // returned, or past the end of a partial warp
  uint32_t dataflow;    // parked in a full-warp shuffle until a source records or a ring slot frees
};

// A lane's part in the collective it waits in.
struct lane_record {
  unsigned long long value;
  unsigned mask;
  int param;
  int width;
  warp_op op;
  unsigned char zero[3] = {};  // so that a lane's call compares as two words
};

static_assert(offsetof(lane_record, mask) == 8 && sizeof(lane_record) == 24, "a call is the record's last 16 bytes");

// The mask, parameter, width and operation of a lane's call.
inline void call_words(const lane_record& l, uint64_t (&w)[2]) {
  std::memcpy(w, reinterpret_cast<const char*>(&l) + offsetof(lane_record, mask), sizeof w);
}

// What a block needs once its threads wait; made at the first wait of a
// launch, so that one whose threads never wait allocates nothing.
struct call_site {
  const char* file;
  int line;
};

bool same_site(const call_site& a, const call_site& b) {
  return a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

using dataflow_lane = detail::shuffle_lanes::lane;
constexpr unsigned ring = detail::shuffle_lanes::ring;
static_assert(sizeof(detail::ring_slots::own) / sizeof(detail::ring_slots::own[0]) == max_threads_per_block,
              "a slot for every thread of a block");
static_assert(sizeof(detail::shuffle_lanes::values) / sizeof(detail::shuffle_lanes::values[0]) == max_threads_per_block,
              "a lane's values for every thread of a block");

// The arrays by thread that kernels' barriers read (detail::ring_slots) come first.
struct block_waits : detail::ring_slots {
  unsigned released_arrived = 0, released_count = 0;  // of the barrier released last
  uint32_t ready_warps = 0;  // a bit for each warp that may have runnable lanes (pick clears stale ones)
  warp_state warps[max_warps];
  // own[t] is kept for the blocks and launches of this nesting level that
  // follow; with the plain switch, its context while it runs no thread is
  // beside the others' (idle_context), as a waiting thread's is (parked_context).
  unsigned owned = 0;  // own[0, owned) may be set
  size_t own_requested = 0;  // the stack size asked for and the process they were made in
  unsigned own_generation = 0;
  lane_record records[max_threads_per_block];
  unsigned long long results[max_threads_per_block];
  call_site sites[max_threads_per_block];  // where each waiting thread waits
  // Under a schedule's order: runnable threads by their position in it.
  uint64_t runnable_positions[max_threads_per_block / 64];
  detail::shuffle_lanes df{};  // full-warp shuffles
  uint32_t df_need[max_threads_per_block];  // while parked: the count of the lane it waits on that releases it

  ~block_waits() { drop_own(); }
  void drop_own() {
    for (unsigned t = 0; t < owned; ++t) {
      if (own[t] != nullptr) destroy_fiber(own[t]);
      own[t] = nullptr;
    }
    owned = 0;
  }
};

// A schedule's order of the running block's threads.
struct thread_order_state {
  uint16_t order[max_threads_per_block];   // position -> linear thread index
  uint16_t position[max_threads_per_block];
};

// The counts, the running thread and the per-thread arrays a barrier in the
// ring needs are its first part (detail::ring_barrier), which kernels read.
struct block_runner : detail::ring_barrier {
  const detail::block_program* program = nullptr;
  dim3 grid, block;
  size_t block_index = 0, end_block = 0;
  unsigned warps_in_block = 0;
  // run_blocks' own context: it runs the blocks, and their threads until one
  // waits; once its thread has ended it waits for the block's end.
  fiber main;
  overflow_context report{};
  std::exception_ptr error;
  block_waits* s = nullptr;
  // A schedule other than forward: its order, and the plain loop's next position.
  schedule_t schedule;
  thread_order_state* order = nullptr;
  unsigned plain_next = 0;
  uint64_t grid_blocks = 0, block_step = 1, block_offset = 0;  // the grid's permutation
  bool strict = false;  // the barrier check, poisoned dynamic shared memory
  bool dataflow = false;  // full-warp shuffles wait for their source lane only (forward, not strict)
  bool lean = false;      // barriers skip the checks (forward, not strict)
  // A lean block whose threads have waited at barriers only runs them as a
  // ring: each that waits or ends hands over to the next one that has not
  // returned, which is always released (or not yet started), so that no
  // thread's state needs keeping but whether it returned. ring_releaser is
  // the thread that released the last barrier (-1 before the first): the
  // threads from it up to the running one wait at the next.
  bool ring = false;
  int ring_releaser = -1;
  // Once a lane waits for a source lane that has not started, the rest of its
  // warp starts from the top down (sources of shuffles down lie above):
  // threads [next_unstarted, top_unstarted) are then those not started.
  bool top_down = false;
  unsigned top_unstarted = 0;
  int returned_source = -1;  // strict: thread << 5 | source lane of a shuffle that read a returned lane
};

// ---- dynamic shared memory limits ------------------------------------------------
std::mutex shared_limits_mutex;
std::unordered_map<const void*, size_t>& shared_limits() {
  static std::unordered_map<const void*, size_t> limits;
  return limits;
}

thread_local block_runner* running = nullptr;

// On the path of every wait: inlined into the public entry points, so that a
// waiting thread's stack holds as few frames to come back through as can be.
#define QELCU_WAIT_PATH __attribute__((always_inline)) inline
// One per nesting level (a kernel may launch another on its own CPU thread).
thread_local std::vector<std::unique_ptr<block_waits>> wait_states;
thread_local size_t runner_depth = 0;
thread_local thread_order_state top_order;
thread_local std::vector<std::unique_ptr<thread_order_state>> order_states;
// Dynamic shared memory, one buffer per nesting level.
thread_local std::vector<std::vector<unsigned char>> shared_buffers;

void fiber_main(void* self);

[[noreturn]] void no_block(const char* what) {
  std::fprintf(stderr,
               "qelcuda: %s called outside a block of a kernel launch (host code, or a grid-stride body run row "
               "by row, cannot wait)\n",
               what);
  __trap();
}

// The block a schedule takes k-th: forward, reversed, or an affine permutation
// of the grid.
uint64_t scheduled_block(const block_runner& r, uint64_t k) {
  switch (r.schedule.order) {
    case thread_order::forward: break;
    case thread_order::reverse: return r.grid_blocks - 1 - k;
    case thread_order::shuffle:
      return static_cast<uint64_t>((static_cast<unsigned __int128>(r.block_step) * k + r.block_offset) % r.grid_blocks);
  }
  return k;
}

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void set_block_index(block_runner& r) {
  size_t b = r.order ? scheduled_block(r, r.block_index) : r.block_index;
  const unsigned x = static_cast<unsigned>(b % r.grid.x);
  b /= r.grid.x;
  blockIdx = uint3{x, static_cast<unsigned>(b % r.grid.y), static_cast<unsigned>(b / r.grid.y)};
}

// Makes thread t the running one once the block's threads wait.
QELCU_WAIT_PATH void set_thread(block_runner& r, unsigned t) {
  r.current = t;
  if (r.flat) {
    threadIdx.x = t;  // run_blocks cleared y and z, and nothing in the launch sets them
  } else {
    threadIdx = r.s->thread_index[t];  // no division on the wait path
  }
}

unsigned linear_thread(const block_runner& r) { return threadIdx.x + r.block.x * (threadIdx.y + r.block.y * threadIdx.z); }

// The running block's order of threads: reversed, or shuffled from the seed
// and the block's index, so that every block has an order of its own.
void order_threads(block_runner& r) {
  uint16_t* const order = r.order->order;
  for (unsigned q = 0; q < r.n; ++q) order[q] = static_cast<uint16_t>(r.schedule.order == thread_order::reverse ? r.n - 1 - q : q);
  if (r.schedule.order == thread_order::shuffle) {
    uint64_t state = mix(r.schedule.seed ^ mix(scheduled_block(r, r.block_index)));
    for (unsigned q = r.n - 1; q > 0; --q) {
      state = mix(state);
      const unsigned j = static_cast<unsigned>((static_cast<unsigned __int128>(state) * (q + 1)) >> 64);
      std::swap(order[q], order[j]);
    }
  }
  for (unsigned q = 0; q < r.n; ++q) r.order->position[order[q]] = static_cast<uint16_t>(q);
  r.plain_next = 0;
}

// The next thread not yet started, in the block's order.
unsigned take_unstarted(block_runner& r) {
  if (r.top_down) {
    const unsigned t = --r.top_unstarted;
    if (r.top_unstarted == r.next_unstarted) {  // the warp has started: on from the next
      r.top_down = false;
      r.next_unstarted = std::min(r.n, (t / 32 + 1) * 32);
    }
    return t;
  }
  const unsigned q = r.next_unstarted++;
  return r.order ? r.order->order[q] : q;
}

bool unstarted(const block_runner& r, unsigned t) {
  return t >= r.next_unstarted && (!r.top_down || t < r.top_unstarted);
}

// Threads of warp w that became runnable, for the order's pick.
QELCU_WAIT_PATH void made_runnable(block_runner& r, unsigned w, uint32_t which) {
  if (!r.order) return;
  for (; which != 0; which &= which - 1) {
    const unsigned q = r.order->position[w * 32 + static_cast<unsigned>(__builtin_ctz(which))];
    r.s->runnable_positions[q / 64] |= uint64_t(1) << (q % 64);
  }
}

QELCU_WAIT_PATH void not_runnable(block_runner& r, unsigned t) {
  if (!r.order) return;
  const unsigned q = r.order->position[t];
  r.s->runnable_positions[q / 64] &= ~(uint64_t(1) << (q % 64));
}

uint32_t bit(unsigned lane) { return uint32_t(1) << lane; }

// Lanes of warp w that exist.
uint32_t existing_lanes(const block_runner& r, unsigned w) {
  const unsigned count = std::min(lanes, r.n - w * lanes);
  return count == lanes ? ~uint32_t(0) : bit(count) - 1;
}

// The ring begins or ends: kernels' barriers see it in line (ring_wait)
// with the plain switch alone, whose contexts are stack pointers.
void set_ring(block_runner& r, bool ring) {
  r.ring = ring;
#if QELCU_PLAIN_SWITCH && QELCU_SWITCH_IN_LINE
  detail::running_ring = ring ? &r : nullptr;
#endif
}

block_waits& waits_of(block_runner& r) {
  if (r.s == nullptr) {
    if (wait_states.size() < runner_depth) wait_states.resize(runner_depth);
    if (!wait_states[runner_depth - 1]) wait_states[runner_depth - 1] = std::make_unique<block_waits>();
    r.s = wait_states[runner_depth - 1].get();
    r.slots = r.s;
    // Once a launch, while none of them runs: fibers of a size since raised,
    // or of the process before a fork, make way for new ones.
    if (r.s->own_requested != requested_stack_bytes() || r.s->own_generation != process_generation()) {
      r.s->drop_own();
      r.s->own_requested = requested_stack_bytes();
      r.s->own_generation = process_generation();
    }
    if (!r.flat) {
      uint3 i{0, 0, 0};
      for (unsigned t = 0; t < r.n; ++t) {
        r.s->thread_index[t] = i;
        if (++i.x == r.block.x) {
          i.x = 0;
          if (++i.y == r.block.y) i.y = 0, ++i.z;
        }
      }
    }
  }
  return *r.s;
}

// The first wait of a block: the threads before the waiting one have returned.
void enter_waiting(block_runner& r) {
  waits_of(r);
  detail::threads_wait = true;
  r.barrier_arrived = r.barrier_count = 0;
  r.s->ready_warps = 0;
  r.top_down = false;
  set_ring(r, r.lean);
  r.ring_releaser = -1;
  if (r.order) {
    // The threads before the waiting one in the order have returned.
    if (r.schedule.order == thread_order::reverse) {  // run_down's loop: the waiting thread is threadIdx's
      r.current = linear_thread(r);
      r.plain_next = r.n - r.current;
    }
    const unsigned p = r.plain_next - 1;
    r.next_unstarted = p + 1;
    r.exited = p;
    for (unsigned w = 0; w < r.warps_in_block; ++w) r.s->warps[w] = warp_state{0, 0, 0, ~existing_lanes(r, w), 0};
    for (unsigned q = 0; q < p; ++q) {
      const unsigned u = r.order->order[q];
      r.s->warps[u / lanes].exited |= bit(u % lanes);
    }
    std::memset(r.s->runnable_positions, 0, sizeof r.s->runnable_positions);
    return;
  }
  const unsigned t = linear_thread(r);
  r.current = t;
  r.next_unstarted = t + 1;
  r.exited = t;
  r.ring_first = t;
  for (unsigned w = 0; w < r.warps_in_block; ++w) {
    const unsigned first = w * lanes;
    const uint32_t returned = t >= first + lanes ? ~uint32_t(0) : t <= first ? 0 : bit(t - first) - 1;
    r.s->warps[w] = warp_state{0, 0, 0, returned | ~existing_lanes(r, w), 0};
  }
}

// ---- collectives -----------------------------------------------------------------
void report_returned_source(block_runner& r);

unsigned long long shuffled(block_runner& r, unsigned base, unsigned lane, uint32_t group) {
  const lane_record& me = r.s->records[base + lane];
  const int j = detail::shuffle_source(lane, me.op, me.param, me.width);
  const bool valid = j >= 0;
  if (!valid || (group & bit(static_cast<unsigned>(j))) == 0) {
    // A GPU gives an undefined value for a source lane that has returned.
    if (valid && r.strict && r.returned_source < 0 && (me.mask & bit(static_cast<unsigned>(j))) != 0 &&
        (existing_lanes(r, base / lanes) & bit(static_cast<unsigned>(j))) != 0)
      r.returned_source = static_cast<int>(base + lane) << 5 | j;
    return me.value;
  }
  return r.s->records[base + static_cast<unsigned>(j)].value;
}

// Completes the collective that the lanes of `group` in warp w wait in, when
// they all wait in the same one; false otherwise.
bool complete(block_runner& r, unsigned w, uint32_t group) {
  warp_state& ws = r.s->warps[w];
  const unsigned base = w * lanes;
  const lane_record* const rec = r.s->records + base;
  const lane_record& first = rec[__builtin_ctz(group)];
  bool uniform = true;  // every lane with the same source parameter and width
  // The whole warp in one call alike (the common case): one pass over the calls.
  bool alike = group == ~uint32_t(0) && (first.mask & ~ws.exited) == group;
  if (alike) {
    uint64_t want[2], differ = 0;
    call_words(first, want);
    for (unsigned l = 0; l < lanes; ++l) {
      uint64_t got[2];
      call_words(rec[l], got);
      differ |= (got[0] ^ want[0]) | (got[1] ^ want[1]);
    }
    alike = differ == 0;
  }
  for (uint32_t m = alike ? 0 : group; m != 0; m &= m - 1) {
    const lane_record& l = rec[__builtin_ctz(m)];
    if (l.op != first.op || (l.mask & ~ws.exited) != group) return false;
    uniform = uniform && l.param == first.param && l.width == first.width;
  }
  unsigned long long* out = r.s->results + base;
  // The common shuffle: a whole warp, one width of 32 and one offset.
  if (uniform && group == ~uint32_t(0) && first.width == static_cast<int>(lanes)) {
    const unsigned b = static_cast<unsigned>(first.param) & 31u;
    bool done = true;
    switch (first.op) {
      case warp_op::shfl_down:  // in two runs, without a choice per lane
        for (unsigned l = 0; l + b < lanes; ++l) out[l] = rec[l + b].value;
        for (unsigned l = lanes - b; l < lanes; ++l) out[l] = rec[l].value;
        break;
      case warp_op::shfl_xor:
        for (unsigned l = 0; l < lanes; ++l) out[l] = rec[l ^ b].value;
        break;
      case warp_op::shfl_up:
        for (unsigned l = 0; l < b; ++l) out[l] = rec[l].value;
        for (unsigned l = b; l < lanes; ++l) out[l] = rec[l - b].value;
        break;
      case warp_op::shfl_idx:
        for (unsigned l = 0; l < lanes; ++l) out[l] = rec[b].value;
        break;
      default: done = false; break;
    }
    if (done) {
      ws.waiting &= ~group;
      ws.runnable |= group;
      r.s->ready_warps |= bit(w);
      made_runnable(r, w, group);
      return true;
    }
  }
  const auto each = [&](auto&& f) {
    for (uint32_t m = group; m != 0; m &= m - 1) f(static_cast<unsigned>(__builtin_ctz(m)));
  };
  uint32_t votes = 0;
  switch (first.op) {
    case warp_op::sync: break;
    case warp_op::shfl_idx:
    case warp_op::shfl_up:
    case warp_op::shfl_down:
    case warp_op::shfl_xor:
      each([&](unsigned l) { out[l] = shuffled(r, base, l, group); });
      if (r.returned_source >= 0) {
        report_returned_source(r);
        return true;
      }
      break;
    case warp_op::ballot:
    case warp_op::vote_all:
      each([&](unsigned l) {
        if (r.s->records[base + l].value != 0) votes |= bit(l);
      });
      each([&](unsigned l) { out[l] = first.op == warp_op::ballot ? votes : votes == group; });
      break;
    case warp_op::match_any:
      each([&](unsigned l) {
        uint32_t same = 0;
        each([&](unsigned k) {
          if (r.s->records[base + k].value == r.s->records[base + l].value) same |= bit(k);
        });
        out[l] = same;
      });
      break;
    case warp_op::match_all: {
      bool all = true;
      each([&](unsigned l) { all = all && r.s->records[base + l].value == first.value; });
      each([&](unsigned l) { out[l] = all ? (group | (1ull << 32)) : 0; });
      break;
    }
    default: {  // the reductions, on 32 bits, from the operation's identity
      uint32_t acc = 0;
      if (first.op == warp_op::reduce_and || first.op == warp_op::reduce_umin) acc = ~uint32_t(0);
      if (first.op == warp_op::reduce_min) acc = 0x7FFFFFFFu;
      if (first.op == warp_op::reduce_max) acc = 0x80000000u;
      each([&](unsigned l) {
        const uint32_t v = static_cast<uint32_t>(r.s->records[base + l].value);
        switch (first.op) {
          case warp_op::reduce_add: acc += v; break;
          case warp_op::reduce_min: acc = static_cast<int32_t>(v) < static_cast<int32_t>(acc) ? v : acc; break;
          case warp_op::reduce_max: acc = static_cast<int32_t>(v) > static_cast<int32_t>(acc) ? v : acc; break;
          case warp_op::reduce_umin: acc = v < acc ? v : acc; break;
          case warp_op::reduce_umax: acc = v > acc ? v : acc; break;
          case warp_op::reduce_and: acc &= v; break;
          case warp_op::reduce_or: acc |= v; break;
          case warp_op::reduce_xor: acc ^= v; break;
          default: break;
        }
      });
      each([&](unsigned l) { out[l] = acc; });
      break;
    }
  }
  ws.waiting &= ~group;
  ws.runnable |= group;
  r.s->ready_warps |= bit(w);
  made_runnable(r, w, group);
  return true;
}

// After a lane of warp w returned: collectives it no longer holds back.
void recheck_warp(block_runner& r, unsigned w) {
  warp_state& ws = r.s->warps[w];
  for (uint32_t pending = ws.waiting; pending != 0;) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(pending));
    const uint32_t group = (r.s->records[w * lanes + lane].mask & ~ws.exited) | bit(lane);
    pending &= ~group;
    if ((group & ~ws.waiting) == 0) complete(r, w, group);
  }
}

void release_barrier(block_runner& r) {
  r.s->released_arrived = r.barrier_arrived;
  r.s->released_count = r.barrier_count;
  r.barrier_arrived = r.barrier_count = 0;
  for (unsigned w = 0; w < r.warps_in_block; ++w) {
    if (r.s->warps[w].at_barrier != 0) r.s->ready_warps |= bit(w);
    r.s->warps[w].runnable |= r.s->warps[w].at_barrier;
    made_runnable(r, w, r.s->warps[w].at_barrier);
    r.s->warps[w].at_barrier = 0;
  }
}

// ---- the ring ----------------------------------------------------------------------
QELCU_WAIT_PATH void release_ring(block_runner& r) {
  block_waits& s = *r.s;
  s.released_arrived = r.barrier_arrived;
  s.released_count = r.barrier_count;
  r.barrier_arrived = r.barrier_count = 0;
  r.ring_releaser = static_cast<int>(r.current);
}

// The first thread after t, cyclically, that has not returned (t itself when none other is left).
QELCU_WAIT_PATH unsigned ring_next(const block_runner& r, unsigned t) {
  // While none has returned since the first wait, those left are [ring_first, n).
  if (__builtin_expect(r.exited == r.ring_first, 1)) return __builtin_expect(t + 1 < r.n, 1) ? t + 1 : r.ring_first;
  const unsigned w = t / lanes, lane = t % lanes;
  if (lane != lanes - 1 && (r.s->warps[w].exited & bit(lane + 1)) == 0) return t + 1;
  const uint32_t after = ~r.s->warps[w].exited & ((~uint32_t(0) << lane) << 1);
  if (after != 0) return w * lanes + static_cast<unsigned>(__builtin_ctz(after));
  for (unsigned k = 1; k <= r.warps_in_block; ++k) {
    const unsigned v = (w + k) % r.warps_in_block;
    const uint32_t live = ~r.s->warps[v].exited;
    if (live != 0) return v * lanes + static_cast<unsigned>(__builtin_ctz(live));
  }
  return t;
}

// Leaves the ring for the general schedule, whose state it works out: the
// threads that ran since the last release wait at the barrier, the rest are released.
void leave_ring(block_runner& r) {
  if (!r.ring) return;
  set_ring(r, false);
  block_waits& s = *r.s;
  for (unsigned w = 0; w < r.warps_in_block; ++w) s.warps[w].runnable = s.warps[w].at_barrier = 0;
  const unsigned c = r.current;
  const auto mark = [&](unsigned t, bool waits) {
    warp_state& ws = s.warps[t / lanes];
    if (t == c || (ws.exited & bit(t % lanes)) != 0) return;
    if (waits) {
      ws.at_barrier |= bit(t % lanes);
    } else {
      ws.runnable |= bit(t % lanes);
      s.ready_warps |= bit(t / lanes);
    }
  };
  if (r.ring_releaser < 0) {
    for (unsigned t = 0; t < r.next_unstarted; ++t) mark(t, true);
    return;
  }
  const unsigned from = static_cast<unsigned>(r.ring_releaser);
  for (unsigned t = from; t != c; t = (t + 1) % r.n) mark(t, true);
  for (unsigned t = (c + 1) % r.n; t != from; t = (t + 1) % r.n) mark(t, false);
}

// ---- scheduling ------------------------------------------------------------------
// Under a schedule's order: the runnable thread next after the current one in
// it, wrapping around, or -1.
int pick_in_order(const block_runner& r) {
  const unsigned words = (r.n + 63) / 64, p = r.order->position[r.current];
  const uint64_t* const runnable = r.s->runnable_positions;
  const auto found = [&](unsigned word, uint64_t m) {
    return static_cast<int>(r.order->order[word * 64 + static_cast<unsigned>(__builtin_ctzll(m))]);
  };
  const uint64_t above = p % 64 == 63 ? 0 : runnable[p / 64] & (~uint64_t(0) << (p % 64 + 1));
  if (above != 0) return found(p / 64, above);
  for (unsigned k = p / 64 + 1; k < words; ++k)
    if (runnable[k] != 0) return found(k, runnable[k]);
  for (unsigned k = 0; k <= p / 64; ++k)
    if (runnable[k] != 0) return found(k, runnable[k]);
  return -1;
}

// The next runnable thread, or -1.
QELCU_WAIT_PATH int pick(const block_runner& r) {
  if (r.order) return pick_in_order(r);
  const unsigned w = r.current / lanes, lane = r.current % lanes;
  const uint32_t mine = r.s->warps[w].runnable;
  if (mine != 0) {
    const uint32_t after = lane == lanes - 1 ? 0 : mine & (~uint32_t(0) << (lane + 1));
    return static_cast<int>(w * lanes + static_cast<unsigned>(__builtin_ctz(after != 0 ? after : mine)));
  }
  // The first warp after w, cyclically, that has one: without a scan of every
  // warp while none has (each thread's first wait).
  for (uint32_t others = r.s->ready_warps & ~bit(w); others != 0;) {
    const uint32_t later = others & ~((bit(w) << 1) - 1);
    const unsigned v = static_cast<unsigned>(__builtin_ctz(later != 0 ? later : others));
    if (r.s->warps[v].runnable != 0) return static_cast<int>(v * lanes + static_cast<unsigned>(__builtin_ctz(r.s->warps[v].runnable)));
    r.s->ready_warps &= ~bit(v);
    others &= ~bit(v);
  }
  return -1;
}

// Nothing can run and threads still wait: they are released only to unwind.
void abort_waiting(block_runner& r, const char* why) {
  if (why != nullptr) {
    std::fprintf(stderr, "qelcuda: %s in block (%u,%u,%u): the launch fails\n", why, blockIdx.x, blockIdx.y,
                 blockIdx.z);
  }
  if (!r.error) r.error = std::make_exception_ptr(kernel_trap{});
  r.aborting = true;
  for (unsigned w = 0; w < r.warps_in_block; ++w) {
    warp_state& ws = r.s->warps[w];
    ws.runnable |= ws.waiting | ws.at_barrier | ws.dataflow;
    made_runnable(r, w, ws.waiting | ws.at_barrier | ws.dataflow);
    ws.waiting = ws.at_barrier = ws.dataflow = 0;
  }
  r.s->ready_warps = r.warps_in_block == max_warps ? ~uint32_t(0) : bit(r.warps_in_block) - 1;
}

// ---- strict mode: where threads wait ------------------------------------------------
const char* op_name(warp_op op) {
  switch (op) {
    case warp_op::sync: return "__syncwarp";
    case warp_op::shfl_idx: return "__shfl_sync";
    case warp_op::shfl_up: return "__shfl_up_sync";
    case warp_op::shfl_down: return "__shfl_down_sync";
    case warp_op::shfl_xor: return "__shfl_xor_sync";
    case warp_op::ballot: return "__ballot_sync";
    case warp_op::vote_all: return "__all_sync";
    case warp_op::match_any: return "__match_any_sync";
    case warp_op::match_all: return "__match_all_sync";
    case warp_op::reduce_add: return "__reduce_add_sync";
    case warp_op::reduce_min:
    case warp_op::reduce_umin: return "__reduce_min_sync";
    case warp_op::reduce_max:
    case warp_op::reduce_umax: return "__reduce_max_sync";
    case warp_op::reduce_and: return "__reduce_and_sync";
    case warp_op::reduce_or: return "__reduce_or_sync";
    case warp_op::reduce_xor: return "__reduce_xor_sync";
  }
  return "a warp collective";
}

line finding(const block_runner& r) {
  line l;
  l.add("qelcuda barrier check: ");
  add_kernel_named(l, r.program->kernel_address, r.program->kernel_name);
  l.add(", block ");
  add_dims(l, {blockIdx.x, blockIdx.y, blockIdx.z});
  return l;
}

void add_thread(line& l, const block_runner& r, unsigned t) {
  l.add("threadIdx ");
  add_dims(l, {t % r.block.x, t / r.block.x % r.block.y, t / r.block.x / r.block.y});
}

void add_site(line& l, const call_site& site) {
  l.add(site.file);
  l.add(":");
  l.add_unsigned(static_cast<unsigned>(site.line), 10);
}

// Where thread t is: at the barrier, in a collective, or returned.
void add_place(line& l, const block_runner& r, unsigned t) {
  const warp_state& ws = r.s->warps[t / lanes];
  const uint32_t b = bit(t % lanes);
  if ((ws.exited & b) != 0) {
    l.add("has returned");
    return;
  }
  if ((ws.waiting & b) != 0) {
    l.add("waits in ");
    l.add(op_name(r.s->records[t].op));
  } else {
    l.add("waits at the barrier");
  }
  l.add(" at ");
  add_site(l, r.s->sites[t]);
}

// Ends the line with what replays it, writes it once per launch, and ends the
// block: its waiting threads unwind and the launch fails.
void report_finding(block_runner& r, line& l) {
  l.add(" (QELCU_STRICT=1 QELCU_SCHEDULE=");
  l.add(schedule_text(r.schedule).c_str());
  l.add(" replays it)");
  if (piece_reported == nullptr || !piece_reported->exchange(true)) l.write_out();
  abort_waiting(r, nullptr);
}

// When every thread has arrived: true when they all wait at one barrier;
// otherwise reports the first two places.
bool barrier_agrees(block_runner& r) {
  int first = -1, other = -1;
  unsigned at_first = 0, at_other = 0;
  for (unsigned w = 0; w < r.warps_in_block; ++w) {
    for (uint32_t m = r.s->warps[w].at_barrier; m != 0; m &= m - 1) {
      const unsigned t = w * lanes + static_cast<unsigned>(__builtin_ctz(m));
      if (first < 0) first = static_cast<int>(t);
      if (same_site(r.s->sites[t], r.s->sites[first])) {
        ++at_first;
      } else {
        if (other < 0) other = static_cast<int>(t);
        at_other += same_site(r.s->sites[t], r.s->sites[other]);
      }
    }
  }
  if (other < 0) return true;
  line l = finding(r);
  const auto add_group = [&](const char* before, int t, unsigned count, const char* verb) {
    l.add(before);
    add_thread(l, r, static_cast<unsigned>(t));
    l.add(" and ");
    l.add_unsigned(count - 1, 10);
    l.add(verb);
    add_site(l, r.s->sites[t]);
  };
  add_group(": ", first, at_first, " more wait at the barrier at ");
  add_group(", ", other, at_other, " more at the barrier at ");
  report_finding(r, l);
  return false;
}

// True when lane b of warp w, named by the collective lane a waits in, waits
// somewhere else: at the barrier, or in another collective (__syncwarp in
// another place is the same one, as on a GPU). A lane that has returned is
// left out of a collective, as a GPU leaves the non-exited lanes to it (only
// reading its value is wrong: see complete), but not out of a __syncwarp,
// whose mask must name no lane that has exited.
bool takes_no_part(const block_runner& r, unsigned w, unsigned a, unsigned b) {
  const warp_state& ws = r.s->warps[w];
  const uint32_t m = bit(b);
  if ((ws.at_barrier & m) != 0) return true;
  if ((ws.exited & m) != 0)
    return (existing_lanes(r, w) & m) != 0 && r.s->records[w * lanes + a].op == warp_op::sync;
  if ((ws.waiting & m) == 0) return false;  // still on its way
  const unsigned ta = w * lanes + a, tb = w * lanes + b;
  const warp_op x = r.s->records[ta].op, y = r.s->records[tb].op;
  if (x == warp_op::sync && y == warp_op::sync) return false;
  return x != y || !same_site(r.s->sites[ta], r.s->sites[tb]);
}

// The start of a line about thread t of the running block, waiting in a
// collective: "..., warp W: lane L (threadIdx ...) waits in OP at SITE with mask M".
line collective_finding(const block_runner& r, unsigned t) {
  line l = finding(r);
  l.add(", warp ");
  l.add_unsigned(t / lanes, 10);
  l.add(": lane ");
  l.add_unsigned(t % lanes, 10);
  l.add(" (");
  add_thread(l, r, t);
  l.add(") ");
  add_place(l, r, t);
  l.add(" with mask ");
  l.add_address(r.s->records[t].mask);
  return l;
}

// After lane `me` of warp w arrived somewhere or returned: false, reported,
// when it and a lane whose collective names it (or that its own collective
// names) cannot meet.
bool lanes_agree(block_runner& r, unsigned w, unsigned me) {
  const warp_state& ws = r.s->warps[w];
  int a = -1, b = -1;
  if ((ws.waiting & bit(me)) != 0) {
    for (uint32_t m = r.s->records[w * lanes + me].mask & ~bit(me); m != 0 && a < 0; m &= m - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctz(m));
      if (takes_no_part(r, w, me, j)) a = static_cast<int>(me), b = static_cast<int>(j);
    }
  }
  for (uint32_t m = ws.waiting & ~bit(me); m != 0 && a < 0; m &= m - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
    if ((r.s->records[w * lanes + l].mask & bit(me)) != 0 && takes_no_part(r, w, l, me))
      a = static_cast<int>(l), b = static_cast<int>(me);
  }
  if (a < 0) return true;
  line l = collective_finding(r, w * lanes + static_cast<unsigned>(a));
  l.add(", but lane ");
  l.add_unsigned(static_cast<unsigned>(b), 10);
  l.add(", which it names, ");
  add_place(l, r, w * lanes + static_cast<unsigned>(b));
  report_finding(r, l);
  return false;
}

// A shuffle read a lane of its mask that has returned (strict mode).
void report_returned_source(block_runner& r) {
  const unsigned t = static_cast<unsigned>(r.returned_source) >> 5, j = static_cast<unsigned>(r.returned_source) & 31u;
  r.returned_source = -1;
  line l = collective_finding(r, t);
  l.add(" and reads lane ");
  l.add_unsigned(j, 10);
  l.add(", which has returned");
  report_finding(r, l);
}

// The calling thread found what it reports: it unwinds too.
[[noreturn]] void end_with_finding(block_runner& r) {
  r.s->warps[r.current / lanes].runnable &= ~bit(r.current % lanes);
  not_runnable(r, r.current);
  throw kernel_trap{};
}

// Where the context of the block's waiting thread t is: with the plain
// switch, its stack pointer beside the other threads' (switch_stack); else
// in its fiber's record, for the sanitizers' switch.
QELCU_WAIT_PATH void** parked_context(block_waits& s, unsigned t) {
#if QELCU_PLAIN_SWITCH
  return &s.contexts[t];
#else
  return &s.fibers[t]->sp;
#endif
}

// Where fiber f, own[index], has its context while it runs no thread.
QELCU_WAIT_PATH void** idle_context(block_waits& s, unsigned index, fiber* f) {
#if QELCU_PLAIN_SWITCH
  (void)f;
  return &s.idle[index];
#else
  (void)s;
  (void)index;
  return &f->sp;
#endif
}

// Leaves the running context, `from`'s, saving it to *save, for `to`'s at *load.
QELCU_WAIT_PATH void switch_to(fiber* from, void** save, fiber* to, void* const* load) {
#if QELCU_PLAIN_SWITCH
  (void)from;
  running_fiber = to;
  switch_stack(save, *load);
#else
  (void)save;
  (void)load;
  switch_fiber(from, to);
#endif
}

// Thread t is to run next, from contexts[t] (the parked or the idle ones):
// with the plain switch, the next one's context is fetched ahead.
QELCU_WAIT_PATH void prefetch_after(const block_runner& r, void* const* contexts, unsigned t) {
#if QELCU_PLAIN_SWITCH
  detail::prefetch_after(contexts, t, r.n);
#else
  (void)r;
  (void)contexts;
  (void)t;
#endif
}

// Makes runnable thread t the running one; returns the fiber to switch to.
QELCU_WAIT_PATH fiber* to_resume(block_runner& r, unsigned t) {
  r.s->warps[t / lanes].runnable &= ~bit(t % lanes);
  not_runnable(r, t);
  set_thread(r, t);
  fiber* to = r.s->fibers[t];
  // No prefetch of the next thread's context: with a CPU thread's stacks carved
  // at one stride, one after another, it measured 2-5% slower per wait than none.
  r.running_fiber = to;
  return to;
}

// Thread `me`, running on `self`, waits; thread t goes on.
QELCU_WAIT_PATH void resume(block_runner& r, fiber* self, unsigned me, unsigned t) {
  fiber* const to = to_resume(r, t);
  if (t != me) switch_to(self, parked_context(*r.s, me), to, parked_context(*r.s, t));  // an aborted block may release the caller itself
}

__attribute__((noinline)) fiber* make_own(block_waits& s, unsigned t) {
  fiber* const f = make_fiber(fiber_main);
  f->index = t;
  s.idle[t] = f->sp;
  s.own[t] = f;
  s.owned = std::max(s.owned, t + 1);
  return f;
}

// Thread `me`, running on `self`, waits; thread t, not yet started, starts
// on its own fiber, whose context is fetched for the start after.
QELCU_WAIT_PATH void start_thread(block_runner& r, fiber* self, unsigned me, unsigned t) {
  block_waits& s = *r.s;
  fiber* f = s.own[t];
  if (__builtin_expect(f == nullptr, 0)) f = make_own(s, t);
  prefetch_after(r, s.idle, t);
  set_thread(r, t);
  r.running_fiber = f;
  switch_to(self, parked_context(s, me), f, idle_context(s, t, f));
}

// The calling thread waits: runs others until it is released.
QELCU_WAIT_PATH void park(block_runner& r) {
  fiber* const self = r.running_fiber;
  const unsigned me = r.current;
  r.s->fibers[me] = self;
  int next = r.top_down && !r.aborting ? -1 : pick(r);
  if (next < 0 && (r.aborting || r.next_unstarted == r.n)) {
    abort_waiting(r, r.aborting ? nullptr : "every remaining thread waits at a barrier or warp collective that cannot complete");
    next = pick(r);
  }
  if (next >= 0) {
    resume(r, self, me, static_cast<unsigned>(next));
  } else {
    start_thread(r, self, me, take_unstarted(r));
  }
  if (r.aborting) throw kernel_trap{};
}

// A barrier in the ring: the next thread is a fresh one or one released.
QELCU_WAIT_PATH void park_in_ring(block_runner& r, block_waits& s, unsigned t) {
  fiber* const self = r.running_fiber;
  s.fibers[t] = self;
  if (r.next_unstarted < r.n) {
    start_thread(r, self, t, r.next_unstarted++);  // in index order: the ring has no schedule of its own
  } else {
    const unsigned next = ring_next(r, t);
    set_thread(r, next);
    fiber* const to = s.fibers[next];
    r.running_fiber = to;
    prefetch_after(r, s.contexts, next);
    switch_to(self, parked_context(s, t), to, parked_context(s, next));
  }
  if (r.aborting) throw kernel_trap{};
}

// A thread arrives at a barrier in the ring: it releases it, or hands over.
QELCU_WAIT_PATH void arrive_in_ring(block_runner& r, block_waits& s) {
  const unsigned arrived = r.barrier_arrived + 1;
  r.barrier_arrived = arrived;
  if (arrived + r.exited != r.n) {
    park_in_ring(r, s, r.current);
  } else {
    release_ring(r);
  }
}

// ---- full-warp shuffles -------------------------------------------------------------
QELCU_WAIT_PATH void release_dataflow(block_runner& r, unsigned w, uint32_t which) {
  warp_state& ws = r.s->warps[w];
  ws.dataflow &= ~which;
  ws.runnable |= which;
  r.s->ready_warps |= bit(w);
}

// Releases the lanes in `waiters` (of warp w) whose need `count` meets; returns those left.
uint32_t release_met(block_runner& r, unsigned w, uint32_t waiters, uint32_t count) {
  uint32_t met = 0;
  for (uint32_t m = waiters; m != 0; m &= m - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
    if (r.s->df_need[w * lanes + l] <= count) met |= bit(l);
  }
  if (met != 0) release_dataflow(r, w, met);
  return waiters & ~met;
}

// Lanes of warp w that have not returned: before the first wait, the running
// lane and those after it.
uint32_t live_lanes(const block_runner& r, unsigned w, unsigned lane) {
  if (detail::threads_wait) return ~r.s->warps[w].exited;
  return existing_lanes(r, w) & ~(bit(lane) - 1);
}

// Thread t has returned: lanes waiting on it read their own value or find the ring's floor moved.
void dataflow_lane_ended(block_runner& r, unsigned t) {
  const unsigned w = t / lanes;
  if ((r.s->df.fresh & bit(w)) == 0) return;
  dataflow_lane& d = r.s->df.lanes[t];
  const uint32_t all = d.waiters | d.pass_waiters;
  d.waiters = d.pass_waiters = 0;
  if (all != 0) release_dataflow(r, w, all);
}

// Parks lane `lane` of warp w until what it waits for; before the block's first
// wait, first makes the running thread a waiting one.
void park_dataflow(block_runner& r, unsigned w, unsigned lane) {
  if (!detail::threads_wait) enter_waiting(r);
  leave_ring(r);
  r.s->warps[w].dataflow |= bit(lane);
  park(r);
}

// Before lane `lane` (thread t) of warp w records its k-th call: waits until
// every other lane that has not returned has read call k - ring, whose slot it reuses.
__attribute__((noinline)) void wait_for_ring_slot(block_runner& r, unsigned t, uint32_t k) {
  block_waits& s = *r.s;
  const unsigned w = t / lanes, lane = t % lanes, base = w * lanes;
  for (;;) {
    const uint32_t live = live_lanes(r, w, lane) & ~bit(lane);
    int slowest = -1;
    uint32_t floor = k;
    for (uint32_t m = live; m != 0; m &= m - 1) {
      const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
      if (s.df.lanes[base + l].passed < floor) {
        floor = s.df.lanes[base + l].passed;
        slowest = static_cast<int>(l);
      }
    }
    s.df.floor[w] = floor;
    if (k < floor + ring) return;
    s.df.lanes[base + static_cast<unsigned>(slowest)].pass_waiters |= bit(lane);
    s.df_need[t] = k - ring + 1;
    park_dataflow(r, w, lane);
  }
}

// Thread t's k-th call reads source lane j, which has not recorded it yet:
// waits until it has, or has returned (then the caller keeps `own`).
__attribute__((noinline)) unsigned long long wait_for_source(block_runner& r, unsigned t, unsigned j, uint32_t k,
                                                              unsigned long long own) {
  block_waits& s = *r.s;
  const unsigned w = t / lanes, lane = t % lanes, base = w * lanes, src = base + j;
  for (;;) {
    if (s.df.lanes[src].recorded > k) return s.df.values[src][k % ring];
    if ((live_lanes(r, w, lane) & bit(j)) == 0) return own;  // returned before this call
    s.df.lanes[src].waiters |= bit(lane);
    s.df_need[t] = k + 1;
    if (detail::threads_wait ? unstarted(r, src) : src > t) {
      if (!detail::threads_wait) enter_waiting(r);
      // The rest of the warp from the top, before any released lane: the
      // sources of a reduction's shuffles down lie above.
      if (!r.top_down && r.next_unstarted / lanes == w && !r.order) {
        r.top_down = true;
        r.top_unstarted = std::min(r.n, base + lanes);
      }
    }
    park_dataflow(r, w, lane);
  }
}

__attribute__((noinline)) void start_dataflow(block_runner& r, unsigned w) {
  block_waits& s = waits_of(r);
  if ((s.df.fresh & bit(w)) == 0) {
    for (unsigned l = 0; l < lanes; ++l) s.df.lanes[w * lanes + l] = dataflow_lane{};
    s.df.floor[w] = 0;
    s.df.fresh |= bit(w);
  }
  s.df.flat = r.flat;
  detail::running_shuffle_lanes = &s.df;  // the common case from now on in line
}

unsigned long long dataflow_shuffle(block_runner& r, warp_op op, unsigned long long value, int param,
                                    int width) {
  const unsigned t = detail::threads_wait ? r.current : linear_thread(r), w = t / lanes, lane = t % lanes;
  if (r.s == nullptr || (r.s->df.fresh & bit(w)) == 0) start_dataflow(r, w);
  block_waits& s = *r.s;
  dataflow_lane& me = s.df.lanes[t];
  const uint32_t k = me.recorded;  // this call is the lane's k-th (from 0)
  if (k >= s.df.floor[w] + ring) wait_for_ring_slot(r, t, k);
  s.df.values[t][k % ring] = value;
  me.recorded = k + 1;
  if (me.waiters != 0) me.waiters = release_met(r, w, me.waiters, k + 1);
  unsigned long long result = value;
  const int j = detail::shuffle_source(lane, op, param, width);
  if (j >= 0 && static_cast<unsigned>(j) != lane) {
    const unsigned src = w * lanes + static_cast<unsigned>(j);
    result = s.df.lanes[src].recorded > k ? s.df.values[src][k % ring] : wait_for_source(r, t, static_cast<unsigned>(j), k, value);
  }
  me.passed = k + 1;
  if (me.pass_waiters != 0) me.pass_waiters = release_met(r, w, me.pass_waiters, k + 1);
  return result;
}

enum class after_end { run_next, switch_to, block_done };

struct end_step {
  after_end what;
  fiber* to;  // for switch_to
};

// The thread that ran on `self` has ended: the next one starts on the same
// context (run_next, r.current set), or a released one is to be switched to,
// or the block is done.
end_step thread_ended(block_runner& r) {
  const unsigned w = r.current / lanes;
  if (r.ring) leave_ring(r);  // aborting: the general schedule unwinds the waiting threads
  if (r.aborting) abort_waiting(r, nullptr);
  if (r.strict && !r.aborting) lanes_agree(r, w, r.current % lanes);
  if (r.barrier_arrived > 0 && r.barrier_arrived + r.exited == r.n && !r.aborting &&
      (!r.strict || barrier_agrees(r)))
    release_barrier(r);
  if (r.s->warps[w].waiting != 0) recheck_warp(r, w);
  if (r.dataflow) dataflow_lane_ended(r, r.current);
  int next = r.top_down && !r.aborting ? -1 : pick(r);
  if (next < 0 && r.next_unstarted < r.n && !r.aborting) {
    set_thread(r, take_unstarted(r));
    return {after_end::run_next, nullptr};
  }
  if (next < 0 && r.exited < r.n && !r.aborting) {
    abort_waiting(r, "every remaining thread waits at a barrier or warp collective that cannot complete");
    next = pick(r);
  }
  if (next < 0) return {after_end::block_done, nullptr};
  return {after_end::switch_to, to_resume(r, static_cast<unsigned>(next))};
}

// thread_ended's common cases, in line in run_threads: in the ring, and in
// a warp started from the top with nobody waiting on the thread; the thread
// has been marked returned. False: thread_ended decides.
QELCU_WAIT_PATH bool thread_ended_quickly(block_runner& r, end_step& e) {
  if (r.aborting || !r.lean) return false;
  block_waits& s = *r.s;
  const unsigned t = r.current, w = t / lanes;
  if (r.ring) {
    if (r.barrier_arrived > 0 && r.barrier_arrived + r.exited == r.n) release_ring(r);
    if (r.next_unstarted < r.n) {
      set_thread(r, take_unstarted(r));
      e = {after_end::run_next, nullptr};
      return true;
    }
    if (r.exited == r.n) {
      e = {after_end::block_done, nullptr};
      return true;
    }
    const unsigned next = ring_next(r, t);
    set_thread(r, next);
    r.running_fiber = s.fibers[next];
    prefetch_after(r, s.contexts, next);
    e = {after_end::switch_to, r.running_fiber};
    return true;
  }
  const dataflow_lane& d = s.df.lanes[t];
  if (r.top_down && r.barrier_arrived == 0 && s.warps[w].waiting == 0 &&
      ((s.df.fresh & bit(w)) == 0 || (d.waiters | d.pass_waiters) == 0)) {
    set_thread(r, take_unstarted(r));
    e = {after_end::run_next, nullptr};
    return true;
  }
  return false;
}

// Runs threads on this context, from thread t of the running block, until
// the block has nothing more for it. The switch after a thread ends is made
// here, in the frame that outlives every thread run on the context, so that
// it saves nothing the next thread's start restores. The CPU thread's own
// context (self_is_main) returns at the block's end; a block runner's own
// fiber never returns: switched to again, it goes on with another thread,
// perhaps of another launch.
template <bool self_is_main>
void run_threads(fiber* self, unsigned t) {
  const unsigned own_index = self->index;
  for (;;) {
    block_runner& r = *running;  // a fiber's next thread may be another launch's
    try {
      // A fiber runs threads only once they wait.
      if (!self_is_main || detail::threads_wait) {
        r.program->run_one(r.program->ctx);  // the runner has set thread t
      } else if (!r.order) {
        r.program->run_from(r.program->ctx, t);
      } else if (r.schedule.order == thread_order::reverse) {
        r.program->run_down(r.program->ctx);
      } else {
        // The plain loop in the block's order, until a thread waits.
        while (r.plain_next < r.n) {
          r.current = r.order->order[r.plain_next++];
          const unsigned row = r.current / r.block.x;
          threadIdx = uint3{r.current % r.block.x, row % r.block.y, row / r.block.y};
          r.program->run_one(r.program->ctx);
          if (detail::threads_wait) break;
        }
      }
    } catch (...) {
      if (!r.error) r.error = std::current_exception();
      r.aborting = true;
    }
    if (self_is_main && !detail::threads_wait) return;
    end_step e{after_end::block_done, nullptr};
    if (!self_is_main || detail::threads_wait) {
      r.s->warps[r.current / lanes].exited |= bit(r.current % lanes);
      ++r.exited;
      if (!thread_ended_quickly(r, e)) e = thread_ended(r);
    }
    if (e.what == after_end::run_next) {
      t = r.current;
      continue;
    }
    // The next thread to run is r.current's, or none is left.
    if (self_is_main) {
      // Switched back to at the block's end.
      if (e.what == after_end::switch_to) switch_to(self, &self->sp, e.to, parked_context(*r.s, r.current));
      return;
    }
    // The block's last thread ended here: back to the context that waits for it.
    if (e.what == after_end::switch_to) {
      switch_to(self, idle_context(*r.s, own_index, self), e.to, parked_context(*r.s, r.current));
    } else {
      switch_to(self, idle_context(*r.s, own_index, self), &r.main, &r.main.sp);
    }
  }
}

// A fiber runs threads only once they wait: the runner has set the first.
void fiber_main(void* self) {
  fiber_started();
  run_threads<false>(static_cast<fiber*>(self), 0);
}

}  // namespace

cudaError_t launch_extras_status(const launch_extras& extras) {
  if (extras.unsupported) return cudaErrorInvalidValue;
  if (extras.shared_bytes > shared_memory_default && extras.shared_bytes > dynamic_shared_limit(extras.kernel))
    return cudaErrorInvalidValue;
  return cudaSuccess;
}

size_t dynamic_shared_limit(const void* kernel) {
  std::lock_guard<std::mutex> lock(shared_limits_mutex);
  const auto it = shared_limits().find(kernel);
  return it != shared_limits().end() ? it->second : shared_memory_default;
}

}  // namespace internal

namespace detail {

#if defined(__x86_64__) && defined(__linux__)
namespace {
// The executable's thread-local block lies below the thread pointer, padded up
// to its alignment: its size alone, counted down from the pointer, covers none
// of any other module's.
unsigned long executable_tls_bytes() {
  unsigned long bytes = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_TLS) *static_cast<unsigned long*>(out) = info->dlpi_phdr[i].p_memsz;
        return 1;  // the first module is the executable
      },
      &bytes);
  return bytes;
}
}  // namespace
unsigned long own_tls_bytes = executable_tls_bytes();
#endif

void run_blocks(const block_program& program, dim3 grid, dim3 block, size_t shared_bytes, size_t first, size_t end) {
  using namespace internal;
  if (first >= end) return;
  block_runner r;
  r.program = &program;
  r.grid = grid;
  r.block = block;
  r.block_index = first;
  r.end_block = end;
  r.n = block.x * block.y * block.z;
  r.warps_in_block = (r.n + lanes - 1) / lanes;
  r.flat = block.y == 1 && block.z == 1;
  r.report = overflow_context{program.kernel_name, program.kernel_address, {grid.x, grid.y, grid.z},
                              {block.x, block.y, block.z}};
  r.schedule = piece_schedule;
  r.strict = hostrt::strict();
  r.dataflow = r.lean = !r.strict && r.schedule.order == thread_order::forward;
  if (r.schedule.order != thread_order::forward) {
    r.grid_blocks = uint64_t(grid.x) * grid.y * grid.z;
    if (r.schedule.order == thread_order::shuffle) {
      // A step coprime with the grid's size makes k -> step k + offset a permutation.
      r.block_step = mix(r.schedule.seed) % r.grid_blocks | 1;
      while (std::gcd(r.block_step, r.grid_blocks) != 1) r.block_step += 2;
      r.block_offset = mix(r.schedule.seed + 1) % r.grid_blocks;
    }
  }

  struct restore {
    fiber* outer_fiber = internal::running_fiber;
    block_runner* outer = running;
    shuffle_lanes* lanes = running_shuffle_lanes;
    ring_barrier* ring = running_ring;
    bool wait = threads_wait;
    void* shared = dynamic_shared_base;
    const overflow_context* report = nullptr;
    ~restore() {
      internal::running_fiber = outer_fiber;
      running = outer;
      running_shuffle_lanes = lanes;
      running_ring = ring;
      threads_wait = wait;
      dynamic_shared_base = shared;
      set_overflow_context(report);
      --runner_depth;
    }
  } restore_outer;
  ++runner_depth;
  if (r.schedule.order != thread_order::forward) {
    // A launch from host code allocates nothing for its order (it may run at
    // the mapping limit); one from kernel code keeps one per nesting level.
    if (runner_depth == 1) {
      r.order = &top_order;
    } else {
      if (order_states.size() < runner_depth) order_states.resize(runner_depth);
      if (!order_states[runner_depth - 1]) order_states[runner_depth - 1] = std::make_unique<thread_order_state>();
      r.order = order_states[runner_depth - 1].get();
    }
  }
  if (shared_bytes > 0) {
    if (shared_buffers.size() < runner_depth) shared_buffers.resize(runner_depth);
    std::vector<unsigned char>& buffer = shared_buffers[runner_depth - 1];
    if (buffer.size() < shared_bytes + 64) buffer.resize(shared_bytes + 64);
    const auto at = reinterpret_cast<uintptr_t>(buffer.data());
    dynamic_shared_base = buffer.data() + (64 - at % 64) % 64;
  } else {
    dynamic_shared_base = nullptr;
  }
  running = &r;
  threadIdx = uint3{0, 0, 0};  // the launching thread's are kept by the launch
#if QELCU_PLAIN_SWITCH
  // A switch back here leaves r.main the running fiber: in a launch from
  // kernel code, the fault handler then finds the stack of the fiber it runs on.
  if (fiber* const outer = restore_outer.outer_fiber) {
    r.main.map = outer->map;
    r.main.map_bytes = outer->map_bytes;
    r.main.stack_bytes = outer->stack_bytes;
  }
#endif
  running_shuffle_lanes = nullptr;  // until this launch's first full-warp shuffle
  restore_outer.report = set_overflow_context(&r.report);

  for (;;) {
    set_block_index(r);
    if (r.order) order_threads(r);
    // What no thread wrote reads as new device memory does in strict mode.
    if (r.strict && shared_bytes > 0) std::memset(dynamic_shared_base, 0xFF, shared_bytes);
    if (r.s != nullptr) r.s->df.fresh = 0;
    threads_wait = false;
    set_ring(r, false);  // set again at the block's first wait
    r.running_fiber = &r.main;  // each switch sets it from here on
    // Returns at the block's end, here or (switched) when the fiber that ended
    // its last thread switches back.
    run_threads<true>(&r.main, 0);
    threads_wait = false;
    if (r.aborting || ++r.block_index == r.end_block) break;
  }
  if (r.error) std::rethrow_exception(r.error);
}

void ring_aborted() { throw internal::kernel_trap{}; }

namespace {
int barrier_result(const internal::block_waits& s, block_sync kind) {
  switch (kind) {
    case block_sync::plain: return 0;
    case block_sync::count: return static_cast<int>(s.released_count);
    case block_sync::all: return s.released_count == s.released_arrived;
    case block_sync::any: return s.released_count > 0;
  }
  return 0;
}
}  // namespace

void sync_threads(const char* file, int line) {
  using namespace internal;
  block_runner* const rp = running;
  if (rp != nullptr && rp->ring) {  // the common barrier: in the ring, nothing counted
    arrive_in_ring(*rp, *rp->s);
    return;
  }
  sync_block(block_sync::plain, 0, file, line);
}

int sync_block(block_sync kind, int predicate, const char* file, int line) {
  using namespace internal;
  block_runner* rp = running;
  if (rp == nullptr) no_block("__syncthreads");
  block_runner& r = *rp;
  if (!r.ring && !threads_wait) enter_waiting(r);
  // Forward and unchecked: as few steps as a barrier can take.
  if (r.lean) {
    block_waits& s = *r.s;
    if (kind != block_sync::plain) r.barrier_count += predicate != 0;
    if (r.ring) {
      arrive_in_ring(r, s);
    } else if (++r.barrier_arrived + r.exited != r.n) {
      s.warps[r.current / lanes].at_barrier |= bit(r.current % lanes);
      park(r);
    } else {
      release_barrier(r);
    }
    return kind == block_sync::plain ? 0 : barrier_result(s, kind);
  }
  const unsigned t = r.current;
  warp_state& ws = r.s->warps[t / lanes];
  ++r.barrier_arrived;
  r.barrier_count += predicate != 0;
  ws.at_barrier |= bit(t % lanes);
  r.s->sites[t] = call_site{file, line};
  if (r.strict && !lanes_agree(r, t / lanes, t % lanes)) end_with_finding(r);
  if (r.barrier_arrived + r.exited == r.n) {
    if (r.strict && !barrier_agrees(r)) end_with_finding(r);
    release_barrier(r);
    ws.runnable &= ~bit(t % lanes);
    not_runnable(r, t);
  } else {
    park(r);
  }
  return barrier_result(*r.s, kind);
}

// What shuffle_whole_warp leaves to the runner.
unsigned long long full_warp_shuffle(warp_op op, unsigned long long value, int param, int width, const char* file,
                                     int line) {
  using namespace internal;
  block_runner* const rp = running;
  if (rp != nullptr && rp->dataflow) return dataflow_shuffle(*rp, op, value, param, width);
  return warp_collective(op, ~0u, value, param, width, file, line);
}

unsigned long long warp_collective(warp_op op, unsigned mask, unsigned long long value, int param, int width,
                                   const char* file, int line) {
  using namespace internal;
  block_runner* const rp = running;
  if (rp == nullptr) no_block("a warp collective");
  block_runner& r = *rp;
  if (!threads_wait) enter_waiting(r);
  leave_ring(r);
  const unsigned t = r.current, w = t / lanes, lane = t % lanes;
  warp_state& ws = r.s->warps[w];
  mask |= bit(lane);
  r.s->records[t] = lane_record{value, mask, param, width, op};
  ws.waiting |= bit(lane);
  r.s->sites[t] = call_site{file, line};
  if (r.strict && !lanes_agree(r, w, lane)) end_with_finding(r);
  const uint32_t group = mask & ~ws.exited;
  if ((group & ~ws.waiting) == 0 && complete(r, w, group)) {
    if (r.aborting) end_with_finding(r);
    ws.runnable &= ~bit(lane);
    not_runnable(r, t);
  } else {
    park(r);
  }
  return r.s->results[t];
}

unsigned active_lanes() {
  using namespace internal;
  block_runner* rp = running;
  if (rp == nullptr) return 1;
  const block_runner& r = *rp;
  // Until a thread waits, the warp counts as converged: the lanes that ran
  // before this one would still be running beside it on a GPU.
  if (!threads_wait) return existing_lanes(r, linear_thread(r) / lanes);
  return ~r.s->warps[r.current / lanes].exited;
}

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  using namespace qelcuda::hostrt;
  if (const cudaError_t e = internal::entry_status()) return e;
  if (func == nullptr) return internal::fail(cudaErrorInvalidValue);  // no __global__ function there
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: {
      if (value < 0 || static_cast<size_t>(value) > shared_memory_optin) return internal::fail(cudaErrorInvalidValue);
      std::lock_guard<std::mutex> lock(internal::shared_limits_mutex);
      internal::shared_limits()[func] = static_cast<size_t>(value);
      return cudaSuccess;
    }
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      return value >= -1 && value <= 100 ? cudaSuccess : internal::fail(cudaErrorInvalidValue);
  }
  return internal::fail(cudaErrorInvalidValue);
}
