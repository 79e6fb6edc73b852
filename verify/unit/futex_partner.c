/* The other process of the raw-call tests, built on the host's libraries
 * only: it makes its futex calls with its own syscall instruction, in the
 * kernel.
 *   futex_partner wait FD   waits on the shared word at offset 0 of the
 *                           memory FD names (flag at offset 4 says it is
 *                           about to), until the word is nonzero: exit 0
 *   futex_partner wake FD   once the flag at offset 4 is set, sets the word
 *                           and wakes it: exit 0
 *   futex_partner raw       a private futex wake and a getpid, both raw: a
 *                           trap inherited from the process that exec'd it
 *                           would end it by SIGSYS */
#include <linux/futex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>

static long raw(long n, long a, long b, long c) {
  long r;
  register long r10 __asm__("r10") = 0;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}

static void nap(long ns) {
  struct timespec ts = {0, ns};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "raw") == 0) {
    uint32_t word = 0;
    if (raw(SYS_futex, (long)&word, FUTEX_WAKE_PRIVATE, 1) != 0) return 3;
    return raw(SYS_getpid, 0, 0, 0) > 0 ? 0 : 4;
  }
  if (argc != 3) return 10;
  volatile uint32_t* word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, atoi(argv[2]), 0);
  if (word == MAP_FAILED) return 11;
  volatile uint32_t* flag = word + 1;
  if (strcmp(argv[1], "wait") == 0) {
    __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(word, __ATOMIC_SEQ_CST) == 0) raw(SYS_futex, (long)word, FUTEX_WAIT, 0);
    return 0;
  }
  for (int i = 0; __atomic_load_n(flag, __ATOMIC_SEQ_CST) == 0; ++i) {
    if (i > 20000) return 12;
    nap(100000);
  }
  nap(20000000);  /* the waiter has parked by now, in all likelihood */
  __atomic_store_n(word, 1, __ATOMIC_SEQ_CST);
  return raw(SYS_futex, (long)word, FUTEX_WAKE, 1) >= 0 ? 0 : 2;
}
