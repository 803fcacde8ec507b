// Writes array records with the library's own writer, for the reader's tests:
// a 2x3 record holding i + 2j at element i + 2j, a 4x0 record and a 3x-2 one
// (no elements). A shape with no extents, whose one element the format has no
// room for, must be refused and leave nothing in the file.
#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuarray_dops.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  FILE* fp = std::fopen(argv[1], "wb");
  if (fp == nullptr) return 1;
  qelcuda::cuarray<int> shape;
  qelcuda::cuarray<float> data;
  shape.resize(2);
  shape.data[0] = 2;
  shape.data[1] = 3;
  data.resize(6);
  for (int i = 0; i < 6; ++i) data.data[i] = static_cast<float>(i);
  int written = qelcuda::fwrite_ndarray(fp, &shape, &data);
  shape.data[0] = 4;
  shape.data[1] = 0;
  data.resize(0);
  written += qelcuda::fwrite_ndarray(fp, &shape, &data);
  shape.data[0] = 3;
  shape.data[1] = -2;
  written += qelcuda::fwrite_ndarray(fp, &shape, &data);
  shape.resize(0);
  data.resize(1);
  const int refused = qelcuda::fwrite_ndarray(fp, &shape, &data);
  std::fclose(fp);
  return written == 3 && refused == 0 ? 0 : 1;
}
