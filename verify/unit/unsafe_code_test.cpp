// Which code a tick may interrupt with a switch, checked on real addresses of
// this process. Compiled with unsafe_code.cpp alone: no runtime involved, so
// this test binary plays the part of the program.
#include "core/unsafe_code.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <link.h>

namespace {

using loomkit::collect_unsafe_code;
using loomkit::preemptible_at;
using loomkit::preemptible_pc;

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

}  // namespace
