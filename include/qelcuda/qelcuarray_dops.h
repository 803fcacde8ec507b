// Operations on plain device buffers (N elements the caller allocated with
// cudaMalloc and still owns): sum, minimum and maximum, fill, uniform and
// normal random fill with one dpr32 generator per GPU thread, and the writer
// of the n-dimensional array file.
//
// Every kernel is a grid-stride loop over a one-dimensional grid: thread I0
// visits I0, I0 + S, I0 + 2S, ... (S the number of threads). Host entry points
// are synchronous; a launch or kernel error is printed as one line
// ("qelcu::<entry point> error: <runtime's text>") and the call carries on.
#pragma once

#include "qelcuda/qelcuarray.h"
#include "qelcuda/qelcuda.h"

#include <cstdio>

namespace qelcuda {

// ---- reductions and fill ---------------------------------------------------
// Instantiated for float.

// Sum of the N elements: per thread in visiting order, then the per-thread
// partials on the host in thread order, in T arithmetic. A null buffer or
// N <= 0 gives 0 and touches nothing.
template <class T>
T dbuff_sum(T* buffer, int N);

// Smallest and largest element, stored through each output that is not null;
// 0 for a null buffer or N <= 0. Comparisons are the plain ones, so a NaN never
// replaces a running value: a NaN that is the first element of thread 0 makes
// both results NaN; a NaN first element of another thread drops that thread's
// elements; any other NaN is passed over.
template <class T>
void dbuff_minmax(T* buffer, int N, T* minimum, T* maximum);

// Sets the N elements to value with nblocks blocks of nthreads threads.
template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks = qelcu_defnblocks, int nthreads = qelcu_defnthreads);

// One partial sum per thread into partial[I0] (0 for a thread without elements).
template <class T>
__global__ void dbuff_sum_kf(T* buffer, int N, T* partial);
// One running maximum and minimum per thread (maxima first); a thread without
// elements writes nothing.
template <class T>
__global__ void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima);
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
// The host derives one dpr32 seed per GPU thread from *seed (null: a seed of
// 1, nothing written back): s <- s + i + 1, one dpr32 step, table[i] = s for
// i = 0 … total-1, total = nblocks * nthreads; the last one is written back
// to *seed before the launch, so the next call continues from it. Element I
// is draw floor(I / total) + 1 of the stream that starts at table[I mod total].
// A null buffer or N <= 0 does nothing. When the seed tables cannot be had
// (no memory, or a negative total or one beyond int) the error line is
// printed, the seed is untouched and nothing is launched.
void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads);
// As dbuff_rand_dpr32 with standard normal draws (dpr32_randnf); the error
// line reads "qelcu::dbuff_rand_dpr32 error: ..." too.
void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads);
// Does nothing: there is no 64-bit fill.
void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads);

__global__ void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds);
__global__ void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds);

// ---- n-dimensional array file ------------------------------------------------
// Appends one record at fp's position, in host byte order: int D (the shape's
// length), D int extents, then the data's elements as they lie in storage
// (none when D <= 0 or an extent is <= 0). The data's length must equal the
// product of the extents (an extent <= 0 counts as 0, no extents as 1);
// otherwise a line is printed and nothing is written. The stream is flushed:
// returns 1 when the whole record has reached the file, otherwise prints a
// line and returns 0 (also when the stream had failed before). Instantiated
// for float.
template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data);

// Self-test and timing: fills a 5000 x 5000 device buffer with uniform and
// then normal draws (seed 15, 256 x 512 threads), prints the fill and copy
// times, and writes both arrays to ./test_scripts/test_dbuff_rand_dpr32.bin
// (the directory must exist). A failed device allocation or copy back is
// printed ("qelcu::test_dbuff_rand_dpr32 error: ...") and no further record is
// written, nor any after a failed write.
void test_dbuff_rand_dpr32();

}  // namespace qelcuda
