// Must not compile on the host backend: symbol calls given an address rather
// than the variable, whose size the CPU runtime cannot know. Case 0 is the
// control that must compile.
#include "qelcuda/qelcuda.h"

__constant__ float table[16];

cudaError_t copy_in(const float* host) {
#if QELCU_CASE == 1
  return cudaMemcpyToSymbol(&table, host, sizeof(table));  // a temporary pointer, not the symbol
#elif QELCU_CASE == 2
  const void* symbol = table;
  return cudaMemcpyToSymbol(symbol, host, sizeof(table));  // the C form
#else
  return cudaMemcpyToSymbol(table, host, sizeof(table));
#endif
}
