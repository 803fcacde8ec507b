// A CUDA program of the kind its users write: shared memory and barriers, warp
// shuffles and votes, atomics, dynamic shared memory, constant memory, pinned
// and managed memory. Each kernel is checked against a plain loop on the host;
// the program prints one line per kernel and exits with 1 on any mismatch.
//
// The same source builds with nvcc and, on the host backend, with a C++
// compiler. What differs from CUDA as written for nvcc alone: launches are
// qelcuda::launch (the chevron launch under nvcc) or CUDA's own cudaLaunchKernelEx, and the
// dynamic shared array is declared with QELCU_DYNAMIC_SHARED.
#include <qelcuda/qelcuda.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

constexpr int threads = 256;  // per block; the tree reduction and the scan need a power of two
constexpr int n = 1 << 20;
constexpr int blocks = (n + threads - 1) / threads;

// A failed runtime call ends the program: every later step would fail with it.
static void check(cudaError_t e, const char* what) {
  if (e != cudaSuccess) {
    std::printf("kernels: %s: %s\n", what, cudaGetErrorString(e));
    std::exit(1);
  }
}

// A launch reports a bad configuration through cudaGetLastError, and a fault
// in the kernel at the next synchronisation.
static void check_launch(const char* kernel) {
  check(cudaGetLastError(), kernel);
  check(cudaDeviceSynchronize(), kernel);
}

template <class T>
static T* to_device(const std::vector<T>& host) {
  T* d = nullptr;
  check(cudaMalloc(&d, host.size() * sizeof(T)), "cudaMalloc");
  check(cudaMemcpy(d, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), "cudaMemcpy to the device");
  return d;
}

template <class T>
static std::vector<T> to_host(const T* d, size_t count) {
  std::vector<T> host(count);
  check(cudaMemcpy(host.data(), d, count * sizeof(T), cudaMemcpyDeviceToHost), "cudaMemcpy to the host");
  return host;
}

static bool report(const char* kernel, bool ok, const char* result) {
  std::printf("%-22s %s: %s\n", kernel, result, ok ? "ok" : "MISMATCH");
  return ok;
}

// ---- block reduction: a tree in shared memory, one partial sum per block

__global__ void block_sum_kf(const float* in, float* partial, int count) {
  __shared__ float s[threads];
  const int t = threadIdx.x;
  const int i = blockIdx.x * blockDim.x + t;
  s[t] = i < count ? in[i] : 0.0f;
  __syncthreads();
  for (int half = blockDim.x / 2; half > 0; half /= 2) {
    if (t < half) s[t] += s[t + half];
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = s[0];
}

static bool block_reduction() {
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i % 1000) * 0.001f - 0.25f;
  float* d_in = to_device(in);
  float* d_partial = nullptr;
  check(cudaMalloc(&d_partial, blocks * sizeof(float)), "cudaMalloc");
  qelcuda::launch(block_sum_kf, blocks, threads, d_in, d_partial, n);
  check_launch("block_sum_kf");
  double sum = 0.0, want = 0.0;
  for (float p : to_host(d_partial, blocks)) sum += p;
  for (float v : in) want += v;
  cudaFree(d_in);
  cudaFree(d_partial);
  char line[96];
  std::snprintf(line, sizeof line, "sum of %d floats %.6f (host %.6f)", n, sum, want);
  // The tree adds in another order than the loop: equal to float rounding.
  return report("block reduction", std::fabs(sum - want) <= 1e-5 * std::fabs(want), line);
}

// ---- histogram: per-block bins in shared memory, merged into global ones

__global__ void histogram_kf(const unsigned char* bytes, int count, unsigned* bins) {
  __shared__ unsigned local[256];
  for (int b = threadIdx.x; b < 256; b += blockDim.x) local[b] = 0;
  __syncthreads();
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < count; i += gridDim.x * blockDim.x)
    atomicAdd(&local[bytes[i]], 1u);
  __syncthreads();
  for (int b = threadIdx.x; b < 256; b += blockDim.x)
    if (local[b] != 0) atomicAdd(&bins[b], local[b]);
}

static bool histogram(int processors) {
  std::vector<unsigned char> bytes(4 * n);
  unsigned x = 12345u;
  for (unsigned char& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>((x >> 24) & (x >> 16));  // skewed towards small values
  }
  unsigned char* d_bytes = to_device(bytes);
  // Managed: the host reads the bins once the kernel is done, without a copy.
  unsigned* bins = nullptr;
  check(cudaMallocManaged(&bins, 256 * sizeof(unsigned)), "cudaMallocManaged");
  check(cudaMemset(bins, 0, 256 * sizeof(unsigned)), "cudaMemset");
  // A grid-stride kernel sized to the device, as such kernels usually are.
  qelcuda::launch(histogram_kf, 4 * processors, threads, d_bytes, static_cast<int>(bytes.size()), bins);
  check_launch("histogram_kf");
  unsigned want[256] = {};
  for (unsigned char b : bytes) ++want[b];
  int wrong = 0;
  for (int b = 0; b < 256; ++b) wrong += bins[b] != want[b];
  char line[96];
  std::snprintf(line, sizeof line, "%zu bytes, bin 0 %u, bin 255 %u, %d bins differ", bytes.size(), bins[0], bins[255],
                wrong);
  cudaFree(d_bytes);
  cudaFree(bins);
  return report("shared histogram", wrong == 0, line);
}

// ---- warp sum: five shuffles, a vote, and one atomic per warp

__global__ void warp_sum_kf(const int* in, int count, unsigned long long* sum, unsigned* odd) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  int v = i < count ? in[i] : 0;
  const unsigned odd_lanes = __ballot_sync(0xFFFFFFFFu, v & 1);
  for (int offset = warpSize / 2; offset > 0; offset /= 2) v += __shfl_down_sync(0xFFFFFFFFu, v, offset);
  if (threadIdx.x % warpSize == 0) {
    atomicAdd(sum, static_cast<unsigned long long>(v));
    atomicAdd(odd, static_cast<unsigned>(__popc(odd_lanes)));
  }
}

static bool warp_sum() {
  std::vector<int> in(n);
  for (int i = 0; i < n; ++i) in[i] = static_cast<int>((i * 2654435761u >> 12) % 1000u);
  int* d_in = to_device(in);
  unsigned long long* d_sum = nullptr;
  unsigned* d_odd = nullptr;
  check(cudaMalloc(&d_sum, sizeof *d_sum), "cudaMalloc");
  check(cudaMalloc(&d_odd, sizeof *d_odd), "cudaMalloc");
  check(cudaMemset(d_sum, 0, sizeof *d_sum), "cudaMemset");
  check(cudaMemset(d_odd, 0, sizeof *d_odd), "cudaMemset");
  qelcuda::launch(warp_sum_kf, blocks, threads, d_in, n, d_sum, d_odd);
  check_launch("warp_sum_kf");
  const unsigned long long sum = to_host(d_sum, 1)[0];
  const unsigned odd = to_host(d_odd, 1)[0];
  unsigned long long want = 0;
  unsigned want_odd = 0;
  for (int v : in) {
    want += static_cast<unsigned long long>(v);
    want_odd += v & 1;
  }
  cudaFree(d_in);
  cudaFree(d_sum);
  cudaFree(d_odd);
  char line[96];
  std::snprintf(line, sizeof line, "sum %llu (host %llu), %u odd (host %u)", sum, want, odd, want_odd);
  return report("warp shuffle sum", sum == want && odd == want_odd, line);
}

// ---- inclusive scan of each block's elements, double-buffered in dynamic shared memory

__global__ void block_scan_kf(const int* in, int* out, int count) {
  QELCU_DYNAMIC_SHARED(int, buffer);  // 2 * blockDim.x ints
  const int t = threadIdx.x;
  const int i = blockIdx.x * blockDim.x + t;
  int* from = buffer;
  int* to = buffer + blockDim.x;
  from[t] = i < count ? in[i] : 0;
  __syncthreads();
  for (int offset = 1; offset < static_cast<int>(blockDim.x); offset *= 2) {
    to[t] = t >= offset ? from[t] + from[t - offset] : from[t];
    __syncthreads();
    int* const written = to;
    to = from;
    from = written;
  }
  if (i < count) out[i] = from[t];
}

static bool block_scan() {
  std::vector<int> in(n);
  for (int i = 0; i < n; ++i) in[i] = (i * 31) % 17 - 8;
  int* d_in = to_device(in);
  int* d_out = nullptr;
  check(cudaMalloc(&d_out, n * sizeof(int)), "cudaMalloc");
  qelcuda::launch(block_scan_kf, {blocks, threads, 2 * threads * sizeof(int)}, d_in, d_out, n);
  check_launch("block_scan_kf");
  const std::vector<int> out = to_host(d_out, n);
  int wrong = 0, running = 0;
  for (int i = 0; i < n; ++i) {
    running = (i % threads == 0 ? 0 : running) + in[i];
    wrong += out[i] != running;
  }
  cudaFree(d_in);
  cudaFree(d_out);
  char line[96];
  std::snprintf(line, sizeof line, "%d blocks of %d, last %d, %d elements differ", blocks, threads, out[n - 1], wrong);
  return report("dynamic shared scan", wrong == 0, line);
}

// ---- a filter whose taps are in constant memory, read by every thread alike

constexpr int radius = 4;
__constant__ int taps[2 * radius + 1];

__global__ void filter_kf(const int* in, int* out, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  int acc = 0;
  for (int k = -radius; k <= radius; ++k)
    if (i + k >= 0 && i + k < count) acc += taps[k + radius] * in[i + k];
  out[i] = acc;
}

static bool constant_filter() {
  const int host_taps[2 * radius + 1] = {1, -2, 3, -4, 5, -4, 3, -2, 1};
  check(cudaMemcpyToSymbol(taps, host_taps, sizeof host_taps), "cudaMemcpyToSymbol");
  std::vector<int> in(n);
  for (int i = 0; i < n; ++i) in[i] = (i * 13) % 101 - 50;
  int* d_in = to_device(in);
  int* d_out = nullptr;
  check(cudaMalloc(&d_out, n * sizeof(int)), "cudaMalloc");
  // CUDA's own extended launch, which needs no change on either backend.
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(blocks);
  config.blockDim = dim3(threads);
  check(cudaLaunchKernelEx(&config, filter_kf, d_in, d_out, n), "cudaLaunchKernelEx");
  check_launch("filter_kf");
  const std::vector<int> out = to_host(d_out, n);
  long long checksum = 0;
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    int want = 0;
    for (int k = -radius; k <= radius; ++k)
      if (i + k >= 0 && i + k < n) want += host_taps[k + radius] * in[i + k];
    wrong += out[i] != want;
    checksum += static_cast<long long>(out[i]) * (i % 7 + 1);
  }
  cudaFree(d_in);
  cudaFree(d_out);
  char line[96];
  std::snprintf(line, sizeof line, "%d taps, checksum %lld, %d elements differ", 2 * radius + 1, checksum, wrong);
  return report("constant-memory filter", wrong == 0, line);
}

// ---- saxpy in chunks from pinned memory: each copied in, computed on `stream`, copied out

__global__ void saxpy_kf(float a, const float* x, float* y, int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) y[i] = a * x[i] + y[i];
}

// Chunks alternate between two streams, so that one chunk's copies may overlap
// another's kernel on a GPU; events join the streams and time the whole.
static bool chunked_saxpy() {
  constexpr int chunks = 4, chunk = n / chunks;
  constexpr float a = 0.5f;
  // Pinned host memory, which a copy on a stream needs in order to overlap.
  float *x = nullptr, *y = nullptr, *d_x = nullptr, *d_y = nullptr;
  check(cudaMallocHost(&x, n * sizeof(float)), "cudaMallocHost");
  check(cudaMallocHost(&y, n * sizeof(float)), "cudaMallocHost");
  check(cudaMalloc(&d_x, n * sizeof(float)), "cudaMalloc");
  check(cudaMalloc(&d_y, n * sizeof(float)), "cudaMalloc");
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i % 4096);
    y[i] = static_cast<float>(i % 3);
  }
  cudaStream_t streams[2];
  cudaEvent_t start, stop, second_done;
  for (cudaStream_t& s : streams) check(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), "cudaStreamCreate");
  check(cudaEventCreate(&start), "cudaEventCreate");
  check(cudaEventCreate(&stop), "cudaEventCreate");
  check(cudaEventCreateWithFlags(&second_done, cudaEventDisableTiming), "cudaEventCreate");
  check(cudaEventRecord(start, streams[0]), "cudaEventRecord");
  check(cudaStreamWaitEvent(streams[1], start), "cudaStreamWaitEvent");
  const size_t bytes = chunk * sizeof(float);
  for (int c = 0; c < chunks; ++c) {
    const int first = c * chunk;
    cudaStream_t s = streams[c % 2];
    check(cudaMemcpyAsync(d_x + first, x + first, bytes, cudaMemcpyHostToDevice, s), "cudaMemcpyAsync to the device");
    check(cudaMemcpyAsync(d_y + first, y + first, bytes, cudaMemcpyHostToDevice, s), "cudaMemcpyAsync to the device");
    qelcuda::launch(saxpy_kf, {(chunk + threads - 1) / threads, threads, 0, s}, a, d_x + first, d_y + first, chunk);
    check(cudaGetLastError(), "saxpy_kf");
    check(cudaMemcpyAsync(y + first, d_y + first, bytes, cudaMemcpyDeviceToHost, s), "cudaMemcpyAsync to the host");
  }
  // The first stream waits for the second, then the stop event marks both done.
  check(cudaEventRecord(second_done, streams[1]), "cudaEventRecord");
  check(cudaStreamWaitEvent(streams[0], second_done), "cudaStreamWaitEvent");
  check(cudaEventRecord(stop, streams[0]), "cudaEventRecord");
  check(cudaEventSynchronize(stop), "cudaEventSynchronize");
  float ms = -1.0f;
  check(cudaEventElapsedTime(&ms, start, stop), "cudaEventElapsedTime");
  // Every value is a small multiple of a half: exact in float, fused or not.
  int wrong = 0;
  for (int i = 0; i < n; ++i) wrong += y[i] != a * static_cast<float>(i % 4096) + static_cast<float>(i % 3);
  char line[112];
  std::snprintf(line, sizeof line, "%d chunks of %d on 2 streams from pinned memory, %d elements differ", chunks,
                chunk, wrong);
  for (cudaEvent_t e : {start, stop, second_done}) cudaEventDestroy(e);
  for (cudaStream_t s : streams) cudaStreamDestroy(s);
  cudaFreeHost(x);
  cudaFreeHost(y);
  cudaFree(d_x);
  cudaFree(d_y);
  return report("chunked saxpy", wrong == 0 && ms >= 0.0f, line);
}

int main() {
  cudaDeviceProp prop;
  check(cudaGetDeviceProperties(&prop, 0), "cudaGetDeviceProperties");
  std::printf("device 0: %s, compute capability %d.%d, %d multiprocessors, warp %d, %zu KB shared memory per block\n",
              prop.name, prop.major, prop.minor, prop.multiProcessorCount, prop.warpSize, prop.sharedMemPerBlock / 1024);

  int failed = 0;
  failed += !block_reduction();
  failed += !histogram(prop.multiProcessorCount);
  failed += !warp_sum();
  failed += !block_scan();
  failed += !constant_filter();
  failed += !chunked_saxpy();
  if (failed != 0) {
    std::printf("kernels: %d of the kernels' results differ from the host's\n", failed);
    return 1;
  }
  return 0;
}
