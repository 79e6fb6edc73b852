// loomkit's preemption tick, out of the program's reach: it survives the
// program resetting every signal, does not cut a kernel wait short, and
// does not let a thread busy in the C library starve a sleeper.
#include <sys/sem.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#ifdef ON_LOOMKIT
#include "base/stats.h"
#endif
#include "signal_probes.h"

namespace probes {
namespace {

std::atomic<int> flag_from_other{0};
void* set_flag(void*) {
  flag_from_other = 1;
  return nullptr;
}

void tick_survives_program_resets() {
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  {
    Spinner busy;
    spin_ms(100);
  }
  // With every signal blocked this thread is still preempted.
  pthread_t t = start(set_flag);
  double until = now_ms() + 2000;
  while (!flag_from_other && now_ms() < until) {
  }
  CHECK(flag_from_other);
  pthread_join(t, nullptr);
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  CHECK(sigismember(&now, SIGUSR1) && sigismember(&now, SIGRTMIN + 1));
}

// A wait in the kernel that loomkit cannot park (a System V semaphore) is not
// cut short by loomkit's tick while another thread is ready.
void sysv_wait_not_cut_short() {
  int id = semget(IPC_PRIVATE, 1, 0600);
  CHECK(id >= 0);
  Spinner busy;
  sembuf take{0, -1, 0};
  timespec wait{0, 300'000'000};
  double t0 = now_ms();
  int r = semtimedop(id, &take, 1, &wait);
  int error = errno;
  double took = now_ms() - t0;
  semctl(id, 0, IPC_RMID);
  CHECK_MSG(r == -1 && error == EAGAIN, "semtimedop: %d, %s after %.0f ms", r, std::strerror(error), took);
  CHECK_MSG(took >= 290, "semtimedop ended after %.0f ms", took);
}

// --- No thread starves inside the C library ------------------------------

std::atomic<int> copying{0};
char copy_from[16384], copy_to[16384];
// Called through pointers the compiler cannot see through, so that the
// work is the C library's and not inlined.
void* (*volatile copy_bytes)(void*, const void*, std::size_t) = std::memcpy;
std::size_t (*volatile length_of)(const char*) = std::strlen;
void* copy_in_a_loop(void*) {
  std::memset(copy_from, 'x', sizeof copy_from - 1);
  std::size_t total = 0;
  while (copying.load(std::memory_order_relaxed)) {
    copy_bytes(copy_to, copy_from, sizeof copy_from);
    total += length_of(copy_to);
  }
  return reinterpret_cast<void*>(total);
}

// Formatting: deep inside the C library, in code that may take locks.
void* format_in_a_loop(void*) {
  std::size_t total = 0;
  char text[256];
  for (unsigned i = 0; copying.load(std::memory_order_relaxed); ++i)
    total += static_cast<std::size_t>(
        std::snprintf(text, sizeof text, "%u %.17g %s %x %.9e", i, i / 7.0, "some words", i, i * 1e-3));
  return reinterpret_cast<void*>(total);
}

// A sleeper beside a thread that spends nearly all its time in the C library
// wakes about on time.
// `string_functions`: the loop spends its time in memcpy and strlen, where a
// tick may switch: (on loomkit) hardly any tick has to be retried.
void libc_loop_does_not_starve_sleeper(void* (*loop)(void*), double mean_allowed_ms,
                                       double worst_allowed_ms, bool string_functions) {
  copying = 1;
  pthread_t t = start(loop);
  usleep(10'000);
#ifdef ON_LOOMKIT
  loomkit_stats before;
  loomkit_get_stats(&before);
#else
  (void)string_functions;
#endif
  double worst = 0, sum = 0;
  constexpr int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    double t0 = now_ms();
    usleep(5000);
    double late = now_ms() - t0 - 5;
    sum += late;
    if (late > worst) worst = late;
  }
#ifdef ON_LOOMKIT
  loomkit_stats after;
  loomkit_get_stats(&after);
#endif
  copying = 0;
  pthread_join(t, nullptr);
  std::fprintf(stderr, "5 ms sleeps beside the loop: late by %.2f ms on average, %.2f ms at worst\n",
               sum / rounds, worst);
#ifdef ON_LOOMKIT
  // A tick that has to put off a sleeper's wake-up asks for a retry.
  auto ticks = after.ticks - before.ticks;
  auto retries = after.retry_ticks - before.retry_ticks;
  std::fprintf(stderr, "%llu ticks, %llu of them retries\n", static_cast<unsigned long long>(ticks),
               static_cast<unsigned long long>(retries));
  // (Under AddressSanitizer memcpy and strlen are its own, which loomkit does
  // not interrupt with a switch.)
#ifndef __SANITIZE_ADDRESS__
  if (string_functions)
    CHECK_MSG(retries * 10 < ticks, "%llu of %llu ticks in the loop were retries",
              static_cast<unsigned long long>(retries), static_cast<unsigned long long>(ticks));
#else
  (void)string_functions;
#endif
#endif
  CHECK_MSG(sum / rounds < mean_allowed_ms, "5 ms sleepers woke %.1f ms late on average", sum / rounds);
  CHECK_MSG(worst < worst_allowed_ms, "a 5 ms sleeper woke %.0f ms late", worst);
}

}  // namespace

Probes tick_probes() {
  return {
      {"tick_survives_program_resets", tick_survives_program_resets},
      {"sysv_wait_not_cut_short", sysv_wait_not_cut_short},
      // A tick in memcpy or strlen called by the program switches at once: the
      // sleeper is late by about a tick. In other C library code a tick has to
      // wait for the code to be left (retried every 50 us).
      {"memcpy_strlen_loop_does_not_starve_sleeper",
       [] { libc_loop_does_not_starve_sleeper(copy_in_a_loop, 20, 100, true); }},
      {"snprintf_loop_does_not_starve_sleeper",
       [] { libc_loop_does_not_starve_sleeper(format_in_a_loop, 100, 500, false); }},
  };
}

}  // namespace probes
