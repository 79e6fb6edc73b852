// Which code a tick may interrupt with a switch, checked on real addresses of
// this process. Compiled with unsafe_code.cpp alone: no runtime involved, so
// this test binary plays the part of the program.
#include "unsafe_code.h"

#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <link.h>

namespace {

using loomkit::collect_unsafe_code;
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

TEST(UnsafeCode, TheRuntimesOwnCodeIsNotPreemptible) {
  collect_unsafe_code(reinterpret_cast<void*>(&the_programs_own_code));
  EXPECT_FALSE(preemptible_pc(address_of(reinterpret_cast<void*>(&the_programs_own_code))));
  EXPECT_TRUE(preemptible_pc(address_of(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cbrt)))));
}

}  // namespace
