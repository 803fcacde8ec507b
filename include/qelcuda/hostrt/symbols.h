/// @file
/// Device symbols (__constant__ and __device__ variables) in the CPU runtime:
/// the C++ forms of CUDA's symbol calls, which take the variable itself.
///
/// A symbol is the variable's own host storage, which kernels read and write
/// directly. The runtime learns its size from its type, so the checks are a
/// GPU's: an offset and count that reach past the symbol's end are
/// cudaErrorInvalidValue, a kind that does not write to (or read from) the
/// device side is cudaErrorInvalidMemcpyDirection, and nothing is copied. A
/// symbol copy is a cudaMemcpy for fault injection and for the checks of the
/// other side (host memory, or a device allocation for the DeviceToDevice and
/// Default kinds).
///
/// The address cudaGetSymbolAddress gives is device memory from then on, as on
/// a GPU: kernels may use it, and cudaMemcpy, cudaMemset and check_device_range
/// take it (within the symbol's size) as they take a device allocation.
///
/// What differs from a GPU: cudaMemcpy also takes a symbol as host memory, and
/// host code can read and write a symbol directly, which under nvcc touches
/// only its host shadow; cudaDeviceReset leaves symbols as they are, where a
/// GPU's gives them back their initial values.
#pragma once

#include "qelcuda/hostrt/runtime.h"

#include <cstddef>
#include <memory>

namespace qelcuda {
namespace hostrt {
namespace detail {

cudaError_t symbol_copy_to(void* symbol, size_t symbol_size, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind);
cudaError_t symbol_copy_from(void* dst, const void* symbol, size_t symbol_size, size_t count, size_t offset,
                             cudaMemcpyKind kind);
// The runtime-call checks (a sticky error, a null output) for the queries.
cudaError_t symbol_query(const void* out);
// Records that the symbol's address was handed out: it is device memory to the
// copies and fills from now on.
cudaError_t symbol_address_taken(const void* symbol, size_t size);

template <class T>
inline void* symbol_address(const T& symbol) {
  return const_cast<void*>(static_cast<const void*>(std::addressof(symbol)));
}

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

template <class T>
/// Copies count bytes from src into the symbol at offset. Past the symbol's end:
/// cudaErrorInvalidValue; a kind that does not write to the device side:
/// cudaErrorInvalidMemcpyDirection; either way nothing is copied.
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return qelcuda::hostrt::detail::symbol_copy_to(qelcuda::hostrt::detail::symbol_address(symbol), sizeof(T), src,
                                                 count, offset, kind);
}

template <class T>
/// Copies count bytes from the symbol at offset into dst, with the checks of
/// cudaMemcpyToSymbol.
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return qelcuda::hostrt::detail::symbol_copy_from(dst, qelcuda::hostrt::detail::symbol_address(symbol), sizeof(T),
                                                   count, offset, kind);
}

template <class T>
/// The symbol's address, which is device memory from then on (kernels, cudaMemcpy,
/// cudaMemset and check_device_range take it within the symbol's size).
inline cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
  if (const cudaError_t e = qelcuda::hostrt::detail::symbol_query(devPtr)) return e;
  void* address = qelcuda::hostrt::detail::symbol_address(symbol);
  if (const cudaError_t e = qelcuda::hostrt::detail::symbol_address_taken(address, sizeof(T))) return e;
  *devPtr = address;
  return cudaSuccess;
}

template <class T>
/// The symbol's size, sizeof its type.
inline cudaError_t cudaGetSymbolSize(size_t* size, const T& symbol) {
  (void)symbol;
  if (const cudaError_t e = qelcuda::hostrt::detail::symbol_query(size)) return e;
  *size = sizeof(T);
  return cudaSuccess;
}

/// A symbol is a variable. The C forms take its address, whose size the CPU
/// runtime cannot know, and an address or any other temporary given to the
/// forms above would be taken for a variable of its own: all of these are
/// refused where they are written.
template <class T>
cudaError_t cudaMemcpyToSymbol(const T&& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) = delete;
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T&& symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) = delete;
template <class T>
cudaError_t cudaGetSymbolAddress(void** devPtr, const T&& symbol) = delete;
template <class T>
cudaError_t cudaGetSymbolSize(size_t* size, const T&& symbol) = delete;
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) = delete;
cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) = delete;
cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) = delete;
cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) = delete;
