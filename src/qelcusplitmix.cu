// The splitmix generators are inline in their header; this unit has nothing else.
#include "qelcuda/qelcusplitmix.h"
