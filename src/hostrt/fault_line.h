// One line on stderr from a fault handler, built without allocating (the
// handler may run on any thread at any time), and death by the signal.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qelcuda {
namespace hostrt {
namespace internal {

struct line {
  char text[512];
  size_t n = 0;
  void add(const char* s) {
    while (s != nullptr && *s != '\0' && n < sizeof text - 1) text[n++] = *s++;
  }
  void add_unsigned(unsigned long long v, unsigned base) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    while (k > 0 && n < sizeof text - 1) text[n++] = digits[--k];
  }
  void add_address(uintptr_t a) {
    add("0x");
    add_unsigned(a, 16);
  }
  void write_out() {
    text[n++] = '\n';
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(STDERR_FILENO, text + done, n - done);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;
      }
      done += static_cast<size_t>(w);
    }
  }
};

inline void add_dims(line& l, const unsigned (&d)[3]) {
  l.add("(");
  for (int i = 0; i < 3; ++i) {
    if (i > 0) l.add(",");
    l.add_unsigned(d[i], 10);
  }
  l.add(")");
}

// The name inside a compiler's signature of kernel_constant<Kernel>::kernel_name.
inline void add_kernel_name(line& l, const char* signature) {
  const char* p = signature;
  for (const char* q = std::strstr(signature, "Kernel = "); q != nullptr; q = std::strstr(q + 1, "Kernel = ")) p = q + 9;
  if (*p == '&') ++p;
  while (*p != '\0' && *p != ']' && *p != ';' && l.n < sizeof l.text - 1) l.text[l.n++] = *p++;
}

// "kernel NAME", or "kernel at ADDRESS" where the launch does not know the name.
inline void add_kernel(line& l, const char* name, const void* address) {
  l.add("kernel ");
  if (name != nullptr) {
    add_kernel_name(l, name);
  } else {
    l.add("at ");
    l.add_address(reinterpret_cast<uintptr_t>(address));
  }
}

// Exactly one line per process: the first thread to report writes it and ends
// the process; any other reporter waits for the end.
inline std::atomic<bool> reporting{false};

[[noreturn]] inline void die_of(int sig, line& l) {
  if (reporting.exchange(true))
    for (;;) pause();
  l.write_out();
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + sig);
}

}  // namespace internal
}  // namespace hostrt
}  // namespace qelcuda
