// The race check: each launch from host code runs twice from the same device
// memory, first under another schedule and then under the user's, and the two
// final states are compared.
//
// What is saved: every live allocation of the launch's device, managed memory,
// pinned host memory (kernels write it directly, so a kernel that adds into it
// would otherwise add twice) and the device symbols the program has named to
// a symbol call. The starting state is copied once; after the first run it is
// swapped with memory, so that one buffer holds the start and then that run's
// result, and the second run starts from the start. Host memory outside these,
// and everything else a kernel does on the host (printf), sees both runs.
#include "racecheck.h"

#include "fault_line.h"
#include "memory.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qelcuda {
namespace hostrt {

namespace detail {
bool racecheck_watching = false;
}  // namespace detail

namespace internal {
namespace {

// Writers first: with readers first (std::shared_mutex here), copies in a
// loop on other threads could keep a checked launch waiting, each new one
// starting while it waits.
class gate_lock {
 public:
  gate_lock() {
    pthread_rwlockattr_t kind;
    pthread_rwlockattr_init(&kind);
    pthread_rwlockattr_setkind_np(&kind, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &kind);
    pthread_rwlockattr_destroy(&kind);
  }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct check_locks {
  // Held over a whole checked launch: they run one at a time.
  std::mutex checked;
  // Exclusive while a checked launch copies or compares memory, shared by a
  // copy or fill from host code while it writes.
  gate_lock gate;
  // What copies and fills wrote while a checked launch ran, [start, end) as
  // the program addressed them.
  std::mutex copied_mutex;
  bool listening = false;
  std::vector<std::pair<uintptr_t, uintptr_t>> copied;
};

check_locks*& locks_slot() {
  static check_locks* slot = nullptr;
  return slot;
}

void forget_in_child();

// Never torn down: launches may run at exit. A forked child gets fresh ones:
// the parent's threads that held them do not exist there.
check_locks& locks() {
  static const bool installed = [] {
    locks_slot() = new check_locks;
    return pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
  }();
  (void)installed;
  return *locks_slot();
}

// Both under the registry lock. Symbols: address to size. Marks: start to end.
std::map<uintptr_t, size_t>& symbols_seen() {
  static auto* m = new std::map<uintptr_t, size_t>;
  return *m;
}
std::map<uintptr_t, uintptr_t>& allowed_marks() {
  static auto* m = new std::map<uintptr_t, uintptr_t>;
  return *m;
}

enum class memory_kind : unsigned char { device, managed, pinned, symbol };

struct region {
  uintptr_t user;  // the address the program sees
  char* at;        // where the runtime reads and writes it
  size_t size;
  size_t saved = 0;  // offset of its copy in the buffer
  memory_kind kind;
  bool live = true;                // false once kernel code freed it
  unsigned char float_atomics = 0;  // a float atomicAdd updated it (written by kernel threads)
};

// A slice of one region that one CPU thread copies or compares.
struct chunk {
  size_t region, offset, bytes;
};
constexpr size_t chunk_bytes = size_t(1) << 20;
// Below this the calling thread works alone: waking a team costs more.
constexpr size_t parallel_from = size_t(8) << 20;

struct snapshot {
  std::vector<region> regions;  // by address
  std::vector<chunk> chunks;
  std::vector<std::pair<uintptr_t, uintptr_t>> allowed;  // [start, end)
  size_t bytes = 0;
};

void collect(int device, snapshot& s) {
  auto& r = registry();
  registry_lock lock;
  for (const auto& [base, a] : r.live)
    if (a.releasing == 0 && (a.device == device || a.managed))
      s.regions.push_back({base, a.runtime_address(base), a.size, 0,
                           a.managed ? memory_kind::managed : memory_kind::device});
  for (const auto& [base, b] : r.pinned)
    if (b.releasing == 0) s.regions.push_back({base, reinterpret_cast<char*>(base), b.size, 0, memory_kind::pinned});
  for (const auto& [base, size] : symbols_seen())
    s.regions.push_back({base, reinterpret_cast<char*>(base), size, 0, memory_kind::symbol});
  for (const auto& [start, end] : allowed_marks()) s.allowed.emplace_back(start, end);
  std::sort(s.regions.begin(), s.regions.end(), [](const region& a, const region& b) { return a.user < b.user; });
  // A symbol named through a part of it (a member, an element) as well as whole
  // is one region: bytes saved twice would be swapped back.
  size_t kept = 0;
  for (size_t i = 0; i < s.regions.size(); ++i) {
    region& g = s.regions[i];
    if (kept > 0 && g.user - s.regions[kept - 1].user < s.regions[kept - 1].size) {
      region& prev = s.regions[kept - 1];
      prev.size = std::max(prev.size, g.user + g.size - prev.user);
      continue;
    }
    s.regions[kept++] = g;
  }
  s.regions.resize(kept);
  for (size_t i = 0; i < s.regions.size(); ++i) {
    region& g = s.regions[i];
    g.saved = s.bytes;
    s.bytes += (g.size + 63) / 64 * 64;
    for (size_t off = 0; off < g.size; off += chunk_bytes) s.chunks.push_back({i, off, std::min(chunk_bytes, g.size - off)});
  }
}

// Kernel code may have freed what the first run saw: those regions are left alone.
void drop_freed(snapshot& s) {
  auto& r = registry();
  registry_lock lock;
  for (region& g : s.regions) {
    if (g.kind == memory_kind::symbol) continue;
    if (g.kind == memory_kind::pinned) {
      const auto it = r.pinned.find(g.user);
      g.live = it != r.pinned.end() && it->second.releasing == 0 && it->second.size == g.size;
    } else {
      const auto it = r.live.find(g.user);
      g.live = it != r.live.end() && it->second.releasing == 0 && it->second.size == g.size;
    }
  }
}

// The copy of the starting state, kept for the next checked launch: only
// checked launches use it, one at a time.
char* buffer_of(size_t bytes) {
  static std::unique_ptr<char[]> buffer;
  static size_t capacity = 0;
  if (bytes > capacity) {
    buffer.reset();
    buffer.reset(new char[bytes]);
    capacity = bytes;
  }
  return buffer.get();
}

void swap_bytes(char* a, char* b, size_t n) {
  char held[4096];
  for (size_t done = 0; done < n; done += sizeof held) {
    const size_t k = std::min(sizeof held, n - done);
    std::memcpy(held, a + done, k);
    std::memcpy(a + done, b + done, k);
    std::memcpy(b + done, held, k);
  }
}

enum class pass_op { save, restore, swap, compare };

struct pass {
  pass_op op;
  snapshot* snap;
  char* buffer;
  unsigned char* differs;  // compare: one flag per chunk
};

void pass_body(void* ctx, size_t begin, size_t end) {
  const pass& p = *static_cast<const pass*>(ctx);
  thread_device_access copying(false);
  for (size_t c = begin; c < end; ++c) {
    const chunk& k = p.snap->chunks[c];
    const region& g = p.snap->regions[k.region];
    if (!g.live) continue;
    char* mem = g.at + k.offset;
    char* kept = p.buffer + g.saved + k.offset;
    switch (p.op) {
      case pass_op::save: std::memcpy(kept, mem, k.bytes); break;
      case pass_op::restore: std::memcpy(mem, kept, k.bytes); break;
      case pass_op::swap: swap_bytes(mem, kept, k.bytes); break;
      case pass_op::compare: p.differs[c] = std::memcmp(mem, kept, k.bytes) != 0; break;
    }
  }
}

void run_pass(pass_op op, snapshot& s, char* buffer, unsigned char* differs = nullptr) {
  pass p{op, &s, buffer, differs};
  if (s.bytes >= parallel_from && threads() > 1 && parallel_for(s.chunks.size(), pass_body, &p)) return;
  pass_body(&p, 0, s.chunks.size());
}

struct difference {
  const region* where;
  size_t offset;  // of the first byte that differs
};

// The first byte, in address order, that differs and is not allowed to.
bool first_difference(const snapshot& s, const char* buffer, const unsigned char* differs, difference* out) {
  thread_device_access reading(false);
  for (size_t c = 0; c < s.chunks.size(); ++c) {
    if (differs[c] == 0) continue;
    const chunk& k = s.chunks[c];
    const region& g = s.regions[k.region];
    const char* mem = g.at;
    const char* kept = buffer + g.saved;
    for (size_t i = k.offset; i < k.offset + k.bytes; ++i) {
      if (mem[i] == kept[i]) continue;
      const uintptr_t a = g.user + i;
      uintptr_t allowed_end = 0;
      for (const auto& [start, end] : s.allowed)
        if (a >= start && a < end) allowed_end = std::max(allowed_end, end);
      if (allowed_end != 0) {
        i = allowed_end - g.user - 1;
        continue;
      }
      *out = {&g, i};
      return true;
    }
  }
  return false;
}

// ---- names from the symbol table ---------------------------------------------------
// The demangled name of the function or object at `address`, from the symbol
// table of the file it was loaded from; empty when there is none (a stripped
// program). Read only to write a report.
struct module_of {
  uintptr_t address;
  uintptr_t bias = 0;
  std::string file;
  bool found = false;
};

int find_module(dl_phdr_info* info, size_t, void* data) {
  auto& m = *static_cast<module_of*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type != PT_LOAD || m.address < start || m.address - start >= ph.p_memsz) continue;
    m.bias = info->dlpi_addr;
    m.file = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
    m.found = true;
    return 1;
  }
  return 0;
}

// A demangled name as the source spells it: no "(anonymous namespace)::",
// no parameter list.
std::string as_written(std::string name) {
  static const std::string anonymous = "(anonymous namespace)::";
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
      if (depth == 0) {
        name.erase(i);
        break;
      }
    }
    // A template function's name comes after its return type.
    depth = 0;
    for (size_t i = 0; i < name.size(); ++i) {
      depth += name[i] == '<' ? 1 : name[i] == '>' ? -1 : 0;
      if (depth == 0 && name[i] == ' ') return name.substr(i + 1);
    }
  }
  return name;
}

std::string name_in_image(const unsigned char* image, size_t size, uintptr_t address, uintptr_t bias) {
  if (size < sizeof(Elf64_Ehdr) || std::memcmp(image, ELFMAG, SELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64) return "";
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image);
  if (eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff > size ||
      eh->e_shnum > (size - eh->e_shoff) / sizeof(Elf64_Shdr))
    return "";
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + eh->e_shoff);
  const auto inside = [&](const Elf64_Shdr& sh) { return sh.sh_offset <= size && sh.sh_size <= size - sh.sh_offset; };
  // The full table first; the dynamic one is all a stripped library keeps.
  for (const unsigned type : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& sh = sections[i];
      if (sh.sh_type != type || !inside(sh) || sh.sh_link >= eh->e_shnum || !inside(sections[sh.sh_link])) continue;
      const Elf64_Shdr& strings = sections[sh.sh_link];
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(image + sh.sh_offset);
      for (size_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
        const Elf64_Sym& sym = syms[k];
        const unsigned kind = ELF64_ST_TYPE(sym.st_info);
        if (sym.st_shndx == SHN_UNDEF || (kind != STT_FUNC && kind != STT_OBJECT)) continue;
        const uintptr_t v = sym.st_value + bias;
        if (address < v || address - v >= std::max<uint64_t>(sym.st_size, 1) || sym.st_name >= strings.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(image + strings.sh_offset + sym.st_name);
        if (std::memchr(name, '\0', strings.sh_size - sym.st_name) == nullptr) continue;
        int status = 0;
        char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
        std::string result = status == 0 && plain != nullptr ? as_written(plain) : name;
        std::free(plain);
        return result;
      }
    }
  }
  return "";
}

}  // namespace

std::string symbol_name(const void* address) {
  module_of m;
  m.address = reinterpret_cast<uintptr_t>(address);
  dl_iterate_phdr(find_module, &m);
  if (!m.found) return "";
  const int fd = open(m.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string name;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (image != MAP_FAILED) {
      name = name_in_image(static_cast<const unsigned char*>(image), size, m.address, m.bias);
      munmap(image, size);
    }
  }
  close(fd);
  return name;
}

namespace {

// ---- the report ------------------------------------------------------------------------
// Long template names are cut, so that the line keeps its replay.
void add_name(line& l, const std::string& name) {
  constexpr size_t most = 160;
  l.add(name.size() <= most ? name.c_str() : (name.substr(0, most) + "...").c_str());
}


}  // namespace

void add_kernel_named(line& l, const void* kernel, const char* signature) {
  if (signature != nullptr) {
    add_kernel(l, signature, kernel);
    return;
  }
  const std::string name = symbol_name(kernel);
  l.add("kernel ");
  if (!name.empty()) {
    add_name(l, name);
  } else {
    l.add("at ");
    l.add_address(reinterpret_cast<uintptr_t>(kernel));
  }
}

namespace {

void add_region(line& l, const region& g) {
  switch (g.kind) {
    case memory_kind::device: l.add("device allocation "); break;
    case memory_kind::managed: l.add("managed allocation "); break;
    case memory_kind::pinned: l.add("pinned host memory "); break;
    case memory_kind::symbol: {
      l.add("symbol ");
      const std::string name = symbol_name(reinterpret_cast<const void*>(g.user));
      if (!name.empty()) {
        add_name(l, name);
        l.add(" at ");
      }
      break;
    }
  }
  l.add_address(g.user);
  l.add(" (");
  l.add_unsigned(g.size, 10);
  l.add(" bytes)");
}

void add_hex(line& l, uint32_t v, int digits) {
  l.add("0x");
  for (int d = digits - 1; d >= 0; --d) {
    const char c[2] = {"0123456789abcdef"[(v >> (4 * d)) & 15], '\0'};
    l.add(c);
  }
}

void add_replay(line& l, const schedule_t& requested) {
  l.add("; replay: QELCU_SCHEDULE=");
  l.add(schedule_text(requested).c_str());
  l.add(" QELCU_RACECHECK=1");
}

// "<memory> at byte O, in the 4-byte word at byte W: 0x.. under A, 0x.. under
// B" (the word that holds the byte; a lone byte where no whole word does).
void report_difference(const void* kernel, const difference& d, const char* first_values,
                       const schedule_t& first, const schedule_t& requested) {
  const region& g = *d.where;
  line l;
  if (g.float_atomics != 0) {
    l.add("qelcuda racecheck: order-dependent float atomics in ");
    add_kernel_named(l, kernel);
    l.add(": float atomicAdd left different sums in ");
  } else {
    l.add("qelcuda racecheck: ");
    add_kernel_named(l, kernel);
    l.add(" left different results in ");
  }
  add_region(l, g);
  l.add(" at byte ");
  l.add_unsigned(d.offset, 10);
  const size_t word = d.offset / 4 * 4;
  const bool whole = word + 4 <= g.size;
  const size_t at = whole ? word : d.offset;
  const size_t n = whole ? 4 : 1;
  uint32_t under_first = 0, under_requested = 0;
  {
    thread_device_access reading(false);
    std::memcpy(&under_first, first_values + at, n);
    std::memcpy(&under_requested, g.at + at, n);
  }
  if (whole) {
    l.add(", in the 4-byte word at byte ");
    l.add_unsigned(word, 10);
    l.add(": ");
  } else {
    l.add(", a lone byte: ");
  }
  add_hex(l, under_first, whole ? 8 : 2);
  l.add(" under ");
  l.add(schedule_text(first).c_str());
  l.add(", ");
  add_hex(l, under_requested, whole ? 8 : 2);
  l.add(" under ");
  l.add(schedule_text(requested).c_str());
  if (g.float_atomics != 0) l.add(" (qelcuda::racecheck_allow marks a sum allowed to differ)");
  add_replay(l, requested);
  l.write_out();
}

void report_one_failed(const void* kernel, const schedule_t& failed, const schedule_t& passed,
                       const schedule_t& requested) {
  line l;
  l.add("qelcuda racecheck: ");
  add_kernel_named(l, kernel);
  l.add(" failed under ");
  l.add(schedule_text(failed).c_str());
  l.add(" but not under ");
  l.add(schedule_text(passed).c_str());
  add_replay(l, requested);
  l.write_out();
}

// The other run's order: the reverse of forward, and forward for the rest (a
// shuffle is then compared with index order, the order a reader reasons in).
schedule_t alternate(schedule_t s) {
  s.order = s.order == thread_order::forward ? thread_order::reverse : thread_order::forward;
  return s;
}

// What racecheck_float_atomic marks: the regions of the checked launch, for
// the CPU threads that run its pieces.
std::atomic<std::vector<region>*> watched_regions{nullptr};
std::atomic<work_number> watched_work{0};

// The child runs none of its parent's checked launches.
void forget_in_child() {
  locks_slot() = new check_locks;
  __atomic_store_n(&detail::racecheck_watching, false, __ATOMIC_RELAXED);
  watched_regions.store(nullptr, std::memory_order_relaxed);
}

struct watch {
  watch(std::vector<region>& regions, work_number work) {
    watched_work.store(work, std::memory_order_relaxed);
    watched_regions.store(&regions, std::memory_order_release);
    __atomic_store_n(&detail::racecheck_watching, true, __ATOMIC_RELAXED);
  }
  ~watch() {
    __atomic_store_n(&detail::racecheck_watching, false, __ATOMIC_RELAXED);
    watched_regions.store(nullptr, std::memory_order_release);
    watched_work.store(0, std::memory_order_relaxed);
  }
};

// For the scope, copies and fills from host code record what they write.
struct listening {
  check_locks& l;
  explicit listening(check_locks& locks) : l(locks) {
    std::lock_guard<std::mutex> lock(l.copied_mutex);
    l.copied.clear();
    l.listening = true;
  }
  ~listening() {
    std::lock_guard<std::mutex> lock(l.copied_mutex);
    l.listening = false;
  }
  // Taken while the gate is held exclusively, when no copy adds to them: in
  // order, overlapping ones merged (a copy in a loop writes the same bytes
  // many times over).
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges() const {
    std::vector<std::pair<uintptr_t, uintptr_t>> r = l.copied;
    std::sort(r.begin(), r.end());
    size_t kept = 0;
    for (const auto& range : r) {
      if (kept > 0 && range.first <= r[kept - 1].second) {
        r[kept - 1].second = std::max(r[kept - 1].second, range.second);
      } else {
        r[kept++] = range;
      }
    }
    r.resize(kept);
    return r;
  }
};

// Restores or swaps the start back into memory, keeping what copies wrote
// meanwhile: they happened before the second run.
void between_runs(snapshot& s, char* buffer, pass_op op, const std::vector<std::pair<uintptr_t, uintptr_t>>& copies) {
  struct kept {
    char* at;
    std::vector<char> bytes;
  };
  std::vector<kept> keep;
  {
    thread_device_access reading(false);
    for (const auto& [start, end] : copies)
      for (const region& g : s.regions) {
        const uintptr_t from = std::max(start, g.user), to = std::min(end, g.user + g.size);
        if (!g.live || from >= to) continue;
        char* at = g.at + (from - g.user);
        keep.push_back({at, std::vector<char>(at, at + (to - from))});
      }
  }
  run_pass(op, s, buffer);
  thread_device_access writing(false);
  for (const kept& k : keep) std::memcpy(k.at, k.bytes.data(), k.bytes.size());
}

}  // namespace

outcome run_checked(int device, const void* kernel, const running_work& work, const schedule_t& requested,
                    run_pieces_fn pieces, void* ctx) {
  check_locks& l = locks();
  std::lock_guard<std::mutex> one_at_a_time(l.checked);
  // Listening before the copy of the start: a copy that begins after it is
  // known, one that began before is in it.
  const listening copies(l);
  snapshot s;
  char* buffer;
  {
    std::unique_lock<gate_lock> passes(l.gate);
    try {
      collect(device, s);
      buffer = buffer_of(s.bytes);
    } catch (const std::bad_alloc&) {
      // Named by address alone: finding the name would allocate too.
      line l;
      l.add("qelcuda racecheck: no host memory for the copy of device memory; the launch of kernel at ");
      l.add_address(reinterpret_cast<uintptr_t>(kernel));
      l.add(" did not run (cudaErrorLaunchOutOfResources)");
      l.write_out();
      return outcome::no_threads;
    }
    run_pass(pass_op::save, s, buffer);
  }
  const schedule_t other = alternate(requested);
  outcome first, second;
  {
    const watch floats(s.regions, work.number());
    first = pieces(ctx, other);
    {
      std::unique_lock<gate_lock> passes(l.gate);
      drop_freed(s);
      // Done: the buffer takes the first run's result, memory the start.
      between_runs(s, buffer, first == outcome::done ? pass_op::swap : pass_op::restore, copies.ranges());
    }
    if (first == outcome::no_threads) return first;
    second = pieces(ctx, requested);
  }
  if (first != outcome::done || second != outcome::done) {
    if (first == outcome::threw && second == outcome::done) report_one_failed(kernel, other, requested, requested);
    if (first == outcome::done && second == outcome::threw) report_one_failed(kernel, requested, other, requested);
    return second == outcome::done ? outcome::threw : second;
  }
  std::unique_lock<gate_lock> passes(l.gate);
  drop_freed(s);
  for (const auto& range : copies.ranges()) s.allowed.push_back(range);
  std::vector<unsigned char> differs(s.chunks.size(), 0);
  run_pass(pass_op::compare, s, buffer, differs.data());
  difference d;
  if (!first_difference(s, buffer, differs.data(), &d)) return outcome::done;
  report_difference(kernel, d, buffer + d.where->saved, other, requested);
  return outcome::threw;
}

racecheck_gate::racecheck_gate(const void* dst, size_t bytes) : gate_(nullptr) {
  if (!racecheck_on() || in_kernel()) return;
  check_locks& l = locks();
  l.gate.lock_shared();
  gate_ = &l.gate;
  std::lock_guard<std::mutex> lock(l.copied_mutex);
  const auto range = std::make_pair(reinterpret_cast<uintptr_t>(dst), reinterpret_cast<uintptr_t>(dst) + bytes);
  if (!l.listening || (!l.copied.empty() && l.copied.back() == range)) return;
  try {
    l.copied.push_back(range);
  } catch (...) {
    // Unrecorded, the bytes may be reported as the kernel's: never missed.
  }
}

racecheck_gate::~racecheck_gate() {
  if (gate_ != nullptr) static_cast<gate_lock*>(gate_)->unlock_shared();
}

void racecheck_note_symbol(const void* address, size_t size) {
  if (address == nullptr || size == 0) return;
  registry_lock lock;
  try {
    size_t& known = symbols_seen()[reinterpret_cast<uintptr_t>(address)];
    known = std::max(known, size);
  } catch (...) {
    // Unsaved, the symbol keeps the first run's writes: the check may then
    // report it, never miss a difference elsewhere.
  }
}

void racecheck_forget(uintptr_t base, size_t size) {
  auto& marks = allowed_marks();
  marks.erase(marks.lower_bound(base), marks.lower_bound(base + std::max<size_t>(size, 1)));
}

}  // namespace internal

namespace detail {

void racecheck_float_atomic(const void* address) {
  using namespace internal;
  if (outermost_work() != watched_work.load(std::memory_order_relaxed)) return;
  std::vector<region>* regions = watched_regions.load(std::memory_order_acquire);
  if (regions == nullptr) return;
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  auto it = std::upper_bound(regions->begin(), regions->end(), a, [](uintptr_t v, const region& g) { return v < g.user; });
  if (it == regions->begin()) return;
  --it;
  if (a - it->user < it->size && __atomic_load_n(&it->float_atomics, __ATOMIC_RELAXED) == 0)
    __atomic_store_n(&it->float_atomics, 1, __ATOMIC_RELAXED);
}

}  // namespace detail

bool racecheck_allow(const void* address, size_t bytes) {
  using namespace internal;
  if (address == nullptr || bytes == 0) return false;
  auto& r = registry();
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  registry_lock lock;
  const auto it = r.containing(a, bytes);
  const bool in_allocation = it != r.live.end() && it->second.releasing == 0;
  // Inside one record of `records`, keyed by start, whose size size_of gives.
  const auto within = [&](const auto& records, auto size_of) {
    auto at = records.upper_bound(a);
    if (at == records.begin()) return false;
    --at;
    const size_t size = size_of(at->second);
    return a - at->first < size && bytes <= size - (a - at->first);
  };
  const bool known = in_allocation || within(symbols_seen(), [](size_t n) { return n; }) ||
                     within(r.pinned, [](const pinned_block& b) { return b.releasing == 0 ? b.size : 0; });
  if (!known) return false;
  try {
    uintptr_t& end = allowed_marks()[a];
    end = std::max(end, a + bytes);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace hostrt
}  // namespace qelcuda
