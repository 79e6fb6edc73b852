// Telling AddressSanitizer about every stack switch, so that it knows which
// stack is live and keeps a fake stack per thread. Compiles to nothing
// without AddressSanitizer. (Under it, most tests pass; see
// docs/architecture.md for what does not yet.)
#pragma once
#include <cstddef>
#include "thread.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define LOOMKIT_ASAN 1
#endif
namespace loomkit {
// Before leaving `self` for `next`; `for_good` when self has ended.
inline void sanitizer_leaving(Thread* self, Thread* next, bool for_good) {
#ifdef LOOMKIT_ASAN
  __sanitizer_start_switch_fiber(for_good ? nullptr : &self->sanitizer_fake_stack,
                                 next->sanitizer_stack_bottom, next->sanitizer_stack_size);
#else
  (void)self, (void)next, (void)for_good;
#endif
}
// On arriving in `self` from `prev` (null when prev has ended); learns the
// bounds of prev's stack, which is how the process stack becomes known.
inline void sanitizer_arrived(Thread* self, Thread* prev) {
#ifdef LOOMKIT_ASAN
  const void* bottom;
  std::size_t size;
  __sanitizer_finish_switch_fiber(self->sanitizer_fake_stack, &bottom, &size);
  if (prev) {
    prev->sanitizer_stack_bottom = bottom;
    prev->sanitizer_stack_size = size;
  }
#else
  (void)self, (void)prev;
#endif
}
}  // namespace loomkit
