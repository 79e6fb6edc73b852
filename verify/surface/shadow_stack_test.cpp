// libloomkit.so must never be marked for shadow stacks (CET SHSTK): its
// switch resumes a thread with a return to an address the shadow stack never
// saw pushed (arch/switch_x86_64.S), and a switch to another thread's stack
// leaves the shadow stack behind. Where shadow stacks are turned on for
// marked libraries, every switch would fault. The linker marks the library
// once every object linked in carries the mark (-fcf-protection, and a note
// in the assembly), or when told to (-z shstk).
#include <elf.h>

#include <gtest/gtest.h>

#include <string>

#include "elf_properties.h"

namespace {

using loomkit::surface::x86_features;

TEST(ShadowStack, TheLibraryIsNotMarkedForIt) {
  std::string error;
  const auto bits = x86_features(LOOMKIT_LIBRARY, error);
  ASSERT_EQ(error, "");
  EXPECT_FALSE(bits & GNU_PROPERTY_X86_FEATURE_1_SHSTK)
      << LOOMKIT_LIBRARY << " is marked for shadow stacks, which its context switch breaks";
}

// The reader finds the marks the linker writes, each bit for itself.
TEST(ShadowStack, TheReaderFindsTheLinkersMarks) {
  const struct {
    const char* path;
    std::uint32_t bits;
  } cases[] = {{MARKED_SHSTK, GNU_PROPERTY_X86_FEATURE_1_SHSTK},
               {MARKED_IBT, GNU_PROPERTY_X86_FEATURE_1_IBT}};
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(x86_features(c.path, error), c.bits) << c.path;
    EXPECT_EQ(error, "") << c.path;
  }
  std::string error;
  x86_features("/dev/null", error);
  EXPECT_NE(error, "");
}

}  // namespace
