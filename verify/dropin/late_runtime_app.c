/* A C program that loads a C++ runtime late, as a Python extension or a
 * plugin does that brings its own copy (a wheel's libstdc++-1a2b3c4d.so.6):
 * copies of libstdc++ and libgcc_s under other names, opened with dlopen
 * once its threads run. Built with the host's -pthread only. On loomkit,
 * with a short quantum, it checks that
 *  - two threads that take turns in the late libstdc++ (its hash function,
 *    std::_Hash_bytes, over a large buffer: milliseconds in that library's
 *    code per call) are never switched while inside it;
 *  - code the program writes where the late libgcc_s was, once that is
 *    unloaded, is switched as the program's own: a thread spinning there
 *    lets the thread it waits for run.
 * Prints "late_runtime_app PASSED" and exits 0, or names what failed and
 * exits 1. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static char folder[] = "/tmp/late_runtime_app.XXXXXX";
static char cxx_path[4096], gcc_path[4096];

static void clean_up(void) {
  unlink(cxx_path);
  unlink(gcc_path);
  rmdir(folder);
}

static void fail(const char* what) {
  printf("late_runtime_app FAILED: %s\n", what);
  clean_up();
  exit(1);
}

static void on_alarm(int signo) {
  (void)signo;
  static const char message[] = "late_runtime_app FAILED: a thread spinning where libgcc_s was never let the other run\n";
  write(STDOUT_FILENO, message, sizeof message - 1);
  clean_up();
  _exit(1);
}

/* A copy of the library loaded for `soname`, named `name`, in `folder`. */
static void copy_library(const char* soname, const char* name, char* path, size_t size) {
  void* loaded = dlopen(soname, RTLD_NOW);
  struct link_map* map = NULL;
  if (!loaded || dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0 || !map) fail(soname);
  snprintf(path, size, "%s/%s", folder, name);
  int from = open(map->l_name, O_RDONLY), to = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (from < 0 || to < 0) fail("cannot copy a library");
  char chunk[65536];
  ssize_t n;
  while ((n = read(from, chunk, sizeof chunk)) > 0)
    if (write(to, chunk, (size_t)n) != n) fail("cannot copy a library");
  close(from);
  close(to);
}

static void* open_copy(const char* path, const char* function, void** handle) {
  *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!*handle) fail(dlerror());
  void* f = dlsym(*handle, function);
  Dl_info info;
  if (!f || !dladdr(f, &info) || !info.dli_fname || strcmp(info.dli_fname, path) != 0)
    fail("the function found is not the copy's");
  return f;
}

/* The two threads in the late libstdc++. */
enum { buffer_bytes = 16 << 20, calls = 20 };
static size_t (*hash_bytes)(const void*, size_t, size_t);
static unsigned char* buffer;
static int* volatile inside;  /* whose call entered last */
static int switched_inside[2];

static void* hasher(void* arg) {
  int* mine = &switched_inside[(intptr_t)arg];
  size_t h = 0;
  for (int i = 0; i < calls; ++i) {
    inside = mine;
    h = hash_bytes(buffer, buffer_bytes, h);
    if (inside != mine) ++*mine;  /* the other thread ran meanwhile */
  }
  return (void*)h;
}

/* The program's own code where libgcc_s was: spins while *word is 0. */
static const unsigned char spin_code[] = {
    0xf3, 0x0f, 0x1e, 0xfa, /* endbr64 */
    0x8b, 0x07,             /* 1: mov (%rdi), %eax */
    0x85, 0xc0,             /* test %eax, %eax */
    0x74, 0xfa,             /* je 1b */
    0xc3,                   /* ret */
};
static void (*spin_while_zero)(volatile int*);
static volatile int released;

static void* spinner(void* arg) {
  (void)arg;
  spin_while_zero(&released);
  return NULL;
}

static void* releaser(void* arg) {
  (void)arg;
  released = 1;
  return NULL;
}

struct Found {
  const char* path;
  uintptr_t code;
};

static int find_code(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct Found* found = data;
  if (!info->dlpi_name || strcmp(info->dlpi_name, found->path) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X))
      found->code = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
  return 1;
}

int main(void) {
  if (!mkdtemp(folder)) fail("mkdtemp");
  copy_library("libstdc++.so.6", "libstdc++-vendored.so.6", cxx_path, sizeof cxx_path);
  copy_library("libgcc_s.so.1", "libgcc_s-vendored.so.1", gcc_path, sizeof gcc_path);

  void *gcc, *cxx;
  open_copy(gcc_path, "__popcountdi2", &gcc);
  hash_bytes = (size_t (*)(const void*, size_t, size_t))open_copy(cxx_path, "_ZSt11_Hash_bytesPKvmm", &cxx);
  buffer = malloc(buffer_bytes);
  if (!buffer) fail("malloc");
  memset(buffer, 0x5a, buffer_bytes);
  pthread_t t[2];
  for (intptr_t i = 0; i < 2; ++i)
    if (pthread_create(&t[i], NULL, hasher, (void*)i) != 0) fail("pthread_create");
  void* h[2];
  for (int i = 0; i < 2; ++i) pthread_join(t[i], &h[i]);
  if (h[0] != h[1]) fail("the two threads' hashes differ");
  int switched = switched_inside[0] + switched_inside[1];
  printf("switched inside the late libstdc++: %d of %d calls\n", switched, 2 * calls);
  fflush(stdout);
  /* A switch can come between a call's return and its check, rarely. */
  if (switched * 4 > 2 * calls) fail("threads were switched inside the late libstdc++");

  /* A dlopen brings loomkit's table up to date with what was loaded before
   * it: libgcc_s's copy is in it now, as code a tick may not switch in. */
  void* again = dlopen(cxx_path, RTLD_NOW | RTLD_NOLOAD);
  if (!again) fail("dlopen");
  dlclose(again);
  struct Found found = {gcc_path, 0};
  dl_iterate_phdr(find_code, &found);
  if (!found.code) fail("libgcc_s's copy has no code");
  if (dlclose(gcc) != 0) fail("dlclose");
  long page = sysconf(_SC_PAGESIZE);
  void* at = (void*)(found.code & ~(uintptr_t)(page - 1));
  void* code = mmap(at, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (code != at) fail("libgcc_s's copy is still mapped");
  memcpy(code, spin_code, sizeof spin_code);
  if (mprotect(code, (size_t)page, PROT_READ | PROT_EXEC) != 0) fail("mprotect");
  spin_while_zero = (void (*)(volatile int*))code;
  signal(SIGALRM, on_alarm);
  alarm(10);
  if (pthread_create(&t[0], NULL, spinner, NULL) != 0 || pthread_create(&t[1], NULL, releaser, NULL) != 0)
    fail("pthread_create");
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  alarm(0);

  /* The late libstdc++ stays loaded: the pool it makes for exceptions when
   * it loads is still reachable at exit then, not a leak to a leak checker. */
  (void)cxx;
  clean_up();
  printf("late_runtime_app PASSED\n");
  return 0;
}
