// Every host entry point that allocates or copies device memory or launches a
// kernel, with each of its runtime calls failing in turn, and under device-memory
// limits: the documented outcome, no crash, every temporary released, and the
// caller's host data unchanged.
#include "fault_sweep.h"
#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuarray_dops.h"
#include "qelcuda/qelcurarray.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace hrt = qelcuda::hostrt;
using qelcu_test::call_site;
using qelcu_test::captured_stdout;

namespace {

// Each test also leaves the device-memory limit as it found it.
class FaultTable : public qelcu_test::RuntimeTest {
 protected:
  void TearDown() override {
    hrt::set_device_memory_limit(SIZE_MAX);
    RuntimeTest::TearDown();
  }
};

bool is_malloc(const call_site& s) { return s.which == hrt::op::malloc; }
bool is_launch(const call_site& s) { return s.which == hrt::op::launch; }

// A device buffer of n floats holding 0, 1, ..., n-1, owned by the test.
struct device_buffer {
  float* d = nullptr;
  int n;
  explicit device_buffer(int count) : n(count) {
    std::vector<float> h(n);
    for (int i = 0; i < n; ++i) h[i] = static_cast<float>(i % 97);
    EXPECT_EQ(cudaMalloc(&d, n * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d, h.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~device_buffer() { cudaFree(d); }
  std::vector<float> read() const {
    std::vector<float> h(n);
    EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
};

std::vector<float> host_values(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>(i) - 3.0f;
  return v;
}

}  // namespace

// One failure, two failures, and device memory running out.
TEST_F(FaultTable, CuarraySendAndFree) {
  struct path {
    const char* what;
    int device_length;  // -1: no device copy before the send
  };
  for (const path p : {path{"new copy", -1}, path{"same length", 40}, path{"other length", 7}}) {
    SCOPED_TRACE(p.what);
    const std::vector<float> values = host_values(40);
    qelcuda::cuarray<float> host;
    host.resize(40);
    std::copy(values.begin(), values.end(), host.data);
    int rc = 0;
    qelcuda::cuarray<float>* dptr = nullptr;
    const auto prepare = [&] {
      host.device_free(&dptr);
      if (p.device_length >= 0) {
        qelcuda::cuarray<float> old;
        old.resize(p.device_length);
        ASSERT_EQ(old.device_send(&dptr), 1);
      }
    };
    const auto scenario = [&] {
      rc = host.device_send(&dptr);
      // An unreadable record is kept for a retry; each fault costs one.
      for (int attempt = 0; attempt < 3 && dptr != nullptr; ++attempt) host.device_free(&dptr);
      EXPECT_EQ(dptr, nullptr);
    };
    const auto check = [&](const call_site& a, const call_site& b) {
      EXPECT_TRUE(rc == 1 || rc == -1 || rc == -2 || rc == -3 || rc == -4) << rc;
      if (a.none()) {
        EXPECT_EQ(rc, 1);
      } else if (is_malloc(a) || is_malloc(b)) {
        EXPECT_LT(rc, 0);
      }
      EXPECT_EQ(std::vector<float>(host.data, host.data + host.length), values);
    };
    const size_t sites = qelcu_test::sweep_faults(scenario, [&](const call_site& s) { check(s, s); }, prepare);
    EXPECT_GE(sites, 3u);
    qelcu_test::sweep_fault_pairs(scenario, check, prepare);
    qelcu_test::sweep_memory_limits(
        scenario, [&](size_t) { EXPECT_TRUE(rc == 1 || rc < 0); }, prepare);
  }
}

TEST_F(FaultTable, CuarraySumSelfTest) {
  qelcuda::cuarray<float> q;
  q.resize(100);
  for (int i = 0; i < 100; ++i) q.data[i] = static_cast<float>(i);
  float sum = 0;
  std::string out;
  const auto scenario = [&] { out = captured_stdout([&] { sum = qelcuda::test_cuarray_sum(&q); }); };
  scenario();
  ASSERT_EQ(sum, 4950.0f);
  qelcu_test::sweep_faults(scenario, [&](const call_site& s) {
    EXPECT_EQ(out.rfind("error: res=", 0), 0u) << out;
    if (is_launch(s)) {
      EXPECT_NE(out.find("test_cuarray_sum Error: "), std::string::npos) << out;
    }
    // A failed copy of the result is left pending for the caller, as the
    // result of any copy is; every other failure is printed.
    if (sum != 4950.0f && s.which != hrt::op::memcpy) {
      EXPECT_NE(out.find("Error"), std::string::npos) << "a wrong sum without a report: " << out;
    }
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q.data[i], static_cast<float>(i));
  });
  qelcu_test::sweep_memory_limits(scenario, [&](size_t) {
    EXPECT_TRUE(sum == 4950.0f || out.find("Error") != std::string::npos || out.find("res=-") != std::string::npos)
        << out;
  });
}

TEST_F(FaultTable, BufferReductionsAndFill) {
  device_buffer buf(5000);
  const std::vector<float> before = buf.read();
  float sum = 0, lo = 0, hi = 0;
  std::string out;

  struct op {
    const char* what;
    const char* message;
    std::function<void()> run;
    std::function<bool()> correct;
  };
  const op ops[] = {
      {"dbuff_sum", "qelcu::dbuff_sum error: ", [&] { sum = qelcuda::dbuff_sum(buf.d, buf.n); },
       [&] { return sum == qelcuda::dbuff_sum(buf.d, buf.n); }},
      {"dbuff_minmax", "qelcu::dbuff_minmax error: ", [&] { qelcuda::dbuff_minmax(buf.d, buf.n, &lo, &hi); },
       [&] { return lo == 0.0f && hi == 96.0f; }},
  };
  for (const op& o : ops) {
    SCOPED_TRACE(o.what);
    const auto scenario = [&] { out = captured_stdout(o.run); };
    qelcu_test::sweep_faults(scenario, [&](const call_site& s) {
      // A failed allocation or launch is reported by the operation's own line;
      // a failed copy of the partials is left pending for the caller.
      if (s.which != hrt::op::memcpy) {
        EXPECT_NE(out.find(o.message), std::string::npos) << out;
      }
      EXPECT_EQ(buf.read(), before) << "the caller's buffer changed";
    });
    qelcu_test::sweep_memory_limits(scenario, [&](size_t) {
      EXPECT_TRUE(o.correct() || out.find(o.message) != std::string::npos) << out;
    });
  }

  // The fill's one call site is its launch.
  const auto fill = [&] { out = captured_stdout([&] { qelcuda::dbuff_setall(buf.d, buf.n, 2.5f, 8, 64); }); };
  qelcu_test::sweep_faults(fill, [&](const call_site& s) {
    EXPECT_TRUE(is_launch(s));
    EXPECT_NE(out.find("qelcu::dbuff_setall error: "), std::string::npos) << out;
  });
}

TEST_F(FaultTable, RandomFills) {
  device_buffer buf(3000);
  using fill_fn = void (*)(float*, int, int*, int, int);
  for (fill_fn fill : {static_cast<fill_fn>(qelcuda::dbuff_rand_dpr32), static_cast<fill_fn>(qelcuda::dbuff_rand_dpr32n)}) {
    int seed = 0;
    std::string out;
    const auto scenario = [&] {
      seed = 77;
      out = captured_stdout([&] { fill(buf.d, buf.n, &seed, 4, 32); });
    };
    qelcu_test::sweep_faults(scenario, [&](const call_site& s) {
      if (is_malloc(s)) {
        EXPECT_EQ(seed, 77) << "a fill that could not start advanced the seed";
        EXPECT_NE(out.find("qelcu::dbuff_rand_dpr32 error: "), std::string::npos) << out;
      }
      if (is_launch(s)) {
        EXPECT_NE(out.find("qelcu::dbuff_rand_dpr32 error: "), std::string::npos) << out;
      }
    });
    qelcu_test::sweep_memory_limits(scenario, [&](size_t) {
      EXPECT_TRUE(out.empty() || seed == 77) << out;
    });
  }
}

TEST_F(FaultTable, RaggedArrayOperations) {
  hrt::set_device_count(2);
  cudaSetDevice(1);
  qelcuda::curarray<int>* q = qelcuda::curarray_new<int>(6);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 6; ++i) {
    qelcuda::curarray_host_resize(q, i, i + 1);
    for (int j = 0; j <= i; ++j) q->hostarr[i][j] = 10 * i + j;
  }
  cudaSetDevice(0);
  std::string out;
  int rc_new = 0, rc_push = 0, rc_pull = 0, rc_delete = 0;
  const auto scenario = [&] {
    out = captured_stdout([&] {
      cudaSetDevice(1);
      rc_new = qelcuda::curarray_device_new(q);
      cudaSetDevice(0);
      qelcuda::curarray_host_resize(q, 2, 9);
      rc_push = qelcuda::curarray_push(q);
      qelcuda::curarray_host_resize(q, 2, 3);
      rc_pull = qelcuda::curarray_pull(q);
      rc_delete = qelcuda::curarray_device_delete(q);
      // An unreadable device record is kept whole, so that a retry releases it.
      if (rc_delete != 0) {
        EXPECT_EQ(qelcuda::curarray_device_delete(q), 0);
      }
    });
  };
  qelcu_test::sweep_faults(scenario, [&](const call_site&) {
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 0) << "the caller's device was not restored";
    for (int rc : {rc_new, rc_push, rc_pull, rc_delete}) EXPECT_LE(rc, 0);
    EXPECT_TRUE(rc_new < 0 || rc_push < 0 || rc_pull < 0 || rc_delete < 0 || !out.empty())
        << "a failure went unreported";
    for (int i = 0; i < 6; ++i) {
      if (i == 2) continue;  // resized by the scenario itself, and pulled
      ASSERT_EQ(q->Narr[i], i + 1);
      for (int j = 0; j <= i; ++j) ASSERT_EQ(q->hostarr[i][j], 10 * i + j);
    }
  });
  qelcuda::curarray_delete(q);

  hrt::set_device_count(1);
}

// A ragged array's device copy is consistent when its index can be read and
// every device sub-array holds at least the length the index gives it (the
// runtime refuses a copy that leaves one live allocation).
void expect_device_copy_consistent(const qelcuda::curarray<int>* q) {
  if (q->devptr == nullptr) return;
  qelcuda::curarray<int> rec;
  ASSERT_EQ(cudaMemcpy(&rec, q->devptr, sizeof rec, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(rec.N, q->N);
  std::vector<int> lengths(q->N);
  std::vector<int*> pointers(q->N);
  ASSERT_EQ(cudaMemcpy(lengths.data(), rec.Narr, q->N * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(pointers.data(), rec.devarr, q->N * sizeof(int*), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < q->N; ++i) {
    if (lengths[i] == 0) continue;
    std::vector<int> sub(lengths[i]);
    EXPECT_EQ(cudaMemcpy(sub.data(), pointers[i], sub.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess)
        << "sub-array " << i << ": device length " << lengths[i] << " over a smaller block";
  }
}

TEST_F(FaultTable, RaggedArrayFaultPairs) {
  hrt::set_device_count(2);
  cudaSetDevice(1);
  qelcuda::curarray<int>* q = qelcuda::curarray_new<int>(5);
  ASSERT_NE(q, nullptr);
  const auto reset_host = [&] {
    for (int i = 0; i < 5; ++i) {
      qelcuda::curarray_host_resize(q, i, 2);
      for (int j = 0; j < 2; ++j) q->hostarr[i][j] = 10 * i + j;
    }
  };
  cudaSetDevice(0);
  int rc_new = 0, rc_push = 0, rc_pull = 0;
  // The device copy the faults leave behind is inspected, then released, by
  // the check, which runs without faults.
  const auto scenario = [&] {
    reset_host();
    cudaSetDevice(1);
    rc_new = qelcuda::curarray_device_new(q);
    cudaSetDevice(0);
    qelcuda::curarray_host_resize(q, 1, 5000);  // grows: a new device block
    qelcuda::curarray_host_resize(q, 3, 0);     // emptied
    captured_stdout([&] {
      rc_push = qelcuda::curarray_push(q);
      rc_pull = qelcuda::curarray_pull(q);
    });
  };
  const size_t pairs = qelcu_test::sweep_fault_pairs(scenario, [&](const call_site& a, const call_site&) {
    if (a.none()) {
      EXPECT_EQ(rc_new | rc_push | rc_pull, 0);
    }
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 0) << "the caller's device was not restored";
    EXPECT_LE(rc_new, 0);
    EXPECT_LE(rc_push, 0);
    EXPECT_LE(rc_pull, 0);
    EXPECT_EQ(rc_new < 0, q->devptr == nullptr) << "a device copy exactly when its build succeeded";
    expect_device_copy_consistent(q);
    EXPECT_EQ(qelcuda::curarray_device_delete(q), 0);
    for (int i : {0, 2, 4}) {
      ASSERT_EQ(q->Narr[i], 2);
      for (int j = 0; j < 2; ++j) ASSERT_EQ(q->hostarr[i][j], 10 * i + j);
    }
  });
  EXPECT_GE(pairs, 50u);
  qelcuda::curarray_delete(q);
  hrt::set_device_count(1);
}

// A device that fails for good at any call (a sticky error, as a kernel fault
// leaves): every later operation fails without crashing, the release still
// unbinds the record, the reset takes back all device memory, and the host
// side is the caller's as it was.
TEST_F(FaultTable, RaggedArrayOnAFailedDevice) {
  hrt::set_device_count(2);
  qelcuda::curarray<int>* q = qelcuda::curarray_new<int>(4);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 4; ++i) {
    qelcuda::curarray_host_resize(q, i, i + 1);
    for (int j = 0; j <= i; ++j) q->hostarr[i][j] = 10 * i + j;
  }
  int rc_new = 0, rc_push = 0, rc_pull = 0, rc_delete = 0;
  size_t left = 0;
  const auto scenario = [&] {
    cudaSetDevice(1);
    captured_stdout([&] {
      rc_new = qelcuda::curarray_device_new(q);
      qelcuda::curarray_host_resize(q, 0, 3);
      rc_push = qelcuda::curarray_push(q);
      qelcuda::curarray_host_resize(q, 0, 1);
      rc_pull = qelcuda::curarray_pull(q);
      rc_delete = qelcuda::curarray_device_delete(q);
    });
    cudaDeviceReset();
    left = hrt::device_memory_used(1);
    cudaSetDevice(0);
  };
  for (const cudaError_t code : {cudaErrorIllegalAddress, cudaErrorLaunchFailure}) {
    SCOPED_TRACE(cudaGetErrorName(code));
    qelcu_test::sweep_faults(
        scenario,
        [&](const call_site&) {
          EXPECT_TRUE(rc_new < 0 || rc_push < 0 || rc_pull < 0 || rc_delete < 0) << "a failure went unreported";
          EXPECT_LE(rc_delete, 0);
          EXPECT_EQ(q->devptr, nullptr);
          EXPECT_EQ(left, 0u) << "the reset left device memory";
          EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "device 0 never failed";
          for (int i = 1; i < 4; ++i) {
            ASSERT_EQ(q->Narr[i], i + 1);
            for (int j = 0; j <= i; ++j) ASSERT_EQ(q->hostarr[i][j], 10 * i + j);
          }
        },
        nullptr, code);
  }
  qelcuda::curarray_delete(q);
  hrt::set_device_count(1);
}

TEST_F(FaultTable, BenchmarkRoutine) {
  const auto dir = std::filesystem::temp_directory_path() / ("qelcu_faults_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "test_scripts");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::string out;
  const auto scenario = [&] { out = captured_stdout([] { qelcuda::test_dbuff_rand_dpr32(); }); };
  const size_t sites = qelcu_test::sweep_faults(scenario, [&](const call_site& s) {
    EXPECT_EQ(out.rfind("Tests of dbuff_rand_dpr32...\n", 0), 0u);
    if (is_launch(s)) {
      EXPECT_NE(out.find("qelcu::dbuff_rand_dpr32 error: "), std::string::npos) << out;
    }
  });
  EXPECT_GE(sites, 7u);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}
