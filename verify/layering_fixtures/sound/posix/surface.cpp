#include "core/scheduler.h"
#include <pthread.h>
#include "loomkit.h"
