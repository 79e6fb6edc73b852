// Thread-specific data (pthread_key_*).
#pragma once

#include "core/thread.h"

namespace loomkit {

// Runs the destructors of t's non-null values, as POSIX says: repeatedly,
// up to PTHREAD_DESTRUCTOR_ITERATIONS rounds, while values remain. Then
// clears every value, so a recycled control block starts empty.
void run_key_destructors(Thread* t);

// Clears t's values without running destructors: a thread that did not
// survive a fork loses them, as on the host.
void forget_key_values(Thread* t);

}  // namespace loomkit
