// The wrapper around the program's handlers.
//
// The kernel runs loomkit's wrapper (on_signal) for every signal with a
// program handler (actions.cpp installs it). The wrapper decides which
// loomkit thread the signal is for (delivery.cpp). A handler runs on the
// running thread right away when the signal is for it and the interrupted
// instruction is outside loomkit (and outside the sanitizer runtimes), as it
// would on the host. Inside loomkit the signal is kept until the next safe
// point; for a thread that is not running it waits until that thread runs,
// and a blocked thread is woken for it. Such a delayed handler is delivered
// by asking the kernel to deliver the signal to the kernel thread once more
// (deliver_pending), so that the kernel builds the frame, picks the stack
// and the handler gets a real context.
//
// While a program handler runs, threads switch only when its thread waits
// (every handler that is active belongs to the running thread, and the
// thread's mask, its alternate stack and the kernel's agree); a preemption
// that falls due meanwhile happens when the outermost handler returns, if
// the code it returns to is safe. A thread that waits inside its handlers
// takes them with it (park_leaving_handlers), when none interrupted code
// that may hold a C library lock and none has frames on the shared fault
// stack; otherwise the wait is the kernel's. Handlers nest as the kernel nests them. A handler left by siglongjmp
// is noticed at the next look (check_handlers_left: the stack pointer is
// back above its frame) and the kernel's mask then becomes the thread's, as
// on the host.

#include "services/signals/handlers.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <cerrno>

#include "arch/call_on_stack.h"
#include "arch/raw_syscall.h"
#include "arch/signal_context.h"
#include "arch/syscall_dispatch.h"
#include "base/signal_set.h"
#include "base/stats.h"
#include "core/registry.h"
#include "core/sanitizer_stacks.h"
#include "core/scheduler.h"
#include "core/tick.h"
#include "core/unsafe_code.h"
#include "services/signals/actions.h"
#include "services/signals/alt_stack.h"
#include "services/signals/delivery.h"
#include "services/signals/masks.h"
#include "services/signals/named_threads.h"

namespace loomkit {

volatile int handlers_active = 0;
std::uint64_t handlers_run = 0;

namespace {

// A synchronous fault: the kernel raised it for the instruction that was
// running, which runs again if the handler returns. Its handler must run now.
// loomkit: signal context
bool synchronous(int signo, const siginfo_t* info) {
  switch (signo) {
    case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGTRAP: case SIGSYS:
      return info->si_code > 0;
    default:
      return false;
  }
}

struct HandlerCall {
  Action action;
  int signo;
  siginfo_t* info;
  void* context;
};

void invoke(void* p) {
  auto c = static_cast<HandlerCall*>(p);
  if (c->action.flags & SA_SIGINFO)
    reinterpret_cast<info_handler>(c->action.handler)(c->signo, c->info, c->context);
  else
    reinterpret_cast<void (*)(int)>(c->action.handler)(c->signo);
}

// Where a handler's frames lie: the thread's own stack, its alternate stack,
// loomkit's fault stack, or (-1) a stack loomkit does not know.
constexpr int on_thread_stack = 0, on_alt = 1, on_fault = 2;
// loomkit: signal context
int region_of(const Thread* t, std::uintptr_t sp) {
  if (on_own_alt_stack(t, sp)) return on_alt;
  if (on_fault_stack(sp)) return on_fault;
  if (t->stack.empty()) return on_thread_stack;  // the initial thread's
  auto low = reinterpret_cast<std::uintptr_t>(t->stack.base) - t->stack.guard;
  auto high = reinterpret_cast<std::uintptr_t>(t->stack.top());
  return sp >= low && sp <= high ? on_thread_stack : -1;
}

// A handler that runs: every frame of loomkit's wrapper lies below the
// kernel's signal frame, every frame of the handler below where it was
// started (the same place, unless it was moved off the fault stack).
struct Activation {
  std::uintptr_t wrapper_sp, handler_sp;
  int wrapper_region, handler_region;
  // It interrupted code a switch may leave: a safe point of loomkit's (an
  // injected signal), or code where a tick could switch (no C library lock).
  bool switchable;
};
constexpr int recorded = 64;
Activation activations[recorded];

// loomkit: signal context
bool still_inside(const Activation& a, std::uintptr_t sp) {
  int r = region_of(current, sp);
  if (r < 0) return true;  // a stack of the program's own: cannot tell
  return (r == a.wrapper_region && sp <= a.wrapper_sp) ||
         (r == a.handler_region && sp <= a.handler_sp);
}

std::uintptr_t frame_here() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Runs the program's handler for signo on the running thread, as the
// kernel would have: the thread's mask plus the action's, the signal itself
// blocked unless SA_NODEFER, reset first with SA_RESETHAND. `consistent`:
// loomkit's state is whole where the signal came in, so signals that became
// deliverable and a preemption that fell due are acted on afterwards.
// loomkit: signal context, a gate: called there only at a safe point, whose rules hold below
void run_handler(int signo, siginfo_t* info, ucontext_t* uc, int interrupted_errno,
                 bool consistent, bool switchable) {
  Thread* self = current;
  Action a = action_of(signo);
  if (!a.is_handler()) {
    if (a.is_default()) take_default_action(*info);
    errno = interrupted_errno;
    return;
  }
  // What the kernel restores on return is the thread's mask: it knows best
  // (code outside loomkit may have set it).
  std::uint64_t base = to_bits(uc->uc_sigmask) | (self->signal_mask & tick_bit());
  if (base != self->signal_mask) set_thread_mask(self, base);
  std::uint64_t during = base | a.mask | ((a.flags & SA_NODEFER) ? 0 : signal_bit(signo));
  if (a.flags & SA_RESETHAND) set_action(signo, default_action());

  // A handler that asked for no alternate stack (or whose thread has none)
  // runs on the interrupted stack even when the kernel put the wrapper on
  // the fault stack, below the interrupted code's red zone.
  std::uintptr_t here = frame_here();
  bool hop = on_fault_stack(here) && !on_fault_stack(context_sp(uc));
  std::uintptr_t stack = hop ? ((context_sp(uc) - 256) & ~std::uintptr_t{15}) : here;

  int depth = handlers_active;
  auto frame = reinterpret_cast<std::uintptr_t>(info);  // in the kernel's signal frame
  if (depth < recorded)
    activations[depth] = {frame, stack, region_of(self, frame), region_of(self, stack), switchable};
  handlers_active = depth + 1;
  ++handlers_run;
  ++stats.signal_handlers_run;
  // A thread that ends inside the handler (or leaves it by longjmp) keeps
  // its mask in the kernel until a switch puts the next thread's there.
  signals_in_play = true;
  set_thread_mask(self, during);
  set_kernel_mask(during);
  errno = interrupted_errno;
  // The handler's raw calls are trapped as the program's are: an injected
  // signal comes in at the return of loomkit's own system call, whose
  // dispatch switch is open, and while the handler waits the other threads
  // run with the switch as it finds it. (The kernel reads the switch only
  // while the trap is on, and turning it on closes it anyway.)
  std::int8_t selector = loomkit_syscall_selector;
  loomkit_syscall_selector = SYSCALL_DISPATCH_FILTER_BLOCK;
  HandlerCall call{a, signo, info, uc};
  if (hop)
    loomkit_call_on_stack(&call, invoke, reinterpret_cast<void*>(stack));
  else
    invoke(&call);
  loomkit_syscall_selector = selector;
  int handler_errno = errno;
  handlers_active = depth;
  set_thread_mask(self, base);
  // Everything stays blocked until the kernel's return from this frame puts
  // the thread's mask back: a signal that became deliverable meanwhile runs
  // then, after this frame, not nested inside it, as the kernel would have
  // it. Handlers of signals that waited run one after another the same way:
  // each queues the next.
  std::uint64_t all = ~std::uint64_t{0};
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  kernel_mask = base & ~tick_bit();  // what the return will install
  if (consistent) {
    if (arrivals_waiting()) process_arrivals();
    deliver_pending(self, 1);
    // A preemption that fell due while the handlers ran, if the code they
    // return to may be left and no handler is waiting to run: never from an
    // alternate stack, which the next thread may need.
    if (depth == 0 && preempt_pending && !injections_outstanding() &&
        !on_fault_stack(here) && !on_own_alt_stack(self, here) &&
        preemptible_at(context_pc(uc), context_sp(uc))) {
      set_kernel_mask(base);
      tick_at_safe_point();
    }
  }
  errno = handler_errno;
}

}  // namespace

// loomkit: signal context
void on_signal(int signo, siginfo_t* info, void* context) {
  auto uc = static_cast<ucontext_t*>(context);
  int saved_errno = errno;
  if (take_injected(signo)) {
    // Delivered inside loomkit, at the point that asked for it; or, asked
    // for after a handler, where that handler's frame returns to.
    std::uintptr_t pc = context_pc(uc);
    run_handler(signo, info, uc, saved_errno, true,
                own_code(pc) || preemptible_at(pc, context_sp(uc)));
    return;
  }
  if (synchronous(signo, info)) {
    if (action_of(signo).is_handler()) {
      run_handler(signo, info, uc, saved_errno, false,
                  preemptible_at(context_pc(uc), context_sp(uc)));
    } else {
      on_death(signo, info, context);  // the default action (a fault faults again)
      errno = saved_errno;
    }
    return;
  }
  Thread* self = current;
  Thread* target = info->si_code == SI_TKILL ? self : nullptr;
  if (!target && threads_named) {
    bool named;
    target = named_thread(info, &named);
    if (named && !target) {  // for a thread that has ended
      errno = saved_errno;
      return;
    }
  }
  std::uintptr_t pc = context_pc(uc);
  if (self->state != ThreadState::running || in_tick_work || sanitizer_switch_in_flight ||
      !interruptible_pc(pc)) {
    defer_arrival(*info, target);
    tick_due = true;
    request_retry();
    errno = saved_errno;
    return;
  }
  if (handlers_active) {
    std::uint64_t interrupted_mask = to_bits(uc->uc_sigmask);
    check_handlers_left(context_sp(uc), &interrupted_mask);
  }
  if (route(*info, target, true) == Routed::run_here) {
    run_handler(signo, info, uc, saved_errno, true, preemptible_at(pc, context_sp(uc)));
    return;
  }
  errno = saved_errno;
}

// loomkit: signal context
void check_handlers_left(std::uintptr_t sp, const std::uint64_t* mask_now) {
  bool left = false;
  while (handlers_active > 0 && handlers_active <= recorded &&
         !still_inside(activations[handlers_active - 1], sp)) {
    handlers_active = handlers_active - 1;
    left = true;
  }
  if (!left) return;
  Thread* self = current;
  std::uint64_t k = mask_now ? *mask_now & ~tick_bit() : read_kernel_mask();
  set_thread_mask(self, k | (self->signal_mask & tick_bit()));
  if (!mask_now) kernel_mask = k;
  forget_alt_stack();
  sync_alt_stack(self);
  recheck_held_signals();
}

// What a thread that waits inside its handlers keeps while others run: on
// its own stack, in the frame of its wait (park_leaving_handlers).
// Deeper nests wait as before (in the kernel).
constexpr int carried = 8;
struct HandlerState {
  int depth;
  AltStack kernel_alt;
  Activation activations[carried];
};

bool handlers_may_hand_over() {
  int depth = handlers_active;
  if (depth > carried || current->state != ThreadState::running) return false;
  for (int i = 0; i < depth; ++i) {
    const Activation& a = activations[i];
    // The kernel's frame or the wrapper on the fault stack, which the next
    // thread's signals may need; or code that may hold a C library lock.
    if (!a.switchable || a.wrapper_region == on_fault || a.handler_region == on_fault) return false;
  }
  return true;
}

void return_to_handlers(Thread* t) {
  HandlerState* s = t->handlers_saved;
  t->handlers_saved = nullptr;
  for (int i = 0; i < s->depth; ++i) activations[i] = s->activations[i];
  handlers_active = s->depth;
  put_kernel_alt_stack(s->kernel_alt);
}

Wake park_leaving_handlers(ThreadQueue* queue, WaitKind kind, const void* object,
                           std::int64_t deadline) {
  Thread* self = current;
  HandlerState s;
  s.depth = handlers_active;
  for (int i = 0; i < s.depth; ++i) s.activations[i] = activations[i];
  s.kernel_alt = kernel_alt_stack();
  self->handlers_saved = &s;
  handlers_active = 0;
  Wake w = park(queue, kind, object, deadline);
  // The switch back has restored them (arrive_with_signals), unless the
  // wait ended without one.
  if (self->handlers_saved) return_to_handlers(self);
  return w;
}

bool caller_in_handler() {
  // This frame lies below the caller's: inside any handler the caller is in.
  return in_handler(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

void handlers_left_by_end() {
  handlers_active = 0;
  forget_alt_stack();
}

}  // namespace loomkit
