// How the program is started on loomkit: directly when it is linked with
// libloomkit.so (or loads it through another library), otherwise with the
// library preloaded, as the drop-in tests run unmodified binaries.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace explore {

struct Launch {
  std::vector<std::string> argv;  // argv[0] made absolute when it names a file
  // LD_PRELOAD when preloading (after what the caller's environment preloads);
  // LOOMKIT_TIME when set or asked for.
  std::vector<std::pair<std::string, std::string>> env;
  bool preloaded = false;
};

// The program's path as execvp would find it; none when there is no such
// executable file (the message says why).
std::optional<std::string> find_executable(const std::string& name, std::string& message);

// Whether the dynamic linker loads libloomkit.so for the program by itself.
// It is asked to list what it would load (LD_TRACE_LOADED_OBJECTS), for
// dynamically linked ELF files only: a static program would simply run. A
// script is preloaded.
bool loads_loomkit(const std::string& path);

// libloomkit.so beside this executable (a build tree's ../loomkit, an
// installed tree's ../LIBDIR), else the build this came from; empty when none.
std::string find_loomkit_library(const std::string& executable_dir, const std::string& built_in,
                                 const std::string& installed_relative);

Launch plan_launch(const std::string& path, const std::vector<std::string>& args,
                   const std::string& library, bool virtual_time);

}  // namespace explore
