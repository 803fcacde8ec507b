// The common frame: shared constants, the error trap and the test executable.
#include "qelcuda/qelcu_cudafunctions.h"
#include "qelcuda/qelcuda.h"
#include "testutil.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <string>

using qelcu_test::captured_stdout;
using qelcu_test::dbits;
using qelcu_test::fbits;

TEST(Constants, HaveTheirExactBits) {
  EXPECT_EQ(qelcuda::qelcu_defnblocks, 256);
  EXPECT_EQ(qelcuda::qelcu_defnthreads, 512);
  EXPECT_EQ(qelcuda::qelcu_defcputhreads, 8);
  EXPECT_EQ(dbits(qelcuda::nan), 0x7FF8000000000000ull);
  EXPECT_EQ(fbits(qelcuda::fnan), 0x7FC00000u);
  EXPECT_EQ(dbits(qelcuda::inf), 0x7FF0000000000000ull);
  EXPECT_EQ(fbits(qelcuda::finf), 0x7F800000u);
  EXPECT_EQ(dbits(qelcuda::pi), 0x400921FB54442D19ull);
  EXPECT_EQ(fbits(qelcuda::pif), 0x40490FDBu);
  EXPECT_EQ(dbits(2 * qelcuda::pi), 0x401921FB54442D19ull);
  EXPECT_EQ(dbits(qelcuda::pi / 2), 0x3FF921FB54442D19ull);
  EXPECT_EQ(fbits(2 * qelcuda::pif), 0x40C90FDBu);
  EXPECT_EQ(fbits(qelcuda::pif / 2), 0x3FC90FDBu);
}

TEST(Constants, ReadAsDocumented) {
  char text[64];
  std::snprintf(text, sizeof text, "%1.16f", qelcuda::pi);
  EXPECT_STREQ(text, "3.1415926535897936");
  std::snprintf(text, sizeof text, "%1.16f", static_cast<double>(qelcuda::pif));
  EXPECT_STREQ(text, "3.1415927410125732");
  EXPECT_NE(qelcuda::nan, qelcuda::nan);
  EXPECT_NE(qelcuda::fnan, qelcuda::fnan);
  EXPECT_GT(qelcuda::inf, 1.7976931348623157e308);
  EXPECT_GT(qelcuda::finf, 3.40282347e38f);
}

// Device code sees the same bits as the host.
__global__ void constants_kf(uint64_t* out) {
  out[0] = qelcu_test::dbits(qelcuda::nan);
  out[1] = qelcu_test::dbits(qelcuda::inf);
  out[2] = qelcu_test::dbits(qelcuda::pi);
  out[3] = qelcu_test::fbits(qelcuda::fnan);
  out[4] = qelcu_test::fbits(qelcuda::finf);
  out[5] = qelcu_test::fbits(qelcuda::pif);
}

TEST(Constants, DeviceSeesTheHostBits) {
  QELCU_NEEDS_DEVICE();
  uint64_t* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 6 * sizeof(uint64_t)), cudaSuccess);
  qelcuda::launch(constants_kf, 1, 1, d);
  uint64_t h[6] = {};
  ASSERT_EQ(cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  EXPECT_EQ(h[0], dbits(qelcuda::nan));
  EXPECT_EQ(h[1], dbits(qelcuda::inf));
  EXPECT_EQ(h[2], dbits(qelcuda::pi));
  EXPECT_EQ(h[3], fbits(qelcuda::fnan));
  EXPECT_EQ(h[4], fbits(qelcuda::finf));
  EXPECT_EQ(h[5], fbits(qelcuda::pif));
}

TEST(ErrorTrap, ReportsAndClearsThePendingError) {
  QELCU_NEEDS_DEVICE();
  cudaGetLastError();
  std::string out;
  int rc = -1;
  out = captured_stdout([&] { rc = qelcuda::cuda_errortrap("quiet"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");

  EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1000)), cudaErrorInvalidValue);
  out = captured_stdout([&] { rc = qelcuda::cuda_errortrap("debug: error trap pull2"); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, std::string("debug: error trap pull2 :") + cudaGetErrorString(cudaErrorInvalidValue) + "\n");

  out = captured_stdout([&] { rc = qelcuda::cuda_errortrap("again"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
}

#ifdef QELCU_TEST_EXECUTABLE
struct run_result {
  std::string out;
  int status;
};

static run_result run_executable(const std::string& args) {
  const std::string cmd = std::string("'") + QELCU_TEST_EXECUTABLE + "' " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  run_result r{"", -1};
  if (p == nullptr) return r;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(TestExecutable, PrintsExactlyTwoLinesAndExitsZero) {
  const char* expected = "ZIDIZOVI3: Cuda Library Tests.\nRandom number generator basic function test:\n";
  for (const char* args : {"", "extra args --ignored 42"}) {
    SCOPED_TRACE(args);
    const run_result r = run_executable(args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
  }
}
#endif
