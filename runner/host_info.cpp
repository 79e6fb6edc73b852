/*
 * Gathers the host's description from /proc/cpuinfo, sysconf, the affinity mask and uname, putting
 * "unknown" where the processor or kernel cannot be named.
 */
#include "host_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

namespace loomcheck {

HostInfo describe_host() {
  HostInfo h;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("model name") || line.starts_with("Hardware") ||
        line.starts_with("Processor") || line.starts_with("cpu model")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      auto value = line.substr(colon + 1);
      // A value of blanks alone makes find_first_not_of return npos, so erase empties it and the
      // search goes on to later lines.
      value.erase(0, value.find_first_not_of(" \t"));
      if (!value.empty()) {
        h.cpu_model = value;
        break;
      }
    }
  }
  if (h.cpu_model.empty()) h.cpu_model = "unknown";
  h.cores_online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  cpu_set_t set;
  // The call fails when the kernel's mask is larger than cpu_set_t; the online count then stands
  // in.
  h.cores_usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : h.cores_online;
  utsname u;
  if (uname(&u) == 0)
    h.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
  else
    h.kernel = "unknown";
  return h;
}

}  // namespace loomcheck
