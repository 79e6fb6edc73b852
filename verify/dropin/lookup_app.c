/* Runs lookup_lib's checks. Built with the host's -pthread only. Prints
 * "lookup_app PASSED" and exits 0, or names what failed and exits 1. */
#include <stdio.h>

int lookup_checks(void);

int main(void) {
  int failed = lookup_checks();
  if (!failed) printf("lookup_app PASSED\n");
  return failed;
}
