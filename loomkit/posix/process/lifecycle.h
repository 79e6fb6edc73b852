// Starting the runtime and ending the process.
#pragma once

#include "core/hooks.h"  // start_runtime

namespace loomkit {

// Registers loomkit's own work around fork with the C library (fork.cpp).
void start_fork_handling();

// How many forks this process descends through (0 in the first one).
extern unsigned fork_generation;

}  // namespace loomkit
