/// @file
/// curarray: a ragged array of N sub-arrays of independent lengths, held in host
/// memory and mirrored on one device. The host side is authoritative for the
/// lengths; curarray_push carries host changes to the device copy, reallocating
/// only the sub-arrays whose length changed, and curarray_pull brings the host
/// side up to date with whatever kernels left on the device.
///
/// The host record owns everything: its arrays and host sub-arrays (allocation
/// that yields null on exhaustion), the device copy and the device sub-arrays.
/// The device copy is one device block: the record, then its N sub-array
/// pointers, then its N lengths (the record's devarr and Narr point there). So
/// releasing it never needs to read the device, and a push rewrites the whole
/// index in one copy, which either lands or leaves the device as it was.
/// Kernels may change lengths and sub-array pointers (pull takes them over),
/// not the record's own fields. Push, pull and the releases work on the
/// record's device and always give the caller back the device that was current.
///
/// Results: 0 on success; -1 when there is no record or no device copy to work
/// on (nothing is done), -2 when a host allocation failed, -3 when a device
/// allocation, copy or release failed. Whatever fails, the record stays
/// consistent and nothing this library allocated is lost. Runtime errors are
/// also reported through cuda_errortrap at fixed points and by the pending
/// error, as with any runtime call.
#pragma once

#include "qelcuda/qelcu_cudafunctions.h"
#include "qelcuda/qelcuda.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace qelcuda {

/// A ragged array of N sub-arrays of independent lengths, host side and
/// device copy (see the file's text). Made by curarray_new, released by
/// curarray_delete; its fields are read by kernels through the device copy.
template <class T>
class curarray {
 public:
  /// Host record: the device holding the device copy (-1: none), the copy's
  /// address, and host arrays of the lengths, host and device sub-arrays.
  /// Device copy: same device and N, devptr and hostarr null, Narr and devarr
  /// name device arrays.
  int device;           ///< Device of the device copy; -1 for none.
  curarray<T>* devptr;  ///< The device copy (host record); null in the device copy.
  int N;                ///< Number of sub-arrays.
  int* Narr;            ///< The N lengths.
  T** hostarr;          ///< The N host sub-arrays (host record); null in the device copy.
  T** devarr;           ///< The N device sub-arrays.

  /// Neither releases anything: records are copied as plain blocks between
  /// host and device, and staging copies must not free what they name.
  QELCU_HD curarray() : device(-1), devptr(nullptr), N(0), Narr(nullptr), hostarr(nullptr), devarr(nullptr) {}
  QELCU_HD ~curarray() {
    device = -1;
    devptr = nullptr;
    N = 0;
    Narr = nullptr;
    hostarr = nullptr;
    devarr = nullptr;
  }
};

/// Fills every device sub-array i with 0, 1, ..., Narr[i] - 1 (q: the device copy).
__global__ void test_qelcurarray1_kf1(curarray<int>* q);

/// Self-test: prints "test_qelcurarray1:" and the sizes of the first five
/// sub-arrays after two rounds of resize, push and pull.
void test_qelcurarray1();

namespace detail {

// Makes `device` current for the scope (when there is one) and gives the
// caller's current device back at its end.
class curarray_device_scope {
 public:
  explicit curarray_device_scope(int device) {
    restore_ = cudaGetDevice(&previous_) == cudaSuccess;
    if (device >= 0) cudaSetDevice(device);
  }
  ~curarray_device_scope() {
    if (restore_) cudaSetDevice(previous_);
  }
  curarray_device_scope(const curarray_device_scope&) = delete;
  curarray_device_scope& operator=(const curarray_device_scope&) = delete;

 private:
  int previous_ = 0;
  bool restore_ = false;
};

// Null for no elements, or for a byte count beyond size_t (it must not wrap
// round to a small block).
template <class P>
P* host_alloc(size_t count) {
  if (count == 0 || count > SIZE_MAX / sizeof(P)) return nullptr;
  return static_cast<P*>(std::malloc(count * sizeof(P)));
}

// A host temporary of count elements, released on every path out of scope.
template <class P>
struct host_buffer {
  P* data;
  bool allocated;
  explicit host_buffer(size_t count) : data(host_alloc<P>(count)), allocated(count == 0 || data != nullptr) {}
  ~host_buffer() { std::free(data); }
  host_buffer(const host_buffer&) = delete;
  host_buffer& operator=(const host_buffer&) = delete;
};

inline bool cuda_ok(cudaError_t e) { return e == cudaSuccess; }

// Where the device copy's sub-array pointers start; its lengths follow them.
// Address arithmetic only: the block is never touched from the host.
template <class T>
T** curarray_device_index(const curarray<T>* devptr) {
  return reinterpret_cast<T**>(reinterpret_cast<uintptr_t>(devptr) + sizeof(curarray<T>));
}

template <class T>
constexpr size_t curarray_index_bytes(size_t n) {
  return n * (sizeof(T*) + sizeof(int));
}

// A host image of a device copy's index: N sub-array pointers, then N lengths.
template <class T>
struct curarray_index {
  size_t bytes;
  host_buffer<char> image;
  bool allocated;
  T** pointers;
  int* lengths;

  explicit curarray_index(size_t n)
      : bytes(curarray_index_bytes<T>(n)),
        image(bytes),
        allocated(image.allocated),
        pointers(reinterpret_cast<T**>(image.data)),
        lengths(image.data != nullptr ? reinterpret_cast<int*>(pointers + n) : nullptr) {}
  bool read(const curarray<T>* devptr) {
    return cuda_ok(cudaMemcpy(pointers, curarray_device_index(devptr), bytes, cudaMemcpyDeviceToHost));
  }
  bool write(curarray<T>* devptr) const {
    return cuda_ok(cudaMemcpy(curarray_device_index(devptr), pointers, bytes, cudaMemcpyHostToDevice));
  }
};

// Frees the record's device sub-arrays and forgets them; false when a release
// failed. A failed cudaFree is not retried: it means a reset device or an
// unusable runtime, where the address may no longer be ours to free.
template <class T>
bool curarray_free_subarrays(curarray<T>* q) {
  bool ok = true;
  for (int i = 0; i < q->N; ++i) {
    if (q->devarr[i] != nullptr) ok &= cuda_ok(cudaFree(q->devarr[i]));
    q->devarr[i] = nullptr;
  }
  return ok;
}

template <class T>
void curarray_free_host(curarray<T>* q) {
  if (q->hostarr != nullptr) {
    for (int i = 0; i < q->N; ++i) std::free(q->hostarr[i]);
  }
  std::free(q->Narr);
  std::free(q->hostarr);
  std::free(q->devarr);
  q->Narr = nullptr;
  q->hostarr = nullptr;
  q->devarr = nullptr;
}

}  // namespace detail

/// A record of N empty sub-arrays bound to the current device, without a
/// device copy; null when N < 0 or host memory runs out.
template <class T>
curarray<T>* curarray_new(int N) {
  static_assert(std::is_trivially_copyable<T>::value, "curarray elements are copied as bytes");
  if (N < 0) return nullptr;
  int device = -1;
  if (cudaGetDevice(&device) != cudaSuccess) device = -1;
  curarray<T>* q = new (std::nothrow) curarray<T>();
  if (q == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(N);
  q->Narr = detail::host_alloc<int>(n);
  q->hostarr = detail::host_alloc<T*>(n);
  q->devarr = detail::host_alloc<T*>(n);
  if (n > 0 && (q->Narr == nullptr || q->hostarr == nullptr || q->devarr == nullptr)) {
    detail::curarray_free_host(q);
    delete q;
    return nullptr;
  }
  q->N = N;
  q->device = device;
  for (size_t i = 0; i < n; ++i) {
    q->Narr[i] = 0;
    q->hostarr[i] = nullptr;
    q->devarr[i] = nullptr;
  }
  return q;
}

/// Releases the device copy and every device sub-array the record names.
/// Without a device copy it only unbinds the record. The record is left
/// without a device copy even when a release fails (-3).
template <class T>
int curarray_device_delete(curarray<T>* q) {
  if (q == nullptr) return 0;
  if (q->devptr == nullptr) {
    q->device = -1;
    return 0;
  }
  detail::curarray_device_scope scope(q->device);
  bool ok = detail::curarray_free_subarrays(q);
  ok &= detail::cuda_ok(cudaFree(q->devptr));
  q->devptr = nullptr;
  q->device = -1;
  return ok ? 0 : -3;
}

/// Builds the device copy from the host side on the current device, replacing
/// any earlier one. When a step fails (releasing the earlier copy included),
/// everything this call made is released, the record is left without a device
/// copy, the result is negative and the runtime's error stays pending.
template <class T>
int curarray_device_new(curarray<T>* q) {
  if (q == nullptr) return -1;
  if (curarray_device_delete(q) != 0) return -3;
  int device = -1;
  if (!detail::cuda_ok(cudaGetDevice(&device))) return -3;

  const size_t n = static_cast<size_t>(q->N);
  const size_t bytes = sizeof(curarray<T>) + detail::curarray_index_bytes<T>(n);
  detail::host_buffer<char> image(bytes);
  if (!image.allocated) return -2;
  bool ok = true;
  for (size_t i = 0; ok && i < n; ++i) {
    if (q->Narr[i] <= 0) continue;
    const size_t sub = static_cast<size_t>(q->Narr[i]) * sizeof(T);
    ok = detail::cuda_ok(cudaMalloc(&q->devarr[i], sub)) &&
         detail::cuda_ok(cudaMemcpy(q->devarr[i], q->hostarr[i], sub, cudaMemcpyHostToDevice));
  }
  curarray<T>* block = nullptr;
  ok = ok && detail::cuda_ok(cudaMalloc(&block, bytes));
  if (ok) {
    curarray<T> staged;
    staged.device = device;
    staged.N = q->N;
    staged.devarr = detail::curarray_device_index(block);
    staged.Narr = reinterpret_cast<int*>(staged.devarr + n);
    std::memcpy(image.data, static_cast<const void*>(&staged), sizeof staged);
    if (n > 0) {
      std::memcpy(image.data + sizeof staged, q->devarr, n * sizeof(T*));
      std::memcpy(image.data + sizeof staged + n * sizeof(T*), q->Narr, n * sizeof(int));
    }
    ok = detail::cuda_ok(cudaMemcpy(block, image.data, bytes, cudaMemcpyHostToDevice));
  }
  if (!ok) {
    detail::curarray_free_subarrays(q);
    cudaFree(block);
    return -3;
  }
  q->devptr = block;
  q->device = device;
  return 0;
}

/// Resizes host sub-array i to n elements, keeping the leading ones and zeroing
/// the new ones. An invalid index, an unchanged length, a negative n or a
/// failed allocation change nothing. The device side follows at the next push.
template <class T>
void curarray_host_resize(curarray<T>* q, int i, int n) {
  if (q == nullptr || i < 0 || i >= q->N || q->Narr[i] == n || n < 0) return;
  if (n == 0) {
    std::free(q->hostarr[i]);
    q->hostarr[i] = nullptr;
    q->Narr[i] = 0;
    return;
  }
  T* fresh = detail::host_alloc<T>(static_cast<size_t>(n));
  if (fresh == nullptr) return;
  const int kept = q->Narr[i] < n ? q->Narr[i] : n;
  if (kept > 0) std::memcpy(fresh, q->hostarr[i], static_cast<size_t>(kept) * sizeof(T));
  std::memset(static_cast<void*>(fresh + kept), 0, static_cast<size_t>(n - kept) * sizeof(T));
  std::free(q->hostarr[i]);
  q->hostarr[i] = fresh;
  q->Narr[i] = n;
}

/// Host side -> device copy. Sub-arrays whose length or device address differ
/// from the device's are reallocated; the others keep their device address and
/// only get their contents copied.
template <class T>
int curarray_push(curarray<T>* q) {
  if (q == nullptr || q->devptr == nullptr) return -1;
  detail::curarray_device_scope scope(q->device);
  const size_t n = static_cast<size_t>(q->N);
  detail::curarray_index<T> dev(n);
  if (!dev.allocated) return -2;
  if (!dev.read(q->devptr)) {
    cuda_errortrap("curarray_push cuda error:");
    return -3;
  }
  // Replaced sub-arrays are released only once the device's index names their
  // successors: a failed write-back then leaves the device copy as it was.
  detail::host_buffer<T*> replaced_buffer(n);
  detail::host_buffer<bool> changed_buffer(n);
  if (!replaced_buffer.allocated || !changed_buffer.allocated) return -2;
  T** const replaced = replaced_buffer.data;
  bool* const changed = changed_buffer.data;
  bool ok = true;
  for (int i = 0; i < q->N; ++i) {
    const size_t bytes = static_cast<size_t>(q->Narr[i]) * sizeof(T);
    changed[i] = !(q->Narr[i] == dev.lengths[i] && q->devarr[i] == dev.pointers[i]);
    if (!changed[i]) {
      if (q->Narr[i] > 0) ok &= detail::cuda_ok(cudaMemcpy(q->devarr[i], q->hostarr[i], bytes, cudaMemcpyHostToDevice));
      continue;
    }
    // The record's own allocation is the one replaced: after a device-side
    // change the device may name another.
    replaced[i] = q->devarr[i];
    q->devarr[i] = nullptr;
    dev.pointers[i] = nullptr;
    dev.lengths[i] = 0;
    if (q->Narr[i] > 0) {
      if (detail::cuda_ok(cudaMalloc(&q->devarr[i], bytes))) {
        dev.pointers[i] = q->devarr[i];
        dev.lengths[i] = q->Narr[i];
        ok &= detail::cuda_ok(cudaMemcpy(q->devarr[i], q->hostarr[i], bytes, cudaMemcpyHostToDevice));
      } else {
        ok = false;  // the device sub-array becomes empty; the next push tries again
      }
    }
  }
  const bool written = dev.write(q->devptr);
  for (int i = 0; i < q->N; ++i) {
    if (!changed[i]) continue;
    if (written) {
      cudaFree(replaced[i]);
    } else {
      cudaFree(q->devarr[i]);
      q->devarr[i] = replaced[i];
    }
  }
  cuda_errortrap("curarray_push cuda error:");
  return ok && written ? 0 : -3;
}

/// Device copy -> host side: host sub-arrays take the device's lengths,
/// addresses and contents. A host sub-array that cannot be allocated is left
/// empty (-2).
template <class T>
int curarray_pull(curarray<T>* q) {
  if (q == nullptr || q->devptr == nullptr) return -1;
  detail::curarray_device_scope scope(q->device);
  cuda_errortrap("dbg1");
  detail::curarray_index<T> dev(static_cast<size_t>(q->N));
  cuda_errortrap("dbg2");
  if (!dev.allocated) return -2;
  const bool read = dev.read(q->devptr);
  cuda_errortrap("dbg3");
  if (!read) return -3;
  int result = 0;
  for (int i = 0; i < q->N; ++i) {
    q->devarr[i] = dev.pointers[i];
    const int n = dev.lengths[i];
    if (q->Narr[i] != n) {
      std::free(q->hostarr[i]);
      q->hostarr[i] = nullptr;
      q->Narr[i] = 0;
      if (n <= 0) continue;
      // Zeroed, so that a failed copy below leaves zeros rather than garbage.
      q->hostarr[i] = static_cast<T*>(std::calloc(static_cast<size_t>(n), sizeof(T)));
      if (q->hostarr[i] == nullptr) {
        result = -2;
        continue;
      }
      q->Narr[i] = n;
    }
    if (q->hostarr[i] != nullptr && q->devarr[i] != nullptr) {
      if (!detail::cuda_ok(cudaMemcpy(q->hostarr[i], q->devarr[i], static_cast<size_t>(n) * sizeof(T),
                                      cudaMemcpyDeviceToHost)) &&
          result == 0)
        result = -3;
      char label[50];
      std::snprintf(label, sizeof label, "%d dbg %d", i, q->Narr[i]);
      cuda_errortrap(label);
    }
  }
  return result;
}

/// Releases everything, then the record itself. Accepts null.
template <class T>
void curarray_delete(curarray<T>* q) {
  if (q == nullptr) return;
  curarray_device_delete(q);
  q->device = -1;
  detail::curarray_free_host(q);
  q->N = 0;
  delete q;
}

}  // namespace qelcuda
