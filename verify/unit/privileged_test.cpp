// A set-user-ID program linked with loomkit ignores its caller's LOOMKIT_*
// settings. Run for real: the probe is copied, made set-user-ID root and
// started as an unprivileged user with settings that would fake its locks,
// print the runtime's counters and, malformed, stop it with status 78.
// Needs root to make the copy and to become the other user; skipped
// otherwise, or where the file system does not honour set-user-ID.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr uid_t nobody = 65534;

struct ChildRun {
  int status = -1;
  std::string out, err;
};

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

ChildRun run_as_nobody(const std::string& path, char* const env[]) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(125);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), argv, env);
    _exit(126);
  }
  close(out[1]);
  close(err[1]);
  ChildRun r;
  r.err = read_all(err[0]);
  r.out = read_all(out[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// The probe, copied and made set-user-ID root, run as nobody with `env`.
// Sets `skip` where this cannot be tried.
ChildRun run_privileged_copy(char* const env[], std::string& skip) {
  if (geteuid() != 0) {
    skip = "needs root to make a set-user-ID copy and run it as nobody";
    return {};
  }
  char dir[] = "/tmp/loomkit-privileged-XXXXXX";
  if (!mkdtemp(dir)) return {};
  chmod(dir, 0755);
  const std::string copy = std::string(dir) + "/privileged_probe";
  std::filesystem::copy_file(PRIVILEGED_PROBE, copy);
  ChildRun r;
  if (chown(copy.c_str(), 0, 0) == 0 && chmod(copy.c_str(), 04755) == 0) r = run_as_nobody(copy, env);
  std::filesystem::remove_all(dir);
  if (r.out.find("secure 0") != std::string::npos)
    skip = "the file system does not honour set-user-ID here";
  return r;
}

TEST(PrivilegedProgram, IgnoresTheCallersSettings) {
  char failpoints[] = "LOOMKIT_FAILPOINTS=pthread_mutex_lock@1+=0";
  char stats[] = "LOOMKIT_STATS=1";
  char quantum[] = "LOOMKIT_QUANTUM_US=fast";
  char* env[] = {failpoints, stats, quantum, nullptr};
  std::string skip;
  const ChildRun r = run_privileged_copy(env, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "secure 1 count 800000\n") << r.err;  // the locks locked
  EXPECT_EQ(r.err.find("loomkit stats:"), std::string::npos) << r.err;
  const std::string said = "settings are ignored in a privileged program";
  ASSERT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << "said more than once:\n" << r.err;
}

// Without a setting given, nothing is said.
TEST(PrivilegedProgram, SaysNothingWithoutSettings) {
  char* env[] = {nullptr};
  std::string skip;
  const ChildRun r = run_privileged_copy(env, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(r.out, "secure 1 count 800000\n") << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
