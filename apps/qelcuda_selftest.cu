// Runs the library's self-tests one after another. The array-file self-test
// writes under ./test_scripts/, which this program creates. The self-tests
// report by printing and return nothing, so each step is judged by what it
// leaves behind: the device without a pending or sticky error, and for the
// array-file step the file holding both of its records. Exits 1, naming the
// steps that failed, when any did, and at once when there is no device.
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

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char* const array_file = "./test_scripts/test_dbuff_rand_dpr32.bin";

void complain(const char* step, const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "qelcuda_selftest: %s failed: %s\n", step, why.c_str());
}

// Empty when the device is fine; a kernel failure stays pending (sticky).
std::string device_error() {
  cudaError_t e = cudaDeviceSynchronize();
  const cudaError_t pending = cudaGetLastError();
  if (e == cudaSuccess) e = pending;
  return e == cudaSuccess ? std::string() : std::string("device error: ") + cudaGetErrorString(e);
}

// Empty when the file holds exactly the two 5000 x 5000 records the benchmark writes.
std::string array_file_problem() {
  constexpr int extent = 5000;
  constexpr std::uintmax_t record = 3 * sizeof(int) + std::uintmax_t(extent) * extent * sizeof(float);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(array_file, ec)) return std::string(array_file) + " is not a regular file";
  const std::uintmax_t size = std::filesystem::file_size(array_file, ec);
  if (ec || size != 2 * record) {
    return std::string(array_file) + " holds " + (ec ? std::string("?") : std::to_string(size)) + " bytes, not " +
           std::to_string(2 * record);
  }
  std::ifstream in(array_file, std::ios::binary);
  for (int r = 0; r < 2; ++r) {
    int head[3] = {};
    in.seekg(static_cast<std::streamoff>(r * record));
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (!in || head[0] != 2 || head[1] != extent || head[2] != extent)
      return std::string(array_file) + ": record " + std::to_string(r + 1) + " does not start with 2, 5000, 5000";
  }
  return std::string();
}

struct step_t {
  const char* name;
  void (*run)();
  std::string (*check)();  // beyond the device's state; may be null
};

}  // namespace

int main(int, char**) {
  int devices = 0;
  const cudaError_t count = cudaGetDeviceCount(&devices);
  if (count != cudaSuccess || devices < 1) {
    std::fprintf(stderr, "qelcuda_selftest: no CUDA device: %s\n",
                 cudaGetErrorString(count != cudaSuccess ? count : cudaErrorNoDevice));
    return 1;
  }

  std::vector<std::string> failed;
  std::error_code ec;
  std::filesystem::create_directories("./test_scripts", ec);
  if (ec) {
    complain("creating ./test_scripts", ec.message());
    failed.emplace_back("creating ./test_scripts");
  }

  const step_t steps[] = {
      {"test_qelcumath1", qelcuda::test_qelcumath1, nullptr},
      {"test_dprg32", qelcuda::random::lcg::test_dprg32, nullptr},
      {"test_dprg64", qelcuda::random::lcg::test_dprg64, nullptr},
      {"test_cuarray", qelcuda::test_cuarray, nullptr},
      {"test_qelcurarray1", qelcuda::test_qelcurarray1, nullptr},
      {"test_dbuff_rand_dpr32", qelcuda::test_dbuff_rand_dpr32, array_file_problem},
      {"test_cucomp128_1", qelcuda::cmp::test_cucomp128_1, nullptr},
      {"test_cucomp64_1", qelcuda::cmp::test_cucomp64_1, nullptr},
      {"test_cudavect_logic1", qelcuda::test_cudavect_logic1, nullptr},
      {"test_cudavectf_logic1", qelcuda::test_cudavectf_logic1, nullptr},
      {"test_cuvec2_1", qelcuda::test_cuvec2_1, nullptr},
      {"test_cuvec2f_1", qelcuda::test_cuvec2f_1, nullptr},
  };
  for (const step_t& step : steps) {
    step.run();
    std::string why = device_error();
    if (why.empty() && step.check != nullptr) why = step.check();
    if (!why.empty()) {
      complain(step.name, why);
      failed.emplace_back(step.name);
    }
  }

  if (failed.empty()) return 0;
  std::string list;
  for (const std::string& f : failed) list += (list.empty() ? "" : ", ") + f;
  std::fflush(stdout);
  std::fprintf(stderr, "qelcuda_selftest: %zu step(s) failed: %s\n", failed.size(), list.c_str());
  return 1;
}
