// Compiled with -std=c++14: the first error must say that C++17 is needed.
#include "qelcuda/cuvec3.h"
#include "qelcuda/qelcu_comp128.h"

int main() { return 0; }
