// The exit corpus in C++ (exit_corpus.h), built once per variant;
// EXIT_CORPUS_VARIANT names the one being built. An object with a
// destructor is on the stack when pthread_exit is called from a deeper
// frame, whose own frames have nothing to clean up.
#include <pthread.h>

#include <csignal>
#include <cstring>

#include "exit_corpus.h"

#define PASTE2(a, b) a##b
#define PASTE(a, b) PASTE2(a, b)

// After a call: the call stays a call (not a jump), so its frame stays.
#define KEEP_FRAME() asm volatile("")

namespace {

void* exit_value;  // for the signal handlers
volatile int alloca_size = 200;

// Called through pointers, so that the compiler cannot take them for calls
// that never throw and leave them out of the destructors' regions (raise is
// declared noexcept).
int (*volatile raise_signal)(int) = raise;
void trap() { __builtin_trap(); }
void (*volatile fault)() = trap;

struct Counted {
  ~Counted() { ++corpus_cleanups; }
};

// The exit call every case shares.
[[gnu::noinline]] void exit_here(void* value) { pthread_exit(value); }

[[gnu::noinline]] void middle(void* value) {
  exit_here(value);
  KEEP_FRAME();
}

void* nothing_to_clean(void* value) {
  middle(value);
  KEEP_FRAME();
  return nullptr;
}

[[gnu::noinline]] void with_object(void* value) {
  Counted c;
  middle(value);
}

void* destructor_in_the_middle(void* value) {
  with_object(value);
  KEEP_FRAME();
  return nullptr;
}

void* destructor_at_the_entry(void* value) {
  Counted c;
  middle(value);
  return nullptr;
}

[[gnu::noinline]] void below_alloca(void* value, int size) {
  volatile char* room = static_cast<volatile char*>(__builtin_alloca(size));
  room[0] = 0;
  exit_here(value);
  KEEP_FRAME();
}

void* alloca_frame(void* value) {
  below_alloca(value, alloca_size);
  KEEP_FRAME();
  return nullptr;
}

[[gnu::noinline]] void object_beside_alloca(void* value, int size) {
  Counted c;
  volatile char* room = static_cast<volatile char*>(__builtin_alloca(size));
  room[0] = 0;
  exit_here(value);
}

void* alloca_and_destructor(void* value) {
  object_beside_alloca(value, alloca_size);
  KEEP_FRAME();
  return nullptr;
}

void note_cleanup(void*) { ++corpus_cleanups; }

[[gnu::noinline]] void with_handler(void* value) {
  pthread_cleanup_push(note_cleanup, nullptr);
  middle(value);
  pthread_cleanup_pop(0);
}

void* cleanup_handler_in_the_middle(void* value) {
  with_handler(value);
  KEEP_FRAME();
  return nullptr;
}

void* catch_all_rethrows(void* value) {
  try {
    middle(value);
  } catch (...) {
    ++corpus_cleanups;
    throw;
  }
  return nullptr;
}

void exit_in_handler(int) { exit_here(exit_value); }

void on(int signo) {
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = exit_in_handler;
  sigaction(signo, &act, nullptr);
}

// A fault in a frame below the handler's: the handler's frame sits on a
// signal frame the kernel made over the program's code.
void* destructor_below_a_fault(void* value) {
  exit_value = value;
  on(SIGILL);
  Counted c;
  fault();
  return nullptr;
}

void* destructor_below_a_raise(void* value) {
  exit_value = value;
  on(SIGUSR1);
  Counted c;
  raise_signal(SIGUSR1);
  return nullptr;
}

const exit_case cases[] = {
    {"nothing to clean up", nothing_to_clean, 0},
    {"alloca, nothing to clean up", alloca_frame, 0},
    {"destructor in the middle", destructor_in_the_middle, 1},
    {"destructor at the entry", destructor_at_the_entry, 1},
    {"alloca and a destructor", alloca_and_destructor, 1},
    {"cleanup handler in the middle", cleanup_handler_in_the_middle, 1},
    {"catch-all that rethrows", catch_all_rethrows, 1},
    {"destructor below a fault's handler", destructor_below_a_fault, 1},
    {"destructor below a raised signal's handler", destructor_below_a_raise, 1},
};

}  // namespace

const exit_case* PASTE(exit_cases_, EXIT_CORPUS_VARIANT)(int* count) {
  *count = static_cast<int>(sizeof cases / sizeof cases[0]);
  return cases;
}
