#include "posix/surface.h"
