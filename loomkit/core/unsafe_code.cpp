#include "core/unsafe_code.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace loomkit {
namespace {

struct Range {
  std::uintptr_t low, high;
  bool runtime;  // loomkit's own code or a sanitizer runtime's
  bool own;      // loomkit's own code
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

const char* const sanitizer_runtimes[] = {"libasan", "libubsan", "liblsan", "libtsan"};

// The C library's string and memory functions: they take no lock and call
// nothing, so a tick that finds one running, called straight from the
// program's own code, may switch there as it would in the program's code.
// (Those written as assembly that calls nothing; strstr and its kin call
// other functions and are left out.)
const char* const lock_free_leaves[] = {
    "memcpy",  "memmove",   "mempcpy", "memset",       "memcmp",        "bcmp",
    "memchr",  "memrchr",   "rawmemchr", "strlen",     "strnlen",       "strcmp",
    "strncmp", "strchr",    "strchrnul", "strrchr",    "strcpy",        "stpcpy",
    "wcslen",  "wcsnlen",   "wmemset", "wmemchr",      "wmemcmp",       "__memcpy_chk",
    "__memmove_chk", "__memset_chk", "__mempcpy_chk",
};
constexpr int max_leaves = 48;
Range leaves[max_leaves];
int leaf_count = 0;

// Every executable segment loaded at start: code whose bytes may be read.
constexpr int max_known = 128;
Range known[max_known];
int known_count = 0;

// The C library's executable segment and its table of function starts.
Range libc_code{};
const unsigned char* libc_eh_frame_hdr = nullptr;

// loomkit: signal context
bool within(const Range* ranges, int n, std::uintptr_t pc) {
  for (int i = 0; i < n; ++i)
    if (pc >= ranges[i].low && pc < ranges[i].high) return true;
  return false;
}

std::int32_t read_s32(const unsigned char* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The extent of the function starting at `start`, from the sorted table of
// function starts in .eh_frame_hdr: up to the next function's start. Only
// the common encodings (4-byte eh_frame pointer and count, a table of 4-byte
// offsets from the header) are understood.
Range function_at(std::uintptr_t start) {
  const unsigned char* hdr = libc_eh_frame_hdr;
  if (!hdr || hdr[0] != 1 || (hdr[1] & 0x0f) != 0x0b || hdr[2] != 0x03 || hdr[3] != 0x3b)
    return {};
  auto count = static_cast<std::uint32_t>(read_s32(hdr + 8));
  const unsigned char* table = hdr + 12;
  auto base = reinterpret_cast<std::uintptr_t>(hdr);
  std::uint32_t lo = 0, hi = count;
  while (lo < hi) {
    std::uint32_t mid = (lo + hi) / 2;
    std::uintptr_t at = base + static_cast<std::uintptr_t>(read_s32(table + 8 * mid));
    if (at < start)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= count || base + static_cast<std::uintptr_t>(read_s32(table + 8 * lo)) != start) return {};
  std::uintptr_t end = lo + 1 < count ? base + static_cast<std::uintptr_t>(read_s32(table + 8 * (lo + 1)))
                                      : start + 4096;
  if (end <= start || end - start > 65536) return {};
  return {start, end, false, false};
}

// Whether `ra` is the return address of a call made by the program's own
// code: known, preemptible code right after a call instruction.
// loomkit: signal context
bool return_into_program(std::uintptr_t ra) {
  if (!within(known, known_count, ra) || !within(known, known_count, ra - 6) || !preemptible_pc(ra))
    return false;
  auto p = reinterpret_cast<const unsigned char*>(ra);
  return p[-5] == 0xe8 ||                                         // call rel32
         (p[-6] == 0xff && p[-5] == 0x15) ||                      // call *disp32(%rip)
         (p[-2] == 0xff && (p[-1] & 0xf8) == 0xd0) ||             // call *%reg
         (p[-3] == 0x41 && p[-2] == 0xff && (p[-1] & 0xf8) == 0xd0);
}

template <std::size_t N>
bool named_among(const char* path, const char* const (&prefixes)[N]) {
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  for (const char* prefix : prefixes)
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
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  static const char* const the_c_library[] = {"libc.so"};
  bool libc = named_among(name, the_c_library);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    std::uintptr_t low = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      if (known_count < max_known) known[known_count++] = {low, low + ph.p_memsz, false, false};
      if (libc) libc_code = {low, low + ph.p_memsz, false, false};
    }
    if (libc && ph.p_type == PT_GNU_EH_FRAME) libc_eh_frame_hdr = reinterpret_cast<const unsigned char*>(low);
  }
  if (!holds_own_code && !named_among(name, unsafe_libraries)) return 0;
  bool runtime = holds_own_code || named_among(name, sanitizer_runtimes);
  for (int i = 0; i < info->dlpi_phnum && unsafe_count < max_ranges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      std::uintptr_t low = info->dlpi_addr + ph.p_vaddr;
      unsafe[unsafe_count++] = {low, low + ph.p_memsz, runtime, holds_own_code};
    }
  }
  return 0;
}

}  // namespace

bool sanitizer_runtime_loaded = false;

void collect_unsafe_code(const void* own_code) {
  unsafe_count = known_count = leaf_count = 0;
  libc_code = {};
  libc_eh_frame_hdr = nullptr;
  dl_iterate_phdr(collect_ranges, const_cast<void*>(own_code));
  sanitizer_runtime_loaded = false;
  for (int i = 0; i < unsafe_count; ++i)
    if (unsafe[i].runtime && !unsafe[i].own) sanitizer_runtime_loaded = true;
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (!libc) return;
  for (const char* name : lock_free_leaves) {
    // The C library's own implementation (the one its IFUNC chose), whatever
    // else interposes the name.
    auto f = reinterpret_cast<std::uintptr_t>(dlsym(libc, name));
    if (!f || f < libc_code.low || f >= libc_code.high || leaf_count == max_leaves) continue;
    Range r = function_at(f);
    if (r.high) leaves[leaf_count++] = r;
  }
  dlclose(libc);
}

bool in_sanitizer_runtime(std::uintptr_t pc) {
  for (int i = 0; i < unsafe_count; ++i)
    if (unsafe[i].runtime && !unsafe[i].own && pc >= unsafe[i].low && pc < unsafe[i].high) return true;
  return false;
}

// loomkit: signal context
bool preemptible_pc(std::uintptr_t pc) {
  for (int i = 0; i < unsafe_count; ++i)
    if (pc >= unsafe[i].low && pc < unsafe[i].high) return false;
  return true;
}

// loomkit: signal context
bool preemptible_at(std::uintptr_t pc, std::uintptr_t sp) {
  if (preemptible_pc(pc)) return true;
  if (!within(leaves, leaf_count, pc)) return false;
  // The function has pushed nothing (it calls nothing): the top of the
  // stack is where it returns to.
  return return_into_program(*reinterpret_cast<const std::uintptr_t*>(sp));
}

// loomkit: signal context
bool own_code(std::uintptr_t pc) {
  for (int i = 0; i < unsafe_count; ++i)
    if (unsafe[i].own && pc >= unsafe[i].low && pc < unsafe[i].high) return true;
  return false;
}

// loomkit: signal context
bool interruptible_pc(std::uintptr_t pc) {
  for (int i = 0; i < unsafe_count; ++i)
    if (unsafe[i].runtime && pc >= unsafe[i].low && pc < unsafe[i].high) return false;
  return true;
}

}  // namespace loomkit
