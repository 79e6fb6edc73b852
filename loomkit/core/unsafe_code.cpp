#include "core/unsafe_code.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "base/check.h"
#include "base/private_memory.h"

namespace loomkit {
namespace {

// What a segment of code is.
enum : std::uint8_t {
  unsafe = 1,   // a tick may not switch there
  runtime = 2,  // loomkit's own code or a sanitizer runtime's
  own = 4,      // loomkit's own code
};

struct Segment {
  std::uintptr_t low, high;
  std::uint8_t kind;
};

// The executable segments of the loaded objects, sorted by address, as one
// look found them, with the dynamic linker's counts of loads and unloads
// then. Published whole through `table`, which signal handlers read. The
// table it replaces is freed at once: a handler reads a table only while it
// runs, and it runs to its end before the code it interrupted goes on. The
// code that swaps tables is loomkit's, where no tick switches and no
// program handler runs.
struct Table {
  std::size_t count;
  std::size_t bytes;
  unsigned long long adds, subs;
  bool counted;  // adds and subs are the dynamic linker's
  Segment* segments() { return reinterpret_cast<Segment*>(this + 1); }
  const Segment* segments() const { return reinterpret_cast<const Segment*>(this + 1); }
};
constinit std::atomic<Table*> table{nullptr};

// Set by a dlopen, a dlclose, or a tick that met code of an object the table
// does not know; cleared when the table is looked at again.
volatile bool may_have_changed = false;
const void* own_object_code = nullptr;

#if defined(DLFO_EH_SEGMENT_TYPE)
using FindObject = int (*)(void*, dl_find_object*);
FindObject find_object = nullptr;
#endif

// Matched against the start of a library's file name, so that a renamed
// copy (a Python wheel's libstdc++-1a2b3c4d.so.6) counts too. The vDSO is
// among them: its code (clock_gettime and friends) is reached only through
// some library, which may hold a lock around the call (a sanitizer's
// allocator does).
const char* const unsafe_libraries[] = {
    "libc.so",  "ld-linux", "libstdc++", "libgcc_s", "libboost_context", "libpthread",
    "libdl.so", "librt.so", "libasan",   "libubsan", "liblsan",          "libtsan",
    "linux-vdso",
};

const char* const sanitizer_runtimes[] = {"libasan", "libubsan", "liblsan", "libtsan"};

const char* const the_c_library[] = {"libc.so"};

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

struct Range {
  std::uintptr_t low, high;
};
constexpr int max_leaves = 48;
Range leaves[max_leaves];
int leaf_count = 0;

// The C library's executable segment and its table of function starts.
Range libc_code{};
const unsigned char* libc_eh_frame_hdr = nullptr;

// loomkit: signal context
bool within(const Range* ranges, int n, std::uintptr_t pc) {
  for (int i = 0; i < n; ++i)
    if (pc >= ranges[i].low && pc < ranges[i].high) return true;
  return false;
}

// loomkit: signal context
bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

// loomkit: signal context
template <std::size_t N>
bool named_among(const char* path, const char* const (&prefixes)[N]) {
  const char* base = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/') base = c + 1;
  for (const char* prefix : prefixes)
    if (starts_with(base, prefix)) return true;
  return false;
}

// What the code of the object at `path` is; `holds_own`: it holds loomkit's.
// loomkit: signal context
std::uint8_t kind_of_object(const char* path, bool holds_own) {
  if (holds_own) return unsafe | runtime | own;
  if (named_among(path, sanitizer_runtimes)) return unsafe | runtime;
  return named_among(path, unsafe_libraries) ? unsafe : 0;
}

// The table's segment that holds `pc`, or null.
// loomkit: signal context
[[gnu::always_inline]] inline const Segment* segment_at(std::uintptr_t pc) {
  const Table* t = table.load(std::memory_order_acquire);
  if (!t || t->count == 0) return nullptr;
  const Segment* s = t->segments();
  std::size_t n = t->count;
  while (n > 1) {  // the last segment that starts at or below pc
    std::size_t half = n / 2;
    if (s[half].low <= pc) s += half;
    n -= half;
  }
  return pc >= s->low && pc < s->high ? s : nullptr;
}

// Code the table does not know: an object's loaded since, judged by its
// name as the next table will judge it, or code in no object at all (made
// by the program as it runs, or mapped where an object was unloaded), which
// is the program's own.
// loomkit: signal context
[[gnu::noinline, gnu::cold]] std::uint8_t kind_of_unknown(std::uintptr_t pc) {
#if defined(DLFO_EH_SEGMENT_TYPE)
  if (FindObject find = find_object) {
    // The dynamic linker's lookup for unwinders takes no lock: safe here.
    dl_find_object found;
    if (find(reinterpret_cast<void*>(pc), &found) != 0) return 0;
    loaded_objects_may_change();
    const link_map* map = found.dlfo_link_map;
    return kind_of_object(map && map->l_name ? map->l_name : "", false);
  }
#endif
  // Without that lookup such code counts as the program's until the next
  // table, which the next safe point makes.
  if (table.load(std::memory_order_relaxed)) loaded_objects_may_change();
  return 0;
}

// loomkit: signal context
[[gnu::always_inline]] inline std::uint8_t kind_of(std::uintptr_t pc) {
  if (const Segment* s = segment_at(pc)) return s->kind;
  return kind_of_unknown(pc);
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
  const unsigned char* entries = hdr + 12;
  auto base = reinterpret_cast<std::uintptr_t>(hdr);
  std::uint32_t lo = 0, hi = count;
  while (lo < hi) {
    std::uint32_t mid = (lo + hi) / 2;
    std::uintptr_t at = base + static_cast<std::uintptr_t>(read_s32(entries + 8 * mid));
    if (at < start)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= count || base + static_cast<std::uintptr_t>(read_s32(entries + 8 * lo)) != start) return {};
  std::uintptr_t end = lo + 1 < count ? base + static_cast<std::uintptr_t>(read_s32(entries + 8 * (lo + 1)))
                                      : start + 4096;
  if (end <= start || end - start > 65536) return {};
  return {start, end};
}

// Whether `ra` is the return address of a call made by the program's own
// code: known, preemptible code right after a call instruction.
// loomkit: signal context
bool return_into_program(std::uintptr_t ra) {
  const Segment* s = segment_at(ra);
  if (!s || (s->kind & unsafe) || !segment_at(ra - 6)) return false;
  auto p = reinterpret_cast<const unsigned char*>(ra);
  return p[-5] == 0xe8 ||                                         // call rel32
         (p[-6] == 0xff && p[-5] == 0x15) ||                      // call *disp32(%rip)
         (p[-2] == 0xff && (p[-1] & 0xf8) == 0xd0) ||             // call *%reg
         (p[-3] == 0x41 && p[-2] == 0xff && (p[-1] & 0xf8) == 0xd0);
}

// One walk over the loaded objects: it counts their executable segments, or
// writes them to `out`, and stops at once when the dynamic linker's counts
// show that `current` still describes them.
struct Census {
  const Table* current = nullptr;
  Segment* out = nullptr;
  std::size_t capacity = 0, count = 0;
  bool find_libc = false;
  bool first = true, counted = false, unchanged = false;
  unsigned long long adds = 0, subs = 0;
};

int census(dl_phdr_info* info, std::size_t size, void* data) {
  auto c = static_cast<Census*>(data);
  if (c->first) {
    c->first = false;
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
      c->counted = true;
      c->adds = info->dlpi_adds;
      c->subs = info->dlpi_subs;
      const Table* t = c->current;
      if (t && t->counted && t->adds == c->adds && t->subs == c->subs) {
        c->unchanged = true;
        return 1;
      }
    }
  }
  auto own_pc = reinterpret_cast<std::uintptr_t>(own_object_code);
  bool holds_own = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    std::uintptr_t low = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && own_pc >= low && own_pc < low + ph.p_memsz) holds_own = true;
  }
  const char* name = info->dlpi_name ? info->dlpi_name : "";
  std::uint8_t kind = kind_of_object(name, holds_own);
  bool libc = c->find_libc && named_among(name, the_c_library);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    std::uintptr_t low = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      if (c->out && c->count < c->capacity) c->out[c->count] = {low, low + ph.p_memsz, kind};
      ++c->count;
      if (libc) libc_code = {low, low + ph.p_memsz};
    }
    if (libc && ph.p_type == PT_GNU_EH_FRAME) libc_eh_frame_hdr = reinterpret_cast<const unsigned char*>(low);
  }
  return 0;
}

// A table of the objects loaded now; null when `current` still describes
// them, or (`short_of_memory`) when private memory is short.
Table* look_at_loaded_objects(const Table* current, bool find_libc, bool& short_of_memory) {
  Census sizes;
  sizes.current = current;
  dl_iterate_phdr(census, &sizes);
  if (sizes.unchanged) return nullptr;
  std::size_t bytes = sizeof(Table) + sizes.count * sizeof(Segment);
  auto t = static_cast<Table*>(private_alloc(bytes));
  if (!t) {
    short_of_memory = true;
    return nullptr;
  }
  Census fill;
  fill.out = t->segments();
  fill.capacity = sizes.count;
  fill.find_libc = find_libc;
  dl_iterate_phdr(census, &fill);
  if (fill.count > fill.capacity) may_have_changed = true;  // loaded in between: look again
  t->count = std::min(fill.count, fill.capacity);
  t->bytes = bytes;
  t->adds = fill.adds;
  t->subs = fill.subs;
  t->counted = fill.counted;
  std::sort(t->segments(), t->segments() + t->count,
            [](const Segment& a, const Segment& b) { return a.low < b.low; });
  return t;
}

void publish(Table* fresh) {
  bool sanitizer = false;
  for (std::size_t i = 0; i < fresh->count; ++i) {
    std::uint8_t k = fresh->segments()[i].kind;
    if ((k & runtime) && !(k & own)) sanitizer = true;
  }
  Table* old = table.exchange(fresh, std::memory_order_acq_rel);
  sanitizer_runtime_loaded = sanitizer;
  if (old) private_free(old, old->bytes);
}

}  // namespace

bool sanitizer_runtime_loaded = false;

void collect_unsafe_code(const void* own_code) {
  own_object_code = own_code;
  leaf_count = 0;
  libc_code = {};
  libc_eh_frame_hdr = nullptr;
  may_have_changed = false;
  bool short_of_memory = false;
  Table* t = look_at_loaded_objects(nullptr, true, short_of_memory);
  if (!t) fatal("no memory for the table of unsafe code");
  publish(t);
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (!libc) return;
#if defined(DLFO_EH_SEGMENT_TYPE)
  // The dynamic linker's (the C library depends on it), whatever the
  // program defines.
  find_object = reinterpret_cast<FindObject>(dlsym(libc, "_dl_find_object"));
#endif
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

// loomkit: signal context
void loaded_objects_may_change() { may_have_changed = true; }

void refresh_unsafe_code() {
  if (!may_have_changed) return;
  const Table* current = table.load(std::memory_order_relaxed);
  if (!current) return;  // made at start
  may_have_changed = false;
  bool short_of_memory = false;
  if (Table* fresh = look_at_loaded_objects(current, false, short_of_memory))
    publish(fresh);
  else if (short_of_memory)
    may_have_changed = true;  // the next safe point tries again
}

bool in_sanitizer_runtime(std::uintptr_t pc) {
  std::uint8_t k = kind_of(pc);
  return (k & runtime) && !(k & own);
}

// loomkit: signal context
bool preemptible_pc(std::uintptr_t pc) { return !(kind_of(pc) & unsafe); }

// loomkit: signal context
bool in_loaded_code(std::uintptr_t pc) { return segment_at(pc) != nullptr; }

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
  const Segment* s = segment_at(pc);
  return s && (s->kind & own);
}

// loomkit: signal context
bool interruptible_pc(std::uintptr_t pc) { return !(kind_of(pc) & runtime); }

}  // namespace loomkit
