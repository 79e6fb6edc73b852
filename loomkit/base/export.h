// Visibility of loomkit's symbols. The library is built with hidden
// visibility; only the calls a program binds to are exported.
#pragma once

#define LOOMKIT_EXPORT __attribute__((visibility("default")))
#define LOOMKIT_LIKELY(x) __builtin_expect(!!(x), 1)
#define LOOMKIT_UNLIKELY(x) __builtin_expect(!!(x), 0)
// For calls AddressSanitizer's runtime makes itself (it finds its thread
// record through a key): instrumented, they would ask it for that record
// again, without end.
#define LOOMKIT_CALLED_BY_ASAN __attribute__((no_sanitize_address))
