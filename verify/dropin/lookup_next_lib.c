/* The next definition of probe_name after lookup_lib's. */
int probe_name(void) { return 2; }
