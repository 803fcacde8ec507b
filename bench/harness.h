// A small side-by-side benchmark harness: each comparison times an operation
// and its reference in the same run, interleaved, and reports the ratio of their
// median wall-clock times, with each side's minimum and maximum, against the
// bound it must meet.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qelcu_bench {

struct options {
  // Timed runs of each side, after one warm-up run, interleaved.
  int repetitions = 15;
};

// Lowest, median and highest of a side's timed runs, in seconds.
struct spread {
  double min, median, max;
};

// Times each of fns `repetitions` times, interleaved (each run takes the next
// permutation of them, so every side follows every other alike). prepare, when
// given, runs untimed before every timed run: it sets the state (caches) that
// each side then starts from. With rehearse, each timed run is the second of
// two calls of its side (the first untimed, before prepare), as in a program
// that makes many such calls one after another.
std::vector<spread> time_interleaved(const std::vector<std::function<void()>>& fns,
                                     const std::function<void()>& prepare = nullptr, bool rehearse = false);

// Times op and ref (each call does the whole measured work once) and records
// median(op) / median(ref) against bound.
void compare(const std::string& operation, const std::string& reference, double bound,
             const std::function<void()>& op, const std::function<void()>& ref);

// Records a row whose pass/fail rule the caller decided (absolute times, or a
// bound relative to the better of several references).
void record(const std::string& operation, const std::string& reference, const spread& op, const spread& ref,
            double bound, bool ok);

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

// A measurement that must run in a process of its own, started with settings
// of the OpenMP runtime that only the environment at startup can give: the
// benchmark program runs fn instead of its groups, with the environment it was
// started with (no wait policy of the harness's own), when given
// `--helper name`; fn's return value is the exit status.
struct helper {
  helper(const char* name, int (*fn)());
};

// Runs the benchmark program as helper `name` with the variables in `set`
// ("NAME=value") added to its environment and those in `unset` removed, and
// returns what it printed to its standard output.
std::string run_helper(const char* name, const std::vector<std::string>& set, const std::vector<std::string>& unset);

}  // namespace qelcu_bench

// Defines a group of comparisons that the benchmark program runs (by name with
// a filter argument, or all of them).
#define QELCU_BENCH_GROUP(name)                                       \
  static void qelcu_bench_group_##name();                             \
  static qelcu_bench::group qelcu_bench_reg_##name(#name, &qelcu_bench_group_##name); \
  static void qelcu_bench_group_##name()
