/// @file
/// cuarray<T>: a length-counted array record in two forms. A host record owns
/// host storage that application code resizes and fills; a device copy is a
/// record in device memory whose storage is device memory too, built, refreshed
/// and released by the host operations below through a pointer variable the
/// caller owns (null: no device copy). Kernels read a device copy's length and
/// data through a pointer to it.
///
/// Host code that copies a device record into a local cuarray to learn its
/// fields detaches that local (length 0, data null) before it goes out of
/// scope, so that no destructor ever hands a device address to the host heap.
#pragma once

#include "qelcuda/qelcuda.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qelcuda {

/// A length-counted array record: a host record owning host storage, or a
/// device copy in device memory that kernels read (see the file's text).
/// Records are moved, never copied.
template <class T>
class cuarray {
 public:
  int length = 0;     ///< Number of elements.
  T* data = nullptr;  ///< The elements; null for an empty record.

  /// The empty record.
  QELCU_HD cuarray() {}
  /// Host records release with array delete; records constructed in device code
  /// own storage from the in-kernel heap and release it there.
  QELCU_HD ~cuarray() { release(); }

  /// Two records never own the same storage: no copies, moves hand it over.
  cuarray(const cuarray&) = delete;
  cuarray& operator=(const cuarray&) = delete;
  /// Takes other's storage, leaving other empty.
  QELCU_HD cuarray(cuarray&& other) noexcept : length(other.length), data(other.data) {
    other.length = 0;
    other.data = nullptr;
  }
  /// Releases this record's storage and takes other's, leaving other empty.
  QELCU_HD cuarray& operator=(cuarray&& other) noexcept {
    if (this != &other) {
      release();
      length = other.length;
      data = other.data;
      other.length = 0;
      other.data = nullptr;
    }
    return *this;
  }

  /// New storage of n elements: the leading min(length, n) elements are kept,
  /// the rest are zero. n <= 0 releases the storage and leaves the empty record.
  void resize(int n);

  /// Brings the device copy held in *dptr up to date: refreshed in place while
  /// its length matches, rebuilt otherwise. 1 on success, a negative step code
  /// on failure (see _device_send_overwrite and _device_send_copy); -1 also
  /// when the device record cannot be read (the copy stays as it was).
  int device_send(cuarray** dptr);
  /// Releases any device copy in *dptr and builds a new one. Returns 1, or
  /// -1 (record allocation or the record's copy failed, *dptr null; or the old
  /// copy could not be read and is kept), -2 (storage allocation failed,
  /// *dptr null), -3 (element copy failed, the copy stays with undefined
  /// elements), -4 (record allocation or copy for an empty record failed, *dptr null).
  /// A record with negative length or null data gives an empty device record.
  int _device_send_overwrite(cuarray** dptr);
  /// Copies the host elements into the storage of the existing device record
  /// dptr. 1 on success, -1 when the copy failed or dptr is null.
  int _device_send_copy(cuarray* dptr);
  /// Releases the device copy in *dptr (record and storage) and nulls *dptr.
  /// When the device record cannot be read, nothing is released and *dptr is
  /// kept (the runtime's error stays pending), so that nothing is lost.
  void device_free(cuarray** dptr);

 private:
  QELCU_HD void release() {
    if (data != nullptr) {
#if defined(__CUDA_ARCH__)
      free(data);
#else
      delete[] data;
#endif
      data = nullptr;
    }
    length = 0;
  }

  /// Element bytes: the sign-extended length times the element size, in 64 bits.
  static size_t bytes(int n) { return static_cast<size_t>(static_cast<long>(n) * static_cast<long>(sizeof(T))); }
};

namespace detail {
// A host copy of a device record, detached on every path out of scope.
template <class T>
struct cuarray_staging {
  cuarray<T> rec;
  cuarray_staging() = default;
  explicit cuarray_staging(const cuarray<T>* device_record)
      : read(device_record != nullptr &&
             cudaMemcpy(&rec, device_record, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) == cudaSuccess) {}
  /// False when there was no device record or it could not be read.
  const bool read = false;
  cuarray_staging(const cuarray_staging&) = delete;
  cuarray_staging& operator=(const cuarray_staging&) = delete;
  ~cuarray_staging() {
    rec.data = nullptr;
    rec.length = 0;
  }
};
}  // namespace detail

template <class T>
void cuarray<T>::resize(int n) {
  if (n <= 0) {
    release();
    return;
  }
  // Every failure is the language runtime's (std::bad_alloc, or the end of
  // the process without exceptions), and an impossible size fails before any
  // allocator sees it: compilers differ in what they pass to operator new[]
  // for an overflowing size, and a sanitizer's throwing operator new ends the
  // process instead of throwing.
  const bool overflows = static_cast<size_t>(n) > SIZE_MAX / sizeof(T);
  T* fresh = overflows ? nullptr : new (std::nothrow) T[static_cast<size_t>(n)];
  if (fresh == nullptr) {
#if defined(__cpp_exceptions)
    if (overflows) throw std::bad_array_new_length();
    throw std::bad_alloc();
#else
    std::abort();
#endif
  }
  int kept = 0;
  if (data != nullptr) {
    kept = length < n ? length : n;
    for (int i = 0; i < kept; ++i) fresh[i] = data[i];
    delete[] data;
  }
  for (int i = kept > 0 ? kept : 0; i < n; ++i) fresh[i] = T();
  data = fresh;
  length = n;
}

template <class T>
int cuarray<T>::device_send(cuarray** dptr) {
  if (*dptr == nullptr) return _device_send_overwrite(dptr);
  int device_length;
  {
    detail::cuarray_staging<T> view(*dptr);
    if (!view.read) return -1;  // the device copy stays as it was
    device_length = view.rec.length;
  }
  if (device_length == length) return _device_send_copy(*dptr);
  return _device_send_overwrite(dptr);
}

template <class T>
int cuarray<T>::_device_send_overwrite(cuarray** dptr) {
  if (*dptr != nullptr) device_free(dptr);
  if (*dptr != nullptr) return -1;  // the old copy could not be read, so it is kept
  if (length >= 0 && data != nullptr) {
    if (cudaMalloc(dptr, sizeof(cuarray)) != cudaSuccess) {
      *dptr = nullptr;
      return -1;
    }
    detail::cuarray_staging<T> view;
    if (cudaMalloc(&view.rec.data, bytes(length)) != cudaSuccess) {
      view.rec.data = nullptr;
      cudaFree(*dptr);
      *dptr = nullptr;
      return -2;
    }
    view.rec.length = length;
    // A device record that does not name its storage would lose it: release both.
    if (cudaMemcpy(*dptr, &view.rec, sizeof(cuarray), cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaFree(view.rec.data);
      cudaFree(*dptr);
      *dptr = nullptr;
      return -1;
    }
    if (cudaMemcpy(view.rec.data, data, bytes(length), cudaMemcpyHostToDevice) != cudaSuccess) return -3;
    return 1;
  }
  if (cudaMalloc(dptr, sizeof(cuarray)) != cudaSuccess) {
    *dptr = nullptr;
    return -4;
  }
  const detail::cuarray_staging<T> empty;
  if (cudaMemcpy(*dptr, &empty.rec, sizeof(cuarray), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaFree(*dptr);
    *dptr = nullptr;
    return -4;
  }
  return 1;
}

template <class T>
int cuarray<T>::_device_send_copy(cuarray* dptr) {
  if (dptr == nullptr) return -1;
  const detail::cuarray_staging<T> view(dptr);
  return cudaMemcpy(view.rec.data, data, bytes(length), cudaMemcpyHostToDevice) == cudaSuccess ? 1 : -1;
}

template <class T>
void cuarray<T>::device_free(cuarray** dptr) {
  if (*dptr == nullptr) return;
  {
    const detail::cuarray_staging<T> view(*dptr);
    // Without the record its storage cannot be found: keep the copy, so that a
    // later device_free can release both.
    if (!view.read) return;
    if (view.rec.data != nullptr) cudaFree(view.rec.data);
  }
  cudaFree(*dptr);
  *dptr = nullptr;
}

/// Sums q's elements into *sum in index order; every thread that runs it
/// computes the whole sum (the self-test launches one).
__global__ void test_cuarray_sum_kf(cuarray<float>* q, float* sum);

/// The device sum of the host record q: sends it, sums it with one GPU thread,
/// releases the device copy. Prints the send result and any kernel error.
float test_cuarray_sum(cuarray<float>* q);

/// Self-test: sums 0 … 99 on the device and prints the length and the sum.
void test_cuarray();

}  // namespace qelcuda
