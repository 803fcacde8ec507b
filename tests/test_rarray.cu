// The mirrored ragged array: host side, device copy, push, pull and releases,
// on two emulated devices.
#include "qelcuda/qelcurarray.h"
#include "testutil.h"

#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

using qelcu_test::captured_stdout;
using qelcuda::curarray;
using rows_t = std::vector<std::vector<int>>;

// The CPU runtime counts live allocations, emulates a second device and
// injects faults. Built for a GPU, the counts read as zero and the checks that
// need faults or a second device are skipped.
#if QELCUDA_BACKEND_HOST
namespace hrt = qelcuda::hostrt;
constexpr bool cpu_runtime = true;
#else
namespace hrt {
enum class op { malloc, memcpy };
inline size_t live_allocations() { return 0; }
inline size_t device_memory_used(int) { return 0; }
inline bool is_device_pointer(const void* p) { return p != nullptr; }
inline bool set_device_count(int) { return false; }
inline bool inject_fault(op, int, cudaError_t) { return false; }
inline void clear_faults() {}
}  // namespace hrt
constexpr bool cpu_runtime = false;
#endif

namespace {

int current_device() {
  int d = -1;
  cudaGetDevice(&d);
  return d;
}

template <class P>
std::vector<P> read_device(const P* p, int n) {
  std::vector<P> v(static_cast<size_t>(n));
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(P), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return v;
}

template <class P>
void write_device(P* p, const std::vector<P>& v) {
  ASSERT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(P), cudaMemcpyHostToDevice), cudaSuccess);
}

curarray<int> device_record(const curarray<int>* q) {
  curarray<int> r;
  EXPECT_EQ(cudaMemcpy(&r, q->devptr, sizeof r, cudaMemcpyDeviceToHost), cudaSuccess);
  return r;
}

rows_t host_rows(const curarray<int>* q) {
  rows_t rows;
  for (int i = 0; i < q->N; ++i) rows.emplace_back(q->hostarr[i], q->hostarr[i] + q->Narr[i]);
  return rows;
}

std::vector<int*> host_devarr(const curarray<int>* q) { return std::vector<int*>(q->devarr, q->devarr + q->N); }

// A record holding `rows` on the host, without a device copy.
curarray<int>* make_record(const rows_t& rows) {
  curarray<int>* q = qelcuda::curarray_new<int>(static_cast<int>(rows.size()));
  for (int i = 0; i < q->N; ++i) {
    qelcuda::curarray_host_resize(q, i, static_cast<int>(rows[i].size()));
    for (size_t j = 0; j < rows[i].size(); ++j) q->hostarr[i][j] = rows[i][j];
  }
  return q;
}

// The device copy says exactly what the host record says: same device, N,
// lengths, sub-array addresses and contents.
void expect_mirrored(const curarray<int>* q) {
  ASSERT_NE(q->devptr, nullptr);
  const curarray<int> d = device_record(q);
  EXPECT_EQ(d.device, q->device);
  EXPECT_EQ(d.N, q->N);
  EXPECT_EQ(d.devptr, nullptr);
  EXPECT_EQ(d.hostarr, nullptr);
  EXPECT_EQ(read_device(d.Narr, d.N), std::vector<int>(q->Narr, q->Narr + q->N));
  EXPECT_EQ(read_device(d.devarr, d.N), host_devarr(q));
  for (int i = 0; i < q->N; ++i) {
    EXPECT_EQ(q->devarr[i] == nullptr, q->Narr[i] == 0) << "sub-array " << i;
    EXPECT_EQ(read_device(q->devarr[i], q->Narr[i]), std::vector<int>(q->hostarr[i], q->hostarr[i] + q->Narr[i]))
        << "sub-array " << i;
  }
}

// Two emulated devices, device 0 current; every test must give back what it
// allocated and leave device 0 current.
class Rarray : public testing::Test {
 protected:
  Rarray() { qelcu_test::skip_without_device(); }
  void SetUp() override {
    hrt::clear_faults();
    hrt::set_device_count(2);
    cudaSetDevice(0);
    cudaGetLastError();
    baseline_ = hrt::live_allocations();
  }
  void TearDown() override {
    hrt::clear_faults();
    EXPECT_EQ(current_device(), 0);
    EXPECT_EQ(hrt::live_allocations(), baseline_) << "device memory leaked";
    cudaSetDevice(0);
    hrt::set_device_count(1);
    cudaGetLastError();
  }
  size_t baseline_ = 0;
};

const rows_t sample = {{1, 2, 3}, {}, {4}, {5, 6, 7, 8}, {}, {9, 10}};

// Host and device code share the record's layout; its field order is part of it.
static_assert(offsetof(curarray<int>, device) < offsetof(curarray<int>, devptr) &&
                  offsetof(curarray<int>, devptr) < offsetof(curarray<int>, N) &&
                  offsetof(curarray<int>, N) < offsetof(curarray<int>, Narr) &&
                  offsetof(curarray<int>, Narr) < offsetof(curarray<int>, hostarr) &&
                  offsetof(curarray<int>, hostarr) < offsetof(curarray<int>, devarr),
              "curarray fields out of order");

}  // namespace

TEST_F(Rarray, FreshRecordAndItsDeviceCopyAreEmpty) {
  curarray<int>* q = qelcuda::curarray_new<int>(100);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->N, 100);
  EXPECT_EQ(q->device, 0);
  EXPECT_EQ(q->devptr, nullptr);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(q->Narr[i], 0);
    EXPECT_EQ(q->hostarr[i], nullptr);
    EXPECT_EQ(q->devarr[i], nullptr);
  }
  EXPECT_EQ(hrt::live_allocations(), baseline_);

  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  EXPECT_TRUE(hrt::is_device_pointer(q->devptr));
  const curarray<int> d = device_record(q);
  EXPECT_EQ(read_device(d.Narr, 100), std::vector<int>(100, 0));
  EXPECT_EQ(read_device(d.devarr, 100), std::vector<int*>(100, nullptr));
  expect_mirrored(q);
  if (cpu_runtime) {
    EXPECT_EQ(hrt::live_allocations(), baseline_ + 1) << "one block for the record and its index; no sub-array";
  }
  qelcuda::curarray_delete(q);

  EXPECT_EQ(qelcuda::curarray_new<int>(-1), nullptr);
  curarray<int>* empty = qelcuda::curarray_new<int>(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(qelcuda::curarray_device_new(empty), 0);
  EXPECT_EQ(qelcuda::curarray_push(empty), 0);
  EXPECT_EQ(qelcuda::curarray_pull(empty), 0);
  expect_mirrored(empty);
  qelcuda::curarray_delete(empty);
  qelcuda::curarray_delete<int>(nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Rarray, HostResize) {
  struct {
    const char* what;
    int index, length;
    rows_t expected;
  } const cases[] = {
      {"same length", 0, 3, {{1, 2, 3}, {}, {4}}},
      {"to zero", 0, 0, {{}, {}, {4}}},
      {"up keeps and zeroes", 2, 4, {{1, 2, 3}, {}, {4, 0, 0, 0}}},
      {"empty up", 1, 2, {{1, 2, 3}, {0, 0}, {4}}},
      {"down keeps the leading ones", 0, 2, {{1, 2}, {}, {4}}},
      {"negative length", 0, -1, {{1, 2, 3}, {}, {4}}},
      {"index below", -1, 2, {{1, 2, 3}, {}, {4}}},
      {"index past the end", 3, 2, {{1, 2, 3}, {}, {4}}},
  };
  for (const auto& c : cases) {
    curarray<int>* q = make_record({{1, 2, 3}, {}, {4}});
    ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
    const std::vector<int*> dev = host_devarr(q);
    int* const before = q->hostarr[0];
    const size_t live = hrt::live_allocations();
    qelcuda::curarray_host_resize(q, c.index, c.length);
    EXPECT_EQ(host_rows(q), c.expected) << c.what;
    for (int i = 0; i < q->N; ++i) EXPECT_EQ(q->hostarr[i] == nullptr, q->Narr[i] == 0) << c.what;
    if (c.expected[0].size() == 3) {
      EXPECT_EQ(q->hostarr[0], before) << c.what << ": storage replaced";
    }
    EXPECT_EQ(host_devarr(q), dev) << c.what << ": the device side waits for a push";
    EXPECT_EQ(hrt::live_allocations(), live) << c.what;
    qelcuda::curarray_delete(q);
  }
  qelcuda::curarray_host_resize<int>(nullptr, 0, 1);
}

// Fails the (n+1)-th device allocation from now: a push that makes exactly n
// allocations succeeds, and the allocation after it then meets the fault.
void expect_allocations(curarray<int>* q, int n) {
  if (!cpu_runtime) {
    EXPECT_EQ(qelcuda::curarray_push(q), 0);
    return;
  }
  hrt::inject_fault(hrt::op::malloc, n + 1, cudaErrorUnknown);
  EXPECT_EQ(qelcuda::curarray_push(q), 0) << "more than " << n << " device allocations";
  void* probe = nullptr;
  EXPECT_EQ(cudaMalloc(&probe, 1), cudaErrorUnknown) << "fewer than " << n << " device allocations";
  cudaFree(probe);
  cudaGetLastError();
  hrt::clear_faults();
}

TEST_F(Rarray, PushReallocatesExactlyTheChangedSubArrays) {
  curarray<int>* q = make_record(sample);
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  expect_mirrored(q);

  // Contents only: every device address stays, the new contents arrive.
  const std::vector<int*> before = host_devarr(q);
  q->hostarr[0][1] = 20;
  q->hostarr[3][3] = 80;
  expect_allocations(q, 0);
  EXPECT_EQ(host_devarr(q), before);
  expect_mirrored(q);

  // Lengths of 1 (0 -> 2), 3 (4 -> 0) and 5 (2 -> 3) change.
  qelcuda::curarray_host_resize(q, 1, 2);
  qelcuda::curarray_host_resize(q, 3, 0);
  qelcuda::curarray_host_resize(q, 5, 3);
  q->hostarr[1][0] = 11;
  q->hostarr[5][2] = 12;
  const size_t live = hrt::live_allocations();
  expect_allocations(q, 2);
  EXPECT_EQ(hrt::live_allocations(), live) << "1 and the new 5 allocated, 3 and the old 5 released";
  for (int i : {0, 2, 4}) EXPECT_EQ(q->devarr[i], before[i]) << "sub-array " << i;
  EXPECT_EQ(q->devarr[3], nullptr);
  expect_mirrored(q);
  EXPECT_EQ(host_rows(q), (rows_t{{1, 20, 3}, {11, 0}, {4}, {}, {}, {9, 10, 12}}));
  qelcuda::curarray_delete(q);
}

TEST_F(Rarray, PullAfterAKernelWrote) {
  curarray<int>* q = make_record({{7, 7, 7}, {}, {7}, {7, 7, 7, 7, 7}, {7, 7}, {7, 7, 7}, {7}});
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  const std::vector<int*> dev = host_devarr(q);
  // Fewer threads than sub-arrays: the kernel's grid stride covers the rest.
  qelcuda::launch(qelcuda::test_qelcurarray1_kf1, dim3(2), dim3(2), q->devptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(host_rows(q)[0], (std::vector<int>{7, 7, 7})) << "the host side waits for a pull";
  EXPECT_EQ(qelcuda::curarray_pull(q), 0);
  EXPECT_EQ(host_rows(q), (rows_t{{0, 1, 2}, {}, {0}, {0, 1, 2, 3, 4}, {0, 1}, {0, 1, 2}, {0}}));
  EXPECT_EQ(host_devarr(q), dev);
  expect_mirrored(q);
  qelcuda::curarray_delete(q);
}

// Lengths and addresses changed on the device side (as a kernel of the user's
// might): the host takes them over, growing, shrinking and emptying sub-arrays.
TEST_F(Rarray, PullTakesTheDeviceLengths) {
  curarray<int>* q = make_record(sample);
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  const curarray<int> d = device_record(q);
  std::vector<int> lengths = read_device(d.Narr, d.N);
  std::vector<int*> pointers = read_device(d.devarr, d.N);

  int* grown = nullptr;  // sub-array 1 (empty) gets storage made on the device side
  ASSERT_EQ(cudaMalloc(&grown, 3 * sizeof(int)), cudaSuccess);
  write_device(grown, std::vector<int>{31, 32, 33});
  pointers[1] = grown;
  lengths[1] = 3;
  lengths[3] = 2;  // shrinks to its first two
  cudaFree(pointers[5]);
  pointers[5] = nullptr;  // emptied
  lengths[5] = 0;
  write_device(d.Narr, lengths);
  write_device(d.devarr, pointers);

  EXPECT_EQ(qelcuda::curarray_pull(q), 0);
  EXPECT_EQ(host_rows(q), (rows_t{{1, 2, 3}, {31, 32, 33}, {4}, {5, 6}, {}, {}}));
  EXPECT_EQ(q->devarr[1], grown);
  EXPECT_EQ(q->devarr[5], nullptr);
  EXPECT_EQ(q->hostarr[5], nullptr);
  expect_mirrored(q);
  qelcuda::curarray_delete(q);  // the record now owns `grown`
}

TEST_F(Rarray, DeviceDeleteAndRebuild) {
  curarray<int>* q = make_record(sample);
  EXPECT_EQ(qelcuda::curarray_device_delete(q), 0) << "no device copy yet";
  EXPECT_EQ(q->device, -1);
  EXPECT_EQ(q->devptr, nullptr);
  EXPECT_EQ(hrt::live_allocations(), baseline_);
  EXPECT_EQ(qelcuda::curarray_push(q), -1);
  EXPECT_EQ(qelcuda::curarray_pull(q), -1);
  EXPECT_EQ(qelcuda::curarray_push<int>(nullptr), -1);
  EXPECT_EQ(qelcuda::curarray_pull<int>(nullptr), -1);
  EXPECT_EQ(qelcuda::curarray_device_new<int>(nullptr), -1);
  EXPECT_EQ(host_rows(q), sample);

  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  EXPECT_EQ(q->device, 0);
  EXPECT_EQ(qelcuda::curarray_device_delete(q), 0);
  EXPECT_EQ(q->device, -1);
  EXPECT_EQ(q->devptr, nullptr);
  EXPECT_EQ(host_devarr(q), std::vector<int*>(sample.size(), nullptr));
  EXPECT_EQ(hrt::live_allocations(), baseline_);
  EXPECT_EQ(host_rows(q), sample) << "the host side stays";

  // A second build replaces the first without leaking it.
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  const size_t live = hrt::live_allocations();
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  EXPECT_EQ(hrt::live_allocations(), live);
  expect_mirrored(q);
  qelcuda::curarray_delete(q);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "no operation may leave an error behind";
}

TEST_F(Rarray, SelfTestLines) {
  std::string expected = "test_qelcurarray1:\n";
  for (int i = 0; i < 5; ++i) expected += "array[" + std::to_string(i) + "], size 5\n";
  for (int i = 0; i < 5; ++i) expected += "array[" + std::to_string(i) + "], size " + std::to_string(i) + "\n";
  EXPECT_EQ(captured_stdout(qelcuda::test_qelcurarray1), expected);
}

TEST_F(Rarray, RecordOnAnotherDeviceLeavesTheCallersCurrent) {
  int devices = 0;
  cudaGetDeviceCount(&devices);
  if (devices < 2) GTEST_SKIP() << "needs two devices";
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  curarray<int>* q = make_record(sample);
  EXPECT_EQ(q->device, 1);
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  EXPECT_EQ(q->device, 1);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  const size_t used0 = hrt::device_memory_used(0), used1 = hrt::device_memory_used(1);

  qelcuda::curarray_host_resize(q, 1, 1000);
  EXPECT_EQ(qelcuda::curarray_push(q), 0);
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(hrt::device_memory_used(0), used0);
  if (cpu_runtime) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));  // allocations hold whole pages
    EXPECT_EQ(hrt::device_memory_used(1), used1 + (1000 * sizeof(int) + page - 1) / page * page)
        << "reallocated on the record's device";
  }
  EXPECT_EQ(qelcuda::curarray_pull(q), 0);
  EXPECT_EQ(current_device(), 0);
  expect_mirrored(q);
  EXPECT_EQ(qelcuda::curarray_device_delete(q), 0);
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(hrt::device_memory_used(1), 0u);

  // Rebuilt while device 0 is current: bound to device 0 from now on.
  ASSERT_EQ(qelcuda::curarray_device_new(q), 0);
  EXPECT_EQ(q->device, 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(qelcuda::curarray_push(q), 0);
  EXPECT_EQ(current_device(), 1);
  EXPECT_EQ(hrt::device_memory_used(1), 0u);
  qelcuda::curarray_delete(q);
  EXPECT_EQ(current_device(), 1);
  cudaSetDevice(0);

  // Released while another device is current, straight from the device copy.
  cudaSetDevice(1);
  curarray<int>* r = make_record(sample);
  qelcuda::curarray_device_new(r);
  cudaSetDevice(0);
  qelcuda::curarray_delete(r);
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(hrt::device_memory_used(1), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

namespace {

struct snapshot {
  rows_t rows;
  std::vector<int*> devarr;
  int device;
  const void* devptr;
  bool operator==(const snapshot& o) const {
    return rows == o.rows && devarr == o.devarr && device == o.device && devptr == o.devptr;
  }
};

snapshot take(const curarray<int>* q) { return {host_rows(q), host_devarr(q), q->device, q->devptr}; }

// A record with its device copy on device 1, while device 0 is current.
curarray<int>* on_device1(const rows_t& rows) {
  cudaSetDevice(1);
  curarray<int>* q = make_record(rows);
  qelcuda::curarray_device_new(q);
  cudaSetDevice(0);
  return q;
}

curarray<int>* host_only() { return make_record(sample); }

// Lengths of 1 (0 -> 2), 3 (4 -> 0) and 5 (2 -> 3) changed since the last push.
curarray<int>* resized_since_push() {
  curarray<int>* q = on_device1(sample);
  qelcuda::curarray_host_resize(q, 1, 2);
  qelcuda::curarray_host_resize(q, 3, 0);
  qelcuda::curarray_host_resize(q, 5, 3);
  return q;
}

// The kernel wrote every sub-array and sub-array 3 shrank to 2 on the device.
curarray<int>* written_on_device() {
  curarray<int>* q = on_device1(sample);
  qelcuda::launch(qelcuda::test_qelcurarray1_kf1, dim3(1), dim3(4), q->devptr);
  const curarray<int> d = device_record(q);
  write_device(d.Narr, std::vector<int>{3, 0, 1, 2, 0, 2});
  return q;
}

enum class kind { build, push, pull };

struct fault_case {
  kind step;
  hrt::op which;
  int untouched;  // calls of that kind made before the record is changed (build: rolls back)
  curarray<int>* (*setup)();
  int (*run)(curarray<int>*);
  rows_t after;  // the host side once the operation succeeded
};

const char* name(kind k, hrt::op which) {
  const bool m = which == hrt::op::malloc;
  switch (k) {
    case kind::build: return m ? "device_new, malloc" : "device_new, memcpy";
    case kind::push: return m ? "push, malloc" : "push, memcpy";
    case kind::pull: return "pull, memcpy";
  }
  return "";
}

}  // namespace

// Every device allocation and copy an operation makes is failed in turn. Each
// failure is reported, returns a negative code, gives the caller's device back
// and leaks nothing; a failure before the record is touched leaves it exactly
// as it was; and a retry without faults brings host and device in step.
TEST_F(Rarray, FailuresOfEachDeviceCall) {
  if (!cpu_runtime) GTEST_SKIP() << "needs the CPU runtime's fault injection";
  const rows_t changed = {{1, 2, 3}, {0, 0}, {4}, {}, {}, {9, 10, 0}};
  const rows_t pulled = {{0, 1, 2}, {}, {0}, {0, 1}, {}, {0, 1}};
  const fault_case cases[] = {
      {kind::build, hrt::op::malloc, 0, host_only, qelcuda::curarray_device_new<int>, sample},
      {kind::build, hrt::op::memcpy, 0, host_only, qelcuda::curarray_device_new<int>, sample},
      {kind::push, hrt::op::malloc, 0, resized_since_push, qelcuda::curarray_push<int>, changed},
      {kind::push, hrt::op::memcpy, 1, resized_since_push, qelcuda::curarray_push<int>, changed},
      {kind::pull, hrt::op::memcpy, 1, written_on_device, qelcuda::curarray_pull<int>, pulled},
  };
  for (const auto& c : cases) {
    const std::string what = name(c.step, c.which);
    auto expect_done = [&](curarray<int>* q, const std::string& where) {
      EXPECT_EQ(host_rows(q), c.after) << where;
      expect_mirrored(q);
    };
    int nth = 1;
    for (; nth < 100; ++nth) {
      const std::string where = what + ", call " + std::to_string(nth);
      curarray<int>* q = c.setup();
      ASSERT_EQ(cudaGetLastError(), cudaSuccess) << where;
      const snapshot before = take(q);
      hrt::inject_fault(c.which, nth, cudaErrorUnknown);
      int rc = 0;
      const std::string out = captured_stdout([&] { rc = c.run(q); });
      EXPECT_EQ(current_device(), 0) << where;
      if (rc == 0) {  // the operation makes fewer calls: the fault is still waiting
        void* probe = nullptr;
        const cudaError_t e = c.which == hrt::op::malloc ? cudaMalloc(&probe, 1)
                                                         : cudaMemcpy(&probe, &probe, sizeof probe, cudaMemcpyHostToHost);
        EXPECT_EQ(e, cudaErrorUnknown) << where << ": a failure was reported as success";
        cudaFree(probe);
        cudaGetLastError();
        EXPECT_EQ(out, "") << where;
        expect_done(q, where);
        qelcuda::curarray_delete(q);
        break;
      }
      hrt::clear_faults();
      EXPECT_LT(rc, 0) << where;
      const bool printed = out.find("unknown error") != std::string::npos;
      EXPECT_TRUE(printed || cudaGetLastError() == cudaErrorUnknown) << where << ": not reported";
      cudaGetLastError();
      if (c.step == kind::build) {
        EXPECT_EQ(q->devptr, nullptr) << where;
        EXPECT_EQ(q->device, -1) << where;
        EXPECT_EQ(host_devarr(q), std::vector<int*>(q->N, nullptr)) << where;
        EXPECT_EQ(host_rows(q), before.rows) << where;
        EXPECT_EQ(hrt::live_allocations(), baseline_) << where;
      } else if (nth <= c.untouched) {
        EXPECT_TRUE(take(q) == before) << where << ": the record changed";
      }
      EXPECT_EQ(c.run(q), 0) << where << ": retry";
      EXPECT_EQ(cudaGetLastError(), cudaSuccess) << where;
      expect_done(q, where + ", retried");
      qelcuda::curarray_delete(q);
      EXPECT_EQ(hrt::live_allocations(), baseline_) << where;
    }
    EXPECT_GT(nth, 1) << what << ": no call of that kind was made";
    EXPECT_LT(nth, 100) << what;
  }
}

// Releasing a device copy reads nothing from the device, so no failed copy or
// allocation can make it lose part of the copy; a rebuild that fails says so
// and keeps nothing.
TEST_F(Rarray, ReleasesAndRebuildsUnderAFault) {
  if (!cpu_runtime) GTEST_SKIP() << "needs the CPU runtime's fault injection";
  const struct {
    const char* what;
    int (*run)(curarray<int>*);
    int result;          // with a fault waiting for the first call
    bool frees_record;
  } ops[] = {
      {"curarray_delete", [](curarray<int>* q) { return qelcuda::curarray_delete(q), 0; }, 0, true},
      {"curarray_device_delete", qelcuda::curarray_device_delete<int>, 0, false},
      {"curarray_device_new over a device copy", qelcuda::curarray_device_new<int>, -3, false},
  };
  for (const auto& o : ops) {
    for (const hrt::op which : {hrt::op::memcpy, hrt::op::malloc}) {
      const std::string where = std::string(o.what) + (which == hrt::op::malloc ? ", malloc" : ", memcpy");
      cudaSetDevice(1);
      curarray<int>* q = make_record(sample);
      ASSERT_EQ(qelcuda::curarray_device_new(q), 0) << where;
      cudaSetDevice(0);
      hrt::inject_fault(which, 1, cudaErrorUnknown);
      EXPECT_EQ(o.run(q), o.result) << where;
      hrt::clear_faults();
      EXPECT_EQ(cudaGetLastError(), o.result == 0 ? cudaSuccess : cudaErrorUnknown) << where;
      EXPECT_EQ(current_device(), 0) << where;
      EXPECT_EQ(hrt::live_allocations(), baseline_) << where << ": device memory left behind";
      if (o.frees_record) continue;
      EXPECT_EQ(q->devptr, nullptr) << where;
      EXPECT_EQ(host_devarr(q), std::vector<int*>(sample.size(), nullptr)) << where;
      EXPECT_EQ(host_rows(q), sample) << where;
      EXPECT_EQ(qelcuda::curarray_device_new(q), 0) << where << ": retry";
      expect_mirrored(q);
      qelcuda::curarray_delete(q);
    }
  }
}
