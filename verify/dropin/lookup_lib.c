/* A library that finds threads calls by name, as malloc libraries and
 * interposers do: the next definition after itself (RTLD_NEXT) and the C
 * library's by its handle. Linked into lookup_app after a preloaded
 * loomkit, so that the next pthread_create after it is the C library's own
 * unless the threads library answers these lookups. probe_name is defined
 * here and in lookup_next_lib, which comes after: RTLD_NEXT must still find
 * that one, not this one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef int (*join_fn)(pthread_t, void**);

int probe_name(void) { return 1; }

static void* body(void* arg) { return arg; }

static int create_and_join(create_fn create, join_fn join, const char* how) {
  static int token;
  pthread_t t;
  void* got = NULL;
  if (!create || !join || create(&t, NULL, body, &token) != 0 || join(t, &got) != 0 || got != &token) {
    printf("a thread made with the pthread_create found %s did not run and join\n", how);
    return 1;
  }
  return 0;
}

int lookup_checks(void) {
  int failed = create_and_join((create_fn)dlsym(RTLD_NEXT, "pthread_create"),
                               (join_fn)dlsym(RTLD_NEXT, "pthread_join"), "with RTLD_NEXT");
  void* c_library = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  failed |= create_and_join((create_fn)dlvsym(c_library, "pthread_create", "GLIBC_2.34"),
                            (join_fn)dlsym(c_library, "pthread_join"), "in the C library");
  int (*next_probe)(void) = (int (*)(void))dlsym(RTLD_NEXT, "probe_name");
  if (!next_probe || next_probe() != 2) {
    printf("RTLD_NEXT did not find the next library's probe_name\n");
    failed = 1;
  }
  dlerror();
  if (dlsym(RTLD_NEXT, "no_such_name_anywhere") || !dlerror()) {
    printf("a name defined nowhere was found, or left no error\n");
    failed = 1;
  }
#if !defined(__SANITIZE_ADDRESS__)  /* AddressSanitizer refuses RTLD_DEEPBIND */
  void* deep = dlopen("$ORIGIN/liblookup_deep_lib.so", RTLD_NOW | RTLD_DEEPBIND);
  int (*deep_create_and_join)(void) = deep ? (int (*)(void))dlsym(deep, "deep_create_and_join") : NULL;
  if (!deep_create_and_join || !deep_create_and_join()) {
    printf("the library opened with RTLD_DEEPBIND did not load, or its thread did not run and join\n");
    failed = 1;
  }
#endif
  if (dlsym(RTLD_DEFAULT, "pthread_self") != (void*)&pthread_self) {
    printf("RTLD_DEFAULT found another pthread_self than the one this library calls\n");
    failed = 1;
  }
  return failed;
}
