/// @file
/// Operations on plain device buffers (N elements the caller allocated with
/// cudaMalloc and still owns): sum, minimum and maximum, fill, uniform and
/// normal random fill with one dpr32 generator per GPU thread, and the writer
/// of the n-dimensional array file.
///
/// Every kernel is a grid-stride loop over a one-dimensional grid: thread I0
/// visits I0, I0 + S, I0 + 2S, ... (S the number of threads). Host entry points
/// are synchronous; a launch or kernel error is printed as one line
/// ("qelcu::<entry point> error: <runtime's text>") and the call carries on.
/// The CPU runtime also checks that a buffer is N elements of device memory: a
/// host array or a short buffer is reported as the GPU's illegal address
/// (cudaErrorIllegalAddress) on that line, and one not aligned to its element
/// as the GPU's misaligned address (cudaErrorMisalignedAddress); nothing runs on
/// it (the sum and the extremes are 0, the seed is untouched) and, as on a GPU,
/// the error then stays until cudaDeviceReset.
///
/// The element type is float: other types stop at a static_assert. N is an int:
/// the sum, the extremes and the fill refuse a count of another integer type
/// that int cannot hold with their error line ("invalid argument"), and nothing
/// runs, where a plain conversion would have narrowed it to some other count.
/// (The random fills are plain functions, whose address a caller may take, so
/// they keep their one signature.)
#pragma once

#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuda.h"

#include <climits>
#include <cstdio>
#include <type_traits>

namespace qelcuda {

namespace detail {
// The element types the buffer operations and the array writer are built for.
template <class T>
struct buffer_element : std::false_type {};
template <>
struct buffer_element<float> : std::true_type {};

// Outputs take their type from the buffer, so that a nullptr literal is one.
template <class T>
struct same_type {
  using type = T;
};
template <class T>
using not_deduced = typename same_type<T>::type;

// Counts of integer types other than int, which go through count_fits.
template <class Count>
using wide_count = std::enable_if_t<std::is_integral<Count>::value && !std::is_same<Count, int>::value>;

template <class Count>
constexpr bool count_fits(const Count n) {
  if constexpr (std::is_signed<Count>::value)
    return static_cast<long long>(n) >= INT_MIN && static_cast<long long>(n) <= INT_MAX;
  else
    return static_cast<unsigned long long>(n) <= static_cast<unsigned long long>(INT_MAX);
}

// Prints "qelcu::<what> error: invalid argument", for a count int cannot hold.
void refuse_count(const char* what);

template <class T>
T dbuff_sum(T* buffer, int N);
template <class T>
void dbuff_minmax(T* buffer, int N, T* minimum, T* maximum);
template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads);
template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data);
}  // namespace detail

// ---- reductions and fill ---------------------------------------------------
/// Sum of the N elements: per thread in visiting order, then the per-thread
/// partials on the host in thread order, in T arithmetic. A null buffer or
/// N <= 0 gives 0 and touches nothing.
template <class T>
T dbuff_sum(T* buffer, int N) {
  static_assert(detail::buffer_element<T>::value, "qelcuda::dbuff_sum: the element type must be float");
  return detail::dbuff_sum(buffer, N);
}
/// dbuff_sum with a count of another integer type: a count int cannot hold
/// prints "qelcu::dbuff_sum error: invalid argument", launches nothing and gives 0.
template <class T, class Count, class = detail::wide_count<Count>>
T dbuff_sum(T* buffer, Count N) {
  if (detail::count_fits(N)) return dbuff_sum(buffer, static_cast<int>(N));
  detail::refuse_count("dbuff_sum");
  return T(0);
}

/// Smallest and largest element, stored through each output that is not null;
/// 0 for a null buffer or N <= 0. Comparisons are the plain ones, so a NaN never
/// replaces a running value: a NaN that is the first element of thread 0 makes
/// both results NaN; a NaN first element of another thread drops that thread's
/// elements; any other NaN is passed over. A refused count stores 0, as the
/// other failures do.
template <class T>
void dbuff_minmax(T* buffer, int N, detail::not_deduced<T>* minimum, detail::not_deduced<T>* maximum) {
  static_assert(detail::buffer_element<T>::value, "qelcuda::dbuff_minmax: the element type must be float");
  detail::dbuff_minmax(buffer, N, minimum, maximum);
}
/// dbuff_minmax with a count of another integer type: one int cannot hold is
/// refused with the error line, and 0 is stored through the outputs.
template <class T, class Count, class = detail::wide_count<Count>>
void dbuff_minmax(T* buffer, Count N, detail::not_deduced<T>* minimum, detail::not_deduced<T>* maximum) {
  if (detail::count_fits(N)) return dbuff_minmax(buffer, static_cast<int>(N), minimum, maximum);
  detail::refuse_count("dbuff_minmax");
  if (minimum != nullptr) *minimum = T(0);
  if (maximum != nullptr) *maximum = T(0);
}

/// Sets the N elements to value with nblocks blocks of nthreads threads; a
/// null buffer or N <= 0 does nothing.
template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks = qelcu_defnblocks, int nthreads = qelcu_defnthreads) {
  static_assert(detail::buffer_element<T>::value, "qelcuda::dbuff_setall: the element type must be float");
  detail::dbuff_setall(buffer, N, value, nblocks, nthreads);
}
/// dbuff_setall with a count of another integer type: one int cannot hold is
/// refused with the error line and nothing is written.
template <class T, class Count, class = detail::wide_count<Count>>
void dbuff_setall(T* buffer, Count N, T value, int nblocks = qelcu_defnblocks, int nthreads = qelcu_defnthreads) {
  if (detail::count_fits(N)) return dbuff_setall(buffer, static_cast<int>(N), value, nblocks, nthreads);
  detail::refuse_count("dbuff_setall");
}

/// One partial sum per thread into partial[I0] (0 for a thread without elements).
template <class T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partial);
/// One running maximum and minimum per thread (maxima first); a thread without
/// elements writes nothing.
template <class T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima);
/// Sets each of the thread's elements to value.
template <class T>
__global__ void dbuff_setall_kf(T* buffer, int N, T value);

namespace detail {
struct launch_shape {
  int nblocks, nthreads;
};
// The reductions' launch shapes: one thread up to a cut-off (100 for the sum,
// 25 for the minimum and maximum), then 10 (25) blocks of
// trunc(sqrtf(N / 10 (25))) threads, at least 1 and at most 512.
launch_shape dbuff_sum_shape(int N);
launch_shape dbuff_minmax_shape(int N);
}  // namespace detail

// ---- random fill -----------------------------------------------------------
/// The host derives one dpr32 seed per GPU thread from *seed (null: a seed of
/// 1, nothing written back): s <- s + i + 1, one dpr32 step, table[i] = s for
/// i = 0 … total-1, total = nblocks * nthreads; the last one is written back
/// to *seed before the launch, so the next call continues from it. Element I
/// is draw floor(I / total) + 1 of the stream that starts at table[I mod total].
/// A null buffer or N <= 0 does nothing. A launch shape that a device refuses
/// (nblocks or nthreads below 1, nthreads above 1024) prints the error line with
/// cudaErrorInvalidConfiguration, a total beyond int with cudaErrorInvalidValue,
/// and seed tables that cannot be had with cudaErrorMemoryAllocation; then the
/// seed is untouched and nothing is launched.
void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads);
/// As dbuff_rand_dpr32 with standard normal draws (dpr32_randnf); the error
/// line reads "qelcu::dbuff_rand_dpr32 error: ..." too. A uniform draw of 0
/// (about one in 2^29) makes its element infinite, and then the buffer's sum
/// and maximum too.
void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads);
/// Does nothing: there is no 64-bit fill.
void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads);

/// The uniform fill's kernel: thread I0 draws its elements from seeds[I0].
__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds);
/// The normal fill's kernel, as dbuff_rand_dpr32_kf with dpr32_randnf.
__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds);

// ---- n-dimensional array file ------------------------------------------------
/// Appends one record at fp's position, in host byte order: int D (the shape's
/// length), D int extents, then the data's elements as they lie in storage
/// (none when an extent is <= 0). The data's length must equal the product of
/// the extents (an extent <= 0 counts as 0); otherwise a line is printed and
/// nothing is written. A shape without extents is refused too: its size is 1,
/// and the record has no room for that element. So is a stream whose error flag
/// is already set, which could not vouch for this record. The stream is
/// flushed: returns 1 when the whole record has reached the file, otherwise
/// prints a line naming the failing call's error and returns 0. For float data.
template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data) {
  static_assert(detail::buffer_element<T>::value, "qelcuda::fwrite_ndarray: the element type must be float");
  return detail::fwrite_ndarray(fp, shape, data);
}

/// Self-test and timing: fills a 5000 x 5000 device buffer with uniform and
/// then normal draws (seed 15, 256 x 512 threads), prints the fill and copy
/// times, and writes both arrays to ./test_scripts/test_dbuff_rand_dpr32.bin
/// (the directory must exist). A failed device allocation or copy back is
/// printed ("qelcu::test_dbuff_rand_dpr32 error: ...") and no further record is
/// written, nor any after a failed write.
void test_dbuff_rand_dpr32();

}  // namespace qelcuda
