// The complex types against std::complex of the same precision, element by
// element over arrays of 10 million values, with the library's default flags.
// Both sides read the same values and write to an array of their own type.
#include "harness.h"
#include "qelcuda/qelcu_comp128.h"
#include "qelcuda/qelcu_comp64.h"
#include "qelcuda/qelcurandom1.h"

#include <complex>
#include <cstdio>
#include <vector>

namespace {

const size_t n_values = 10000000;

template <class C, class T>
struct operands {
  std::vector<C> a, b, out;
  std::vector<std::complex<T>> sa, sb, sout;

  operands() : a(n_values), b(n_values), out(n_values), sa(n_values), sb(n_values), sout(n_values) {
    qelcuda::random::xs64ss_state st(12345u);
    // Parts in [-2, 2): no overflow in exp, no zero divisors.
    auto part = [&] { return static_cast<T>(4.0 * qelcuda::random::rand(&st) - 2.0); };
    for (size_t i = 0; i < n_values; ++i) {
      a[i] = C(part(), part());
      b[i] = C(part(), part());
      sa[i] = std::complex<T>(a[i].re, a[i].im);
      sb[i] = std::complex<T>(b[i].re, b[i].im);
    }
  }

  // Times one elementwise operation on both types, ours first in the report.
  template <class Op, class Ref>
  void compare(const char* name, const char* ref_name, double bound, Op op, Ref ref) {
    qelcu_bench::compare(
        name, ref_name, bound,
        [&] {
          for (size_t i = 0; i < n_values; ++i) out[i] = op(a[i], b[i]);
          qelcu_bench::keep(out[n_values / 2]);
        },
        [&] {
          for (size_t i = 0; i < n_values; ++i) sout[i] = ref(sa[i], sb[i]);
          qelcu_bench::keep(sout[n_values / 2]);
        });
  }
};

template <class C, class T>
void compare_family(const char* ours, const char* theirs) {
  operands<C, T> v;
  char name[64], ref[64];
  auto label = [&](const char* what) {
    std::snprintf(name, sizeof name, "%s %s", ours, what);
    std::snprintf(ref, sizeof ref, "%s %s", theirs, what);
  };
  label("a * b");
  v.compare(name, ref, 1.0, [](const C& x, const C& y) { return x * y; },
            [](const std::complex<T>& x, const std::complex<T>& y) { return x * y; });
  label("a / b");
  v.compare(name, ref, 1.0, [](const C& x, const C& y) { return x / y; },
            [](const std::complex<T>& x, const std::complex<T>& y) { return x / y; });
  label("exp(a)");
  v.compare(name, ref, 1.1, [](const C& x, const C&) { return qelcuda::cmp::exp(x); },
            [](const std::complex<T>& x, const std::complex<T>&) { return std::exp(x); });
  label("log(a)");
  v.compare(name, ref, 1.1, [](const C& x, const C&) { return qelcuda::cmp::log(x); },
            [](const std::complex<T>& x, const std::complex<T>&) { return std::log(x); });
}

}  // namespace

QELCU_BENCH_GROUP(complex) {
  qelcu_bench::note("10M elementwise operations on one CPU thread, arrays in memory");
  compare_family<qelcuda::cmp::cucomp128, double>("cucomp128", "std::complex<double>");
  compare_family<qelcuda::cmp::cucomp64, float>("cucomp64", "std::complex<float>");
}
