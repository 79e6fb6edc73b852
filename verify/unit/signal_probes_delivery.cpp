// Who gets which signal: the thread that does not block a process's signal,
// sigwait and queued real-time signals, pthread_kill's edges, default
// actions, what stays pending (and for whom), sigsuspend's mask.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

#include "signal_probes.h"

namespace probes {
namespace {

void* report_pending(void*) {
  sigset_t p;
  sigpending(&p);
  return reinterpret_cast<void*>(intptr_t{sigismember(&p, SIGUSR1) * 2 + blocked_now(SIGUSR1)});
}

void new_thread_has_no_pending_signals() {
  on(SIGUSR1, note_handled);
  block({SIGUSR1});
  raise(SIGUSR1);
  sigset_t p;
  sigpending(&p);
  CHECK(sigismember(&p, SIGUSR1));
  void* r;
  pthread_join(start(report_pending), &r);
  CHECK_MSG(r == reinterpret_cast<void*>(1), "new thread: pending*2 + blocked = %ld",
            long(reinterpret_cast<intptr_t>(r)));
  CHECK(handled == 0);
  unblock({SIGUSR1});
  CHECK(handled == 1);
  CHECK(pthread_equal(handled_by, pthread_self()));
}

std::atomic<int> acceptor_ready{0};
void* accept_and_pause(void*) {
  unblock({SIGUSR1});
  acceptor_ready = 1;
  while (!handled) pause();
  return nullptr;
}

// kill of our own pid (or a signal from another process) goes to the thread
// that does not block it, while the one that sent it spins.
void process_signal(bool from_outside) {
  on(SIGUSR1, note_handled);
  block({SIGUSR1});
  pthread_t t = start(accept_and_pause);
  CHECK(wait_until(acceptor_ready));
  usleep(50'000);
  if (from_outside)
    send_from_outside(SIGUSR1, 20);
  else
    CHECK(kill(getpid(), SIGUSR1) == 0);
  double until = now_ms() + 2000;
  while (!handled && now_ms() < until) {
  }
  CHECK_MSG(handled, "the thread that does not block the signal never ran its handler");
  CHECK(pthread_equal(handled_by, t));
  pthread_join(t, nullptr);
  reap_children();
}

// The sigwait idiom: every thread blocks SIGTERM (whose default would end
// the process), one waits for it.
std::atomic<int> waited_signal{0};
void* wait_for_term(void*) {
  sigset_t set = set_of({SIGTERM});
  int s = 0;
  if (sigwait(&set, &s) == 0) waited_signal = s;
  return nullptr;
}

void sigwait_takes_process_signal(bool from_outside) {
  block({SIGTERM});
  pthread_t t = start(wait_for_term);
  usleep(50'000);
  if (from_outside)
    send_from_outside(SIGTERM, 20);
  else
    kill(getpid(), SIGTERM);
  double until = now_ms() + 2000;
  while (!waited_signal && now_ms() < until) {
  }
  CHECK_MSG(waited_signal == SIGTERM, "sigwait got %d", waited_signal.load());
  pthread_join(t, nullptr);
  reap_children();
}

// Real-time signals queue, with their values; sigtimedwait times out without
// loomkit's tick cutting it short.
std::atomic<int> queued_values{0};
void* wait_queued(void*) {
  sigset_t set = set_of({SIGRTMIN + 1});
  siginfo_t info;
  for (int i = 0; i < 3; ++i)
    if (sigwaitinfo(&set, &info) == SIGRTMIN + 1 && info.si_code == SI_QUEUE &&
        info.si_value.sival_int == 40 + i)
      queued_values.fetch_add(1);
  return nullptr;
}

void queued_signals() {
  block({SIGRTMIN + 1, SIGUSR2});
  for (int i = 0; i < 3; ++i) CHECK(sigqueue(getpid(), SIGRTMIN + 1, sigval{40 + i}) == 0);
  pthread_join(start(wait_queued), nullptr);
  CHECK_MSG(queued_values == 3, "%d of 3 queued values came", queued_values.load());
  queued_values = 0;
  pthread_t t = start(wait_queued);
  usleep(50'000);
  for (int i = 0; i < 3; ++i) CHECK(pthread_sigqueue(t, SIGRTMIN + 1, sigval{40 + i}) == 0);
  pthread_join(t, nullptr);
  CHECK(queued_values == 3);

  Spinner busy;
  sigset_t set = set_of({SIGUSR2});
  timespec wait{0, 300'000'000};
  double t0 = now_ms();
  CHECK(sigtimedwait(&set, nullptr, &wait) == -1 && errno == EAGAIN);
  CHECK_MSG(now_ms() - t0 >= 290, "sigtimedwait ended after %.0f ms", now_ms() - t0);
  timespec zero{0, 0}, bad{0, 2'000'000'000};
  CHECK(sigtimedwait(&set, nullptr, &zero) == -1 && errno == EAGAIN);
  CHECK(sigtimedwait(&set, nullptr, &bad) == -1 && errno == EINVAL);
}

void* quick(void*) { return nullptr; }

void pthread_kill_edges() {
  pthread_t t = start(quick);
  usleep(50'000);  // ended, not joined
  CHECK(pthread_kill(t, 0) == 0);
  CHECK(pthread_kill(t, SIGUSR1) == 0);
  CHECK(pthread_kill(pthread_self(), 65) == EINVAL);
  CHECK(pthread_kill(pthread_self(), -1) == EINVAL);
  CHECK(pthread_kill(pthread_self(), 0) == 0);
  CHECK(raise(65) == -1 && errno == EINVAL);
  CHECK(kill(getpid(), 65) == -1 && errno == EINVAL);
  pthread_join(t, nullptr);
#ifdef ON_LOOMKIT
  CHECK(pthread_kill(t, 0) == ESRCH);  // a stale handle (on the host: undefined)
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  CHECK(sigaction(SIGRTMIN + 6, &act, nullptr) == -1 && errno == EINVAL);
  CHECK(signal(SIGRTMIN + 6, SIG_DFL) == SIG_ERR);
  CHECK(kill(getpid(), SIGRTMIN + 6) == -1 && errno == EINVAL);
  CHECK(pthread_kill(pthread_self(), SIGRTMIN + 6) == EINVAL);
#endif
}

// The default action of a signal sent to one thread ends the process.
void* wait_on_sem(void*) {
  sem_wait(&sem);
  return nullptr;
}
void default_action_ends_process() {
  sem_init(&sem, 0, 0);
  pthread_t t = start(wait_on_sem);
  usleep(50'000);
  pthread_kill(t, SIGTERM);
  usleep(2'000'000);
}

#ifndef __SANITIZE_ADDRESS__
// SIGSEGV or SIGBUS sent from outside, with no fault behind it (nothing
// that faults again), ends the process by its default action all the same.
void sent_fault_signal_ends_process(int signo) {
  send_from_outside(signo, 20);
  usleep(2'000'000);
}
#endif

// A signal every thread blocks stays pending for the process; the first
// thread to unblock it takes it (here: its default action).
void pending_until_unblocked() {
  block({SIGTERM});
  sem_init(&sem, 0, 0);
  pthread_t t = start(wait_on_sem);
  kill(getpid(), SIGTERM);
  usleep(100'000);
  sigset_t p;
  sigpending(&p);
  if (!sigismember(&p, SIGTERM)) std::_Exit(3);
  unblock({SIGTERM});
  pthread_join(t, nullptr);
}

// A fork's child starts with nothing pending; the parent keeps its own.
void fork_child_has_no_pending_signals() {
  on(SIGUSR1, note_handled);
  block({SIGUSR1});
  raise(SIGUSR1);
  pid_t child = fork();
  if (child == 0) {
    sigset_t p;
    sigpending(&p);
    bool had = sigismember(&p, SIGUSR1);
    unblock({SIGUSR1});
    _exit(had ? 1 : handled ? 2 : 0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  CHECK_MSG(WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "child: %d (1: pending, 2: its handler ran)", WEXITSTATUS(status));
  CHECK(handled == 0);
  unblock({SIGUSR1});
  CHECK(handled == 1);
}

// SIG_IGN throws a pending signal away.
void ignore_discards_pending() {
  block({SIGUSR1});
  raise(SIGUSR1);
  signal(SIGUSR1, SIG_IGN);
  sigset_t p;
  sigpending(&p);
  CHECK(!sigismember(&p, SIGUSR1));
  unblock({SIGUSR1});
}

// --- Waits for signals ------------------------------------------------------

std::atomic<int> suspended_result{0};
std::atomic<int> blocked_in_suspend_handler{-1};
void in_suspend_handler(int) { blocked_in_suspend_handler = blocked_now(SIGUSR1); }
void* suspend_until_usr1(void*) {
  block({SIGUSR1});
  sigset_t none = set_of({});
  int r = sigsuspend(&none);
  suspended_result = r == -1 && errno == EINTR && blocked_now(SIGUSR1) ? 1 : 2;
  return nullptr;
}

void sigsuspend_mask() {
  on(SIGUSR1, in_suspend_handler);
  Spinner busy;
  pthread_t t = start(suspend_until_usr1);
  usleep(200'000);
  CHECK(suspended_result == 0);
  pthread_kill(t, SIGUSR1);
  pthread_join(t, nullptr);
  CHECK(suspended_result == 1);
  CHECK(blocked_in_suspend_handler == 1);
  // Pending and unblocked by the suspension's mask: at once.
  block({SIGUSR1});
  raise(SIGUSR1);
  sigset_t none = set_of({});
  double t0 = now_ms();
  CHECK(sigsuspend(&none) == -1 && errno == EINTR);
  CHECK(now_ms() - t0 < 100);
  CHECK(blocked_now(SIGUSR1));
  unblock({SIGUSR1});
}

// A signalfd, with its signal blocked in every thread as signalfd(2) asks,
// reads what is sent to the process or to the reading thread, whether the
// reader blocks in read or in poll or epoll_wait first, and whoever sends.
enum class Sender { kill_process, pthread_kill_reader, reader_raises };
enum class Reader { read, poll_then_read, epoll_then_read };
struct SignalfdCase {
  Sender sender;
  Reader reader;
  int fd = -1;
  std::atomic<int> parked{0};
  std::atomic<int> got{0};  // the signal read, or -1: a wait failed
};

void* read_signalfd(void* arg) {
  auto c = static_cast<SignalfdCase*>(arg);
  if (c->sender == Sender::reader_raises) raise(SIGUSR1);
  c->parked = 1;
  if (c->reader == Reader::poll_then_read) {
    pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) c->got = -1;
  } else if (c->reader == Reader::epoll_then_read) {
    int ep = epoll_create1(0);
    epoll_event e{};
    e.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
    if (epoll_wait(ep, &e, 1, 5000) != 1) c->got = -1;
    close(ep);
  }
  if (c->got == 0) {
    signalfd_siginfo si;
    c->got = read(c->fd, &si, sizeof si) == sizeof si ? int(si.ssi_signo) : -1;
  }
  return nullptr;
}

void signalfd_reads_what_every_thread_blocks() {
  block({SIGUSR1});
  sigset_t set = set_of({SIGUSR1});
  int fd = signalfd(-1, &set, SFD_CLOEXEC);
  CHECK(fd >= 0);
  const char* senders[] = {"kill", "pthread_kill", "raise"};
  const char* readers[] = {"read", "poll", "epoll"};
  for (Sender sender : {Sender::kill_process, Sender::pthread_kill_reader, Sender::reader_raises}) {
    for (Reader reader : {Reader::read, Reader::poll_then_read, Reader::epoll_then_read}) {
      SignalfdCase c{sender, reader, fd};
      pthread_t t = start(read_signalfd, &c);
      CHECK(wait_until(c.parked));
      usleep(20'000);  // in its wait by now
      if (sender == Sender::kill_process) CHECK(kill(getpid(), SIGUSR1) == 0);
      if (sender == Sender::pthread_kill_reader) CHECK(pthread_kill(t, SIGUSR1) == 0);
      pthread_join(t, nullptr);
      CHECK_MSG(c.got == SIGUSR1, "sent by %s, waited in %s: read %d", senders[int(sender)],
                readers[int(reader)], c.got.load());
      sigset_t pending;
      sigpending(&pending);
      CHECK(!sigismember(&pending, SIGUSR1));
    }
  }
  close(fd);
}

}  // namespace

Probes delivery_probes() {
  return {
      {"new_thread_has_no_pending_signals", new_thread_has_no_pending_signals},
      {"process_signal_to_accepting_thread", [] { process_signal(false); }},
      {"outside_signal_to_accepting_thread", [] { process_signal(true); }},
      {"sigwait_takes_kill", [] { sigwait_takes_process_signal(false); }},
      {"sigwait_takes_outside_signal", [] { sigwait_takes_process_signal(true); }},
      {"queued_signals", queued_signals},
      {"pthread_kill_edges", pthread_kill_edges},
      {"default_action_ends_process", default_action_ends_process, SIGTERM},
      {"pending_until_unblocked", pending_until_unblocked, SIGTERM},
#ifndef __SANITIZE_ADDRESS__  // its runtime's own handler takes them on the host
      {"sent_sigsegv_ends_process", [] { sent_fault_signal_ends_process(SIGSEGV); }, SIGSEGV},
      {"sent_sigbus_ends_process", [] { sent_fault_signal_ends_process(SIGBUS); }, SIGBUS},
#endif
      {"ignore_discards_pending", ignore_discards_pending},
      {"fork_child_has_no_pending_signals", fork_child_has_no_pending_signals},
      {"sigsuspend_mask", sigsuspend_mask},
      {"signalfd_reads_what_every_thread_blocks", signalfd_reads_what_every_thread_blocks},
  };
}

}  // namespace probes
