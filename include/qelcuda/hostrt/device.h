/// @file
/// What the CPU runtime tells programs about its devices and kernels, and the
/// memory calls beyond cudaMalloc: managed and pitched memory, 2D copies and
/// fills, the memory figures.
///
/// The figures are the host backend's own: the launch limits are those the
/// launch checks apply, the memory is the device memory limit, a
/// "multiprocessor" is one of the CPU threads launches use (it runs one block
/// at a time), and what the machine does not tell (the memory's clock and bus
/// width) reads 0.
#pragma once

#include "qelcuda/hostrt/runtime.h"

#include <cstddef>

namespace qelcuda {
namespace hostrt {
/// cudaMallocPitch's pitch is a multiple of this, as a GPU's is of its texture
/// pitch alignment.
constexpr size_t pitch_alignment = 512;
}  // namespace hostrt
}  // namespace qelcuda

/// Compute modes; the host backend's devices are in cudaComputeModeDefault.
enum cudaComputeMode {
  cudaComputeModeDefault = 0,
  cudaComputeModeExclusive = 1,
  cudaComputeModeProhibited = 2,
  cudaComputeModeExclusiveProcess = 3
};

/// The fields programs read; the others a GPU's has are left out.
///
/// On the host backend: `name` "qelcuda host backend (<the CPU's model name>)";
/// totalGlobalMem the device memory limit; sharedMemPerBlock 48 KB,
/// sharedMemPerBlockOptin and sharedMemPerMultiprocessor 227 KB; warpSize 32;
/// maxThreadsPerBlock 1024, maxThreadsDim 1024 x 1024 x 64, maxGridSize
/// 2^31-1 x 65535 x 65535; memPitch 2^31-1; regsPerBlock 65536, totalConstMem
/// 64 KB; major.minor 9.0; multiProcessorCount the CPU threads launches use
/// (qelcuda::hostrt::threads()), each running one block at a time, hence
/// maxThreadsPerMultiProcessor 1024 and maxBlocksPerMultiProcessor 1;
/// clockRate the CPU's highest clock in kHz; l2CacheSize the CPU's last-level
/// cache; memoryClockRate and memoryBusWidth 0; integrated, canMapHostMemory,
/// unifiedAddressing, managedMemory, concurrentManagedAccess and
/// concurrentKernels 1; deviceOverlap and asyncEngineCount 0 (a copy runs on the
/// calling thread); computeMode cudaComputeModeDefault; pciBusID the device
/// number + 1, pciDeviceID and pciDomainID 0.
struct cudaDeviceProp {
  /// @{
  /// The property of CUDA's name, as the struct's description gives it here.
  char name[256];  // "qelcuda host backend (<the CPU's model name>)"
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz: the CPU's highest, 0 where unknown
  size_t totalConstMem;
  int major;  // 9.0: the newest device functions provided, and the 227 KB opt-in
  int minor;
  size_t textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int kernelExecTimeoutEnabled;
  int integrated;
  int canMapHostMemory;
  int computeMode;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryClockRate;
  int memoryBusWidth;
  int l2CacheSize;  // the CPU's last-level cache, shared as a GPU's L2 is
  int maxThreadsPerMultiProcessor;
  size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  int pageableMemoryAccess;
  int concurrentManagedAccess;
  int cooperativeLaunch;
  size_t sharedMemPerBlockOptin;
  int maxBlocksPerMultiProcessor;
  size_t reservedSharedMemPerBlock;
  /// @}
};

/// CUDA's numbering. Each reads a field of cudaDeviceProp. Any int is a value
/// of the type, so that an attribute this runtime lacks can be asked and refused.
enum cudaDeviceAttr : int {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxPitch = 11,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrClockRate = 13,
  cudaDevAttrTextureAlignment = 14,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrKernelExecTimeout = 17,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrComputeMode = 20,
  cudaDevAttrConcurrentKernels = 31,
  cudaDevAttrEccEnabled = 32,
  cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34,
  cudaDevAttrMemoryClockRate = 36,
  cudaDevAttrGlobalMemoryBusWidth = 37,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrPciDomainId = 50,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxRegistersPerMultiprocessor = 82,
  cudaDevAttrManagedMemory = 83,
  cudaDevAttrIsMultiGpuBoard = 84,
  cudaDevAttrConcurrentManagedAccess = 89,
  cudaDevAttrCooperativeLaunch = 95,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
  cudaDevAttrMaxBlocksPerMultiprocessor = 106
};

/// cudaErrorInvalidDevice for a device outside cudaGetDeviceCount's; an
/// attribute not listed above is cudaErrorInvalidValue.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
/// The cudaDeviceProp field of the same meaning, under CUDA's attribute numbers.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

/// The current device's limit (total) and what it does not hold yet (free),
/// counted in whole pages as the limit is.
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);

/// Managed memory: device memory that host code may touch too, strict mode
/// included. It counts against the device memory limit, cudaFree frees it, and
/// the copies take it for either side. Strict mode does not keep host code out
/// of it but still fills it with all bits set, poisons the bytes around it,
/// checked at cudaFree, and guards it on both sides, so an overrun from host
/// or kernel code faults. Flags: cudaMemAttachGlobal or cudaMemAttachHost
/// (which mean the same here); anything else, and size 0, is
/// cudaErrorInvalidValue.
/// @{
constexpr unsigned int cudaMemAttachGlobal = 0x01;
constexpr unsigned int cudaMemAttachHost = 0x02;
constexpr unsigned int cudaMemAttachSingle = 0x04;
/// @}
/// Allocates size bytes of managed memory (see above) on the current device.
cudaError_t cudaMallocManaged(void** devPtr, size_t size, unsigned int flags = cudaMemAttachGlobal);
template <class T>
/// cudaMallocManaged for a typed pointer.
inline cudaError_t cudaMallocManaged(T** devPtr, size_t size, unsigned int flags = cudaMemAttachGlobal) {
  return cudaMallocManaged(reinterpret_cast<void**>(devPtr), size, flags);
}

/// height rows of width bytes, each starting pitch_alignment-aligned: *pitch is
/// width rounded up to it (a width above the maximum pitch is
/// cudaErrorInvalidValue). An allocation like cudaMalloc's otherwise.
cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t width, size_t height);
template <class T>
/// cudaMallocPitch for a typed pointer.
inline cudaError_t cudaMallocPitch(T** devPtr, size_t* pitch, size_t width, size_t height) {
  return cudaMallocPitch(reinterpret_cast<void**>(devPtr), pitch, width, height);
}

/// width bytes of each of height rows. A width above a pitch, or a pitch above
/// the maximum (memPitch), is cudaErrorInvalidPitchValue; each side's rows are
/// then checked as cudaMemcpy checks its range, over the span from the first
/// row to the end of the last, and nothing is copied when any check fails.
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind);
/// Sets width bytes of each of height rows, pitch apart, to the low byte of
/// value, with cudaMemcpy2D's pitch and range checks.
cudaError_t cudaMemset2D(void* devPtr, size_t pitch, int value, size_t width, size_t height);

/// What a kernel is known to need. The CPU runtime does not see a kernel's
/// registers, static shared or local memory, so those read 0;
/// maxDynamicSharedSizeBytes is cudaFuncSetAttribute's value (48 KB unless
/// raised), the versions are the device's compute capability.
struct cudaFuncAttributes {
  /// @{
  /// The attribute of CUDA's name (see the struct's description).
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
  /// @}
};

/// Fills attr for the kernel func; a null func is cudaErrorInvalidDeviceFunction.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
template <class T>
/// cudaFuncGetAttributes for a kernel's pointer.
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* func) {
  return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(func));
}

namespace qelcuda {
namespace hostrt {
namespace detail {
cudaError_t occupancy_block_size(int* min_grid_size, int* block_size, const void* func, size_t dynamic_shared,
                                 int block_size_limit);
}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

/// A block size that keeps the host backend busy without waste: 256 threads (or
/// the limit, when smaller), and as minGridSize enough blocks for each CPU
/// thread to take several, as launches hand them out. Dynamic shared memory
/// above what the kernel may have gives 0 and 0: no block size fits.
template <class T>
inline cudaError_t cudaOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, T func,
                                                      size_t dynamicSMemSize = 0, int blockSizeLimit = 0) {
  return qelcuda::hostrt::detail::occupancy_block_size(minGridSize, blockSize, reinterpret_cast<const void*>(func),
                                                       dynamicSMemSize, blockSizeLimit);
}
