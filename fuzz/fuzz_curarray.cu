// Random sequences of ragged-array operations (resize, host writes, push, a
// kernel writing the device side, pull) against a plain host model: after every
// step no element is lost or changed except as the model says.
#include "fuzz_input.h"
#include "qelcuda/qelcurarray.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using rows = std::vector<std::vector<int>>;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_curarray: %s\n", what);
    std::abort();
  }
}

// Host writes store any 32-bit value, so the bumps wrap, in the kernel and in
// the model alike, instead of overflowing.
QELCU_HD_INLINE int bumped(int v, int delta, int j) {
  return static_cast<int>(static_cast<unsigned>(v) + static_cast<unsigned>(delta) + static_cast<unsigned>(j));
}

// Adds delta + j to element j of every device sub-array.
__global__ void bump_kf(qelcuda::curarray<int>* q, int delta) {
  const long stride = static_cast<long>(blockDim.x) * gridDim.x;
  for (long i = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x; i < q->N; i += stride)
    for (int j = 0; j < q->Narr[i]; ++j) q->devarr[i][j] = bumped(q->devarr[i][j], delta, j);
}

void expect_host(const qelcuda::curarray<int>* q, const rows& model) {
  require(q->N == static_cast<int>(model.size()), "array count changed");
  for (size_t i = 0; i < model.size(); ++i) {
    require(q->Narr[i] == static_cast<int>(model[i].size()), "host length differs from the model");
    for (size_t j = 0; j < model[i].size(); ++j) require(q->hostarr[i][j] == model[i][j], "host element differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelcu_fuzz::input in(data, size);
  const size_t live0 = qelcuda::hostrt::live_allocations();
  const int n = static_cast<int>(in.below(12));
  qelcuda::curarray<int>* q = qelcuda::curarray_new<int>(n);
  require(q != nullptr, "curarray_new failed");
  rows host(n), device(n);
  bool has_device = false;  // the device side mirrors `device` while it exists
  static const bool trace = std::getenv("QELCU_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "curarray of %d\n", n);
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    const unsigned opcode = in.byte() % 7;
    if (trace) std::fprintf(stderr, "step %d: op %u\n", steps, opcode);
    switch (opcode) {
      case 0: {  // resize one sub-array; negative and out-of-range requests change nothing
        const int i = static_cast<int>(in.below(n + 2)) - 1;
        const int len = static_cast<int>(in.below(40)) - 4;
        qelcuda::curarray_host_resize(q, i, len);
        if (i >= 0 && i < n && len >= 0) host[i].resize(len, 0);
        break;
      }
      case 1: {  // host write
        if (n == 0) break;
        const int i = static_cast<int>(in.below(n));
        if (host[i].empty()) break;
        const size_t j = in.below(host[i].size());
        const int v = static_cast<int>(in.u32());
        q->hostarr[i][j] = v;
        host[i][j] = v;
        break;
      }
      case 2:  // (re)build the device copy from the host side
        require(qelcuda::curarray_device_new(q) == 0, "curarray_device_new failed");
        has_device = true;
        device = host;
        break;
      case 3:  // push
        if (!has_device) {
          require(qelcuda::curarray_push(q) < 0, "push without a device copy succeeded");
          break;
        }
        require(qelcuda::curarray_push(q) == 0, "push failed");
        device = host;
        break;
      case 4: {  // kernel on the device side
        if (!has_device) break;
        const int delta = static_cast<int>(in.byte()) - 128;
        qelcuda::launch(bump_kf, 1 + in.below(4), 1 + in.below(8), q->devptr, delta);
        require(cudaGetLastError() == cudaSuccess, "kernel failed");
        for (auto& row : device)
          for (size_t j = 0; j < row.size(); ++j) row[j] = bumped(row[j], delta, static_cast<int>(j));
        break;
      }
      case 5:  // pull
        if (!has_device) {
          require(qelcuda::curarray_pull(q) < 0, "pull without a device copy succeeded");
          break;
        }
        require(qelcuda::curarray_pull(q) == 0, "pull failed");
        host = device;
        break;
      case 6:  // drop the device copy
        if (has_device) require(qelcuda::curarray_device_delete(q) == 0, "device_delete failed");
        has_device = false;
        break;
    }
    expect_host(q, host);
    require(cudaGetLastError() == cudaSuccess, "an operation left an error pending");
  }
  qelcuda::curarray_delete(q);
  require(qelcuda::hostrt::live_allocations() == live0, "device allocations leaked");
  return 0;
}
