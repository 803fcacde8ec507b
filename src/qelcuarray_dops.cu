#include "qelcuda/qelcuarray_dops.h"

#include "qelcuda/detail/grid_stride.h"
#include "qelcuda/qelcurandlcg.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#if QELCUDA_BACKEND_HOST
#  include "hostrt/state.h"
#endif

namespace qelcuda {

namespace {

// ---- the kernels' per-thread state and per-element step ----------------------
template <class T>
struct sum_op {
  const T* buffer;
  long n;
  T* partial;
  using state = T;
  using reads_buffer = std::true_type;
  QELCU_HD_INLINE T start(long) const { return T(0); }
  QELCU_HD_INLINE void first(T& s, const long i) const { s += buffer[i]; }
  QELCU_HD_INLINE void step(T& s, const long i) const { s += buffer[i]; }
  QELCU_HD_INLINE void finish(const T& s, const long i0, bool) const { partial[i0] = s; }
  const T* source(const long i) const { return buffer + i; }
};

template <class T>
struct minmax_op {
  const T* buffer;
  long n;
  T* maxima;
  T* minima;
  struct state {
    T max, min;
  };
  using reads_buffer = std::true_type;
  QELCU_HD_INLINE state start(long) const { return state{T(0), T(0)}; }
  QELCU_HD_INLINE void first(state& s, const long i) const { s.max = s.min = buffer[i]; }
  QELCU_HD_INLINE void step(state& s, const long i) const {
    const T v = buffer[i];
    s.max = v > s.max ? v : s.max;
    s.min = v < s.min ? v : s.min;
  }
  QELCU_HD_INLINE void finish(const state& s, const long i0, const bool visited) const {
    if (!visited) return;
    maxima[i0] = s.max;
    minima[i0] = s.min;
  }
  const T* source(const long i) const { return buffer + i; }
};

template <class T>
struct setall_op {
  T* buffer;
  long n;
  T value;
  struct state {};
  using elementwise = std::true_type;
  QELCU_HD_INLINE state start(long) const { return state{}; }
  QELCU_HD_INLINE void first(state&, const long i) const { buffer[i] = value; }
  QELCU_HD_INLINE void step(state&, const long i) const { buffer[i] = value; }
  QELCU_HD_INLINE void finish(const state&, long, bool) const {}
#if QELCUDA_BACKEND_HOST
  void fill_range(const long i0, const long i1) const {
    detail::fill_values(buffer + i0, i1 - i0, value, static_cast<size_t>(n) * sizeof(T) >= detail::stream_fill_from);
  }
#endif
};

struct uniform_draw {
  QELCU_HD_INLINE float operator()(int* s) const { return random::lcg::dpr32_randf(s); }
};
struct normal_draw {
  QELCU_HD_INLINE float operator()(int* s) const { return random::lcg::dpr32_randnf(s); }
};

// Every thread reads its seed, in range or not; the seed is discarded at the end.
template <class Draw>
struct rand_op {
  float* buffer;
  long n;
  const int* seeds;
  using state = int;
  QELCU_HD_INLINE int start(const long i0) const { return seeds[i0]; }
  QELCU_HD_INLINE void first(int& s, const long i) const { buffer[i] = Draw()(&s); }
  QELCU_HD_INLINE void step(int& s, const long i) const { buffer[i] = Draw()(&s); }
  QELCU_HD_INLINE void finish(const int&, long, bool) const {}
};

// Prints "qelcu::<what> error: <text>" for the pending error, if any.
void report_pending(const char* what) {
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf("qelcu::%s error: %s\n", what, cudaGetErrorString(err));
}

void report(const char* what, const cudaError_t err) {
  std::printf("qelcu::%s error: %s\n", what, cudaGetErrorString(err));
}

// A GPU's loads and stores of T need an address aligned to T, and a kernel
// that meets another ends with the sticky cudaErrorMisalignedAddress. The CPU
// runtime would run it regardless, so the host backend records that error here.
template <class T>
cudaError_t alignment_status(const T* buffer) {
#if QELCUDA_BACKEND_HOST
  if (reinterpret_cast<uintptr_t>(buffer) % alignof(T) != 0) return hostrt::internal::fail(cudaErrorMisalignedAddress);
#else
  (void)buffer;  // the kernel finds out
#endif
  return cudaSuccess;
}

// True when buffer holds N elements of device memory, aligned; otherwise the
// runtime's error is reported as what's line and nothing may be launched on it.
template <class T>
bool usable(const char* what, const T* buffer, const int N) {
  if (detail::device_buffer_status(buffer, static_cast<size_t>(N) * sizeof(T)) == cudaSuccess &&
      alignment_status(buffer) == cudaSuccess)
    return true;
  report_pending(what);
  return false;
}

// The host's copy of the partials, zeroed (what is combined when the copy back
// fails). Small launches keep it on the stack: the smallest reductions take
// about a microsecond, and a heap allocation and release is a tenth of that.
template <class T>
class host_partials {
 public:
  explicit host_partials(const int n) : data_(n <= inline_count ? local_ : new T[static_cast<size_t>(n)]) {
    std::fill(data_, data_ + n, T(0));
  }
  ~host_partials() {
    if (data_ != local_) delete[] data_;
  }
  host_partials(const host_partials&) = delete;
  host_partials& operator=(const host_partials&) = delete;
  T* get() const { return data_; }

 private:
  static constexpr int inline_count = 1024;
  T local_[inline_count];
  T* data_;
};

detail::launch_shape reduction_shape(const int N, const int cutoff, const int nblocks) {
  if (N <= cutoff) return {1, 1};
  int t = static_cast<int>(std::sqrt(static_cast<float>(N / nblocks)));
  t = t > 512 ? 512 : (t < 1 ? 1 : t);
  return {nblocks, t};
}

}  // namespace

namespace detail {
launch_shape dbuff_sum_shape(const int N) { return reduction_shape(N, 100, 10); }
launch_shape dbuff_minmax_shape(const int N) { return reduction_shape(N, 25, 25); }
void refuse_count(const char* what) { report(what, cudaErrorInvalidValue); }
}  // namespace detail

// ---- kernels -----------------------------------------------------------------
template <class T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partial) {
  detail::grid_stride_kernel_body(sum_op<T>{buffer, N, partial});
}

template <class T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima) {
  detail::grid_stride_kernel_body(minmax_op<T>{buffer, N, maxima, minima});
}

template <class T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value) {
  detail::grid_stride_kernel_body(setall_op<T>{buffer, N, value});
}

__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds) {
  detail::grid_stride_kernel_body(rand_op<uniform_draw>{buffer, N, seeds});
}

__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds) {
  detail::grid_stride_kernel_body(rand_op<normal_draw>{buffer, N, seeds});
}

// ---- reductions and fill -----------------------------------------------------
namespace detail {

template <class T>
T dbuff_sum(T* buffer, int N) {
  if (buffer == nullptr || N <= 0 || !usable("dbuff_sum", buffer, N)) return T(0);
  const launch_shape shape = dbuff_sum_shape(N);
  const int total = shape.nblocks * shape.nthreads;
  const size_t bytes = static_cast<size_t>(total) * sizeof(T);
  T* dpartial = nullptr;
  // Without the partials the kernel would write through null.
  if (cudaMalloc(&dpartial, bytes) != cudaSuccess) {
    report_pending("dbuff_sum");
    return T(0);
  }
  const host_partials<T> host(total);
  T* const hpartial = host.get();
  launch_grid_stride<sum_op<T>>(dbuff_sum_kf<T>, dim3(shape.nblocks), dim3(shape.nthreads), buffer, N, dpartial);
  cudaDeviceSynchronize();
  report_pending("dbuff_sum");
  cudaMemcpy(hpartial, dpartial, bytes, cudaMemcpyDeviceToHost);
  T sum = T(0);
  for (int i = 0; i < total; ++i) sum += hpartial[i];
  cudaFree(dpartial);
  return sum;
}

template <class T>
void dbuff_minmax(T* buffer, int N, T* minimum, T* maximum) {
  T lo = T(0), hi = T(0);
  if (buffer != nullptr && N > 0 && usable("dbuff_minmax", buffer, N)) {
    const launch_shape shape = dbuff_minmax_shape(N);
    const int total = shape.nblocks * shape.nthreads;
    const size_t bytes = static_cast<size_t>(total) * sizeof(T);
    T* dmax = nullptr;
    T* dmin = nullptr;
    cudaMalloc(&dmax, bytes);
    cudaMalloc(&dmin, bytes);
    if (dmax == nullptr || dmin == nullptr) {
      report_pending("dbuff_minmax");
    } else {
      const host_partials<T> host_max(total), host_min(total);
      T* const hmax = host_max.get();
      T* const hmin = host_min.get();
      launch_grid_stride<minmax_op<T>>(dbuff_minmax_kf<T>, dim3(shape.nblocks), dim3(shape.nthreads), buffer, N, dmax,
                                       dmin);
      cudaDeviceSynchronize();
      report_pending("dbuff_minmax");
      cudaMemcpy(hmax, dmax, bytes, cudaMemcpyDeviceToHost);
      cudaMemcpy(hmin, dmin, bytes, cudaMemcpyDeviceToHost);
      hi = hmax[0];
      lo = hmin[0];
      for (int i = 1; i < total; ++i) {
        if (hmax[i] > hi) hi = hmax[i];
        if (hmin[i] < lo) lo = hmin[i];
      }
    }
    cudaFree(dmax);
    cudaFree(dmin);
  }
  if (minimum != nullptr) *minimum = lo;
  if (maximum != nullptr) *maximum = hi;
}

template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads) {
  if (buffer == nullptr || N <= 0 || !usable("dbuff_setall", buffer, N)) return;
  launch_grid_stride<setall_op<T>>(dbuff_setall_kf<T>, dim3(static_cast<unsigned>(nblocks)),
                                   dim3(static_cast<unsigned>(nthreads)), buffer, N, value);
  cudaDeviceSynchronize();
  report_pending("dbuff_setall");
}

template float dbuff_sum<float>(float*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_setall<float>(float*, int, float, int, int);

}  // namespace detail

template __global__ void dbuff_sum_kf<float>(float*, int, float*);
template __global__ void dbuff_minmax_kf<float>(float*, int, float*, float*);
template __global__ void dbuff_setall_kf<float>(float*, int, float);

// ---- random fill ---------------------------------------------------------------
namespace {

// The seed table of a fill: s <- s + i + 1, one dpr32 step, table[i] = s, for
// i = 0 … total-1; returns the last seed (s itself when total is 0).
//
// Each step is an affine map modulo 2^32 followed by a reduction modulo 2^29,
// which divides 2^32, so the reduction can wait until a seed is stored. Eight
// steps from u are then a^(k+1) u + i P[k] + Q[k] (k = 0 … 7), independent of
// one another: the sequential chain is one multiply-add per eight seeds.
struct seed_jumps {
  static constexpr int width = 8;
  uint32_t a[width], p[width], q[width];
  constexpr seed_jumps() : a(), p(), q() {
    const uint32_t m = static_cast<uint32_t>(random::lcg::dpr32_mult);
    uint32_t ak = 1, pk = 0, qk = 0;
    for (int k = 0; k < width; ++k) {
      ak *= m;                                              // a^(k+1)
      pk = pk * m + m;                                      // how the k-th seed grows with i
      qk = (qk + static_cast<uint32_t>(k) + 1u) * m + 1u;  // the k-th seed from 0 at i = 0
      a[k] = ak;
      p[k] = pk;
      q[k] = qk;
    }
  }
};

int derive_seeds(const int start, int* table, const int total) {
  static constexpr seed_jumps jumps;
  constexpr uint32_t mask = static_cast<uint32_t>(random::lcg::dpr32_mod - 1);
  uint32_t u = static_cast<uint32_t>(start);
  int i = 0;
  for (; i + seed_jumps::width <= total; i += seed_jumps::width) {
    uint32_t next[seed_jumps::width];
    for (int k = 0; k < seed_jumps::width; ++k) {
      next[k] = jumps.a[k] * u + static_cast<uint32_t>(i) * jumps.p[k] + jumps.q[k];
      table[i + k] = static_cast<int>(next[k] & mask);
    }
    u = next[seed_jumps::width - 1];
  }
  int s = total > 0 ? static_cast<int>(u & mask) : start;
  for (; i < total; ++i) {
    s = static_cast<int>(static_cast<uint32_t>(s) + static_cast<uint32_t>(i) + 1u);
    random::lcg::dpr32_nextseed(&s);
    table[i] = s;
  }
  return s;
}

// Threads a block may have on every device the library targets (compute
// capability 7.5 and later; the CPU runtime takes the same limit). A grid may
// have up to 2^31 - 1 blocks, so any positive int count is one.
constexpr int max_block_threads = 1024;

// A shape the launch would refuse is refused before the seeds are derived, so
// that the caller's seed is not advanced for a fill that cannot run.
cudaError_t fill_shape_status(const int nblocks, const int nthreads) {
  if (nblocks < 1 || nthreads < 1 || nthreads > max_block_threads) return cudaErrorInvalidConfiguration;
  // The seed table is indexed by int.
  if (static_cast<long>(nblocks) * nthreads > INT_MAX) return cudaErrorInvalidValue;
  return cudaSuccess;
}

template <class Draw>
void rand_fill(void (*kernel)(float*, int, int*), float* buffer, int N, int* seed, int nblocks, int nthreads) {
  static const char* const what = "dbuff_rand_dpr32";
  if (buffer == nullptr || N <= 0 || !usable(what, buffer, N)) return;
  if (const cudaError_t shape = fill_shape_status(nblocks, nthreads)) {
    report(what, shape);
    return;
  }
  const int total = nblocks * nthreads;
  int* table = new (std::nothrow) int[total];
  int* dtable = nullptr;
  const cudaError_t dalloc = cudaMalloc(&dtable, static_cast<size_t>(total) * sizeof(int));
  if (table == nullptr || dalloc != cudaSuccess) {
    if (dalloc != cudaSuccess) cudaGetLastError();
    report(what, dalloc != cudaSuccess ? dalloc : cudaErrorMemoryAllocation);
    cudaFree(dtable);
    delete[] table;
    return;
  }
  const int s = derive_seeds(seed != nullptr ? *seed : 1, table, total);
  cudaMemcpy(dtable, table, static_cast<size_t>(total) * sizeof(int), cudaMemcpyHostToDevice);
  if (seed != nullptr) *seed = s;
  detail::launch_grid_stride<rand_op<Draw>>(kernel, dim3(static_cast<unsigned>(nblocks)),
                                            dim3(static_cast<unsigned>(nthreads)), buffer, N, dtable);
  cudaDeviceSynchronize();
  report_pending(what);
  cudaFree(dtable);
  delete[] table;
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads) {
  rand_fill<uniform_draw>(dbuff_rand_dpr32_kf, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads) {
  rand_fill<normal_draw>(dbuff_rand_dpr32n_kf, buffer, N, seed, nblocks, nthreads);
}

void dbuff_rand_dpr64(float*, int, long*, int, int) {}

// ---- the array file ------------------------------------------------------------
namespace {

// Writes the parts of one record, stopping at the first call that fails and
// keeping its errno from before any later call could change it.
class record_writer {
 public:
  explicit record_writer(FILE* fp) : fp_(fp) {}
  void put(const void* p, const size_t size, const size_t count) {
    if (failed()) return;
    errno = 0;
    if (std::fwrite(p, size, count, fp_) != count) fail();
  }
  // A small record may still sit in the stdio buffer, where a full disk only
  // shows at fclose, after the writer has answered.
  bool flush() {
    if (failed()) return false;
    errno = 0;
    if (std::fflush(fp_) != 0 || std::ferror(fp_)) fail();
    return !failed();
  }
  // What the failing call said; some set the stream's error flag and no errno.
  const char* reason() const { return error_ > 0 ? std::strerror(error_) : "the stream's error flag is set"; }

 private:
  bool failed() const { return error_ != 0; }
  void fail() { error_ = errno != 0 ? errno : -1; }
  FILE* fp_;
  int error_ = 0;  // errno of the failing call, -1 when it set none
};

}  // namespace

namespace detail {

template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data) {
  if (fp == nullptr) {
    std::printf("fwrite_ndarray: fp=NULL\n");
    return 0;
  }
  if (shape == nullptr || (shape->length > 0 && shape->data == nullptr)) {
    std::printf("fwrite_ndarray: shape=NULL\n");
    return 0;
  }
  if (data == nullptr) {
    std::printf("fwrite_ndarray: data=NULL\n");
    return 0;
  }
  // Saturates instead of wrapping: a product beyond any int length must not
  // come back round to match one.
  long size = 1;
  for (int i = 0; i < shape->length; ++i) {
    const long e = shape->data[i];
    size = e <= 0 ? 0 : (size > LONG_MAX / e ? LONG_MAX : size * e);
  }
  const long length = data->length;
  if (length != size) {
    std::printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n", length, size);
    return 0;
  }
  const int dims = shape->length;
  // The format stores elements only after extents: a record of D <= 0 would
  // hold the count alone, and its one element would be lost.
  if (dims <= 0) {
    std::printf("fwrite_ndarray: a shape without extents leaves no room for its element\n");
    return 0;
  }
  if (size != 0 && data->data == nullptr) {
    std::printf("fwrite_ndarray: data=NULL\n");
    return 0;
  }
  // An earlier failure on the stream may have lost part of what came before,
  // so neither this record's place nor its arrival could be vouched for.
  if (std::ferror(fp)) {
    std::printf("fwrite_ndarray: the stream had already failed (its error flag is set); nothing written\n");
    return 0;
  }
  record_writer out(fp);
  out.put(&dims, sizeof(int), 1);
  out.put(shape->data, sizeof(int), static_cast<size_t>(dims));
  if (size != 0) out.put(data->data, sizeof(T), static_cast<size_t>(length));
  if (!out.flush()) {
    std::printf("fwrite_ndarray: the record did not reach the file: %s\n", out.reason());
    return 0;
  }
  return 1;
}

template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);

}  // namespace detail

// ---- the benchmark -------------------------------------------------------------
namespace {

double elapsed_ms(const std::chrono::steady_clock::time_point a, const std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

void test_dbuff_rand_dpr32() {
  static const char* const fname = "./test_scripts/test_dbuff_rand_dpr32.bin";
  constexpr int nx = 5000, ny = 5000, N = nx * ny;
  std::printf("Tests of dbuff_rand_dpr32...\n");
  FILE* fp = std::fopen(fname, "w+");
  if (fp == nullptr) {
    std::printf("Error: Could not open %s for writing.\n", fname);
    return;
  }
  int seed = 15;
  cuarray<float> data;
  cuarray<int> shape;
  data.resize(N);
  shape.resize(2);
  shape.data[0] = nx;
  shape.data[1] = ny;
  float* dbuffer = nullptr;
  const cudaError_t alloc = cudaMalloc(&dbuffer, static_cast<size_t>(N) * sizeof(float));
  if (alloc != cudaSuccess) {
    // The host array still holds zeros; storing them would pass them off as draws.
    cudaGetLastError();
    report("test_dbuff_rand_dpr32", alloc);
    std::fclose(fp);
    return;
  }

  struct pass_t {
    void (*fill)(float*, int, int*, int, int);
    const char* message;
  };
  const pass_t passes[] = {{dbuff_rand_dpr32, "dbuff_rand_dpr32 exec time: %1.3f msec\n"},
                           {dbuff_rand_dpr32n, "dbuff_rand_dpr32n exec time: %1.3f msec\n"}};
  // Wall-clock time: processor time would add up every CPU thread of the host
  // backend, and miss the time a GPU host spends waiting.
  for (const pass_t& pass : passes) {
    const auto t0 = std::chrono::steady_clock::now();
    pass.fill(dbuffer, N, &seed, qelcu_defnblocks, qelcu_defnthreads);
    const auto t1 = std::chrono::steady_clock::now();
    const cudaError_t copy =
        cudaMemcpy(data.data, dbuffer, static_cast<size_t>(N) * sizeof(float), cudaMemcpyDeviceToHost);
    const auto t2 = std::chrono::steady_clock::now();
    std::printf(pass.message, elapsed_ms(t0, t1));
    std::printf("copy (%d,%d) to host time: %1.3f msec\n", shape.data[0], shape.data[1], elapsed_ms(t1, t2));
    // What a failed copy leaves in the host array is not this pass's draws;
    // after a failed record, a further one would follow garbage.
    if (copy != cudaSuccess) {
      cudaGetLastError();
      report("test_dbuff_rand_dpr32", copy);
      break;
    }
    if (fwrite_ndarray(fp, &shape, &data) != 1) break;
  }
  if (std::fclose(fp) != 0) std::printf("Error: Could not write %s: %s\n", fname, std::strerror(errno));
  cudaFree(dbuffer);
}

}  // namespace qelcuda
