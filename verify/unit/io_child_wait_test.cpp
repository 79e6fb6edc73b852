// waitpid and its kin park only their caller. Run once per I/O back end.
#include "io_child.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char** environ;

using namespace io_test;

namespace {

// A child that ends with status 7 after `seconds` (a shell, so that nothing
// of this process runs in it).
pid_t spawn_child(const char* seconds) {
  // The duration is text pasted into the script, so fractions such as "0.2" reach sleep unchanged.
  std::string script = std::string("sleep ") + seconds + "; exit 7";
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns an error number and the caller gets -1 for any of them; the tests check
  // for a pid above 0 before they wait.
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

using Waiter = long (*)(pid_t pid, int* status);

// Each entry returns the pid of the child it reaped, or -1, and leaves a status in the form
// waitpid uses, so one set of checks serves all.
const struct WaitCase {
  const char* name;
  Waiter wait;
} waits[] = {
    {"waitpid", [](pid_t pid, int* status) -> long { return waitpid(pid, status, 0); }},
    {"waitpid, any child", [](pid_t, int* status) -> long { return waitpid(-1, status, 0); }},
    {"wait", [](pid_t, int* status) -> long { return wait(status); }},
    {"wait4", [](pid_t pid, int* status) -> long {
       rusage u;
       return wait4(pid, status, 0, &u);
     }},
    {"waitid, P_PID", [](pid_t pid, int* status) -> long {
       // waitid reports the bare exit code in si_status. Shifting it left by 8 gives the form that
       // WIFEXITED and WEXITSTATUS read: 7 becomes 0x700.
       siginfo_t info{};
       if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) return -1;
       *status = info.si_status << 8;
       return info.si_pid;
     }},
    {"waitid, P_PIDFD", [](pid_t pid, int* status) -> long {
       // For P_PIDFD the id is a descriptor that refers to the child, not its pid.
       int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
       siginfo_t info{};
       int r = waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
       close(fd);
       if (r != 0) return -1;
       *status = info.si_status << 8;
       return info.si_pid;
     }},
};

TEST(Wait, EveryFormParksOnlyTheCallerUntilTheChildEnds) {
  in_child([] {
    // One child exists at a time and is reaped before the next starts, so the forms that take any
    // child can only find this one.
    for (const auto& c : waits) {
      Counter counter;
      counter.start();
      pid_t pid = spawn_child("0.2");
      ASSERT_GT(pid, 0);
      int status = -1;
      double start = now_s();
      EXPECT_EQ(c.wait(pid, &status), pid) << c.name << ": " << std::strerror(errno);
      double took = now_s() - start;
      counter.finish();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << c.name << " status " << status;
      // The clock starts after the spawn, when part of the child's 0.2 s may have passed, hence
      // the lower bound.
      EXPECT_GE(took, 0.15) << c.name;
      EXPECT_GT(counter.count, 1000) << c.name << ": the other thread ran meanwhile";
    }
  });
}

TEST(Wait, NohangAndNoChildrenAnswerAtOnceAsTheKernelDoes) {
  in_child([] {
    Counter counter;
    counter.start();
    int status;
    errno = 0;
    // This must come before spawn_child: ECHILD is the answer only while there are no children.
    EXPECT_EQ(waitpid(-1, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
    errno = 0;
    EXPECT_EQ(waitpid(getpid(), &status, 0), -1) << "not a child";
    EXPECT_EQ(errno, ECHILD);
    errno = 0;
    // There is still no child, so EINVAL also shows that the options are checked before children
    // are looked for.
    EXPECT_EQ(waitpid(-1, &status, 0x10000), -1);
    EXPECT_EQ(errno, EINVAL) << "an unknown option";
    pid_t pid = spawn_child("0.3");
    ASSERT_GT(pid, 0);
    // The child sleeps for 0.3 s, so it is still running and the answer is 0; the next call waits
    // for it and reaps it.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    counter.finish();
  });
}

// The loop has no exit, so only cancellation ends this thread. The argument points into the test
// body, which joins the thread before its pid goes away.
void* wait_until_cancelled(void* arg) {
  auto pid = *static_cast<pid_t*>(arg);
  int status;
  for (;;) waitpid(pid, &status, 0);
}

TEST(Wait, IsACancellationPoint) {
  in_child([] {
    pid_t pid = spawn_child("5");
    ASSERT_GT(pid, 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, wait_until_cancelled, &pid), 0);
    // These turns let the thread reach waitpid, so that the cancel finds it waiting. The child's 5
    // s keep that wait from ending by itself.
    for (int i = 0; i < 5; ++i) pthread_yield();
    ASSERT_EQ(pthread_cancel(t), 0);
    void* r;
    ASSERT_EQ(pthread_join(t, &r), 0);
    EXPECT_EQ(r, PTHREAD_CANCELED);
    // The cancelled wait did not reap the child. Killing it avoids waiting out the 5 s, and the
    // waitpid then collects it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  });
}

}  // namespace
