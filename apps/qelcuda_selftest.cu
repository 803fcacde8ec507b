// Runs the library's self-tests one after another. The array-file self-tests
// write under ./test_scripts/, which this program creates.
#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuarray_dops.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int, char**) {
  std::error_code ec;
  std::filesystem::create_directories("./test_scripts", ec);
  if (ec) std::printf("qelcuda_selftest: cannot create ./test_scripts: %s\n", ec.message().c_str());

  qelcuda::test_cuarray();
  qelcuda::test_dbuff_rand_dpr32();
  return 0;
}
