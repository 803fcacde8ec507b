// Reads a fuzzer's input as a stream of small decisions; zeros once exhausted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelcu_fuzz {

class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  unsigned byte() { return pos_ < size_ ? data_[pos_++] : 0u; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  // A value in [0, n); 0 when n is 0.
  size_t below(size_t n) { return n == 0 ? 0 : u32() % n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace qelcu_fuzz
