// Which code a tick may interrupt with a switch. Code that may hold a lock of
// a library loomkit cannot see (libc's, the dynamic linker's, a sanitizer's)
// may not be: the next thread could ask for the same lock and, with one kernel
// thread, wait for it forever. Neither may loomkit's own code.
#pragma once

#include <cstdint>

namespace loomkit {

// Reads the executable segments of the loaded libraries whose code is unsafe,
// and of the object holding `own_code` (loomkit itself). Once, at start.
void collect_unsafe_code(const void* own_code);

// Whether the instruction at `pc` may be interrupted by a switch.
bool preemptible_pc(std::uintptr_t pc);

}  // namespace loomkit
