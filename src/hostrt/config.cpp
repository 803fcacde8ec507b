// Settings of the CPU runtime read from the environment. Each variable accepts
// its documented forms only: a typo must not quietly turn a safety feature off
// or a limit into none, so anything else makes the runtime unusable, loudly.
#include "state.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qelcuda {
namespace hostrt {
namespace internal {

namespace {

// Decimal digits only: no sign, no spaces, no fraction. False on overflow.
bool parse_count(const char*& p, uint64_t* out) {
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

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
  return *a == *b;
}

// A positive count of bytes with an optional K, M, G or T (powers of 1024)
// and an optional B.
bool parse_bytes(const char* text, size_t* bytes) {
  uint64_t v = 0;
  if (!parse_count(text, &v)) return false;
  unsigned shift = 0;
  switch (std::toupper(static_cast<unsigned char>(*text))) {
    case 'K': shift = 10; ++text; break;
    case 'M': shift = 20; ++text; break;
    case 'G': shift = 30; ++text; break;
    case 'T': shift = 40; ++text; break;
    default: break;
  }
  if (std::toupper(static_cast<unsigned char>(*text)) == 'B') ++text;
  if (*text != '\0' || v == 0) return false;
  if (v > (SIZE_MAX >> shift)) return false;
  *bytes = static_cast<size_t>(v << shift);
  return true;
}

bool parse_switch(const char* text, bool* on) {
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

}  // namespace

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
      v.valid = false;
    };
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
    read("QELCU_STACK_SIZE", "a positive byte count up to 1G with an optional K, M, G or T and an optional B, e.g. 64K",
         [&](const char* t) { return parse_bytes(t, &v.stack_size) && v.stack_size <= (size_t(1) << 30); });
    return v;
  }();
  return s;
}

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
