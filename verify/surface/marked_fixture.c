/* A shared library to be linked with -z shstk or -z ibt, so that
 * shadow_stack_test can show that the reader finds such a mark. */
int marked_fixture(void) { return 0; }
