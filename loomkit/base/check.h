// Internal invariant checks. A broken invariant stops the process loudly
// instead of letting the scheduler limp on with corrupted state.
#pragma once

namespace loomkit {
[[noreturn]] void fatal(const char* what);
}

#define LOOMKIT_STR2(x) #x
#define LOOMKIT_STR(x) LOOMKIT_STR2(x)
#define LOOMKIT_ASSERT(cond)                                                \
  do {                                                                      \
    if (__builtin_expect(!(cond), 0))                                       \
      ::loomkit::fatal("internal check failed: " #cond " at " __FILE__ ":" \
                       LOOMKIT_STR(__LINE__));                              \
  } while (0)
