// Raw system calls.
//
// Some libraries make system calls with their own syscall instruction rather
// than through the C library: libgomp waits and wakes on futexes so. Such a
// wait would put the one kernel thread to sleep, and the thread that would
// wake it could never run. loomkit therefore has the kernel trap them: its
// syscall user dispatch (prctl PR_SET_SYSCALL_USER_DISPATCH) lets every call
// made from the C library's code through, and turns a call made anywhere
// else into a SIGSYS while the dispatch switch is closed
// (arch/syscall_dispatch.h). loomkit's own calls open the switch for their
// one instruction (raw_syscall.h, DispatchOpen); so the calls trapped are
// exactly those of code outside loomkit and the C library (the program's,
// libgomp's, the dynamic linker's, the vDSO's fallbacks, a sanitizer
// runtime's).
//
// The trap is not free: with it on, every system call of the process, the C
// library's too, takes the kernel's slower entry (about 30 ns more). So by
// default (LOOMKIT_RAW_CALLS=auto) it goes on only once raw calls are seen:
// at start or after a dlopen when libgomp is loaded, or when a tick finds
// the thread just past (or, restarting, at) a system call instruction
// where a switch is safe, as it finds one that waits in the kernel. With
// preemption off and no timed wait no tick comes: such a program needs
// LOOMKIT_RAW_CALLS=on. A chosen schedule turns it on at start.
//
// The SIGSYS handler (on_raw_call) serves the futex waits and wakes
// (futex.h), and the calls that may block (serve_blocking_raw_call: read,
// poll, nanosleep, io_getevents, ...), when the call was made where a switch
// is safe (preemptible_at) by the running thread outside any program
// handler: the thread parks as it would in syscall() or in loomkit's
// function of the same name, inside the handler, the way a tick preempts
// inside its own; the result goes into the context's %rax. Every other
// trapped call is made where it was asked for: the handler returns into
// loomkit_raw_passthrough, which makes it with the program's registers and
// the switch open, and jumps back. A call made from there is therefore exact
// even when it depends on its stack or its signal frame (rt_sigreturn,
// clone, vfork, rt_sigprocmask).
//
// The kernel keeps no dispatch across fork, clone or execve: a program
// exec'd, and a child of clone or vfork, are never trapped; a fork's child
// turns it on again (restart_raw_calls_after_fork).
//
// A SIGSYS the kernel forces while SIGSYS is blocked kills the process, so
// while the trap is on the kernel never blocks it (set_kernel_mask), whatever
// the threads' masks. A SIGSYS that is not a dispatch (a seccomp filter's,
// one sent by kill) goes to loomkit's wrapper as any signal with a program
// handler does, or to the default action.

#include "services/raw_calls.h"

#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "arch/raw_syscall.h"
#include "arch/signal_context.h"
#include "arch/syscall_dispatch.h"
#include "base/settings.h"
#include "base/signal_set.h"
#include "base/stats.h"
#include "core/hooks.h"
#include "core/sanitizer_stacks.h"
#include "core/scheduler.h"
#include "core/unsafe_code.h"
#include "services/futex.h"
#include "services/signals/actions.h"

namespace loomkit {

namespace {

#ifndef SYS_USER_DISPATCH
constexpr int sys_user_dispatch = 2;
#else
constexpr int sys_user_dispatch = SYS_USER_DISPATCH;
#endif

// The C library's executable segment: the one region whose calls the
// kernel never traps.
std::uintptr_t libc_text = 0;
std::uintptr_t libc_text_size = 0;

struct Search {
  std::uintptr_t inside;
  std::uintptr_t start, size;
};

int find_segment(dl_phdr_info* info, std::size_t, void* data) {
  auto s = static_cast<Search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (s->inside - start < ph.p_memsz) {
      s->start = start;
      s->size = ph.p_memsz;
      return 1;
    }
  }
  return 0;
}

bool dispatch_on() {
  long r = raw_syscall(SYS_prctl, PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, libc_text,
                       libc_text_size, &loomkit_syscall_selector);
  if (r != 0) return false;
  loomkit_syscall_selector = SYSCALL_DISPATCH_FILTER_BLOCK;
  return true;
}

// A SIGSYS that is no dispatch: as if loomkit's wrapper had it, or the
// default action (the process ends by SIGSYS).
// loomkit: signal context
void pass_on(siginfo_t* info, void* context) {
  Action a = action_of(SIGSYS);
  if (a.is_handler()) {
    // The wrapper runs with every signal blocked, as the kernel gives it.
    std::uint64_t all = ~std::uint64_t{0};
    raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
    on_signal(SIGSYS, info, context);
    return;
  }
  if (a.is_ignore()) return;
  kernel_default(SIGSYS);
  raw_syscall(SYS_tgkill, raw_syscall(SYS_getpid), raw_syscall(SYS_gettid), SIGSYS);
}

// Whether the trapped call may be served here: by the running thread, at an
// instruction where a switch is safe, outside every program handler (where
// nothing switches: the call then waits in the kernel, as other waits there
// do).
// loomkit: signal context
bool may_serve(std::uintptr_t pc, std::uintptr_t sp) {
  if (current->state != ThreadState::running || in_tick_work || sanitizer_switch_in_flight)
    return false;
  if (!preemptible_at(pc, sp)) return false;
  if (handlers_active) check_handlers_left(sp, nullptr);
  return handlers_active == 0;
}

// A futex call, served as syscall() serves it, or one that may block, as
// loomkit's function of the same name serves it: the thread may park here,
// inside the handler, and the result goes where the call's would.
// loomkit: signal context, a gate: called there only at a safe point, whose rules hold below
bool serve_trapped_call(const TrappedCall& call, void* context) {
  long r;
  if (call.number == SYS_futex) {
    r = serve_futex(reinterpret_cast<std::uint32_t*>(call.args[0]), static_cast<int>(call.args[1]),
                    static_cast<std::uint32_t>(call.args[2]),
                    reinterpret_cast<const timespec*>(call.args[3]),
                    static_cast<std::uint32_t>(call.args[5]));
    if (r == futex_not_served) return false;
  } else {
    r = serve_blocking_raw_call(call.number, call.args);
    if (r == raw_call_not_served) return false;
  }
  ++stats.raw_calls_served;
  set_call_result(context, r);
  return true;
}

// loomkit: signal context
void on_raw_call(int, siginfo_t* info, void* context);

bool trapped = false;
bool can_trap = false;  // the C library's code found, the setting allows it

// Valgrind hands the prctl to the kernel, which then traps Valgrind's own
// system calls: the process would end by SIGSYS.
bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  if (RUNNING_ON_VALGRIND) return true;
#endif
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "vgpreload");
}

bool named(const char* path, const char* prefix) {
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  return std::strncmp(base, prefix, std::strlen(prefix)) == 0;
}

int find_known_library(dl_phdr_info* info, std::size_t, void*) {
  return info->dlpi_name && named(info->dlpi_name, "libgomp.so") ? 1 : 0;
}

// loomkit: signal context
void turn_on() {
  if (trapped || !can_trap) return;
  raw_calls_watched = false;
  own_sigsys(on_raw_call);
  trapped = dispatch_on();
  if (!trapped) {
    own_sigsys(nullptr);  // a kernel without it: nothing is trapped
    return;
  }
  // A forced SIGSYS that is blocked ends the process: never blocked from now.
  std::uint64_t sigsys = signal_bit(SIGSYS);
  raw_syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &sigsys, nullptr, sizeof sigsys);
  kernel_mask &= ~sigsys;
}

// loomkit: signal context
void on_raw_call(int, siginfo_t* info, void* context) {
  if (info->si_code != sys_user_dispatch) {
    pass_on(info, context);
    return;
  }
  int saved = errno;
  std::uintptr_t pc = context_pc(context);
  auto call_at = pc - syscall_instruction_size;
  if (call_at == reinterpret_cast<std::uintptr_t>(loomkit_raw_passthrough_call)) {
    // A signal handler between the pass-through's opening of the switch and
    // its call closed it again: open it once more.
    set_context_pc(context, reinterpret_cast<std::uintptr_t>(&loomkit_raw_passthrough));
    errno = saved;
    return;
  }
  ++stats.raw_calls_trapped;
  TrappedCall call = trapped_call(context);
  if ((call.number == SYS_futex || blocking_raw_call_known(call.number)) &&
      may_serve(pc, context_sp(context)) && serve_trapped_call(call, context)) {
    errno = saved;
    return;
  }
  loomkit_passthrough_return = pc;
  set_context_pc(context, reinterpret_cast<std::uintptr_t>(&loomkit_raw_passthrough));
  errno = saved;
}

}  // namespace

bool raw_calls_watched = false;

void start_raw_calls() {
  if (settings().raw_calls == RawCallsSetting::off) return;
  // A sanitizer's runtime makes its own system calls everywhere, loomkit's
  // signal handlers included, where a trap would end the process.
  if (sanitizer_runtime_loaded || under_valgrind()) return;
  void* libc_syscall = dlsym(RTLD_NEXT, "syscall");
  if (!libc_syscall) return;
  Search s{reinterpret_cast<std::uintptr_t>(libc_syscall), 0, 0};
  if (dl_iterate_phdr(find_segment, &s) == 0) return;
  libc_text = s.start;
  libc_text_size = s.size;
  can_trap = true;
  // Under a chosen schedule from start too: there no time slices run, so no
  // tick may ever come to see a raw wait, and when one came would be a
  // matter of real time, not of the schedule.
  if (settings().raw_calls == RawCallsSetting::on || settings().schedule != ScheduleKind::fifo) {
    turn_on();
    return;
  }
  raw_calls_watched = true;
  notice_loaded_objects();
}

void notice_loaded_objects() {
  if (trapped || !can_trap) return;
  if (dl_iterate_phdr(find_known_library, nullptr) != 0) turn_on();
}

// loomkit: signal context
void notice_raw_call(std::uintptr_t pc, void* context) {
  // Only where a trapped futex call could be served: never in loomkit, the
  // C library, the dynamic linker or the vDSO (whose fallbacks serve
  // loomkit's own clock reads).
  if (!preemptible_pc(pc) || !in_loaded_code(pc)) return;
  // The instruction just run (its page is this one), or the one about to
  // run again: the kernel restarts an interrupted call from it.
  auto code = reinterpret_cast<const unsigned char*>(pc);
  bool after = (pc & 4095) >= syscall_instruction_size && code[-2] == 0x0f && code[-1] == 0x05;
  bool at = (pc & 4095) <= 4096 - syscall_instruction_size && code[0] == 0x0f && code[1] == 0x05;
  if (!after && !at) return;
  turn_on();
  if (trapped) sigdelset(&static_cast<ucontext_t*>(context)->uc_sigmask, SIGSYS);
}

void restart_raw_calls_after_fork() {
  loomkit_syscall_selector = SYSCALL_DISPATCH_FILTER_ALLOW;
  if (trapped) trapped = dispatch_on();
}

bool raw_calls_trapped() { return trapped; }

}  // namespace loomkit
