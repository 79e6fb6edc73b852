// poll, select and epoll_wait park only their caller, keep their time-outs
// whatever else runs, and give the kernel's answers. Run once per I/O back
// end.
#include "io_child.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/syscall.h>

#include <vector>

using namespace io_test;

namespace {

// Writes one byte into each pipe in turn, yielding in between.
struct Feeder {
  // Write ends in the order they are fed. The test lists them as 2, 0, 1, so the order of
  // readiness differs from the order of the pipes array.
  std::vector<int> fds;
  static void* run(void* arg) {
    auto f = static_cast<Feeder*>(arg);
    for (int fd : f->fds) {
      // The yields give the waiting thread turns to take a byte and wait again, so the events tend
      // to arrive one by one and not as a single batch.
      for (int i = 0; i < 3; ++i) pthread_yield();
      // A failed write travels to the test as a non-null thread result, picked up by pthread_join.
      if (write(fd, "x", 1) != 1) return reinterpret_cast<void*>(1);
    }
    return nullptr;
  }
};

// The three loops a server writes: each gathers the three events.
using Loop = int (*)(Pipe (&pipes)[3]);

// Returns 3 once each pipe has given its byte, or -1 if poll fails. A pipe gets a single byte, so
// counting bytes read is the same as counting pipes served.
int poll_loop(Pipe (&pipes)[3]) {
  pollfd fds[3];
  // Set up once, outside the loop: poll rewrites revents but leaves fd and events alone.
  for (int i = 0; i < 3; ++i) fds[i] = {pipes[i].r, POLLIN, 0};
  int seen = 0;
  while (seen < 3) {
    int n = poll(fds, 3, -1);
    if (n <= 0) return -1;
    for (auto& p : fds) {
      if (p.revents & POLLIN) {
        char c;
        // The byte has to be taken out. poll reports a level, not a change, so a byte left in the
        // pipe would make each later call return at once.
        if (read(p.fd, &c, 1) == 1) ++seen;
      }
    }
  }
  return seen;
}

int select_loop(Pipe (&pipes)[3]) {
  int seen = 0;
  while (seen < 3) {
    // select overwrites the set with the descriptors that are ready, so it is rebuilt in each
    // round. Reusing the old one would lose the pipes that were idle last time.
    fd_set r;
    FD_ZERO(&r);
    int top = 0;
    for (auto& p : pipes) {
      FD_SET(p.r, &r);
      top = std::max(top, p.r);
    }
    // The first argument is the highest descriptor plus one, not a number of descriptors: read
    // ends 5, 7 and 9 need 10.
    int n = select(top + 1, &r, nullptr, nullptr, nullptr);
    if (n <= 0) return -1;
    for (auto& p : pipes) {
      if (FD_ISSET(p.r, &r)) {
        char c;
        if (read(p.r, &c, 1) == 1) ++seen;
      }
    }
  }
  return seen;
}

int epoll_loop(Pipe (&pipes)[3]) {
  int ep = epoll_create1(0);
  for (auto& p : pipes) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The kernel hands this value back with the event, and it is the loop's one link from an event
    // to the pipe to read.
    ev.data.fd = p.r;
    epoll_ctl(ep, EPOLL_CTL_ADD, p.r, &ev);
  }
  int seen = 0;
  while (seen < 3) {
    // Room for four with three pipes registered, so a single call can report them all. The
    // registration is level-triggered: a pipe not yet read would be reported again.
    epoll_event evs[4];
    int n = epoll_wait(ep, evs, 4, -1);
    if (n <= 0) return -1;
    for (int i = 0; i < n; ++i) {
      char c;
      if (read(evs[i].data.fd, &c, 1) == 1) ++seen;
    }
  }
  close(ep);
  return seen;
}

struct LoopCase {
  const char* name;
  Loop loop;
};

const LoopCase loops[] = {{"poll", poll_loop}, {"select", select_loop}, {"epoll_wait", epoll_loop}};

TEST(Loops, EachGathersEventsThatAnotherThreadMakes) {
  in_child([] {
    for (const auto& c : loops) {
      Pipe pipes[3];
      Feeder feeder{{pipes[2].w, pipes[0].w, pipes[1].w}};
      pthread_t t;
      ASSERT_EQ(pthread_create(&t, nullptr, Feeder::run, &feeder), 0);
      // The loop waits on this thread without a time-out, so it reaches 3 only if the feeder gets
      // to run during the wait.
      EXPECT_EQ(c.loop(pipes), 3) << c.name;
      void* r;
      // The join must come before the end of the iteration, where the feeder and the pipes, which
      // the thread uses by pointer and number, go out of scope.
      pthread_join(t, &r);
      EXPECT_EQ(r, nullptr) << c.name;
    }
  });
}

// A time-out on an idle pipe while another thread keeps the processor busy:
// the call returns 0 once the time has passed, never EINTR from loomkit's
// tick, and never early.
using Timed = int (*)(int fd, int ms);

// Each entry converts milliseconds into the form its call takes, waits for input on fd and passes
// the result on, so 0 means that the time ran out.
const struct TimedCase {
  const char* name;
  Timed call;
} timed[] = {
    {"poll", [](int fd, int ms) {
       pollfd p{fd, POLLIN, 0};
       return poll(&p, 1, ms);
     }},
    {"ppoll", [](int fd, int ms) {
       pollfd p{fd, POLLIN, 0};
       // The nanosecond part must stay below one billion, hence the split: 200 ms gives {0,
       // 200000000} and 1500 ms would give {1, 500000000}.
       timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
       return ppoll(&p, 1, &ts, nullptr);
     }},
    {"select", [](int fd, int ms) {
       fd_set r;
       FD_ZERO(&r);
       FD_SET(fd, &r);
       // The same split in microseconds: 200 ms gives {0, 200000}.
       timeval tv{ms / 1000, (ms % 1000) * 1000L};
       int n = select(fd + 1, &r, nullptr, nullptr, &tv);
       // The time not slept is left in the time-out: none.
       return n == 0 && (tv.tv_sec != 0 || tv.tv_usec != 0) ? -2 : n;
     }},
    {"pselect", [](int fd, int ms) {
       fd_set r;
       FD_ZERO(&r);
       FD_SET(fd, &r);
       timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
       return pselect(fd + 1, &r, nullptr, nullptr, &ts, nullptr);
     }},
    {"epoll_wait", [](int fd, int ms) {
       int ep = epoll_create1(0);
       epoll_event ev{};
       ev.events = EPOLLIN;
       epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
       int n = epoll_wait(ep, &ev, 1, ms);
       close(ep);
       return n;
     }},
    {"epoll_pwait2", [](int fd, int ms) {
       int ep = epoll_create1(0);
       epoll_event ev{};
       ev.events = EPOLLIN;
       epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
       timespec ts{ms / 1000, (ms % 1000) * 1'000'000L};
       // Takes a timespec where epoll_wait takes whole milliseconds, so the time-out goes through
       // a different conversion.
       int n = epoll_pwait2(ep, &ev, 1, &ts, nullptr);
       close(ep);
       return n;
     }},
};

TEST(Timeouts, PassWholeWhileAnotherThreadRunsAndNoTickInterrupts) {
  in_child([] {
    Counter counter;
    counter.start();
    for (const auto& c : timed) {
      Pipe p;
      double start = now_s();
      // Cleared so that a failure message shows the error of this call and not one left from an
      // earlier call.
      errno = 0;
      int n = c.call(p.r, 200);
      double took = now_s() - start;
      EXPECT_EQ(n, 0) << c.name << ": " << std::strerror(errno);
      // Accepts from 0.198 s to just under 1.2 s. A wait cut short falls below the first bound,
      // while a caller that gets the processor back late still has a second of slack.
      EXPECT_GE(took, 0.2 - 0.002) << c.name;
      EXPECT_LT(took, 1.2) << c.name;
    }
    counter.finish();
    EXPECT_GT(counter.count, 0);
    // Without a preemption in this run the results above would say nothing about ticks, so the
    // test insists on at least one.
    EXPECT_GT(stats_now().preemptions, 0u) << "the ticks were running";
  });
}

TEST(Timeouts, AZeroTimeoutNeverParks) {
  in_child([] {
    Counter counter;
    counter.start();
    pthread_yield();
    Pipe p;
    // Read after the yield, so that the switch made by the yield itself is not counted against the
    // calls below.
    auto before = stats_now().switches;
    // One pipe serves the whole table, because nothing is written to it and a zero time-out leaves
    // it as it was.
    for (const auto& c : timed) EXPECT_EQ(c.call(p.r, 0), 0) << c.name;
    EXPECT_EQ(stats_now().switches, before) << "no switch: nothing parked";
    counter.finish();
  });
}

struct Polled {
  Pipe pipe;
  // poll cannot return -2, so an unchanged value proves that no call has returned.
  int result = -2;
};

// Has no exit but cancellation. The result is stored after poll returns, so a cancel acted on
// inside the first poll leaves it at -2.
void* poll_forever(void* arg) {
  auto p = static_cast<Polled*>(arg);
  pollfd f{p->pipe.r, POLLIN, 0};
  for (;;) p->result = poll(&f, 1, -1);
}

TEST(Poll, IsACancellationPoint) {
  in_child([] {
    Polled p;
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, poll_forever, &p), 0);
    // Lets the thread get into poll first. A cancel sent before that would be pending when poll is
    // called, and the test would not show that a waiting poll is woken.
    for (int i = 0; i < 5; ++i) pthread_yield();
    ASSERT_EQ(pthread_cancel(t), 0);
    void* r;
    ASSERT_EQ(pthread_join(t, &r), 0);
    EXPECT_EQ(r, PTHREAD_CANCELED);
    EXPECT_EQ(p.result, -2);
  });
}

// select ignores descriptors beyond the process's table: a wait on one
// keeps its time-out (the engine would see it as invalid at once).
TEST(Select, ADescriptorPastTheTableIsIgnoredAndTheTimeoutKept) {
  in_child([] {
    Counter counter;
    counter.start();
    fd_set s;
    FD_ZERO(&s);
    // 900 is below FD_SETSIZE, which is 1024 on Linux, so FD_SET stays inside the set, yet it is
    // far above the numbers the test has open.
    FD_SET(900, &s);
    timeval tv{0, 200'000};
    double start = now_s();
    // The count must be 901 for descriptor 900 to fall within the range select is asked to look
    // at.
    EXPECT_EQ(select(901, &s, nullptr, nullptr, &tv), 0) << std::strerror(errno);
    double took = now_s() - start;
    counter.finish();
    EXPECT_GE(took, 0.2 - 0.002);
    EXPECT_LT(took, 1.2);
    EXPECT_GT(counter.count, 1000) << "and the other thread ran meanwhile";
  });
}

TEST(Ppoll, TheMaskHoldsForTheWaitOnly) {
  in_child([] {
    Counter counter;
    counter.start();
    sigset_t during, before, after;
    sigemptyset(&during);
    sigaddset(&during, SIGUSR1);
    // With a null new set the call changes nothing and just reports the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    Pipe p;
    pollfd f{p.r, POLLIN, 0};
    timespec ts{0, 20'000'000};
    EXPECT_EQ(ppoll(&f, 1, &ts, &during), 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // Compares the one signal that the wait's mask adds. If SIGUSR1 was unblocked before, a mask
    // left in place would show as 1 against 0.
    EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
    counter.finish();
  });
}

// --- Bad input: the kernel's own results --------------------------------

char* volatile bad = reinterpret_cast<char*>(8);

// ours uses the library function and kernels makes the same request through syscall, which also
// reports errors as -1 with errno. Both get the read end of a pipe holding four bytes and an epoll
// instance that watches it, and fold what is to be compared into one number.
struct Case {
  const char* name;
  long (*ours)(int r, int ep);
  long (*kernels)(int r, int ep);
};

// One above the soft descriptor limit, which is the bound poll checks its count against: a limit
// of 1024 gives 1025. The limit is read at each call, so the value follows the current setting.
nfds_t too_many() {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<nfds_t>(rl.rlim_cur) + 1;
}

// The two functions of an entry must stay alike in arguments and in how they pack the result. A
// change to one side alone would make them differ for reasons that have nothing to do with the
// library.
const Case bad_input[] = {
    {"poll, bad array", [](int, int) -> long { return poll(reinterpret_cast<pollfd*>(bad), 1, 100); },
     [](int, int) { return syscall(SYS_poll, bad, 1, 100); }},
    {"poll, more than the descriptor limit", [](int, int) -> long {
       // Both the count and the array are bad, so errno shows which is checked first, and that
       // order has to match the kernel's.
       return poll(reinterpret_cast<pollfd*>(bad), too_many(), 100);
     },
     [](int, int) { return syscall(SYS_poll, bad, too_many(), 100); }},
    {"poll, a closed descriptor", [](int, int) -> long {
       pollfd p{999, POLLIN, 0};
       long n = poll(&p, 1, 100);
       // Packs the return value and revents into one number. A closed descriptor counts as one
       // ready entry with POLLNVAL, which is 32 on Linux: 1 * 1000 + 32 = 1032.
       return n * 1000 + p.revents;
     },
     [](int, int) {
       pollfd p{999, POLLIN, 0};
       long n = syscall(SYS_poll, &p, 1, 100);
       return n * 1000 + p.revents;
     }},
    {"poll, negative descriptor only, zero time-out", [](int, int) -> long {
       // revents starts at 7 to show whether it gets cleared. poll skips a negative descriptor and
       // sets its revents to 0, so the packed result is 0 and not 7.
       pollfd p{-1, POLLIN, 7};
       long n = poll(&p, 1, 0);
       return n * 1000 + p.revents;
     },
     [](int, int) {
       pollfd p{-1, POLLIN, 7};
       long n = syscall(SYS_poll, &p, 1, 0);
       return n * 1000 + p.revents;
     }},
    {"poll, ready, negative time-out", [](int r, int) -> long {
       // On Linux any negative time-out means no time-out, not just -1. The pipe already holds
       // data, so the call still returns 1 at once.
       pollfd p{r, POLLIN, 0};
       return poll(&p, 1, -5);
     },
     [](int r, int) {
       pollfd p{r, POLLIN, 0};
       return syscall(SYS_poll, &p, 1, -5);
     }},
    {"ppoll, bad time-out", [](int r, int) -> long {
       pollfd p{r, POLLOUT, 0};
       // Two billion is outside the valid range of 0 to 999999999 nanoseconds. The read end of a
       // pipe does not become writable, so readiness cannot hide the refusal.
       timespec ts{0, 2'000'000'000};
       return ppoll(&p, 1, &ts, nullptr);
     },
     [](int r, int) {
       pollfd p{r, POLLOUT, 0};
       timespec ts{0, 2'000'000'000};
       // The raw call takes the size of the kernel's signal set in bytes as a last argument; the
       // library function has no such parameter.
       return syscall(SYS_ppoll, &p, 1, &ts, nullptr, 8);
     }},
    {"ppoll, negative time-out", [](int r, int) -> long {
       pollfd p{r, POLLOUT, 0};
       timespec ts{-1, 0};
       return ppoll(&p, 1, &ts, nullptr);
     },
     [](int r, int) {
       pollfd p{r, POLLOUT, 0};
       timespec ts{-1, 0};
       return syscall(SYS_ppoll, &p, 1, &ts, nullptr, 8);
     }},
    {"ppoll, unreadable time-out", [](int r, int) -> long {
       pollfd p{r, POLLOUT, 0};
       // The pollfd is good and only the time-out cannot be read. The answer must be an error
       // return; reading that address in the process's own code would crash it.
       return ppoll(&p, 1, reinterpret_cast<timespec*>(bad), nullptr);
     },
     [](int r, int) {
       pollfd p{r, POLLOUT, 0};
       return syscall(SYS_ppoll, &p, 1, bad, nullptr, 8);
     }},
    {"select, negative count", [](int, int) -> long { return select(-1, nullptr, nullptr, nullptr, nullptr); },
     [](int, int) { return syscall(SYS_select, -1, nullptr, nullptr, nullptr, nullptr); }},
    {"select, a closed descriptor", [](int r, int) -> long {
       // dup and close yield a number that was valid a moment ago and is now free. It lies within
       // the process's table, so it is an error, unlike descriptor 900 in the Select test, which
       // is ignored.
       int closed = dup(r);
       close(closed);
       fd_set s;
       FD_ZERO(&s);
       FD_SET(closed, &s);
       timeval tv{1, 0};
       return select(closed + 1, &s, nullptr, nullptr, &tv);
     },
     [](int r, int) {
       int closed = dup(r);
       close(closed);
       fd_set s;
       FD_ZERO(&s);
       FD_SET(closed, &s);
       timeval tv{1, 0};
       return syscall(SYS_select, closed + 1, &s, nullptr, nullptr, &tv);
     }},
    {"select, negative time-out", [](int r, int) -> long {
       fd_set s;
       FD_ZERO(&s);
       FD_SET(r, &s);
       timeval tv{0, -1};
       return select(r + 1, &s, nullptr, nullptr, &tv);
     },
     [](int r, int) {
       fd_set s;
       FD_ZERO(&s);
       FD_SET(r, &s);
       timeval tv{0, -1};
       return syscall(SYS_select, r + 1, &s, nullptr, nullptr, &tv);
     }},
    {"select, bad set", [](int r, int) -> long {
       return select(r + 1, reinterpret_cast<fd_set*>(bad), nullptr, nullptr, nullptr);
     },
     [](int r, int) { return syscall(SYS_select, r + 1, bad, nullptr, nullptr, nullptr); }},
    {"select, ready, sets rewritten", [](int r, int) -> long {
       fd_set s, w;
       FD_ZERO(&s);
       FD_ZERO(&w);
       FD_SET(r, &s);
       FD_SET(r, &w);  // a read end is never writable
       long n = select(r + 1, &s, &w, nullptr, nullptr);
       // Hundreds hold the count, tens the read set and units the write set. With data waiting, r
       // stays in s and is removed from w, which gives 100 + 10 + 0 = 110.
       return n * 100 + FD_ISSET(r, &s) * 10 + FD_ISSET(r, &w);
     },
     [](int r, int) {
       fd_set s, w;
       FD_ZERO(&s);
       FD_ZERO(&w);
       FD_SET(r, &s);
       FD_SET(r, &w);
       long n = syscall(SYS_select, r + 1, &s, &w, nullptr, nullptr);
       return n * 100 + FD_ISSET(r, &s) * 10 + FD_ISSET(r, &w);
     }},
    {"epoll_wait, no room", [](int, int ep) -> long {
       epoll_event e;
       // Room for zero events is an error even though ep has an event ready.
       return epoll_wait(ep, &e, 0, 100);
     },
     [](int, int ep) {
       epoll_event e;
       return syscall(SYS_epoll_wait, ep, &e, 0, 100);
     }},
    {"epoll_wait, not an epoll descriptor", [](int r, int) -> long {
       epoll_event e;
       return epoll_wait(r, &e, 1, 100);
     },
     [](int r, int) {
       epoll_event e;
       return syscall(SYS_epoll_wait, r, &e, 1, 100);
     }},
    {"epoll_wait, bad events", [](int, int ep) -> long {
       return epoll_wait(ep, reinterpret_cast<epoll_event*>(bad), 1, 100);
     },
     [](int, int ep) { return syscall(SYS_epoll_wait, ep, bad, 1, 100); }},
    {"epoll_wait, ready", [](int, int ep) -> long {
       epoll_event e[2];
       // The endless time-out does not matter, because the pipe has data before the call. One
       // descriptor is registered, so the result is 1 although two events would fit.
       return epoll_wait(ep, e, 2, -1);
     },
     [](int, int ep) {
       epoll_event e[2];
       return syscall(SYS_epoll_wait, ep, e, 2, -1);
     }},
    {"epoll_pwait2, negative time-out", [](int, int ep) -> long {
       epoll_event e;
       timespec ts{-1, 0};
       return epoll_pwait2(ep, &e, 1, &ts, nullptr);
     },
     [](int, int ep) {
       epoll_event e;
       timespec ts{-1, 0};
       return syscall(SYS_epoll_pwait2, ep, &e, 1, &ts, nullptr, 8);
     }},
};

// Runs each case once through the library and once through the raw call and compares result and
// errno. With engine_path set, a second thread waits in poll on a pipe of its own during all the
// cases.
void compare_with_kernel(bool engine_path) {
  Polled waiting;
  pthread_t waiter{};
  if (engine_path) {
    pthread_create(&waiter, nullptr, [](void* arg) -> void* {
      auto p = static_cast<Polled*>(arg);
      pollfd f{p->pipe.r, POLLIN, 0};
      p->result = poll(&f, 1, -1);
      return nullptr;
    }, &waiting);
    // Gives the waiter its turn to reach poll before the first case runs.
    pthread_yield();
  }
  for (const Case& c : bad_input) {
    long result[2];
    int error[2];
    for (int which = 0; which < 2; ++which) {
      // Each of the two calls gets its own pipe and epoll instance, so the first cannot change
      // what the second finds.
      Pipe p;
      ASSERT_EQ(write(p.w, "abcd", 4), 4);
      int ep = epoll_create1(0);
      epoll_event ev{};
      ev.events = EPOLLIN;
      epoll_ctl(ep, EPOLL_CTL_ADD, p.r, &ev);
      // A call that succeeds leaves errno as it was, so without this an older error could make the
      // two sides differ.
      errno = 0;
      result[which] = which == 0 ? c.ours(p.r, ep) : c.kernels(p.r, ep);
      // Saved before close, which may set errno itself.
      error[which] = errno;
      close(ep);
    }
    EXPECT_EQ(result[0], result[1]) << c.name;
    EXPECT_EQ(error[0], error[1]) << c.name << ": " << std::strerror(error[0]) << " vs "
                                  << std::strerror(error[1]);
  }
  if (engine_path) {
    ASSERT_EQ(write(waiting.pipe.w, "x", 1), 1);
    pthread_join(waiter, nullptr);
    // A result of 1 also shows that the wait lasted through all the cases and ended with the byte
    // written just now.
    EXPECT_EQ(waiting.result, 1);
  }
}

TEST(BadInput, PollSelectEpollGiveTheKernelsResultsWithNothingElseToRun) {
  in_child([] { compare_with_kernel(false); });
}

TEST(BadInput, PollSelectEpollGiveTheKernelsResultsWhileAnotherThreadWaits) {
  in_child([] { compare_with_kernel(true); });
}

}  // namespace
