// Signal handlers and the masks around them: a handler's mask stays with its
// thread, handlers nest, the sigaction flags and the BSD and System V forms,
// leaving a handler by longjmp, faults, alternate stacks per thread.
#include <setjmp.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "signal_probes.h"

// The old BSD and System V calls are tried too: real programs still use them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace probes {
namespace {

// The calling kernel thread's mask, as the kernel reports it.
unsigned long kernel_blocked() {
  FILE* f = std::fopen("/proc/thread-self/status", "r");
  char line[256];
  unsigned long mask = 0;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "SigBlk:", 7) == 0) mask = std::strtoul(line + 7, nullptr, 16);
  if (f) std::fclose(f);
  return mask;
}
unsigned long kbit(int signo) { return 1ul << (signo - 1); }

// A long handler while another thread is ready: that thread's mask is its
// own whatever the handler's.
std::atomic<int> go{0};
std::atomic<int> ran_during_handler{0};
std::atomic<int> in_long_handler{0};
std::atomic<unsigned long> other_kernel_mask{0};
std::atomic<int> other_saw_blocked{0};

void long_handler(int) {
  in_long_handler = 1;
  sched_yield();
  spin_ms(30);  // ticks land in the handler's own code
  in_long_handler = 0;
}

void* watch_masks(void*) {
  while (!go) {
    if (in_long_handler) ran_during_handler = 1;
    sched_yield();
  }
  other_kernel_mask = kernel_blocked();
  other_saw_blocked = blocked_now(SIGUSR1) || blocked_now(SIGUSR2);
  return nullptr;
}

void handler_mask_stays_with_its_thread() {
  struct sigaction act {};
  act.sa_handler = long_handler;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, SIGUSR2);
  sigaction(SIGUSR1, &act, nullptr);
  pthread_t t = start(watch_masks);
  sched_yield();
  raise(SIGUSR1);
  go = 1;
  pthread_join(t, nullptr);
  CHECK(!(other_kernel_mask & (kbit(SIGUSR1) | kbit(SIGUSR2))));
  CHECK(!other_saw_blocked);
  CHECK(!(kernel_blocked() & (kbit(SIGUSR1) | kbit(SIGUSR2))));
#ifdef ON_LOOMKIT
  CHECK_MSG(!ran_during_handler, "another thread ran while the handler was running");
#endif
}

void exit_in_handler(int) { pthread_exit(reinterpret_cast<void*>(7)); }

void* raise_and_exit(void*) {
  raise(SIGUSR1);
  return nullptr;
}

// Through a pointer: the compiler cannot tell that the call never returns.
void trap() { __builtin_trap(); }
void (*volatile fault)() = trap;

void* fault_and_exit(void*) {
  fault();
  return nullptr;
}

unsigned long handler_bits() { return kbit(SIGUSR1) | kbit(SIGUSR2) | kbit(SIGILL); }

void* report_mask(void*) { return reinterpret_cast<void*>(kernel_blocked() & handler_bits()); }

// A thread that ends inside its handler for `signo`, which `routine`
// brings about: the handler's mask (the signal, and SIGUSR2 from the
// action) ends with it, in the kernel too.
void ending_inside_handler(int signo, void* (*routine)(void*)) {
  on(signo, exit_in_handler, 0, {SIGUSR2});
  void* r;
  pthread_join(start(routine), &r);
  CHECK(r == reinterpret_cast<void*>(7));
  CHECK_MSG(!(kernel_blocked() & handler_bits()), "kernel mask %#lx", kernel_blocked());
  CHECK(!blocked_now(signo));
  void* later;
  pthread_join(start(report_mask), &later);
  CHECK(later == nullptr);
}

void thread_ending_in_handler_leaves_no_mask() { ending_inside_handler(SIGUSR1, raise_and_exit); }

// The first signal the process takes is a fault, whose handler runs at once.
void thread_ending_in_fault_handler_leaves_no_mask() {
  ending_inside_handler(SIGILL, fault_and_exit);
}

// Handlers nest as the kernel nests them; a signal raised in its own handler
// waits until that handler returns.
std::string order;
int outer_calls = 0;
void nested_inner(int) { order += "[2]"; }
void nested_outer(int) {
  order += "[1";
  raise(SIGUSR2);  // not masked: runs now, inside
  if (++outer_calls == 1) raise(SIGUSR1);  // masked: runs after this one returns
  order += "]";
}

void handlers_nest() {
  on(SIGUSR1, nested_outer);
  on(SIGUSR2, nested_inner);
  raise(SIGUSR1);
  CHECK_MSG(order == "[1[2]][1[2]]", "order %s", order.c_str());
}

// Flags and the BSD and System V forms.
std::atomic<int> blocked_inside{-1}, other_blocked_inside{-1};
void look_at_mask(int) {
  blocked_inside = blocked_now(SIGUSR1);
  other_blocked_inside = blocked_now(SIGUSR2);
}

void action_flags() {
  on(SIGUSR1, look_at_mask, 0, {SIGUSR2});
  raise(SIGUSR1);
  CHECK(blocked_inside == 1 && other_blocked_inside == 1);
  on(SIGUSR1, look_at_mask, SA_NODEFER);
  raise(SIGUSR1);
  CHECK(blocked_inside == 0 && other_blocked_inside == 0);
  CHECK(!blocked_now(SIGUSR1) && !blocked_now(SIGUSR2));

  on(SIGUSR1, look_at_mask, SA_RESETHAND);
  raise(SIGUSR1);
  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(now.sa_handler == SIG_DFL);

  CHECK(signal(SIGUSR1, look_at_mask) == SIG_DFL);
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(now.sa_handler == look_at_mask && (now.sa_flags & SA_RESTART));
  raise(SIGUSR1);
  CHECK(blocked_inside == 1);
  CHECK(siginterrupt(SIGUSR1, 1) == 0);
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(!(now.sa_flags & SA_RESTART));

  CHECK(sysv_signal(SIGUSR1, look_at_mask) == look_at_mask);
  raise(SIGUSR1);
  CHECK(blocked_inside == 0);
  sigaction(SIGUSR1, nullptr, &now);
  CHECK(now.sa_handler == SIG_DFL);

  CHECK(sigset(SIGUSR1, SIG_HOLD) == SIG_DFL);
  CHECK(blocked_now(SIGUSR1));
  CHECK(sigset(SIGUSR1, look_at_mask) == SIG_HOLD);
  CHECK(!blocked_now(SIGUSR1));

  CHECK(sigaction(SIGKILL, &now, nullptr) == -1 && errno == EINVAL);
  CHECK(sigaction(65, &now, nullptr) == -1 && errno == EINVAL);
  CHECK(signal(0, SIG_IGN) == SIG_ERR && errno == EINVAL);
}

// siglongjmp out of a handler: the saved mask is back, and threads go on
// switching and being preempted; a plain longjmp keeps the handler's mask.
sigjmp_buf jump_back;
jmp_buf plain_jump_back;
void jump_out(int) { siglongjmp(jump_back, 1); }
void plain_jump_out(int) { longjmp(plain_jump_back, 1); }
std::atomic<int> other_ran{0};
void* set_other_ran(void*) {
  other_ran = 1;
  return nullptr;
}

void longjmp_out_of_handler() {
  on(SIGUSR1, jump_out);
  int jumps = 0;
  if (sigsetjmp(jump_back, 1) == 0) raise(SIGUSR1);
  ++jumps;
  CHECK(jumps == 1);
  CHECK(!blocked_now(SIGUSR1));
  CHECK(!(kernel_blocked() & kbit(SIGUSR1)));
  pthread_t t = start(set_other_ran);
  pthread_join(t, nullptr);
  CHECK(other_ran);
  // Preemption too: spin until a ready thread has run.
  other_ran = 0;
  if (sigsetjmp(jump_back, 1) == 0) raise(SIGUSR1);
  t = start(set_other_ran);
  double until = now_ms() + 2000;
  while (!other_ran && now_ms() < until) {
  }
  CHECK_MSG(other_ran, "no other thread ran after a handler was left by siglongjmp");
  pthread_join(t, nullptr);

  on(SIGUSR1, plain_jump_out);
  if (setjmp(plain_jump_back) == 0) raise(SIGUSR1);
  CHECK(blocked_now(SIGUSR1));
  CHECK(kernel_blocked() & kbit(SIGUSR1));
  unblock({SIGUSR1});
}

// A fault's handler runs on the faulting thread, and can leave by siglongjmp.
sigjmp_buf fault_back;
std::atomic<pthread_t> faulted_on{};
void on_segv(int) {
  faulted_on = pthread_self();
  siglongjmp(fault_back, 1);
}
volatile int* no_access;  // a page mapped with no access
void* fault_twice(void*) {
  for (int i = 0; i < 2; ++i)
    if (sigsetjmp(fault_back, 1) == 0) *no_access = 1;
  return reinterpret_cast<void*>(1);
}

void fault_handler() {
  no_access = static_cast<volatile int*>(
      mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  CHECK(no_access != MAP_FAILED);
  on(SIGSEGV, on_segv);
  void* r;
  pthread_t t = start(fault_twice);
  pthread_join(t, &r);
  CHECK(r == reinterpret_cast<void*>(1));
  CHECK(pthread_equal(faulted_on, t));
}

// Alternate signal stacks per thread.
struct AltStackSeen {
  std::atomic<std::uintptr_t> frame{0};
  std::atomic<int> onstack{0};
};
AltStackSeen alt_seen[3];
char alt_memory[2][64 * 1024];
std::atomic<int> alt_ready{0};
std::atomic<int> alt_go{0};

void on_alt(int) {
  stack_t now;
  sigaltstack(nullptr, &now);
  // The frame itself: a local's address may be elsewhere (a sanitizer's fake
  // stack).
  std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  for (int i = 0; i < 2; ++i) {
    auto low = reinterpret_cast<std::uintptr_t>(alt_memory[i]);
    if (here >= low && here < low + sizeof alt_memory[i]) {
      alt_seen[i].frame = here;
      alt_seen[i].onstack = (now.ss_flags & SS_ONSTACK) ? 1 : 0;
      return;
    }
  }
  alt_seen[2].frame = here;
  alt_seen[2].onstack = now.ss_flags == SS_DISABLE ? 2 : 3;
}

// Threads 0 and 1 set an alternate stack of their own, thread 2 has none
// (a sanitizer gives every thread one: it is taken away).
void* with_alt_stack(void* arg) {
  auto i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  stack_t before{};
  stack_t ss{};
  if (i < 2) {
    ss.ss_sp = alt_memory[i];
    ss.ss_size = sizeof alt_memory[i];
  } else {
    ss.ss_flags = SS_DISABLE;
  }
  if (sigaltstack(&ss, &before) != 0) return nullptr;
  alt_ready.fetch_add(1);
  while (!alt_go) usleep(1000);
  // As the thread found it (a sanitizer frees its own when the thread ends).
  sigaltstack(&before, nullptr);
  return reinterpret_cast<void*>(1);
}

void alternate_stacks_per_thread() {
  on(SIGUSR1, on_alt, SA_ONSTACK);
  pthread_t t[3];
  for (int i = 0; i < 3; ++i) t[i] = start(with_alt_stack, reinterpret_cast<void*>(intptr_t{i}));
  double until = now_ms() + 2000;
  while (alt_ready < 3 && now_ms() < until) usleep(1000);
  for (int i = 0; i < 3; ++i) pthread_kill(t[i], SIGUSR1);
  usleep(100'000);
  alt_go = 1;
  for (auto h : t) pthread_join(h, nullptr);
  CHECK_MSG(alt_seen[0].frame && alt_seen[0].onstack == 1, "thread 0: not on its alternate stack");
  CHECK_MSG(alt_seen[1].frame && alt_seen[1].onstack == 1, "thread 1: not on its alternate stack");
  CHECK_MSG(alt_seen[2].frame && alt_seen[2].onstack == 2,
            "the thread with no alternate stack: %d", alt_seen[2].onstack.load());
}

}  // namespace

Probes handler_probes() {
  return {
      {"handler_mask_stays_with_its_thread", handler_mask_stays_with_its_thread},
      {"thread_ending_in_handler_leaves_no_mask", thread_ending_in_handler_leaves_no_mask},
      {"thread_ending_in_fault_handler_leaves_no_mask", thread_ending_in_fault_handler_leaves_no_mask},
      {"handlers_nest", handlers_nest},
      {"action_flags", action_flags},
      {"longjmp_out_of_handler", longjmp_out_of_handler},
      {"fault_handler", fault_handler},
      {"alternate_stacks_per_thread", alternate_stacks_per_thread},
  };
}

}  // namespace probes
