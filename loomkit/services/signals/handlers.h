// The wrapper loomkit runs the program's handlers in (on_signal), and the
// handlers running now. What the core asks of it is declared in
// core/hooks.h (handlers_active, check_handlers_left and their kin).
#pragma once

#include <cstdint>

#include "core/hooks.h"

namespace loomkit {

// Whether the code whose stack pointer is `sp` runs inside a program's
// handler (check_handlers_left first forgets those it has left).
inline bool in_handler(std::uintptr_t sp) {
  if (handlers_active) check_handlers_left(sp);
  return handlers_active != 0;
}

}  // namespace loomkit
