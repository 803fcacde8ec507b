// cuarray records and their device copies, and the array file writer.
#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuarray_dops.h"
#include "runtime_controls.h"
#include "testutil.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace hrt = qelcu_test::hrt;
using qelcu_test::captured_stdout;
using qelcuda::cuarray;

namespace {

// What a device record holds, read without a cuarray (nothing to detach).
struct record {
  int length;
  float* data;
};
static_assert(sizeof(record) == sizeof(cuarray<float>), "layout");

record read_record(const cuarray<float>* d) {
  record r{-99, nullptr};
  EXPECT_EQ(cudaMemcpy(&r, d, sizeof r, cudaMemcpyDeviceToHost), cudaSuccess);
  return r;
}

std::vector<float> read_elements(const cuarray<float>* d) {
  const record r = read_record(d);
  std::vector<float> v(r.length > 0 ? r.length : 0);
  if (!v.empty()) {
    EXPECT_EQ(cudaMemcpy(v.data(), r.data, v.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return v;
}

void fill(cuarray<float>& a, int n, float first) {
  a.resize(n);
  for (int i = 0; i < n; ++i) a.data[i] = first + static_cast<float>(i);
}

std::vector<float> contents(const cuarray<float>& a) { return std::vector<float>(a.data, a.data + a.length); }

using DeviceArray = qelcu_test::RuntimeTest;

}  // namespace

TEST(CuarrayHost, ResizeKeepsLeadingElementsAndZeroesTheRest) {
  struct case_t {
    int before;  // elements 1, 2, … before the resize; -1: data null with length 7
    int n;
  };
  for (const case_t c : {case_t{0, 100}, {3, 100}, {150, 100}, {5, 5}, {-1, 4}, {4, 0}, {4, -3}, {0, 0}}) {
    cuarray<float> a;
    if (c.before > 0) fill(a, c.before, 1.0f);
    if (c.before < 0) a.length = 7;
    a.resize(c.n);
    SCOPED_TRACE(testing::Message() << c.before << " -> " << c.n);
    if (c.n <= 0) {
      EXPECT_EQ(a.length, 0);
      EXPECT_EQ(a.data, nullptr);
      continue;
    }
    ASSERT_EQ(a.length, c.n);
    ASSERT_NE(a.data, nullptr);
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(a.data[i], i < c.before ? 1.0f + i : 0.0f) << "element " << i;
  }
}

TEST(CuarrayHost, MovesHandOverStorageAndCopiesAreUnavailable) {
  static_assert(!std::is_copy_constructible<cuarray<float>>::value, "");
  static_assert(!std::is_copy_assignable<cuarray<float>>::value, "");
  cuarray<float> a;
  fill(a, 3, 1.0f);
  float* storage = a.data;
  cuarray<float> b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.length, 0);
  EXPECT_EQ(b.data, storage);
  EXPECT_EQ(b.length, 3);
  cuarray<float> c;
  fill(c, 2, 9.0f);
  c = std::move(b);
  EXPECT_EQ(c.data, storage);
  EXPECT_EQ(contents(c), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(b.data, nullptr);
}

TEST_F(DeviceArray, SendBuildsRefreshesAndRebuilds) {
  QELCU_NEEDS_HOST_RUNTIME();
  cuarray<float> h;
  fill(h, 5, 10.0f);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(h.device_send(&d), 1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(live(), 2u);
  EXPECT_EQ(read_elements(d), contents(h));

  // Same length: refreshed in place, no allocation at all.
  const record before = read_record(d);
  cuarray<float>* const kept = d;
  for (int i = 0; i < 5; ++i) h.data[i] = -1.0f * i;
  hrt::inject_fault(hrt::op::malloc, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(h.device_send(&d), 1);
  hrt::clear_faults();
  EXPECT_EQ(d, kept);
  EXPECT_EQ(read_record(d).data, before.data);
  EXPECT_EQ(read_elements(d), contents(h));

  // Another length: rebuilt, which allocates anew.
  fill(h, 8, 0.5f);
  hrt::inject_fault(hrt::op::malloc, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(h.device_send(&d), -1);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(live(), 0u) << "the old copy is released before the rebuild";
  hrt::clear_faults();
  ASSERT_EQ(h.device_send(&d), 1);
  EXPECT_EQ(read_record(d).length, 8);
  EXPECT_EQ(read_elements(d), contents(h));

  h.device_free(&d);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(live(), 0u);
  h.device_free(&d);  // a second release does nothing
  EXPECT_EQ(d, nullptr);
}

TEST_F(DeviceArray, RecordsWithoutStorageSendAnEmptyRecord) {
  struct case_t {
    const char* what;
    int length;
    bool with_data;
  };
  for (const case_t c : {case_t{"null data", 6, false}, {"negative length", -4, true}, {"empty", 0, false}}) {
    SCOPED_TRACE(c.what);
    cuarray<float> h;
    if (c.with_data) fill(h, 3, 1.0f);
    h.length = c.length;
    cuarray<float>* d = nullptr;
    EXPECT_EQ(h._device_send_overwrite(&d), 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(live(), 1u) << "no element storage";
    const record r = read_record(d);
    EXPECT_EQ(r.length, 0);
    EXPECT_EQ(r.data, nullptr);
    h.device_free(&d);
    if (c.with_data) h.length = 3;
  }
}

TEST_F(DeviceArray, EveryFailingStepHasItsCode) {
  QELCU_NEEDS_HOST_RUNTIME();
  struct case_t {
    const char* what;
    hrt::op which;
    int nth;
    bool with_data;
    bool existing;  // a device copy of the same length exists already
    int code;
    bool leaves_copy;
  };
  const case_t cases[] = {
      {"record allocation", hrt::op::malloc, 1, true, false, -1, false},
      {"storage allocation", hrt::op::malloc, 2, true, false, -2, false},
      {"element copy", hrt::op::memcpy, 2, true, false, -3, true},
      {"empty record allocation", hrt::op::malloc, 1, false, false, -4, false},
      // device_send reads the record, then _device_send_copy reads it again and copies.
      {"in-place element copy", hrt::op::memcpy, 3, true, true, -1, true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    cuarray<float> h;
    if (c.with_data) fill(h, 4, 1.0f);
    cuarray<float>* d = nullptr;
    if (c.existing) {
      ASSERT_EQ(h.device_send(&d), 1);
      fill(h, 4, 7.0f);
    }
    hrt::inject_fault(c.which, c.nth, cudaErrorInvalidValue);
    const int code = c.existing ? h.device_send(&d) : h._device_send_overwrite(&d);
    hrt::clear_faults();
    cudaGetLastError();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(d != nullptr, c.leaves_copy);
    if (c.existing) {
      EXPECT_EQ(read_elements(d), (std::vector<float>{1, 2, 3, 4})) << "copy unchanged";
    }
    h.device_free(&d);
    EXPECT_EQ(live(), 0u);
  }
  cuarray<float> h;
  fill(h, 2, 1.0f);
  EXPECT_EQ(h._device_send_copy(nullptr), -1);
  h.resize(0);
  EXPECT_EQ(h._device_send_copy(nullptr), -1) << "even with nothing to copy";
}

TEST_F(DeviceArray, SumKernel) {
  float* result = nullptr;
  ASSERT_EQ(cudaMalloc(&result, sizeof(float)), cudaSuccess);
  for (int n : {0, 1, 100}) {
    cuarray<float> h;
    cuarray<float>* d = nullptr;
    if (n > 0) fill(h, n, 0.0f);
    ASSERT_EQ(h._device_send_overwrite(&d), 1);
    const float seven = 7.0f;
    cudaMemcpy(result, &seven, sizeof seven, cudaMemcpyHostToDevice);
    qelcuda::launch(qelcuda::test_cuarray_sum_kf, 1, 1, d, result);
    float sum = -1.0f;
    cudaMemcpy(&sum, result, sizeof sum, cudaMemcpyDeviceToHost);
    EXPECT_EQ(sum, n * (n - 1) / 2.0f) << n << " elements";
    h.device_free(&d);
  }
  cudaFree(result);
}

TEST_F(DeviceArray, SelfTestLines) {
  EXPECT_EQ(captured_stdout(qelcuda::test_cuarray), "q1.length=100\nerror: res=1\nsum of array: 4950\n");
}

TEST_F(DeviceArray, SumReportsFailuresAndNeverLaunchesOnNull) {
  QELCU_NEEDS_HOST_RUNTIME();
  struct case_t {
    const char* what;
    hrt::op which;
    int nth;
    cudaError_t code;
    const char* printed;
  };
  const case_t cases[] = {
      {"launch", hrt::op::launch, 1, cudaErrorLaunchOutOfResources,
       "error: res=1\ntest_cuarray_sum Error: too many resources requested for launch\n"},
      {"result allocation", hrt::op::malloc, 1, cudaErrorMemoryAllocation,
       "error: res=1\ntest_cuarray_sum Error: out of memory\n"},
      {"record allocation", hrt::op::malloc, 2, cudaErrorMemoryAllocation,
       "error: res=-1\ntest_cuarray_sum Error: out of memory\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    cuarray<float> h;
    fill(h, 10, 1.0f);
    hrt::inject_fault(c.which, c.nth, c.code);
    float sum = -1.0f;
    EXPECT_EQ(captured_stdout([&] { sum = qelcuda::test_cuarray_sum(&h); }), c.printed);
    hrt::clear_faults();
    EXPECT_EQ(sum, 0.0f);
    EXPECT_EQ(live(), 0u);
  }
}

// ---- the array file ------------------------------------------------------------
namespace {

struct written {
  std::string out;
  int result;
  std::vector<unsigned char> bytes;
};

written write_record(const std::vector<int>& extents, const cuarray<float>* data) {
  cuarray<int> shape;
  shape.resize(static_cast<int>(extents.size()));
  for (size_t i = 0; i < extents.size(); ++i) shape.data[i] = extents[i];
  FILE* fp = std::tmpfile();
  written w;
  w.out = captured_stdout([&] { w.result = qelcuda::fwrite_ndarray(fp, &shape, data); });
  std::fflush(fp);
  w.bytes.resize(static_cast<size_t>(std::ftell(fp)));
  std::rewind(fp);
  EXPECT_EQ(std::fread(w.bytes.data(), 1, w.bytes.size(), fp), w.bytes.size());
  std::fclose(fp);
  return w;
}

template <class... V>
std::vector<unsigned char> bytes_of(const V&... v) {
  std::vector<unsigned char> out;
  auto put = [&](const auto& x) {
    const auto* p = reinterpret_cast<const unsigned char*>(&x);
    out.insert(out.end(), p, p + sizeof x);
  };
  (put(v), ...);
  return out;
}

}  // namespace

TEST(ArrayFile, RecordBytes) {
  cuarray<float> six, one, none;
  fill(six, 6, 0.25f);
  fill(one, 1, -2.0f);
  struct case_t {
    std::vector<int> shape;
    const cuarray<float>* data;
    std::vector<unsigned char> bytes;
  };
  const case_t cases[] = {
      {{2, 3}, &six, bytes_of(2, 2, 3, 0.25f, 1.25f, 2.25f, 3.25f, 4.25f, 5.25f)},
      {{6}, &six, bytes_of(1, 6, 0.25f, 1.25f, 2.25f, 3.25f, 4.25f, 5.25f)},
      {{4, 0}, &none, bytes_of(2, 4, 0)},
      {{-2, 3}, &none, bytes_of(2, -2, 3)},  // a negative extent counts as 0
      {{1}, &one, bytes_of(1, 1, -2.0f)},
  };
  for (const case_t& c : cases) {
    const written w = write_record(c.shape, c.data);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.bytes, c.bytes) << c.shape.size() << " extents";
  }
}

TEST(ArrayFile, RefusedRecordsWriteNothing) {
  cuarray<float> one, two, none, unbacked;
  fill(one, 1, 1.0f);
  fill(two, 2, 1.0f);
  unbacked.length = 6;  // matches {2, 3} but has no storage
  struct case_t {
    std::vector<int> shape;
    const cuarray<float>* data;
    const char* out;
  };
  const case_t cases[] = {
      {{3}, &two, "fwrite_ndarray: buffer is size 2, while shape is size 3\n"},
      {{}, &none, "fwrite_ndarray: buffer is size 0, while shape is size 1\n"},
      // Size 1, but a record of no extents holds the count alone.
      {{}, &one, "fwrite_ndarray: a shape without extents leaves no room for its element\n"},
      {{65536, 65536, 65536, 65536}, &none,
       "fwrite_ndarray: buffer is size 0, while shape is size 9223372036854775807\n"},
      {{2, 3}, &unbacked, "fwrite_ndarray: data=NULL\n"},
      {{2}, nullptr, "fwrite_ndarray: data=NULL\n"},
  };
  for (const case_t& c : cases) {
    const written w = write_record(c.shape, c.data);
    EXPECT_EQ(w.out, c.out);
    EXPECT_EQ(w.result, 0);
    EXPECT_TRUE(w.bytes.empty());
  }
  unbacked.length = 0;
  cuarray<int> shape;
  EXPECT_EQ(captured_stdout([&] { qelcuda::fwrite_ndarray(nullptr, &shape, &two); }), "fwrite_ndarray: fp=NULL\n");
}

// A record counts as written only once it has left the stdio buffer: a small
// one sent to a full disk would otherwise be reported written and lost at fclose.
TEST(ArrayFile, RecordsThatDoNotReachTheFileAreReported) {
  cuarray<float> small, large;
  fill(small, 2, 1.0f);
  fill(large, 1 << 16, 1.0f);  // larger than any stdio buffer
  struct case_t {
    const char* path;
    const char* mode;
    const cuarray<float>* data;
    const char* out;
  };
  const char* const full = "fwrite_ndarray: the record did not reach the file: No space left on device\n";
  const case_t cases[] = {
      {"/dev/full", "wb", &small, full},
      {"/dev/full", "wb", &large, full},
      {"/dev/null", "rb", &small, "fwrite_ndarray: the record did not reach the file: Bad file descriptor\n"},
  };
  for (const case_t& c : cases) {
    FILE* fp = std::fopen(c.path, c.mode);
    if (fp == nullptr) GTEST_SKIP() << "cannot open " << c.path;
    cuarray<int> shape;
    shape.resize(1);
    shape.data[0] = c.data->length;
    int result = -1;
    EXPECT_EQ(captured_stdout([&] { result = qelcuda::fwrite_ndarray(fp, &shape, c.data); }), c.out) << c.path;
    EXPECT_EQ(result, 0) << c.path << ", " << c.data->length << " elements";
    std::fclose(fp);
  }
}

TEST(ArrayFile, RecordsFollowOneAnother) {
  cuarray<float> a, b;
  fill(a, 2, 1.0f);
  fill(b, 1, 8.0f);
  cuarray<int> sa, sb;
  sa.resize(1);
  sa.data[0] = 2;
  sb.resize(2);
  sb.data[0] = sb.data[1] = 1;
  FILE* fp = std::tmpfile();
  EXPECT_EQ(qelcuda::fwrite_ndarray(fp, &sa, &a), 1);
  EXPECT_EQ(qelcuda::fwrite_ndarray(fp, &sb, &b), 1);
  std::vector<unsigned char> got(static_cast<size_t>(std::ftell(fp)));
  std::rewind(fp);
  ASSERT_EQ(std::fread(got.data(), 1, got.size(), fp), got.size());
  std::fclose(fp);
  EXPECT_EQ(got, bytes_of(1, 2, 1.0f, 2.0f, 2, 1, 1, 8.0f));
}

#if defined(__GLIBC__)
namespace {

// A stream into memory that takes `budget` bytes, then fails with `code` as its
// errno (0: it sets none, and only the stream's error flag tells).
struct sink {
  std::vector<unsigned char> bytes;
  size_t budget;
  int code;
};

FILE* open_sink(sink& s) {
  cookie_io_functions_t io{};
  io.write = [](void* c, const char* p, size_t n) -> ssize_t {
    auto& s = *static_cast<sink*>(c);
    if (s.bytes.size() + n > s.budget) {
      if (s.code != 0) errno = s.code;
      return -1;
    }
    s.bytes.insert(s.bytes.end(), p, p + n);
    return static_cast<ssize_t>(n);
  };
  return fopencookie(&s, "w", io);  // no read function: a read fails
}

}  // namespace

// The line names the error of the call that failed, whatever errno held
// before; a stream that had failed before takes no record at all.
TEST(ArrayFile, FailedStreamsAreNamed) {
  cuarray<float> two;
  fill(two, 2, 1.0f);
  cuarray<int> shape;
  shape.resize(1);
  shape.data[0] = 2;
  struct case_t {
    const char* what;
    int code;
    bool failed_before;
    const char* out;
  };
  const case_t cases[] = {
      {"a write that fails with EIO", EIO, false, "fwrite_ndarray: the record did not reach the file: Input/output error\n"},
      {"a write that sets no errno", 0, false,
       "fwrite_ndarray: the record did not reach the file: the stream's error flag is set\n"},
      {"an error flag set before", EIO, true,
       "fwrite_ndarray: the stream had already failed (its error flag is set); nothing written\n"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    sink s{{}, c.failed_before ? SIZE_MAX : 0, c.code};
    FILE* fp = open_sink(s);
    ASSERT_NE(fp, nullptr);
    if (c.failed_before) {
      EXPECT_EQ(std::fgetc(fp), EOF);
      ASSERT_TRUE(std::ferror(fp));
    }
    errno = EDOM;  // left by some earlier call
    int result = -1;
    EXPECT_EQ(captured_stdout([&] { result = qelcuda::fwrite_ndarray(fp, &shape, &two); }), c.out);
    EXPECT_EQ(result, 0);
    std::fclose(fp);
    EXPECT_TRUE(s.bytes.empty());
  }
}
#endif
