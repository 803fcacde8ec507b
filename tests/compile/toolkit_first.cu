// The CUDA toolkit's runtime header before a qelcuda header on the host
// backend: one message naming the cause, not a page of redefinitions.
#include <cuda_runtime.h>
#include "qelcuda/qelcuda.h"

int main() { return 0; }
