// The C library's definition of a call that loomkit defines too: the next
// one after loomkit's in the lookup order. loomkit cannot go on without it.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "base/check.h"

namespace loomkit {

template <typename F>
F next_definition(const char* name) {
  auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (!f) {
    char what[128];
    std::snprintf(what, sizeof what, "cannot find the C library's %s", name);
    fatal(what);
  }
  return f;
}

}  // namespace loomkit
