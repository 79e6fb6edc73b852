// The x86 features an ELF file is marked for: the GNU property notes its
// program headers point at, which the kernel and the dynamic linker read
// when they decide, for instance, whether to turn shadow stacks on.
#pragma once

#include <cstdint>
#include <string>

namespace loomkit::surface {

// The bits of GNU_PROPERTY_X86_FEATURE_1_AND (GNU_PROPERTY_X86_FEATURE_1_IBT,
// _SHSTK, <elf.h>) in the file at `path`; 0 when it has no such property.
// Sets `error` when it cannot read the file.
std::uint32_t x86_features(const std::string& path, std::string& error);

}  // namespace loomkit::surface
