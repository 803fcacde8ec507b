// Everything of this unit is inline in its header.
#include "qelcuda/cuvec4.h"
