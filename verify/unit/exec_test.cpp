// exec, posix_spawn, system and popen on loomkit, from any thread while
// others run. The new images are signal_census, built on the host's
// libraries only, which says whether loomkit's tick reached it: blocked,
// not at its default action, or delivered (a tick that ended it before
// main shows as death by that signal). Every case is a probe
// (process_probes.h).
#include "loomkit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "process_probes.h"

namespace {

using namespace probes;

const char clean[] = "blocked=0 default=1 received=0\n";

std::atomic<long> spins{0};

void* spinner(void*) {
  for (;;) spins.fetch_add(1, std::memory_order_relaxed);
}

void start_spinners(int n) {
  for (int i = 0; i < n; ++i) {
    pthread_t t;
    pthread_create(&t, nullptr, spinner, nullptr);
  }
}

bool spinners_run() {
  long before = spins;
  usleep(5000);
  return spins != before;
}

// Everything a descriptor gives until its end.
std::string read_all(int fd) {
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Forks a child whose standard output is a pipe and which runs `child`
// (it is expected to exec; _exit(126) if it returns). Gives back the
// child's status and what it wrote.
template <typename F>
std::pair<int, std::string> capture(F child) {
  int out[2];
  if (pipe(out) != 0) return {-3, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    child();
    _exit(126);
  }
  close(out[1]);
  std::string text = read_all(out[0]);
  close(out[0]);
  return {wait_for(pid), text};
}

// One exec call of each kind in turn, all of signal_census.
void exec_census(int kind) {
  char name[] = "signal_census";
  char* argv[] = {name, nullptr};
  switch (kind % 7) {
    case 0: execv(SIGNAL_CENSUS, argv); break;
    case 1: execl(SIGNAL_CENSUS, name, static_cast<char*>(nullptr)); break;
    case 2: execvp(SIGNAL_CENSUS, argv); break;
    case 3: execle(SIGNAL_CENSUS, name, static_cast<char*>(nullptr), environ); break;
    case 4: execve(SIGNAL_CENSUS, argv, environ); break;
    case 5: execvpe(SIGNAL_CENSUS, argv, environ); break;
    case 6: {
      int fd = open(SIGNAL_CENSUS, O_RDONLY | O_CLOEXEC);
      fexecve(fd, argv, environ);
      break;
    }
  }
  std::perror("exec");
}

int exec_kind = 0;

// exec while threads that never yield keep the tick timer busy (a short
// quantum: a tick is due every 100 microseconds, several during each
// exec), from a worker or from the initial thread, with every exec call in
// turn.
bool exec_while_others_spin_probe() {
  for (int i = 0; i < 140; ++i) {
    exec_kind = i;
    auto [status, out] = capture([] {
      start_spinners(3);
      if (exec_kind % 2) {
        spin_for(1);
        exec_census(exec_kind / 2);
        return;
      }
      pthread_t execer;
      pthread_create(&execer, nullptr, [](void*) -> void* {
        spin_for(1);
        exec_census(exec_kind / 2);
        _exit(126);
      }, nullptr);
      for (;;) {
      }
    });
    if (!exited_with(status, 0) || out != clean) {
      std::fprintf(stderr, "exec %d: status %d, census \"%s\"\n", i, status, out.c_str());
      return false;
    }
  }
  return true;
}

// vfork and exec while threads that never yield keep the tick busy, from a
// worker and from the initial thread: the child moves its descriptors on the
// parent's memory and execs, and the new image is as clean as after a fork.
bool vfork_exec_from(bool worker) {
  for (int i = 0; i < 40; ++i) {
    static int out[2];
    if (pipe(out) != 0) return false;
    static pid_t pid;
    auto run = [](void*) -> void* {
      char name[] = "signal_census";
      char* argv[] = {name, nullptr};
      pid = vfork();
      if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(SIGNAL_CENSUS, argv);
        _exit(126);
      }
      return nullptr;
    };
    if (worker) {
      pthread_t t;
      pthread_create(&t, nullptr, run, nullptr);
      pthread_join(t, nullptr);
    } else {
      run(nullptr);
    }
    close(out[1]);
    std::string census = read_all(out[0]);
    close(out[0]);
    int status = wait_for(pid);
    if (!exited_with(status, 0) || census != clean) {
      std::fprintf(stderr, "vfork %d: status %d, census \"%s\"\n", i, status, census.c_str());
      return false;
    }
  }
  return true;
}

bool vfork_exec_while_others_spin_probe() {
  start_spinners(3);
  CHECK_OR_FAIL(vfork_exec_from(false));
  CHECK_OR_FAIL(vfork_exec_from(true));
  CHECK_OR_FAIL(spinners_run());
  return true;
}

// An exec from a handler whose mask blocks every signal, while ticks keep
// coming (others spin): the new image starts with the handler's mask, as on
// the host, except loomkit's tick, which no mask of a program's holds (so
// none can be pending at the exec either), and it receives nothing.
bool exec_from_handler_probe() {
  auto [status, out] = capture([] {
    start_spinners(2);
    struct sigaction action {};
    action.sa_handler = [](int) {
      spin_for(5);  // ticks land meanwhile
      exec_census(0);
    };
    sigfillset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    pthread_t execer;
    pthread_create(&execer, nullptr, [](void*) -> void* {
      raise(SIGUSR1);
      _exit(126);
    }, nullptr);
    for (;;) {
    }
  });
  CHECK_OR_FAIL(exited_with(status, 0));
  CHECK_OR_FAIL(out == clean);
  return true;
}

// posix_spawn, system and popen from a worker while others spin; the
// spinners still run afterwards, and an exec that fails leaves the process
// as it was (its threads are still preempted).
bool spawn_from_worker_probe() {
  start_spinners(2);
  static bool ok = false;
  pthread_t worker;
  pthread_create(&worker, nullptr, [](void*) -> void* {
    ok = [] {
      int out[2];
      CHECK_OR_FAIL(pipe(out) == 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      char name[] = "signal_census";
      char* argv[] = {name, nullptr};
      pid_t pid;
      CHECK_OR_FAIL(posix_spawn(&pid, SIGNAL_CENSUS, &actions, nullptr, argv, environ) == 0);
      posix_spawn_file_actions_destroy(&actions);
      close(out[1]);
      CHECK_OR_FAIL(read_all(out[0]) == clean);
      close(out[0]);
      CHECK_OR_FAIL(exited_with(wait_for(pid), 0));

      char sh[] = "sh", dash_c[] = "-c", script[] = "exit 5";
      char* sh_argv[] = {sh, dash_c, script, nullptr};
      CHECK_OR_FAIL(posix_spawnp(&pid, "sh", nullptr, nullptr, sh_argv, environ) == 0);
      CHECK_OR_FAIL(exited_with(wait_for(pid), 5));

      CHECK_OR_FAIL(exited_with(std::system("exit 3"), 3));

      FILE* p = popen("echo hello", "r");
      CHECK_OR_FAIL(p != nullptr);
      char line[32] = {};
      CHECK_OR_FAIL(std::fgets(line, sizeof line, p) != nullptr);
      CHECK_OR_FAIL(std::strcmp(line, "hello\n") == 0);
      CHECK_OR_FAIL(pclose(p) == 0);

      char missing[] = "/nonexistent/program";
      char* missing_argv[] = {missing, nullptr};
      errno = 0;
      CHECK_OR_FAIL(execv(missing, missing_argv) == -1 && errno == ENOENT);
      return true;
    }();
    return nullptr;
  }, nullptr);
  CHECK_OR_FAIL(pthread_join(worker, nullptr) == 0);
  CHECK_OR_FAIL(ok);
  CHECK_OR_FAIL(spinners_run());
  return true;
}

// The probe's own image replaced from a worker; the test reads the census.
bool exec_self_from_worker_probe() {
  start_spinners(3);
  pthread_t execer;
  pthread_create(&execer, nullptr, [](void*) -> void* {
    spin_for(5);
    exec_census(0);
    return nullptr;
  }, nullptr);
  pthread_join(execer, nullptr);
  return false;  // the exec failed
}

const Probe exec_probes[] = {
    {"exec_while_others_spin", exec_while_others_spin_probe, "100"},
    {"exec_from_handler", exec_from_handler_probe, "100"},
    {"vfork_exec_while_others_spin", vfork_exec_while_others_spin_probe, "100"},
    {"spawn_from_worker", spawn_from_worker_probe, nullptr},
};

class Exec : public testing::TestWithParam<Probe> {};

TEST_P(Exec, InChild) { expect_probe_passes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Probe, Exec, testing::ValuesIn(exec_probes),
                         [](const testing::TestParamInfo<Probe>& p) { return std::string(p.param.name); });

TEST(Exec, TheImageOfAProcessStartedWithoutForkIsReplacedCleanly) {
  loomkit::support::ChildSpec spec;
  spec.argv = {self_path(), "--exec-self"};
  spec.env.emplace_back("LOOMKIT_QUANTUM_US", "100");
  spec.time_limit = std::chrono::seconds(20);
  auto r = loomkit::support::run_child(spec);
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, clean) << r.err;
}

// The C library's own signals, 32 and 33, ignored from the start, as a
// posix_spawn child has them; then signal_census from a fresh process.
// Once a process has made a thread the host catches 33, so an exec resets
// it; 32 is caught only once a thread is cancelled, and stays ignored
// until then.
enum class SetxidCase { exec_from_thread, exec_after_cancel, exec_unthreaded, spawn_from_thread };

int census_of_dispositions(SetxidCase c) {
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
  } ignore{reinterpret_cast<void*>(SIG_IGN), 0, nullptr, 0};
  for (int signo : {32, 33}) syscall(SYS_rt_sigaction, signo, &ignore, nullptr, sizeof ignore.mask);
  static char name[] = "signal_census", dispositions[] = "dispositions";
  static char* argv[] = {name, dispositions, nullptr};
  if (c == SetxidCase::exec_unthreaded) execv(SIGNAL_CENSUS, argv);
  static SetxidCase which;
  which = c;
  pthread_t t;
  if (c == SetxidCase::exec_after_cancel) {
    pthread_create(&t, nullptr, [](void*) -> void* {
      for (;;) pause();
    }, nullptr);
    pthread_cancel(t);
    pthread_join(t, nullptr);
  }
  pthread_create(&t, nullptr, [](void*) -> void* {
    if (which != SetxidCase::spawn_from_thread) execv(SIGNAL_CENSUS, argv);
    pid_t pid;
    if (posix_spawn(&pid, SIGNAL_CENSUS, nullptr, nullptr, argv, environ) == 0) _exit(wait_for(pid));
    return nullptr;
  }, nullptr);
  pthread_join(t, nullptr);
  return 126;
}

TEST(Exec, TheCLibrarysOwnSignalsReachTheNewImageAsOnTheHost) {
  const struct {
    const char* mode;
    const char* census;
  } cases[] = {
      {"exec_from_thread", "SigBlk:\t0000000000000000\nSigIgn:\t0000000080000000\n"},
      {"exec_after_cancel", "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
      {"exec_unthreaded", "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n"},
      // posix_spawn's child ignores both while the parent's handlers cannot run.
      {"spawn_from_thread", "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n"},
  };
  for (const auto& c : cases) {
    loomkit::support::ChildSpec spec;
    spec.argv = {self_path(), "--setxid-census", c.mode};
    spec.time_limit = std::chrono::seconds(20);
    auto r = loomkit::support::run_child(spec);
    EXPECT_TRUE(r.exited && r.exit_status == 0) << c.mode << ": status " << r.exit_status << "\n" << r.err;
    EXPECT_EQ(r.out, c.census) << c.mode;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--exec-self") == 0) return exec_self_from_worker_probe() ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--setxid-census") == 0) {
    std::string mode = argv[2];
    return census_of_dispositions(mode == "exec_from_thread"    ? SetxidCase::exec_from_thread
                                  : mode == "exec_after_cancel" ? SetxidCase::exec_after_cancel
                                  : mode == "exec_unthreaded"   ? SetxidCase::exec_unthreaded
                                                                : SetxidCase::spawn_from_thread);
  }
  return probe_main(argc, argv, exec_probes);
}
