/* A module loaded with dlopen whose thread-local variable lives in memory
 * the dynamic linker allocates for each thread that uses it. */
static __thread char per_thread[256];
char* module_thread_area(void) { return per_thread; }
