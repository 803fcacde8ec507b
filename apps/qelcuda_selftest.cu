// Runs the library's self-tests one after another. The array-file self-test
// writes under ./test_scripts/, which this program creates.
#include "qelcuda/cuvec2.h"
#include "qelcuda/cuvec2f.h"
#include "qelcuda/cuvec3.h"
#include "qelcuda/cuvec3f.h"
#include "qelcuda/qelcu_comp128.h"
#include "qelcuda/qelcu_comp64.h"
#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcumath.h"
#include "qelcuda/qelcurandlcg.h"
#include "qelcuda/qelcurarray.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int, char**) {
  std::error_code ec;
  std::filesystem::create_directories("./test_scripts", ec);
  if (ec) std::printf("qelcuda_selftest: cannot create ./test_scripts: %s\n", ec.message().c_str());

  qelcuda::test_qelcumath1();
  qelcuda::random::lcg::test_dprg32();
  qelcuda::random::lcg::test_dprg64();
  qelcuda::test_cuarray();
  qelcuda::test_qelcurarray1();
  qelcuda::test_dbuff_rand_dpr32();
  qelcuda::cmp::test_cucomp128_1();
  qelcuda::cmp::test_cucomp64_1();
  qelcuda::test_cudavect_logic1();
  qelcuda::test_cudavectf_logic1();
  qelcuda::test_cuvec2_1();
  qelcuda::test_cuvec2f_1();
  return 0;
}
