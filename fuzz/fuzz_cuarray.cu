// Random sequences of cuarray operations (resize, element writes, send, free)
// against a plain host model: after every step the host record and, once
// sent, the device copy hold exactly what the model says.
#include "fuzz_input.h"
#include "qelcuda/qelcuarray.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_cuarray: %s\n", what);
    std::abort();
  }
}

// The device copy's length and elements, read back through its record.
std::vector<int> device_contents(qelcuda::cuarray<int>* dptr, int* length) {
  qelcuda::cuarray<int> view;
  require(cudaMemcpy(&view, dptr, sizeof view, cudaMemcpyDeviceToHost) == cudaSuccess, "record unreadable");
  *length = view.length;
  std::vector<int> out(view.length > 0 ? view.length : 0);
  if (!out.empty()) {
    require(view.data != nullptr, "device record without storage");
    require(cudaMemcpy(out.data(), view.data, out.size() * sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess,
            "elements unreadable");
  }
  view.data = nullptr;  // detach: it names device memory
  view.length = 0;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelcu_fuzz::input in(data, size);
  const size_t live0 = qelcuda::hostrt::live_allocations();
  qelcuda::cuarray<int> a;
  qelcuda::cuarray<int>* dptr = nullptr;
  std::vector<int> model;         // the host record
  std::vector<int> device_model;  // the device copy, while dptr is set
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    switch (in.byte() % 5) {
      case 0: {  // resize: keeps the leading elements, zeroes the rest; n <= 0 empties
        const int n = static_cast<int>(in.below(300)) - 20;
        a.resize(n);
        model.resize(n > 0 ? n : 0, 0);
        break;
      }
      case 1:  // element write
        if (!model.empty()) {
          const size_t i = in.below(model.size());
          const int v = static_cast<int>(in.u32());
          a.data[i] = v;
          model[i] = v;
        }
        break;
      case 2: {  // send: in place when the lengths agree, rebuilt otherwise
        qelcuda::cuarray<int>* before = dptr;
        const bool same_length = dptr != nullptr && static_cast<int>(device_model.size()) == a.length;
        require(a.device_send(&dptr) == 1, "send failed");
        require(dptr != nullptr, "send left no device copy");
        if (same_length) require(dptr == before, "an in-place send moved the device record");
        device_model = model;
        break;
      }
      case 3:  // free
        a.device_free(&dptr);
        require(dptr == nullptr, "free left the device copy");
        device_model.clear();
        break;
      case 4:  // overwrite: always a new device copy
        require(a._device_send_overwrite(&dptr) == 1, "overwrite failed");
        device_model = model;
        break;
    }
    require(a.length == static_cast<int>(model.size()), "host length differs from the model");
    require((a.length == 0) == (a.data == nullptr), "empty record with storage, or storage without length");
    for (size_t i = 0; i < model.size(); ++i) require(a.data[i] == model[i], "host element differs");
    if (dptr != nullptr) {
      int length = -1;
      require(device_contents(dptr, &length) == device_model, "device copy differs from the model");
      require(length == static_cast<int>(device_model.size()), "device length differs from the model");
    }
    require(cudaGetLastError() == cudaSuccess, "an operation left an error pending");
  }
  a.device_free(&dptr);
  require(qelcuda::hostrt::live_allocations() == live0, "device allocations leaked");
  return 0;
}
