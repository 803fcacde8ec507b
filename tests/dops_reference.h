// Host references of the device buffer operations, in the order the kernels
// and drivers fix.
#pragma once

#include "device_vec.h"
#include "qelcuda/qelcurandlcg.h"
#include "testutil.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace qelcu_test {

inline std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> b(v.size());
  for (size_t i = 0; i < v.size(); ++i) b[i] = qelcu_test::fbits(v[i]);
  return b;
}

// Values of mixed magnitude and sign, so that the order of additions shows.
inline std::vector<float> mixed(size_t n, uint32_t salt = 1) {
  std::vector<float> v(n);
  uint32_t s = salt;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float mag = std::ldexp(1.0f + static_cast<float>(s >> 9) * 0x1p-23f, static_cast<int>(s % 24) - 8);
    v[i] = (s & 0x100u) ? -mag : mag;
  }
  return v;
}

// The sum in its fixed order: per thread in visiting order, then threads in order.
inline float ordered_sum(const std::vector<float>& v, int total) {
  float sum = 0.0f;
  for (int t = 0; t < total; ++t) {
    float p = 0.0f;
    for (size_t i = t; i < v.size(); i += total) p += v[i];
    sum += p;
  }
  return sum;
}

// The minimum and maximum in the same order: a running pair per thread from
// its first element, then the threads' pairs in order; plain comparisons.
inline void ordered_minmax(const std::vector<float>& v, int total, float* lo, float* hi) {
  for (int t = 0; t < total && static_cast<size_t>(t) < v.size(); ++t) {
    float mn = v[t], mx = v[t];
    for (size_t i = t + total; i < v.size(); i += total) {
      if (v[i] > mx) mx = v[i];
      if (v[i] < mn) mn = v[i];
    }
    if (t == 0 || mx > *hi) *hi = mx;
    if (t == 0 || mn < *lo) *lo = mn;
  }
}

// The seed table a call derives, computed plainly on the host.
inline std::vector<int> seed_table(int start, int total) {
  std::vector<int> t(total);
  int s = start;
  for (int i = 0; i < total; ++i) {
    s = static_cast<int>(static_cast<uint32_t>(s) + static_cast<uint32_t>(i) + 1u);
    qelcuda::random::lcg::dpr32_nextseed(&s);
    t[i] = s;
  }
  return t;
}

// Element I is draw floor(I / total) + 1 of the stream that starts at table[I mod total].
inline std::vector<float> expected_fill(const std::vector<int>& table, int n, bool normal) {
  const int total = static_cast<int>(table.size());
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    int s = table[i % total];
    float x = 0;
    for (int k = 0; k <= i / total; ++k)
      x = normal ? qelcuda::random::lcg::dpr32_randnf(&s) : qelcuda::random::lcg::dpr32_randf(&s);
    v[i] = x;
  }
  return v;
}

}  // namespace qelcu_test
