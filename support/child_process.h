// Running one program of the suite as a child process and capturing what it
// does: standard output and standard error (separately), exit status or
// signal, whether it outlived its time limit, and how long it ran.
//
// Shared by the runner and the project's end-to-end tests. Blocking: run
// several children at once by calling run_child from several host threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loomkit::support {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the path to execute
  // Added to (or replacing entries of) the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Entries removed from the parent's environment (e.g. LOOMKIT_FAILPOINTS).
  std::vector<std::string> unset_env;
  std::chrono::milliseconds time_limit{30000};
  // Processors to pin the child to (sched_setaffinity); empty: no pinning.
  std::vector<int> cpus;
  // When set, the child is ended once its standard output has stayed silent
  // this long after it last wrote (the time limit still applies).
  std::optional<std::chrono::milliseconds> silence_limit;
  // When set, standard output is a terminal (a pseudo-terminal in raw mode:
  // no newline translation, no echo) instead of a pipe, as on a console: the
  // C library then flushes printf output at each newline, so lines arrive as
  // they are printed, and a program that hangs has still shown how far it
  // got. Standard error stays a pipe.
  bool stdout_terminal = false;
};

struct ChildResult {
  std::string out;  // everything written to standard output
  // Standard output as it arrived: each piece read, with its arrival time
  // since the start (for judging the pace of output).
  std::vector<std::pair<std::chrono::milliseconds, std::string>> out_timeline;
  std::string err;  // everything written to standard error
  bool exited = false;       // ended through exit or a return from main
  int exit_status = -1;      // 0..255 when exited
  int signal = 0;            // the signal that ended it, when not exited
  bool timed_out = false;    // ended by us after time_limit
  bool went_silent = false;  // ended by us after silence_limit
  bool start_failed = false; // could not be started at all (see err)
  std::chrono::milliseconds elapsed{0};
};

// Runs the child to its end (or until a limit ends it, together with its
// whole process group) and returns what happened.
ChildResult run_child(const ChildSpec& spec);

// Ends (SIGKILL) the process groups of every child that run_child is running
// now, in any thread. Async-signal-safe: meant for a handler of SIGINT or
// SIGTERM, so that children in groups of their own do not outlive a caller
// that is interrupted.
void end_all_children();

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE end the children first
// (end_all_children), then the caller, of the same signal.
void end_children_with_caller();

}  // namespace loomkit::support
