// Settings of the CPU runtime read from the environment.
#include "state.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace qelcuda {
namespace hostrt {
namespace internal {

size_t env_size(const char* name, size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return fallback;
  unsigned long long mult = 1;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'K': mult = 1ull << 10; ++end; break;
    case 'M': mult = 1ull << 20; ++end; break;
    case 'G': mult = 1ull << 30; ++end; break;
    default: break;
  }
  if (*end != '\0') return fallback;
  if (mult != 1 && v > SIZE_MAX / mult) return SIZE_MAX;
  return static_cast<size_t>(v * mult);
}

const settings_t& settings() {
  static const settings_t s = [] {
    settings_t v;
    v.threads = static_cast<int>(std::min<size_t>(env_size("QELCU_THREADS", 0), 1024));
    v.devices = static_cast<int>(std::clamp<size_t>(env_size("QELCU_DEVICES", 1), 1, max_devices));
    v.device_memory = env_size("QELCU_DEVICE_MEMORY", 0);
    v.strict = env_size("QELCU_STRICT", 0) != 0;
    return v;
  }();
  return s;
}

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
