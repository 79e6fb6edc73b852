// The report printed when no thread can ever run again.
#pragma once

#include "core/hooks.h"
#include "core/thread.h"

namespace loomkit {

inline constexpr int deadlock_status = 70;

}  // namespace loomkit
