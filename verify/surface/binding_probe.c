/* Built as any threads program is (-pthread, the host's library), never
 * linked with loomkit. It takes the address of threads calls, through the
 * versions it was linked against -- default ones, and old ones binaries
 * built long ago still ask for -- and prints, one line each, the call and
 * the file of the definition its reference was bound to. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <threads.h>

/* Old versions, named explicitly. */
extern int old_kill(pthread_t, int);
__asm__(".symver old_kill, pthread_kill@GLIBC_2.2.5");
extern int old_getkind(const pthread_mutexattr_t*, int*);
__asm__(".symver old_getkind, pthread_mutexattr_getkind_np@GLIBC_2.2.5");
extern int old_key_create(pthread_key_t*, void (*)(void*));
__asm__(".symver old_key_create, __pthread_key_create@GLIBC_2.2.5");
extern int old_yield(void);
__asm__(".symver old_yield, pthread_yield@GLIBC_2.2.5");
extern int old_clockjoin(pthread_t, void**, clockid_t, const struct timespec*);
__asm__(".symver old_clockjoin, pthread_clockjoin_np@GLIBC_2.31");
extern int old_tss_create(tss_t*, tss_dtor_t);
__asm__(".symver old_tss_create, tss_create@GLIBC_2.28");

extern int __pthread_key_create(pthread_key_t*, void (*)(void*));

int main(void) {
  struct {
    const char* name;
    void* address;
  } refs[] = {
      {"thrd_create@@GLIBC_2.34", (void*)thrd_create},
      {"mtx_lock@@GLIBC_2.34", (void*)mtx_lock},
      {"call_once@@GLIBC_2.34", (void*)call_once},
      {"pthread_tryjoin_np@@GLIBC_2.34", (void*)pthread_tryjoin_np},
      {"pthread_sigqueue@@GLIBC_2.34", (void*)pthread_sigqueue},
      {"pthread_attr_setaffinity_np@@GLIBC_2.32", (void*)pthread_attr_setaffinity_np},
      {"__pthread_key_create@@GLIBC_2.34", (void*)__pthread_key_create},
      {"pthread_kill@GLIBC_2.2.5", (void*)old_kill},
      {"pthread_mutexattr_getkind_np@GLIBC_2.2.5", (void*)old_getkind},
      {"__pthread_key_create@GLIBC_2.2.5", (void*)old_key_create},
      {"pthread_yield@GLIBC_2.2.5", (void*)old_yield},
      {"pthread_clockjoin_np@GLIBC_2.31", (void*)old_clockjoin},
      {"tss_create@GLIBC_2.28", (void*)old_tss_create},
  };
  for (unsigned i = 0; i < sizeof refs / sizeof refs[0]; ++i) {
    Dl_info info;
    const char* file = dladdr(refs[i].address, &info) && info.dli_fname ? info.dli_fname : "?";
    const char* base = strrchr(file, '/');
    printf("%s %s\n", refs[i].name, base ? base + 1 : file);
  }
  return 0;
}
