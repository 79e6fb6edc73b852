// A program stopped in a lock-order deadlock, for the gdb extension's test.
// Threads 2 and 3 each hold one mutex and wait for the other's; thread 4
// waits to join thread 2. Once they are all blocked, main stops the process
// with SIGTRAP, before loomkit could see the deadlock and end the process.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

namespace {

pthread_mutex_t left = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t right = PTHREAD_MUTEX_INITIALIZER;
pthread_t first;

__attribute__((noinline)) void* hold_left_then_take_right(void*) {
  pthread_mutex_lock(&left);
  sched_yield();
  pthread_mutex_lock(&right);
  return nullptr;
}

__attribute__((noinline)) void* hold_right_then_take_left(void*) {
  pthread_mutex_lock(&right);
  sched_yield();
  pthread_mutex_lock(&left);
  return nullptr;
}

__attribute__((noinline)) void* join_the_first(void*) {
  pthread_join(first, nullptr);
  return nullptr;
}

}  // namespace

int main() {
  pthread_t second, third;
  pthread_create(&first, nullptr, hold_left_then_take_right, nullptr);
  pthread_create(&second, nullptr, hold_right_then_take_left, nullptr);
  pthread_create(&third, nullptr, join_the_first, nullptr);
  for (int i = 0; i < 4; ++i) sched_yield();
  raise(SIGTRAP);
  return 0;
}
