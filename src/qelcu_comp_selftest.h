// The arithmetic part of the complex self-tests, shared by both precisions.
#pragma once

#include "qelcuda/qelcu_compbase.h"

#include <cstdio>

namespace qelcuda {
namespace cmp {
namespace detail {

template <class T>
void print_comp_line(const char* label, const basic_cucomp<T>& z) {
  std::printf("%s%1.4f + %1.4fi\n", label, static_cast<double>(z[0]), static_cast<double>(z[1]));
}

template <class T>
void print_comp_arithmetic() {
  using C = basic_cucomp<T>;
  C a, b, c;
  a = C(1, 1);
  b = C(1, -1);
  print_comp_line("a=", a);
  print_comp_line("b=", b);
  c = a + b;
  print_comp_line("c=a+b: c=", c);
  c = a - b;
  print_comp_line("c=a-b: c=", c);
  c = a * b;
  print_comp_line("c=a*b: c=", c);
  c = a / b;
  print_comp_line("c=a/b: c=", c);
  // Both printed in single precision; the angle is divided by pi after rounding.
  std::printf("abs(a)=%1.4f\n", static_cast<double>(static_cast<float>(abs(a))));
  std::printf("arg(a)=%1.4f pi\n", static_cast<double>(static_cast<float>(arg(a))) / pi);
}

}  // namespace detail
}  // namespace cmp
}  // namespace qelcuda
