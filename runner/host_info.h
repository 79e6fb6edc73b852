// A description of the machine the suite ran on, for the reports.
#pragma once

#include <string>

namespace loomcheck {

struct HostInfo {
  std::string cpu_model;  // as /proc/cpuinfo names it
  int cores_online = 0;   // processors the system has online
  int cores_usable = 0;   // processors this process may run on
  std::string kernel;     // "Linux 6.1.0 x86_64"
};

HostInfo describe_host();

}  // namespace loomcheck
