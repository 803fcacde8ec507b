// Random sequences of device allocations, frees, copies and memsets against a
// plain host model: every call must succeed exactly when the model says it is
// valid, and device contents must always equal the model's.
#include "fuzz_input.h"
#include "qelcuda/qelcuda.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct block {
  unsigned char* dev;
  std::vector<unsigned char> model;
};

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_hostrt: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelcu_fuzz::input in(data, size);
  std::vector<block> blocks;
  std::vector<unsigned char> host(4096);
  const size_t live0 = qelcuda::hostrt::live_allocations();
  while (!in.empty() && blocks.size() < 32) {
    switch (in.byte() % 6) {
      case 0: {  // allocate
        const size_t n = in.below(3000);
        unsigned char* p = nullptr;
        require(cudaMalloc(&p, n) == cudaSuccess, "cudaMalloc failed");
        if (n == 0) {
          require(p == nullptr, "zero-byte allocation returned an address");
          break;
        }
        blocks.push_back({p, std::vector<unsigned char>(n, 0)});
        cudaMemset(p, 0, n);
        break;
      }
      case 1: {  // free, sometimes twice or at an interior address
        if (blocks.empty()) break;
        const size_t i = in.below(blocks.size());
        if (blocks[i].model.size() > 1 && in.byte() % 4 == 0) {
          require(cudaFree(blocks[i].dev + 1) == cudaErrorInvalidValue, "interior free accepted");
          cudaGetLastError();
        }
        require(cudaFree(blocks[i].dev) == cudaSuccess, "free of a live allocation failed");
        require(cudaFree(blocks[i].dev) == cudaErrorInvalidValue, "double free accepted");
        cudaGetLastError();
        blocks.erase(blocks.begin() + static_cast<long>(i));
        break;
      }
      case 2:    // host to device at a random offset and length
      case 3: {  // device to host
        if (blocks.empty()) break;
        block& b = blocks[in.below(blocks.size())];
        const size_t off = in.below(b.model.size() + 8), len = in.below(b.model.size() + 8);
        const bool valid = off + len <= b.model.size() && len <= host.size();
        for (size_t k = 0; k < host.size(); ++k) host[k] = static_cast<unsigned char>(in.byte());
        const std::vector<unsigned char> before = host;
        const bool to_device = in.byte() % 2 == 0;
        const cudaError_t rc = to_device ? cudaMemcpy(b.dev + off, host.data(), len, cudaMemcpyHostToDevice)
                                         : cudaMemcpy(host.data(), b.dev + off, len, cudaMemcpyDeviceToHost);
        require((rc == cudaSuccess) == (valid || len == 0), "copy accepted or refused against the model");
        cudaGetLastError();
        if (rc == cudaSuccess && len > 0) {
          if (to_device) std::memcpy(b.model.data() + off, before.data(), len);
          else require(std::memcmp(host.data(), b.model.data() + off, len) == 0, "device contents differ");
        } else {
          require(host == before, "a refused copy changed host memory");
        }
        break;
      }
      case 4: {  // memset
        if (blocks.empty()) break;
        block& b = blocks[in.below(blocks.size())];
        const size_t off = in.below(b.model.size() + 4), len = in.below(b.model.size() + 4);
        const int v = in.byte();
        const cudaError_t rc = cudaMemset(b.dev + off, v, len);
        const bool valid = off + len <= b.model.size();
        require((rc == cudaSuccess) == (valid || len == 0), "memset accepted or refused against the model");
        cudaGetLastError();
        if (rc == cudaSuccess && len > 0) std::memset(b.model.data() + off, v, len);
        break;
      }
      case 5: {  // read everything back
        for (block& b : blocks) {
          std::vector<unsigned char> back(b.model.size());
          require(cudaMemcpy(back.data(), b.dev, back.size(), cudaMemcpyDeviceToHost) == cudaSuccess, "read-back failed");
          require(back == b.model, "device contents differ from the model");
        }
        break;
      }
    }
  }
  for (block& b : blocks) require(cudaFree(b.dev) == cudaSuccess, "final free failed");
  require(qelcuda::hostrt::live_allocations() == live0, "allocations leaked");
  return 0;
}
