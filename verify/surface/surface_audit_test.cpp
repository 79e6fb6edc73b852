// The surface audit: every threads call the host's C library exports (and
// so every call a program built against it may bind to) is defined by
// libloomkit.so, unless the short allow-list below says why the host's own
// is safe: it never sees a loomkit object.
//
// Audited: pthread_*, sem_*, thrd_*, mtx_*, cnd_*, tss_*, call_once and
// __pthread_* (the entry points glibc's header macros call, and the older
// names binaries built against older glibc bind to), from libc.so.6,
// libpthread.so.0 and the dynamic linker, in every version they export but
// GLIBC_PRIVATE. A call exported in several versions (pthread_kill@GLIBC_2.2.5
// and pthread_kill@@GLIBC_2.34) needs one loomkit definition: loomkit's are
// unversioned, and an unversioned definition satisfies a reference to any
// version, so a preloaded or linked-first loomkit wins for the default
// version new programs bind to and for the old ones alike.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "child_process.h"
#include "elf_symbols.h"

namespace {

using loomkit::surface::defined_symbols;
using loomkit::surface::DefinedSymbol;

// Host calls loomkit leaves to the host, each with why that is safe.
const std::map<std::string, std::string> allowed = {
    {"pthread_atfork",
     "registers three function pointers in the C library's own list, which the C library's fork "
     "runs on the calling thread; no loomkit object passes through it (kept for binaries linked "
     "before glibc 2.28: newer ones get it from libc_nonshared.a, which calls __register_atfork, "
     "loomkit's, with the object's handle)"},
    {"pthread_kill_other_threads_np",
     "does nothing in the host's library (kept for binaries built long ago); it takes no argument "
     "and touches nothing"},
};

bool audited(const std::string& name) {
  for (const char* prefix : {"pthread_", "sem_", "thrd_", "mtx_", "cnd_", "tss_", "__pthread_"})
    if (name.rfind(prefix, 0) == 0) return true;
  return name == "call_once";
}

// The file the dynamic linker loaded (or would load) for `soname`.
std::string path_of(const char* soname) {
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) handle = dlopen(soname, RTLD_LAZY);
  if (!handle) return "";
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  dlclose(handle);
  return path;
}

struct HostCall {
  std::set<std::string> versions;  // "@@GLIBC_2.34" default, "@GLIBC_2.2.5" kept for old binaries
  std::set<std::string> libraries;
};

std::map<std::string, HostCall> host_calls() {
  std::map<std::string, HostCall> calls;
  for (const char* soname : {"libc.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2"}) {
    std::string path = path_of(soname);
    EXPECT_FALSE(path.empty()) << "cannot find " << soname;
    if (path.empty()) continue;
    std::string error;
    std::vector<DefinedSymbol> symbols = defined_symbols(path, error);
    EXPECT_EQ(error, "");
    for (const DefinedSymbol& s : symbols) {
      if (!audited(s.name) || s.version == "GLIBC_PRIVATE") continue;
      HostCall& c = calls[s.name];
      c.versions.insert((s.is_default ? "@@" : "@") + s.version);
      c.libraries.insert(soname);
    }
  }
  return calls;
}

std::map<std::string, DefinedSymbol> loomkit_definitions() {
  std::string error;
  std::map<std::string, DefinedSymbol> defs;
  for (DefinedSymbol& s : defined_symbols(LOOMKIT_LIBRARY, error)) defs[s.name] = s;
  EXPECT_EQ(error, "");
  return defs;
}

TEST(SurfaceAudit, EveryHostThreadsCallIsLoomkitsOrAllowedWithAReason) {
  const auto host = host_calls();
  const auto loomkit = loomkit_definitions();
  ASSERT_GT(host.size(), 150u) << "the host's threads calls were not found";
  ASSERT_TRUE(host.count("pthread_create") && host.count("thrd_create") && host.count("sem_open"));
  std::ostringstream missing;
  int missing_count = 0;
  for (const auto& [name, call] : host) {
    if (loomkit.count(name) || allowed.count(name)) continue;
    ++missing_count;
    missing << "  " << name << " (";
    for (const std::string& v : call.versions) missing << v << " ";
    missing << "in";
    for (const std::string& l : call.libraries) missing << " " << l;
    missing << ")\n";
  }
  EXPECT_EQ(missing_count, 0) << "host threads calls that libloomkit.so does not define (a program "
                                 "calling them reaches the host's library with loomkit's objects):\n"
                              << missing.str();
}

TEST(SurfaceAudit, TheAllowListIsShortAndTrue) {
  const auto host = host_calls();
  const auto loomkit = loomkit_definitions();
  EXPECT_LE(allowed.size(), 5u);
  for (const auto& [name, why] : allowed) {
    EXPECT_TRUE(host.count(name)) << name << ": the host no longer exports it; drop it from the list";
    EXPECT_FALSE(loomkit.count(name)) << name << ": loomkit defines it now; drop it from the list";
    EXPECT_GT(why.size(), 40u) << name << ": say why the host's is safe";
  }
}

// Unversioned, so that one definition answers every version of the call.
TEST(SurfaceAudit, LoomkitsDefinitionsAreUnversioned) {
  const auto host = host_calls();
  const auto loomkit = loomkit_definitions();
  for (const auto& [name, call] : host) {
    auto d = loomkit.find(name);
    if (d == loomkit.end()) continue;
    EXPECT_EQ(d->second.version, "") << name << " is versioned in libloomkit.so";
  }
}

bool is_loomkit(const std::string& file) {
  return file.substr(file.rfind('/') + 1).rfind("libloomkit.so", 0) == 0;
}

// AddressSanitizer's runtime comes first in a sanitizer build: its wrappers
// call the next definition, loomkit's.
bool is_sanitizer_runtime(const std::string& file) {
  return file.find("libasan.so") != std::string::npos || file.find("libubsan.so") != std::string::npos;
}

// The objects of this process in the order a lookup searches them.
std::vector<std::string> lookup_order() {
  std::vector<std::string> files;
  dl_iterate_phdr([](dl_phdr_info* info, size_t, void* out) {
    auto found = static_cast<std::vector<std::string>*>(out);
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    found->push_back(name.empty() && found->empty() ? "/proc/self/exe" : name);
    return 0;
  }, &files);
  return files;
}

// In this process, linked with libloomkit.so ahead of libc, nothing ahead of
// loomkit in the lookup order defines an audited call, and every one that
// loomkit defines resolves to it.
TEST(SurfaceAudit, ALinkedLoomkitWinsTheLookupOfEveryCallItDefines) {
  const auto host = host_calls();
  const auto loomkit = loomkit_definitions();
  bool reached = false;
  for (const std::string& file : lookup_order()) {
    if (is_loomkit(file)) {
      reached = true;
      break;
    }
    if (file.empty() || is_sanitizer_runtime(file)) continue;  // the vDSO; wrappers
    std::string error;
    for (const DefinedSymbol& d : defined_symbols(file, error))
      EXPECT_FALSE(host.count(d.name)) << file << " defines " << d.name << " ahead of loomkit";
  }
  EXPECT_TRUE(reached) << "libloomkit.so is not loaded";
  for (const auto& [name, call] : host) {
    if (!loomkit.count(name)) continue;
    void* address = dlsym(RTLD_DEFAULT, name.c_str());
    Dl_info info{};
    ASSERT_TRUE(address && dladdr(address, &info) && info.dli_fname) << name;
    EXPECT_TRUE(is_loomkit(info.dli_fname) || is_sanitizer_runtime(info.dli_fname))
        << name << " resolves to " << info.dli_fname;
  }
}

// A program built against the host's library, preloaded with loomkit: its
// references, to default versions and to old ones, bind to loomkit's
// definitions. Without the preload they bind to the C library's, which is
// what shows the probe asks for the host's versions at all.
TEST(SurfaceAudit, APreloadedLoomkitWinsForDefaultAndOldVersions) {
  for (bool preload : {false, true}) {
    loomkit::support::ChildSpec spec;
    spec.argv = {BINDING_PROBE};
    spec.time_limit = std::chrono::seconds(20);
    spec.unset_env = {"LD_PRELOAD"};
    const std::string first = PRELOAD_FIRST;
    if (preload) spec.env = {{"LD_PRELOAD", first.empty() ? LOOMKIT_LIBRARY : first + " " LOOMKIT_LIBRARY}};
    auto r = loomkit::support::run_child(spec);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << r.err;
    std::istringstream lines(r.out);
    std::string call, file;
    int seen = 0;
    while (lines >> call >> file) {
      ++seen;
      if (preload)
        EXPECT_TRUE(is_loomkit(file)) << call << " bound to " << file;
      else
        EXPECT_EQ(file, "libc.so.6") << call;
    }
    EXPECT_EQ(seen, 13) << r.out;
  }
}

}  // namespace
