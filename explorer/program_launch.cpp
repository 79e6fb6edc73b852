/*
 * Finds the program's file, asks the dynamic linker whether it brings in libloomkit.so by itself,
 * and from the answer builds the argument list and the extra environment for the runs. The replay
 * commands are written from the same Launch, so a variable the runs depend on belongs in its env.
 * plan_launch does not check that a library was found: its caller must refuse a launch that is
 * preloaded with an empty library path.
 */
#include "program_launch.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "child_process.h"

namespace explore {

namespace {

// stat follows symbolic links; folders are turned away here because they can pass the X_OK test
// too.
bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string absolute(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string s = real ? real : path;
  std::free(real);
  return s;
}

// A 64-bit ELF file with a program interpreter.
bool dynamic_elf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  if (std::string_view(reinterpret_cast<const char*>(eh.e_ident), SELFMAG) != ELFMAG ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return false;
  // Steps by sizeof ph, which the e_phentsize test above makes valid: with the table at offset 64
  // and 56-byte entries, entry 2 is read at 176.
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> find_executable(const std::string& name, std::string& message) {
  std::vector<std::string> candidates;
  if (name.find('/') != std::string::npos) {
    candidates.push_back(name);
  } else {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    // An empty entry in PATH stands for the current folder.
    for (std::string dir; std::getline(dirs, dir, ':');)
      candidates.push_back((dir.empty() ? "." : dir) + "/" + name);
  }
  for (const auto& c : candidates) {
    if (!is_file(c)) continue;
    if (::access(c.c_str(), X_OK) == 0) return absolute(c);
    message = c + " is not executable";
    return std::nullopt;
  }
  message = "no program " + name + (name.find('/') == std::string::npos ? " in PATH" : "");
  return std::nullopt;
}

bool loads_loomkit(const std::string& path) {
  if (!dynamic_elf(path)) return false;
  loomkit::support::ChildSpec spec;
  spec.argv = {path};
  spec.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  // Otherwise a libloomkit.so that the caller preloads would be listed as if the program loaded
  // it.
  spec.unset_env = {"LD_PRELOAD"};
  spec.time_limit = std::chrono::milliseconds(10000);
  auto r = loomkit::support::run_child(spec);
  return r.exited && r.exit_status == 0 && r.out.find("libloomkit.so") != std::string::npos;
}

std::string find_loomkit_library(const std::string& executable_dir, const std::string& built_in,
                                 const std::string& installed_relative) {
  for (const std::string& candidate :
       {executable_dir + "/../loomkit/libloomkit.so",
        executable_dir + "/" + installed_relative + "/libloomkit.so", built_in})
    if (!candidate.empty() && is_file(candidate)) return absolute(candidate);
  return "";
}

Launch plan_launch(const std::string& path, const std::vector<std::string>& args,
                   const std::string& library, bool virtual_time) {
  Launch l;
  l.argv.push_back(path);
  l.argv.insert(l.argv.end(), args.begin(), args.end());
  if (!loads_loomkit(path)) {
    const char* before = std::getenv("LD_PRELOAD");
    // The caller's libraries stay first, separated by a space: /a.so becomes "/a.so
    // /lib/libloomkit.so".
    std::string preload = before && *before ? std::string(before) + " " + library : library;
    l.env.emplace_back("LD_PRELOAD", preload);
    l.preloaded = true;
  }
  // The option wins over the variable; either way the value is put in env, so that the replay
  // commands carry it.
  const char* time = std::getenv("LOOMKIT_TIME");
  if (virtual_time)
    l.env.emplace_back("LOOMKIT_TIME", "virtual");
  else if (time && *time)
    l.env.emplace_back("LOOMKIT_TIME", time);
  return l;
}

}  // namespace explore
