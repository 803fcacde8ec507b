// Copies to and from device symbols: the symbol's own checks here, the copy
// itself (and the checks of its other side) by cudaMemcpy.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "memory.h"
#include "racecheck.h"
#include "state.h"

namespace qelcuda {
namespace hostrt {
namespace detail {

namespace {

// The kind as its integer: a caller may pass any bit pattern.
int kind_value(cudaMemcpyKind kind) {
  std::underlying_type_t<cudaMemcpyKind> k;
  std::memcpy(&k, &kind, sizeof k);
  return static_cast<int>(k);
}

// The symbol's own checks, then the kind cudaMemcpy is given. A symbol is host
// memory to cudaMemcpy, so the copy names the symbol's side as host and keeps
// the caller's other side: `from_host` is the caller's kind whose other side is
// host memory (HostToDevice for a copy to the symbol), `from_device` the copy's
// kind when the other side is device memory.
cudaError_t plan(size_t symbol_size, size_t count, size_t offset, cudaMemcpyKind kind, cudaMemcpyKind from_host,
                 cudaMemcpyKind from_device, cudaMemcpyKind* copy_kind) {
  if (const cudaError_t e = internal::entry_status()) return e;
  if (offset > symbol_size || count > symbol_size - offset) return internal::fail(cudaErrorInvalidValue);
  const int k = kind_value(kind);
  if (k == cudaMemcpyDefault) {
    *copy_kind = cudaMemcpyDefault;
  } else if (k == cudaMemcpyDeviceToDevice) {
    *copy_kind = from_device;
  } else if (k == from_host) {
    *copy_kind = cudaMemcpyHostToHost;
  } else {
    return internal::fail(cudaErrorInvalidMemcpyDirection);
  }
  return cudaSuccess;
}

}  // namespace

cudaError_t symbol_copy_to(void* symbol, size_t symbol_size, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
  cudaMemcpyKind copy_kind = cudaMemcpyDefault;
  if (const cudaError_t e =
          plan(symbol_size, count, offset, kind, cudaMemcpyHostToDevice, cudaMemcpyDeviceToHost, &copy_kind))
    return e;
  internal::racecheck_note_symbol(symbol, symbol_size);
  return cudaMemcpy(static_cast<char*>(symbol) + offset, src, count, copy_kind);
}

cudaError_t symbol_copy_from(void* dst, const void* symbol, size_t symbol_size, size_t count, size_t offset,
                             cudaMemcpyKind kind) {
  cudaMemcpyKind copy_kind = cudaMemcpyDefault;
  if (const cudaError_t e =
          plan(symbol_size, count, offset, kind, cudaMemcpyDeviceToHost, cudaMemcpyHostToDevice, &copy_kind))
    return e;
  internal::racecheck_note_symbol(symbol, symbol_size);
  return cudaMemcpy(dst, static_cast<const char*>(symbol) + offset, count, copy_kind);
}

cudaError_t symbol_query(const void* out) {
  if (const cudaError_t e = internal::entry_status()) return e;
  return out == nullptr ? internal::fail(cudaErrorInvalidValue) : cudaSuccess;
}

cudaError_t symbol_address_taken(const void* symbol, size_t size) {
  internal::racecheck_note_symbol(symbol, size);
  auto& r = internal::registry();
  internal::registry_lock lock;
  try {
    size_t& known = r.symbols[reinterpret_cast<uintptr_t>(symbol)];
    known = std::max(known, size);
  } catch (...) {
    return internal::fail(cudaErrorMemoryAllocation);
  }
  return cudaSuccess;
}

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda
