/* The exit corpus in C (exit_corpus.h), built once per variant;
 * EXIT_CORPUS_VARIANT names the one being built. Without -fexceptions a
 * cleanup handler is a setjmp buffer that the unwinding jumps into; with
 * it, a frame with a cleanup whose language-specific data the unwinder
 * finds. */
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "exit_corpus.h"

#define PASTE2(a, b) a##b
#define PASTE(a, b) PASTE2(a, b)

/* After a call: the call stays a call (not a jump), so its frame stays. */
#define KEEP_FRAME() __asm__ volatile("")

static void* exit_value; /* for the signal handlers */
static volatile int alloca_size = 200;

/* Called through pointers, so that the compiler cannot take them for calls
 * that never throw and leave them out of the cleanups' regions. */
static int (*volatile raise_signal)(int) = raise;
static void trap(void) { __builtin_trap(); }
static void (*volatile fault)(void) = trap;

/* The exit call every case shares. */
__attribute__((noinline)) static void exit_here(void* value) {
  pthread_exit(value);
}

__attribute__((noinline)) static void middle(void* value) {
  exit_here(value);
  KEEP_FRAME();
}

static void note_cleanup(void* unused) {
  (void)unused;
  ++corpus_cleanups;
}

static void* nothing_to_clean(void* value) {
  middle(value);
  KEEP_FRAME();
  return 0;
}

__attribute__((noinline)) static void below_alloca(void* value, int size) {
  volatile char* room = __builtin_alloca(size);
  room[0] = 0;
  exit_here(value);
  KEEP_FRAME();
}

static void* alloca_frame(void* value) {
  below_alloca(value, alloca_size);
  KEEP_FRAME();
  return 0;
}

static void* handler_at_the_entry(void* value) {
  pthread_cleanup_push(note_cleanup, 0);
  middle(value);
  pthread_cleanup_pop(0);
  return 0;
}

__attribute__((noinline)) static void handler_beside_alloca(void* value, int size) {
  volatile char* room = __builtin_alloca(size);
  room[0] = 0;
  pthread_cleanup_push(note_cleanup, 0);
  exit_here(value);
  pthread_cleanup_pop(0);
}

static void* alloca_and_handler(void* value) {
  handler_beside_alloca(value, alloca_size);
  KEEP_FRAME();
  return 0;
}

__attribute__((noinline)) static void inner_handler(void* value) {
  pthread_cleanup_push(note_cleanup, 0);
  middle(value);
  pthread_cleanup_pop(0);
}

static void* handlers_in_two_frames(void* value) {
  pthread_cleanup_push(note_cleanup, 0);
  inner_handler(value);
  pthread_cleanup_pop(0);
  return 0;
}

static void exit_in_handler(int signo) {
  (void)signo;
  exit_here(exit_value);
}

static void on(int signo) {
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = exit_in_handler;
  sigaction(signo, &act, 0);
}

/* A fault in a frame below the handler's: the handler's frame sits on a
 * signal frame the kernel made over the program's code. */
static void* handler_below_a_fault(void* value) {
  exit_value = value;
  on(SIGILL);
  pthread_cleanup_push(note_cleanup, 0);
  fault();
  pthread_cleanup_pop(0);
  return 0;
}

static void* handler_below_a_raise(void* value) {
  exit_value = value;
  on(SIGUSR1);
  pthread_cleanup_push(note_cleanup, 0);
  raise_signal(SIGUSR1);
  pthread_cleanup_pop(0);
  return 0;
}

#ifdef __EXCEPTIONS
static void count_scope(int* unused) {
  (void)unused;
  ++corpus_cleanups;
}

static void* cleanup_attribute(void* value) {
  int scope __attribute__((cleanup(count_scope))) = 0;
  middle(value);
  return (void*)(long)scope;
}
#endif

static const struct exit_case cases[] = {
    {"nothing to clean up", nothing_to_clean, 0},
    {"alloca, nothing to clean up", alloca_frame, 0},
    {"cleanup handler at the entry", handler_at_the_entry, 1},
    {"alloca and a cleanup handler", alloca_and_handler, 1},
    {"cleanup handlers in two frames", handlers_in_two_frames, 2},
    {"cleanup handler below a fault's handler", handler_below_a_fault, 1},
    {"cleanup handler below a raised signal's handler", handler_below_a_raise, 1},
#ifdef __EXCEPTIONS
    {"cleanup attribute", cleanup_attribute, 1},
#endif
};

const struct exit_case* PASTE(exit_cases_, EXIT_CORPUS_VARIANT)(int* count) {
  *count = (int)(sizeof cases / sizeof cases[0]);
  return cases;
}
