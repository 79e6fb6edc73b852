// The end of a process whose runtime cannot go on (base/check.h).

#include <cstdlib>

#include "base/check.h"
#include "base/raw_io.h"

namespace loomkit {

void fatal(const char* what) {
  raw_print("loomkit: fatal: ");
  raw_print(what);
  raw_print("\n");
  std::abort();
}

}  // namespace loomkit
