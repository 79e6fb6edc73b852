#include "unsafe_code.h"

#include <link.h>

#include <cstring>

namespace loomkit {
namespace {

struct Range {
  std::uintptr_t low, high;
};
constexpr int max_ranges = 64;
Range unsafe[max_ranges];
int unsafe_count = 0;

// Matched against the start of a library's file name. The vDSO is among them:
// its code (clock_gettime and friends) is reached only through some library,
// which may hold a lock around the call (a sanitizer's allocator does).
const char* const unsafe_libraries[] = {
    "libc.so",  "ld-linux", "libstdc++", "libgcc_s", "libboost_context", "libpthread",
    "libdl.so", "librt.so", "libasan",   "libubsan", "liblsan",          "libtsan",
    "linux-vdso",
};

bool is_unsafe_library(const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  for (const char* prefix : unsafe_libraries)
    if (std::strncmp(base, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

int collect_ranges(dl_phdr_info* info, std::size_t, void* own_code) {
  auto own = reinterpret_cast<std::uintptr_t>(own_code);
  bool holds_own_code = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    std::uintptr_t low = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && own >= low && own < low + ph.p_memsz) holds_own_code = true;
  }
  if (!holds_own_code && !(info->dlpi_name && is_unsafe_library(info->dlpi_name))) return 0;
  for (int i = 0; i < info->dlpi_phnum && unsafe_count < max_ranges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      std::uintptr_t low = info->dlpi_addr + ph.p_vaddr;
      unsafe[unsafe_count++] = {low, low + ph.p_memsz};
    }
  }
  return 0;
}

}  // namespace

void collect_unsafe_code(const void* own_code) {
  unsafe_count = 0;
  dl_iterate_phdr(collect_ranges, const_cast<void*>(own_code));
}

bool preemptible_pc(std::uintptr_t pc) {
  for (int i = 0; i < unsafe_count; ++i)
    if (pc >= unsafe[i].low && pc < unsafe[i].high) return false;
  return true;
}

}  // namespace loomkit
