// A signal for a thread blocked in a wait: its handler runs at once, and the
// wait then goes on or ends with EINTR as it does on Linux. One case a row.
#include <linux/futex.h>
#include <poll.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "signal_probes.h"

namespace probes {
namespace {

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
pthread_barrier_t barrier;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
std::atomic<int> cond_flag{0};
sem_t joinee_go;
pthread_t joinee;
std::uint32_t futex_word;
int wait_pipe[2];
void open_wait_pipe() {
  if (pipe(wait_pipe) != 0) std::abort();
}
long read_wait_pipe() {
  char c;
  ssize_t n = read(wait_pipe[0], &c, 1);
  return n == 1 ? 0L : n == 0 ? -1L : long(errno);
}
void write_wait_pipe() {
  if (write(wait_pipe[1], "x", 1) != 1) std::abort();
}

struct WaitCase {
  const char* name;
  void (*prepare)();    // makes the wait block (runs in the main thread)
  long (*wait)();       // the blocking call (in the signalled thread); its result
  void (*release)();    // lets a wait that goes on end
  int flags;            // of the SIGUSR1 handler
  bool goes_on;         // the wait continues after the handler
  long result;          // what the call returns (after release when it goes on)
};

void nothing() {}
void* joinee_main(void*) {
  sem_wait(&joinee_go);
  return nullptr;
}

timespec in_seconds(clockid_t clock, int s) {
  timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += s;
  return ts;
}

const WaitCase wait_cases[] = {
    {"mutex", [] { pthread_mutex_lock(&mutex); }, [] { return long(pthread_mutex_lock(&mutex)); },
     [] { pthread_mutex_unlock(&mutex); }, 0, true, 0},
    {"rwlock_write", [] { pthread_rwlock_wrlock(&rwlock); },
     [] { return long(pthread_rwlock_wrlock(&rwlock)); }, [] { pthread_rwlock_unlock(&rwlock); }, 0,
     true, 0},
    {"rwlock_read", [] { pthread_rwlock_wrlock(&rwlock); },
     [] { return long(pthread_rwlock_rdlock(&rwlock)); }, [] { pthread_rwlock_unlock(&rwlock); }, 0,
     true, 0},
    {"barrier", [] { pthread_barrier_init(&barrier, nullptr, 2); },
     [] {
       int r = pthread_barrier_wait(&barrier);
       return long(r == PTHREAD_BARRIER_SERIAL_THREAD ? 0 : r);
     },
     [] { pthread_barrier_wait(&barrier); }, 0, true, 0},
    {"join", [] { sem_init(&joinee_go, 0, 0), joinee = start(joinee_main); },
     [] { return long(pthread_join(joinee, nullptr)); }, [] { sem_post(&joinee_go); }, 0, true, 0},
    {"cond_wait",
     [] { cond_flag = 0; },
     [] {
       pthread_mutex_lock(&mutex);
       int r = 0;
       while (!cond_flag && r == 0) r = pthread_cond_wait(&cond, &mutex);
       pthread_mutex_unlock(&mutex);
       return long(r);
     },
     [] {
       pthread_mutex_lock(&mutex);
       cond_flag = 1;
       pthread_cond_signal(&cond);
       pthread_mutex_unlock(&mutex);
     },
     0, true, 0},
    {"sem_wait", [] { sem_init(&sem, 0, 0); },
     [] { return sem_wait(&sem) == 0 ? 0L : long(errno); }, [] { sem_post(&sem); }, 0, false, EINTR},
    {"sem_wait_restarted", [] { sem_init(&sem, 0, 0); },
     [] { return sem_wait(&sem) == 0 ? 0L : long(errno); }, [] { sem_post(&sem); }, SA_RESTART, true,
     0},
    {"sem_timedwait_even_restarted", [] { sem_init(&sem, 0, 0); },
     [] {
       timespec at = in_seconds(CLOCK_REALTIME, 20);
       return sem_timedwait(&sem, &at) == 0 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
    {"sleep", nothing, [] { return long(sleep(20)); }, nothing, SA_RESTART, false, 19},
    {"usleep", nothing, [] { return usleep(10'000'000) == 0 ? 0L : long(errno); }, nothing, SA_RESTART,
     false, EINTR},
    {"nanosleep",
     nothing,
     [] {
       timespec d{20, 0}, left{};
       if (nanosleep(&d, &left) == 0) return 0L;
       return errno == EINTR && left.tv_sec == 19 ? long(EINTR) : -1L;
     },
     nothing, SA_RESTART, false, EINTR},
    {"clock_nanosleep",
     nothing,
     [] {
       timespec d{20, 0}, left{};
       int r = clock_nanosleep(CLOCK_MONOTONIC, 0, &d, &left);
       return r == EINTR && left.tv_sec == 19 ? long(EINTR) : long(r ? -r : -1);
     },
     nothing, SA_RESTART, false, EINTR},
    {"futex_wait",
     [] { futex_word = 0; },
     [] {
       long r = syscall(SYS_futex, &futex_word, FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
       return r == 0 ? 0L : long(errno);
     },
     nothing, 0, false, EINTR},
    {"sigwaitinfo_other_signal",
     nothing,
     [] {
       sigset_t set = set_of({SIGUSR2});
       pthread_sigmask(SIG_BLOCK, &set, nullptr);
       return sigwaitinfo(&set, nullptr) > 0 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
    {"pause", nothing, [] { return pause() == 0 ? 0L : long(errno); }, nothing, SA_RESTART, false, EINTR},
    {"read", open_wait_pipe, read_wait_pipe, write_wait_pipe, 0, false, EINTR},
    {"read_restarted", open_wait_pipe, read_wait_pipe, write_wait_pipe, SA_RESTART, true, 0},
    {"poll_even_restarted",
     open_wait_pipe,
     [] {
       pollfd p{wait_pipe[0], POLLIN, 0};
       return poll(&p, 1, 20'000) == 1 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
    {"sigsuspend",
     nothing,
     [] {
       sigset_t none = set_of({});
       return sigsuspend(&none) == 0 ? 0L : long(errno);
     },
     nothing, SA_RESTART, false, EINTR},
};

const WaitCase* the_case;
std::atomic<int> wait_done{0};
std::atomic<long> wait_result{0};
void* run_wait(void*) {
  wait_result = the_case->wait();
  wait_done = 1;
  return nullptr;
}

void interrupted_wait(const WaitCase& c) {
  the_case = &c;
  on(SIGUSR1, note_handled, c.flags);
  Spinner busy;  // loomkit's tick runs all along, and must not end any wait
  c.prepare();
  pthread_t t = start(run_wait);
  usleep(200'000);
  CHECK_MSG(!wait_done, "the wait ended by itself (result %ld)", wait_result.load());
  double sent = now_ms();
  CHECK(pthread_kill(t, SIGUSR1) == 0);
  CHECK_MSG(wait_until(handled), "the handler did not run");
  double late = now_ms() - sent;
  CHECK_MSG(late < 500, "the handler ran %.0f ms after the signal", late);
  CHECK(pthread_equal(handled_by, t));
  if (c.goes_on) {
    usleep(100'000);
    CHECK_MSG(!wait_done, "the wait ended after the handler (result %ld)", wait_result.load());
    c.release();
  }
  CHECK_MSG(wait_until(wait_done), "the wait did not end");
  pthread_join(t, nullptr);
  CHECK_MSG(wait_result == c.result, "result %ld, expected %ld", wait_result.load(), c.result);
}

// siglongjmp out of the handler of a signal that interrupted a blocked read:
// the read is over, as on the host, and nothing is left reading into the
// abandoned buffer (a ring request on its stack). The next byte written goes
// to the program's next read.
struct LeftRead {
  const char* name;
  bool socket;  // a socket pair (recv) rather than a pipe (read)
  int flags;    // of the SIGUSR1 handler
};
const LeftRead left_reads[] = {
    {"read", false, 0},
    {"read_restarted", false, SA_RESTART},
    {"recv", true, 0},
};

sigjmp_buf read_left;
void jump_out_of_read(int) { siglongjmp(read_left, 1); }
pthread_t reader;
void* kill_reader_soon(void*) {
  usleep(100'000);
  pthread_kill(reader, SIGUSR1);
  return nullptr;
}

// Reads into a buffer on this frame's stack, which is gone after the jump.
[[gnu::noinline]] long read_abandoned(const LeftRead& c, int fd) {
  char abandoned[64];
  return c.socket ? recv(fd, abandoned, sizeof abandoned, 0) : read(fd, abandoned, sizeof abandoned);
}

void read_left_by_siglongjmp(const LeftRead& c) {
  int fds[2];
  CHECK(c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 : pipe(fds) == 0);
  on(SIGUSR1, jump_out_of_read, c.flags);
  reader = pthread_self();
  pthread_t killer = start(kill_reader_soon);
  volatile int jumped = 0;
  if (sigsetjmp(read_left, 1) == 0) {
    long n = read_abandoned(c, fds[0]);
    CHECK_MSG(false, "the read returned %ld before the handler ran", n);
  }
  jumped = 1;
  pthread_join(killer, nullptr);
  CHECK(jumped);
  CHECK(write(fds[1], "y", 1) == 1);
  pollfd p{fds[0], POLLIN, 0};
  CHECK_MSG(poll(&p, 1, 1000) == 1, "the byte written after the jump went elsewhere");
  char got = 0;
  CHECK(read(fds[0], &got, 1) == 1);
  CHECK(got == 'y');
}

// The same for a process-shared semaphore, whose wait the kernel holds too
// (a futex wait): after the jump another thread waits, and a post from
// another process must reach it.
sem_t* shared_sem;
void* wait_shared(void*) {
  timespec at = in_seconds(CLOCK_REALTIME, 3);
  while (sem_timedwait(shared_sem, &at) != 0)
    if (errno != EINTR) return nullptr;
  return reinterpret_cast<void*>(1);
}

void shared_semaphore_left_by_siglongjmp() {
  void* mem = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  CHECK(mem != MAP_FAILED);
  shared_sem = static_cast<sem_t*>(mem);
  CHECK(sem_init(shared_sem, 1, 0) == 0);
  on(SIGUSR1, jump_out_of_read);
  reader = pthread_self();
  pthread_t killer = start(kill_reader_soon);
  if (sigsetjmp(read_left, 1) == 0) {
    sem_wait(shared_sem);
    CHECK_MSG(false, "sem_wait returned before the handler ran");
  }
  pthread_join(killer, nullptr);
  pthread_t waiter = start(wait_shared);
  usleep(50'000);  // it waits
  pid_t child = fork();
  if (child == 0) {
    sem_post(shared_sem);
    _exit(0);
  }
  int status;
  pid_t reaped = waitpid(child, &status, 0);
  CHECK_MSG(reaped == child, "waitpid: %s", std::strerror(errno));
  void* got = nullptr;
  pthread_join(waiter, &got);
  CHECK_MSG(got != nullptr, "the other process's post did not reach the waiting thread");
}

}  // namespace

// One probe a case, named interrupt_ and the case's name; and left_by_jump_
// and the case's name.
Probes interrupted_wait_probes() {
  Probes all;
  for (const WaitCase& c : wait_cases)
    all.push_back({std::string("interrupt_") + c.name, [&c] { interrupted_wait(c); }});
  for (const LeftRead& c : left_reads)
    all.push_back({std::string("left_by_jump_") + c.name, [&c] { read_left_by_siglongjmp(c); }});
  all.push_back({"left_by_jump_shared_semaphore", shared_semaphore_left_by_siglongjmp});
  return all;
}

}  // namespace probes
