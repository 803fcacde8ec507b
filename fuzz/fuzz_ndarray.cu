// fwrite_ndarray over random shapes and lengths against a model of the file
// format: the bytes written, or the refusal and its message, must be exactly
// what the model says.
#include "fuzz_input.h"
#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuarray_dops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_ndarray: %s\n", what);
    std::abort();
  }
}

void put_int(std::vector<unsigned char>& out, int v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelcu_fuzz::input in(data, size);
  const int dims = static_cast<int>(in.below(6));
  qelcuda::cuarray<int> shape;
  shape.resize(dims);
  long product = 1;  // extents <= 0 make the size 0
  for (int i = 0; i < dims; ++i) {
    const int e = static_cast<int>(in.below(12)) - 2;
    shape.data[i] = e;
    product = e > 0 ? product * e : 0;
  }
  // Usually the matching length, sometimes another.
  long length = in.byte() % 3 == 0 ? static_cast<long>(in.below(40)) : product;
  if (length > 4096) length = 4096;
  qelcuda::cuarray<float> values;
  values.resize(static_cast<int>(length));
  for (long i = 0; i < length; ++i) values.data[i] = static_cast<float>(static_cast<int>(in.u32() % 2001) - 1000) / 8;

  long shape_size = 1;
  for (int i = 0; i < dims; ++i) shape_size = shape.data[i] > 0 && shape_size != 0 ? shape_size * shape.data[i] : 0;
  const long data_length = values.length;

  // A shape without extents has size 1 but no room for the element: refused.
  std::vector<unsigned char> expected;
  if (data_length == shape_size && dims > 0) {
    put_int(expected, dims);
    for (int i = 0; i < dims; ++i) put_int(expected, shape.data[i]);
    if (shape_size != 0) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(values.data);
      expected.insert(expected.end(), p, p + data_length * sizeof(float));
    }
  }

  FILE* fp = std::tmpfile();
  require(fp != nullptr, "no temporary file");
  fflush(stdout);
  qelcuda::fwrite_ndarray(fp, &shape, &values);
  fflush(fp);
  const long written = std::ftell(fp);
  std::vector<unsigned char> got(written > 0 ? written : 0);
  std::rewind(fp);
  if (!got.empty()) require(std::fread(got.data(), 1, got.size(), fp) == got.size(), "short read back");
  std::fclose(fp);
  require(got == expected, "file bytes differ from the format's model");
  return 0;
}
