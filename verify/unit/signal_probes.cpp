// Signal behaviour probes. Built twice: against loomkit and against the
// host's threads library, so that what loomkit is held to is what the host
// does. Each probe is a small program of its own: `signal_probes NAME` runs
// one, prints "ok" and exits 0 when every check held (a failed check is
// named on standard error, exit status 1). signal_probes_test.cpp runs them
// as child processes with a time limit, on both backends; checks that hold
// on loomkit only are marked ON_LOOMKIT. The probes live by subject in
// signal_probes_*.cpp.
#include <cstdio>
#include <cstring>

#include "signal_probes.h"

int main(int argc, char** argv) {
  using namespace probes;
  Probes all;
  for (Probes (*subject)() : {handler_probes, delivery_probes, tick_probes, timer_probes, stall_probes,
                              sigev_thread_probes, interrupted_wait_probes, handler_wait_probes,
                              named_thread_probes}) {
    Probes some = subject();
    all.insert(all.end(), some.begin(), some.end());
  }
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const auto& p : all) std::printf("%s %d %d\n", p.name.c_str(), p.dies_by, p.both_tls ? 1 : 0);
    return 0;
  }
  if (argc != 2) return 2;
  for (const auto& p : all)
    if (p.name == argv[1]) {
      p.run();
      if (failed) return 1;
      std::printf("ok\n");
      return 0;
    }
  return 2;
}
