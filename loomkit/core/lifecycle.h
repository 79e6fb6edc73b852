// Starting the runtime and ending the process.
#pragma once

namespace loomkit {

// Reads the settings and starts the services (called once, from
// ensure_started()).
void start_runtime();

// Registers loomkit's own work around fork with the C library (fork.cpp).
void start_fork_handling();

// How many forks this process descends through (0 in the first one).
extern unsigned fork_generation;

}  // namespace loomkit
