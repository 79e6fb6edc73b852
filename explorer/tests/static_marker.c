/* Statically linked: the dynamic linker never sees it, so a request to list
 * what it loads (LD_TRACE_LOADED_OBJECTS) would run it. It leaves a mark. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  const char* mark = getenv("EXPLORE_MARK");
  if (mark) {
    FILE* f = fopen(mark, "w");
    if (f) fclose(f);
  }
  return 0;
}
