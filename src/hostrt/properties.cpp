// What the runtime tells programs about its devices and kernels: figures of
// the host backend, from the constants the launch checks use and from the
// machine itself.
#include "state.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace qelcuda {
namespace hostrt {
namespace {

// Compute capability 9.0: the device functions the runtime provides need 8.0
// (__reduce_*_sync), and shared_memory_optin (227 KB) is a 9.0 device's.
constexpr int capability_major = 9, capability_minor = 0;
// A GPU's figures where the host has none of its own: registers are never
// short here, and constant memory is ordinary memory.
constexpr int registers = 64 * 1024;
constexpr size_t constant_memory = 64 * 1024;
constexpr size_t texture_alignment = 512;
// What cudaOccupancyMaxPotentialBlockSize suggests: enough threads per block
// that a block's loop pays for its start, few enough that its fibers' stacks
// stay in cache once it waits.
constexpr int suggested_block = 256;

int clamp_int(size_t v) { return static_cast<int>(std::min<size_t>(v, INT_MAX)); }

// The first line of a file as a number, or 0.
long read_number(const char* path) {
  std::ifstream in(path);
  long v = 0;
  return in >> v ? v : 0;
}

// A field of /proc/cpuinfo ("model name : ..."), or "".
std::string cpuinfo_field(const char* key) {
  std::ifstream in("/proc/cpuinfo");
  const size_t n = std::strlen(key);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, n, key) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::string();
}

// The last-level cache, which all cores share as a GPU's multiprocessors share
// its L2: sysconf's figure, else the kernel's cache description.
int last_level_cache() {
  for (const int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long v = sysconf(name);
    if (v > 0) return clamp_int(static_cast<size_t>(v));
  }
  for (int index = 3; index >= 2; --index) {  // index3 is L3, index2 L2
    const std::string path = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size";
    std::ifstream in(path);
    long kb = 0;
    if (in >> kb && kb > 0) return clamp_int(static_cast<size_t>(kb) * 1024);  // "32768K"
  }
  return 0;
}

// What the machine tells once: the CPU's name, clock and cache.
struct machine {
  char name[256];
  int clock_khz;
  int cache;
};

const machine& host_machine() {
  static const machine m = [] {
    machine out{};
    std::string model = cpuinfo_field("model name");
    if (model.empty()) model = cpuinfo_field("Model");  // aarch64 boards
    if (model.empty()) model = "unknown CPU";
    std::snprintf(out.name, sizeof out.name, "qelcuda host backend (%s)", model.c_str());
    long khz = read_number("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (khz <= 0) khz = static_cast<long>(std::atof(cpuinfo_field("cpu MHz").c_str()) * 1000.0);
    out.clock_khz = khz > 0 ? clamp_int(static_cast<size_t>(khz)) : 0;
    out.cache = last_level_cache();
    return out;
  }();
  return m;
}

cudaError_t device_status(int device) {
  if (const cudaError_t e = internal::entry_status()) return e;
  int count = 0;
  if (const cudaError_t e = cudaGetDeviceCount(&count)) return e;
  return device < 0 || device >= count ? internal::fail(cudaErrorInvalidDevice) : cudaSuccess;
}

void fill_properties(cudaDeviceProp* p, int device) {
  using namespace internal;
  std::memset(p, 0, sizeof *p);
  const machine& m = host_machine();
  std::memcpy(p->name, m.name, sizeof p->name);
  p->totalGlobalMem = device_memory_limit();
  p->sharedMemPerBlock = shared_memory_default;
  p->sharedMemPerBlockOptin = shared_memory_optin;
  // One block at a time per CPU thread: a "multiprocessor" holds one block's.
  p->sharedMemPerMultiprocessor = shared_memory_optin;
  p->regsPerBlock = registers;
  p->regsPerMultiprocessor = registers;
  p->warpSize = 32;
  p->memPitch = max_pitch;
  p->maxThreadsPerBlock = static_cast<int>(max_threads_per_block);
  for (int i = 0; i < 3; ++i) {
    p->maxThreadsDim[i] = static_cast<int>(max_block_dim[i]);
    p->maxGridSize[i] = static_cast<int>(max_grid_dim[i]);
  }
  p->clockRate = m.clock_khz;
  p->totalConstMem = constant_memory;
  p->major = capability_major;
  p->minor = capability_minor;
  p->textureAlignment = texture_alignment;
  // Copies run on the calling thread, never beside its kernels.
  p->deviceOverlap = 0;
  p->asyncEngineCount = 0;
  p->multiProcessorCount = threads();
  p->maxThreadsPerMultiProcessor = static_cast<int>(max_threads_per_block);
  p->maxBlocksPerMultiProcessor = 1;
  // Device memory is the host's own.
  p->integrated = 1;
  p->canMapHostMemory = 1;
  p->unifiedAddressing = 1;
  p->managedMemory = 1;
  p->concurrentManagedAccess = 1;
  p->pageableMemoryAccess = 0;  // kernels may read any host memory, but cudaMemcpy still tells them apart
  p->computeMode = cudaComputeModeDefault;
  p->concurrentKernels = 1;  // launches from several host threads run at once
  p->pciBusID = device + 1;  // bus 0 is the host's own
  p->pciDeviceID = 0;
  p->pciDomainID = 0;
  p->memoryClockRate = 0;
  p->memoryBusWidth = 0;
  p->l2CacheSize = m.cache;
}

}  // namespace

namespace detail {

cudaError_t occupancy_block_size(int* min_grid_size, int* block_size, const void* func, size_t dynamic_shared,
                                 int block_size_limit) {
  if (const cudaError_t e = internal::entry_status()) return e;
  if (min_grid_size == nullptr || block_size == nullptr || block_size_limit < 0)
    return internal::fail(cudaErrorInvalidValue);
  if (func == nullptr) return internal::fail(cudaErrorInvalidDeviceFunction);
  if (dynamic_shared > internal::dynamic_shared_limit(func)) {
    *min_grid_size = 0;
    *block_size = 0;
    return cudaSuccess;
  }
  int size = suggested_block;
  if (block_size_limit > 0) size = std::min(size, block_size_limit);
  *block_size = size;
  // A block for each piece the launch hands out.
  *min_grid_size = static_cast<int>(internal::pieces_per_thread) * threads();
  return cudaSuccess;
}

}  // namespace detail
}  // namespace hostrt
}  // namespace qelcuda

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (const cudaError_t e = qelcuda::hostrt::device_status(device)) return e;
  if (prop == nullptr) return qelcuda::hostrt::internal::fail(cudaErrorInvalidValue);
  qelcuda::hostrt::fill_properties(prop, device);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  using qelcuda::hostrt::clamp_int;
  if (const cudaError_t e = qelcuda::hostrt::device_status(device)) return e;
  if (value == nullptr) return qelcuda::hostrt::internal::fail(cudaErrorInvalidValue);
  cudaDeviceProp p;
  qelcuda::hostrt::fill_properties(&p, device);
  int v;
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: v = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: v = p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: v = p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: v = p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: v = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: v = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: v = p.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: v = clamp_int(p.sharedMemPerBlock); break;
    case cudaDevAttrTotalConstantMemory: v = clamp_int(p.totalConstMem); break;
    case cudaDevAttrWarpSize: v = p.warpSize; break;
    case cudaDevAttrMaxPitch: v = clamp_int(p.memPitch); break;
    case cudaDevAttrMaxRegistersPerBlock: v = p.regsPerBlock; break;
    case cudaDevAttrClockRate: v = p.clockRate; break;
    case cudaDevAttrTextureAlignment: v = clamp_int(p.textureAlignment); break;
    case cudaDevAttrGpuOverlap: v = p.deviceOverlap; break;
    case cudaDevAttrMultiProcessorCount: v = p.multiProcessorCount; break;
    case cudaDevAttrKernelExecTimeout: v = p.kernelExecTimeoutEnabled; break;
    case cudaDevAttrIntegrated: v = p.integrated; break;
    case cudaDevAttrCanMapHostMemory: v = p.canMapHostMemory; break;
    case cudaDevAttrComputeMode: v = p.computeMode; break;
    case cudaDevAttrConcurrentKernels: v = p.concurrentKernels; break;
    case cudaDevAttrEccEnabled: v = p.ECCEnabled; break;
    case cudaDevAttrPciBusId: v = p.pciBusID; break;
    case cudaDevAttrPciDeviceId: v = p.pciDeviceID; break;
    case cudaDevAttrMemoryClockRate: v = p.memoryClockRate; break;
    case cudaDevAttrGlobalMemoryBusWidth: v = p.memoryBusWidth; break;
    case cudaDevAttrL2CacheSize: v = p.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: v = p.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrAsyncEngineCount: v = p.asyncEngineCount; break;
    case cudaDevAttrUnifiedAddressing: v = p.unifiedAddressing; break;
    case cudaDevAttrPciDomainId: v = p.pciDomainID; break;
    case cudaDevAttrComputeCapabilityMajor: v = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: v = p.minor; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: v = clamp_int(p.sharedMemPerMultiprocessor); break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: v = p.regsPerMultiprocessor; break;
    case cudaDevAttrManagedMemory: v = p.managedMemory; break;
    case cudaDevAttrIsMultiGpuBoard: v = p.isMultiGpuBoard; break;
    case cudaDevAttrConcurrentManagedAccess: v = p.concurrentManagedAccess; break;
    case cudaDevAttrCooperativeLaunch: v = p.cooperativeLaunch; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: v = clamp_int(p.sharedMemPerBlockOptin); break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: v = p.maxBlocksPerMultiProcessor; break;
    default: return qelcuda::hostrt::internal::fail(cudaErrorInvalidValue);
  }
  *value = v;
  return cudaSuccess;
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  namespace in = qelcuda::hostrt::internal;
  if (const cudaError_t e = in::entry_status()) return e;
  if (attr == nullptr) return in::fail(cudaErrorInvalidValue);
  if (func == nullptr) return in::fail(cudaErrorInvalidDeviceFunction);
  std::memset(attr, 0, sizeof *attr);
  attr->maxThreadsPerBlock = static_cast<int>(in::max_threads_per_block);
  attr->maxDynamicSharedSizeBytes = qelcuda::hostrt::clamp_int(in::dynamic_shared_limit(func));
  attr->ptxVersion = attr->binaryVersion = qelcuda::hostrt::capability_major * 10 + qelcuda::hostrt::capability_minor;
  attr->preferredShmemCarveout = -1;  // no preference
  return cudaSuccess;
}
