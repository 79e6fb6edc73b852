// Which code a tick may interrupt with a switch, checked on real addresses of
// this process. Compiled with unsafe_code.cpp alone: no runtime involved, so
// this test binary plays the part of the program.
#include "core/unsafe_code.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <link.h>
#include <string>

namespace {

using loomkit::collect_unsafe_code;
using loomkit::loaded_objects_may_change;
using loomkit::preemptible_at;
using loomkit::preemptible_pc;
using loomkit::refresh_unsafe_code;

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// An address inside the vDSO's code: its entry for clock_gettime.
std::uintptr_t vdso_clock_gettime() {
  auto base = getauxval(AT_SYSINFO_EHDR);
  if (!base) return 0;
  struct Found {
    std::uintptr_t base, pc;
  } found{base, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto f = static_cast<Found*>(data);
        if (info->dlpi_addr != f->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X))
            f->pc = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + 16;
        return 1;
      },
      &found);
  return found.pc;
}

int the_programs_own_code() { return 42; }

TEST(UnsafeCode, LibrariesThatMayHoldLocksAreNotPreemptibleTheProgramIs) {
  // Nothing in this binary counts as the runtime's own code.
  collect_unsafe_code(nullptr);
  struct Case {
    const char* what;
    std::uintptr_t pc;
    bool preemptible;
  } cases[] = {
      {"the program's own function", address_of(reinterpret_cast<void*>(&the_programs_own_code)), true},
      {"libm (takes no lock)", address_of(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cbrt))), true},
      {"libc's malloc", address_of(reinterpret_cast<void*>(&std::malloc)), false},
      {"libc's clock_gettime", address_of(reinterpret_cast<void*>(&clock_gettime)), false},
      {"the vDSO", vdso_clock_gettime(), false},
      {"libstdc++", address_of(reinterpret_cast<void*>(static_cast<void* (*)(std::size_t)>(&::operator new))), false},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.pc, 0u) << c.what << ": address not found";
    EXPECT_EQ(preemptible_pc(c.pc), c.preemptible) << c.what;
  }
}

// Where a call from this function returns to: in the program's own code,
// right after a call instruction.
[[gnu::noinline]] std::uintptr_t return_address_here() {
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

TEST(UnsafeCode, MemcpyAndStrlenCalledByTheProgramArePreemptibleNotWhenTheLibraryCallsThem) {
  collect_unsafe_code(nullptr);
  // The C library's own implementations (a sanitizer may interpose the names).
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  auto memcpy_code = address_of(dlsym(libc, "memcpy"));
  auto strlen_code = address_of(dlsym(libc, "strlen"));
  ASSERT_NE(memcpy_code, 0u);
  ASSERT_FALSE(preemptible_pc(memcpy_code)) << "the C library's code as such is not preemptible";
  std::uintptr_t into_program = return_address_here();
  std::uintptr_t into_malloc = address_of(reinterpret_cast<void*>(&std::malloc)) + 16;
  std::uintptr_t program_function = address_of(reinterpret_cast<void*>(&the_programs_own_code));
  struct Case {
    const char* what;
    std::uintptr_t pc;
    std::uintptr_t top_of_stack;
    bool preemptible;
  } cases[] = {
      {"memcpy returning into the program", memcpy_code + 8, into_program, true},
      {"strlen returning into the program", strlen_code + 8, into_program, true},
      {"memcpy returning into the C library", memcpy_code + 8, into_malloc, false},
      {"memcpy with a function's address on top of the stack", memcpy_code + 8, program_function, false},
      {"malloc returning into the program", into_malloc, into_program, false},
      {"the program's own code", program_function, 0, true},
  };
  for (const Case& c : cases) {
    std::uintptr_t stack_word = c.top_of_stack;
    EXPECT_EQ(preemptible_at(c.pc, reinterpret_cast<std::uintptr_t>(&stack_word)), c.preemptible)
        << c.what;
  }
}

TEST(UnsafeCode, TheRuntimesOwnCodeIsNotPreemptible) {
  collect_unsafe_code(reinterpret_cast<void*>(&the_programs_own_code));
  EXPECT_FALSE(preemptible_pc(address_of(reinterpret_cast<void*>(&the_programs_own_code))));
  EXPECT_TRUE(preemptible_pc(address_of(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cbrt)))));
}

// A copy of a library this process has loaded, under another name in a
// folder of its own, as a plugin or a Python wheel brings its own: loading
// it maps a second object, after the table was made.
class UnsafeCodeLoadedLate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "unsafe_code_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string copy_of(const char* soname, const char* name) {
    void* loaded = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (!loaded || dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0 || !map) return "";
    std::string from = map->l_name;
    dlclose(loaded);
    std::string to = folder_ + "/" + name;
    std::filesystem::copy_file(from, to);
    return to;
  }

  // `function` of the copy at `path`, opened on its own, or 0 when the
  // address found is not the copy's.
  static std::uintptr_t function_of(void* handle, const char* function, const std::string& path) {
    void* f = handle ? dlsym(handle, function) : nullptr;
    Dl_info info{};
    if (!f || !dladdr(f, &info) || !info.dli_fname || path != info.dli_fname) return 0;
    return address_of(f);
  }

  std::string folder_;
};

TEST_F(UnsafeCodeLoadedLate, ALibraryLoadedAfterTheTableIsJudgedByItsNameAsAtStart) {
  collect_unsafe_code(nullptr);
  struct Case {
    const char* what;
    std::string path;
    const char* function;
    bool preemptible;
  } cases[] = {
      {"a copy of libgcc_s", copy_of("libgcc_s.so.1", "libgcc_s-late.so.1"), "__popcountdi2", false},
      {"a copy of libm", copy_of("libm.so.6", "libm-late.so.6"), "cbrt", true},
  };
  void* handles[2] = {};
  std::uintptr_t pcs[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(cases[i].path.empty()) << cases[i].what;
    handles[i] = dlopen(cases[i].path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handles[i], nullptr) << dlerror();
    pcs[i] = function_of(handles[i], cases[i].function, cases[i].path);
    ASSERT_NE(pcs[i], 0u) << cases[i].what << ": " << cases[i].function << " is not the copy's";
  }
  // Judged first from the dynamic linker's record of the object, then from
  // the table made again (as a dlopen or a safe point makes it).
  for (const char* when : {"before the table is made again", "in the table made again"}) {
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(preemptible_pc(pcs[i]), cases[i].preemptible) << cases[i].what << ", " << when;
    loaded_objects_may_change();
    refresh_unsafe_code();
  }
  for (void* h : handles) dlclose(h);
}

TEST_F(UnsafeCodeLoadedLate, CodeMappedWhereAnUnloadedLibraryWasIsPreemptible) {
  collect_unsafe_code(nullptr);
  const std::string path = copy_of("libgcc_s.so.1", "libgcc_s-unloaded.so.1");
  ASSERT_FALSE(path.empty());
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  std::uintptr_t pc = function_of(handle, "__popcountdi2", path);
  ASSERT_NE(pc, 0u);
  loaded_objects_may_change();
  refresh_unsafe_code();
  ASSERT_FALSE(preemptible_pc(pc)) << "libgcc_s's copy, in the table";
  // Unloaded, as loomkit's dlclose leaves the table; then the pages are
  // mapped again by code the program made.
  ASSERT_EQ(dlclose(handle), 0);
  loaded_objects_may_change();
  refresh_unsafe_code();
  const long page = sysconf(_SC_PAGESIZE);
  void* at = reinterpret_cast<void*>(pc & ~static_cast<std::uintptr_t>(page - 1));
  void* mapped = mmap(at, static_cast<std::size_t>(page), PROT_READ | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(mapped, at) << "the copy's code is still mapped";
  EXPECT_TRUE(preemptible_pc(pc));
  munmap(mapped, static_cast<std::size_t>(page));
}

}  // namespace
