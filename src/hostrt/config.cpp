// Settings of the CPU runtime read from the environment. Each variable accepts
// its documented forms only: a typo must not quietly turn a safety feature off
// or a limit into none, so anything else makes the runtime unusable, loudly.
#include "state.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace qelcuda {
namespace hostrt {
namespace internal {

namespace {

// Decimal digits only: no sign, no spaces, no fraction. False on overflow.
bool parse_count(const char*& p, uint64_t* out) {
  // At least one digit is needed, so empty text fails here. On success the caller's pointer rests
  // on the first character that is not a digit, and the caller must check what follows.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the quotient to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Both bounds are inclusive. parse_count advances the local copy of the pointer, so the terminator
// test refuses trailing text such as "8x", and *out is written only on success.
bool parse_range(const char* text, uint64_t lo, uint64_t hi, uint64_t* out) {
  uint64_t v = 0;
  if (!parse_count(text, &v) || *text != '\0') return false;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool equals_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  // The loop stops once either string ends, so this is true only if both ended together; "o" does
  // not match "on".
  return *a == *b;
}

// A positive count of bytes with an optional K, M, G or T (powers of 1024)
// and an optional B.
bool parse_bytes(const char* text, size_t* bytes) {
  uint64_t v = 0;
  if (!parse_count(text, &v)) return false;
  unsigned shift = 0;
  // Folding to upper case accepts "k" as well as "K". No suffix leaves the shift at 0, while
  // "512M" becomes 512 << 20, or 536870912.
  switch (std::toupper(static_cast<unsigned char>(*text))) {
    case 'K': shift = 10; ++text; break;
    case 'M': shift = 20; ++text; break;
    case 'G': shift = 30; ++text; break;
    case 'T': shift = 40; ++text; break;
    default: break;
  }
  if (std::toupper(static_cast<unsigned char>(*text)) == 'B') ++text;
  // Anything left after the optional B is refused, so "64KB" passes but "64KiB" does not. Zero is
  // refused whatever its suffix.
  if (*text != '\0' || v == 0) return false;
  // Must come before the shift, which would drop the high bits unnoticed. With a 64-bit size_t the
  // largest count for T is 16777215.
  if (v > (SIZE_MAX >> shift)) return false;
  *bytes = static_cast<size_t>(v << shift);
  return true;
}

bool parse_switch(const char* text, bool* on) {
  // The column is the value: index 0 holds the words for off, index 1 those for on.
  static const char* const words[][2] = {{"0", "1"}, {"false", "true"}, {"off", "on"}, {"no", "yes"}};
  for (const auto& pair : words) {
    for (int value = 0; value < 2; ++value) {
      if (equals_nocase(text, pair[value])) {
        *on = value == 1;
        return true;
      }
    }
  }
  return false;
}

// The value as printed: control and non-ASCII bytes, quotes and backslashes
// escaped, so that the report stays one line whatever the variable holds.
std::string printable(const char* text) {
  std::string out;
  // Reading the bytes as unsigned keeps those from 0x80 up positive, so %02X prints two digits and
  // the escape fits its buffer.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", *p);
      out += esc;
    }
  }
  return out;
}

// A seed for a shuffle that names none, printed so that the run can be replayed.
uint64_t fresh_seed() {
  std::random_device device;
  // Two 32-bit draws fill 64 bits, and the remainder keeps the seed to at most 12 digits.
  const uint64_t seed = (uint64_t(device()) << 32 | device()) % 1000000000000ull;
  return seed;
}

}  // namespace

// Splits the text at commas and accepts at most one order word and one "late", in either sequence.
// An empty word, as in "late,", matches nothing and is refused. *out is assigned only after the
// whole text has passed, so a failure leaves the caller's schedule alone.
bool parse_schedule(const char* text, schedule_t* out) {
  schedule_t s;
  bool have_order = false, have_late = false, fresh = false;
  for (const char* p = text;;) {
    const char* end = std::strchr(p, ',');
    const std::string word(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
    // rfind from position 0 is a prefix test. It also catches words like "shuffled", which the
    // chain below then refuses.
    const bool order_word = word == "forward" || word == "reverse" || word.rfind("shuffle", 0) == 0;
    if (order_word) {
      if (have_order) return false;
      have_order = true;
    }
    if (word == "forward") {
      s.order = thread_order::forward;
    } else if (word == "reverse") {
      s.order = thread_order::reverse;
    } else if (word == "shuffle") {
      s.order = thread_order::shuffle;
      fresh = true;
    } else if (word.rfind("shuffle:", 0) == 0) {
      // Skips the 8 characters of "shuffle:". With nothing after the colon, parse_count finds no
      // digit and the word is refused.
      const char* digits = word.c_str() + 8;
      uint64_t seed = 0;
      if (!parse_count(digits, &seed) || *digits != '\0') return false;
      s.order = thread_order::shuffle;
      s.seed = seed;
    } else if (word == "late") {
      if (have_late) return false;
      have_late = true;
      s.late = true;
    } else {
      return false;
    }
    if (end == nullptr) break;
    p = end + 1;
  }
  // The seed is drawn only once every word has been accepted, so a refused text prints no replay
  // line. The line includes ",late" when that was given.
  if (fresh) {
    s.seed = fresh_seed();
    std::fprintf(stderr, "qelcuda: QELCU_SCHEDULE=%s replays this order\n", schedule_text(s).c_str());
  }
  *out = s;
  return true;
}

// Writes the form parse_schedule reads, with the seed always spelled out, so the result can be fed
// back to get the same schedule.
std::string schedule_text(const schedule_t& s) {
  std::string text = s.order == thread_order::forward   ? "forward"
                     : s.order == thread_order::reverse ? "reverse"
                                                        : "shuffle:" + std::to_string(s.seed);
  if (s.late) text += ",late";
  return text;
}

namespace {
// Guards schedule_chosen and chosen_schedule together, so a reader cannot see the flag set with a
// half-written schedule.
std::mutex schedule_mutex;
bool schedule_chosen = false;
schedule_t chosen_schedule;
std::atomic<int> racecheck_setting{-1};  // -1: QELCU_RACECHECK's
std::atomic<int> late_setting{-1};       // -1: QELCU_SCHEDULE's
}  // namespace

thread_local schedule_t piece_schedule;
thread_local std::atomic<bool>* piece_reported = nullptr;

// Returns a copy, which stays usable after the lock is released. The environment's schedule
// applies until set_schedule first succeeds.
schedule_t current_schedule() {
  std::lock_guard<std::mutex> lock(schedule_mutex);
  return schedule_chosen ? chosen_schedule : settings().schedule;
}

// Takes no lock: set_schedule mirrors the late flag into an atomic. Relaxed order is enough
// because no other data is read on the strength of it.
bool late_schedule() {
  const int set = late_setting.load(std::memory_order_relaxed);
  return set < 0 ? settings().schedule.late : set == 1;
}

bool racecheck_on() {
  const int set = racecheck_setting.load(std::memory_order_relaxed);
  return set < 0 ? settings().racecheck : set == 1;
}

// The static is initialized once, even when threads race to the first call. The environment is
// read then, and later changes to it have no effect.
const settings_t& settings() {
  static const settings_t s = [] {
    settings_t v;
    // Unset or empty: the default. Otherwise the value must parse, or the one
    // line below names it and what would have been accepted.
    auto read = [&v](const char* name, const std::string& forms, auto&& parse) {
      const char* text = std::getenv(name);
      if (text == nullptr || *text == '\0' || parse(text)) return;
      std::fprintf(stderr,
                   "qelcuda: %s=\"%s\" is not valid (expected %s); every runtime call fails with "
                   "cudaErrorInitializationError\n",
                   name, printable(text).c_str(), forms.c_str());
      // Reading goes on after a bad value, so one pass reports every variable that fails.
      v.valid = false;
    };
    // Builds a parser bound to one field of v. The field pointer is captured by value because the
    // parser outlives this call's parameters.
    auto count_into = [](int* field, uint64_t lo, uint64_t hi) {
      return [=](const char* t) {
        uint64_t n = 0;
        if (!parse_range(t, lo, hi, &n)) return false;
        *field = static_cast<int>(n);
        return true;
      };
    };
    read("QELCU_THREADS", "0 for the default, or a thread count from 1 to " + std::to_string(max_threads),
         count_into(&v.threads, 0, max_threads));
    read("QELCU_DEVICES", "a device count from 1 to " + std::to_string(max_devices),
         count_into(&v.devices, 1, max_devices));
    read("QELCU_DEVICE_MEMORY", "a positive byte count with an optional K, M, G or T and an optional B, e.g. 512M",
         [&](const char* t) { return parse_bytes(t, &v.device_memory); });
    read("QELCU_STRICT", "1, 0, true, false, on, off, yes or no",
         [&](const char* t) { return parse_switch(t, &v.strict); });
    // The 1G limit is inclusive and tested after parsing, so "1G" passes and "2G" makes the
    // settings invalid.
    read("QELCU_STACK_SIZE", "a positive byte count up to 1G with an optional K, M, G or T and an optional B, e.g. 64K",
         [&](const char* t) { return parse_bytes(t, &v.stack_size) && v.stack_size <= (size_t(1) << 30); });
    // A plain "shuffle" gets its seed here, once, so the environment's schedule keeps that seed
    // for the whole process.
    read("QELCU_SCHEDULE",
         "forward, reverse, shuffle or shuffle:SEED, and late, separated by commas, e.g. shuffle:42,late",
         [&](const char* t) { return parse_schedule(t, &v.schedule); });
    read("QELCU_RACECHECK", "1, 0, true, false, on, off, yes or no",
         [&](const char* t) { return parse_switch(t, &v.racecheck); });
    return v;
  }();
  return s;
}

}  // namespace internal

// Null or malformed text returns false and leaves the schedule in force unchanged. Parsing happens
// before the lock is taken. All three stores are made under it, so two concurrent calls cannot
// leave the order of one with the late flag of the other.
bool set_schedule(const char* text) {
  internal::schedule_t s;
  if (text == nullptr || !internal::parse_schedule(text, &s)) return false;
  std::lock_guard<std::mutex> lock(internal::schedule_mutex);
  internal::chosen_schedule = s;
  internal::schedule_chosen = true;
  internal::late_setting.store(s.late ? 1 : 0, std::memory_order_relaxed);
  return true;
}

std::string schedule() { return internal::schedule_text(internal::current_schedule()); }

// Replaces the initial -1, so from then on racecheck_on ignores the environment's setting.
void set_racecheck(bool on) { internal::racecheck_setting.store(on ? 1 : 0, std::memory_order_relaxed); }

bool racecheck() { return internal::racecheck_on(); }

}  // namespace hostrt
}  // namespace qelcuda
