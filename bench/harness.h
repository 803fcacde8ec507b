// A small side-by-side benchmark harness: each comparison times an operation
// and its reference in the same run, interleaved, and reports the ratio of their
// best wall-clock times against the bound it must meet.
#pragma once

#include <functional>
#include <string>

namespace qelcu_bench {

struct options {
  // Timed runs of each side, after one warm-up run: on a shared machine the
  // best of many is the stable figure.
  int repetitions = 15;
};

// Times op and ref (each call does the whole measured work once) and records
// op_time / ref_time against bound.
void compare(const std::string& operation, const std::string& reference, double bound,
             const std::function<void()>& op, const std::function<void()>& ref);

// Adds a free-form line to the report (sizes, memory figures).
void note(const std::string& line);

const options& settings();

// Keeps the optimiser from discarding a result.
template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

struct group {
  group(const char* name, void (*fn)());
};

}  // namespace qelcu_bench

// Defines a group of comparisons that the benchmark program runs (by name with
// a filter argument, or all of them).
#define QELCU_BENCH_GROUP(name)                                       \
  static void qelcu_bench_group_##name();                             \
  static qelcu_bench::group qelcu_bench_reg_##name(#name, &qelcu_bench_group_##name); \
  static void qelcu_bench_group_##name()
