// dlsym and dlvsym: a library that looks a threads call up by name gets
// loomkit's, not the C library's. dlopen leaves RTLD_DEEPBIND out. And dlopen
// and dlclose keep the table of unsafe code in step with the loaded objects.
//
// Libraries find "the next" definition of a call with dlsym(RTLD_NEXT, ...)
// (a malloc library finds pthread_create so, to start its background
// threads), or look in the C library by its handle. Where loomkit comes
// before them in the search order (preloaded, or linked ahead of the C
// library), the next definition is the C library's own: a thread made by it
// is a kernel thread loomkit knows nothing of, and the first switch or lock
// it meets corrupts both. So wherever the C library's answer would be its
// own definition of a call that loomkit defines too, the answer is loomkit's.
//
// Everything else keeps the C library's answer, and RTLD_NEXT stays relative
// to the caller (an interposer after loomkit that asks for the next malloc
// must not be handed its own): the entry points below decide first and, if
// they leave the answer to the C library, jump to it with the caller's
// return address still in place, which is how it tells who asked. Lookups
// made by loomkit itself always get the C library's answer.
//
// A library opened with RTLD_DEEPBIND binds its calls to its own
// dependencies first, the C library among them, ahead of loomkit: its
// threads would be kernel threads loomkit knows nothing of, and its reads
// would stop every thread. It is opened without the flag (dlopen passes on
// the caller's return address too), and loomkit says so on standard error.
//
// The table of code a tick may not switch in (core/unsafe_code.h) is made
// again at each dlopen, for the objects earlier ones loaded, and after each
// dlclose, whose addresses may be mapped again by code that is safe to
// switch in. dlopen cannot look after the C library's returns: it jumps
// there, so that the C library sees its caller (whose namespace and search
// path it loads with). What it loads is judged by name until the next look:
// the next dlopen, or a safe point after a tick met its code.
//
// x86-64 only (the jump is a few instructions of assembly); elsewhere these
// calls are the C library's. A sanitizer's runtime looks its calls up while
// it starts, before it can check anything: this file is built without
// sanitizers, and compares strings itself rather than through calls a
// sanitizer intercepts.

#if defined(__x86_64__)

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>

#include "base/check.h"
#include "base/export.h"
#include "base/raw_io.h"
#include "core/unsafe_code.h"
#include "services/raw_calls.h"

namespace {

using DlsymFn = void* (*)(void*, const char*);
using DlvsymFn = void* (*)(void*, const char*, const char*);
using DlcloseFn = int (*)(void*);

struct Lookups {
  bool ready = false;
  link_map* own = nullptr;  // loomkit's
  link_map* c_library = nullptr;
};
constinit Lookups lookups;

}  // namespace

// The C library's entries, where the assembly below jumps.
extern "C" {
__attribute__((visibility("hidden"))) constinit DlsymFn loomkit_c_dlsym = nullptr;
__attribute__((visibility("hidden"))) constinit DlvsymFn loomkit_c_dlvsym = nullptr;
__attribute__((visibility("hidden"))) constinit void* loomkit_c_dlopen = nullptr;
}

namespace {
constinit DlcloseFn c_dlclose = nullptr;
}  // namespace

namespace {

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

const char* base_name(const char* path) {
  const char* base = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/') base = c + 1;
  return base;
}

link_map* object_of(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return nullptr;
  return map;
}

// A dynamic-section address, which the dynamic linker has relocated in place
// on most systems and not on others.
template <class T>
const T* dynamic_address(const link_map* m, ElfW(Addr) value) {
  return reinterpret_cast<const T*>(value < m->l_addr ? value + m->l_addr : value);
}

// The address of `name` defined in object `m`, through its GNU hash table:
// the C library's own dlsym cannot be asked for itself once loomkit's
// definition comes first.
void* defined_in(const link_map* m, const char* name) {
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const std::uint32_t* hash = nullptr;
  for (const ElfW(Dyn)* d = m->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_SYMTAB) symbols = dynamic_address<ElfW(Sym)>(m, d->d_un.d_ptr);
    if (d->d_tag == DT_STRTAB) strings = dynamic_address<char>(m, d->d_un.d_ptr);
    if (d->d_tag == DT_GNU_HASH) hash = dynamic_address<std::uint32_t>(m, d->d_un.d_ptr);
  }
  if (!symbols || !strings || !hash) return nullptr;
  std::uint32_t h = 5381;
  for (const char* c = name; *c; ++c) h = h * 33 + static_cast<unsigned char>(*c);
  const std::uint32_t buckets = hash[0], first = hash[1], bloom_words = hash[2];
  auto bucket = reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(hash + 4) + bloom_words);
  const std::uint32_t* chain = bucket + buckets;
  for (std::uint32_t i = bucket[h % buckets]; i >= first; ++i) {
    const std::uint32_t link = chain[i - first];
    const ElfW(Sym)& s = symbols[i];
    if ((link | 1) == (h | 1) && s.st_shndx != SHN_UNDEF && same(strings + s.st_name, name))
      return reinterpret_cast<void*>(m->l_addr + s.st_value);
    if (link & 1) break;
  }
  return nullptr;
}

int find_c_library(dl_phdr_info* info, std::size_t, void* data) {
  if (!same(base_name(info->dlpi_name), "libc.so.6")) return 0;
  *static_cast<const char**>(data) = info->dlpi_name;
  return 1;
}

// Nothing here allocates: the program's malloc may itself look calls up.
void make_ready() {
  if (lookups.ready) return;
  const char* c_name = nullptr;
  dl_iterate_phdr(find_c_library, &c_name);
  link_map* first = object_of(reinterpret_cast<void*>(&make_ready));
  while (first && first->l_prev) first = first->l_prev;
  for (link_map* m = first; m && c_name; m = m->l_next)
    if (same(m->l_name, c_name)) lookups.c_library = m;
  if (!lookups.c_library) loomkit::fatal("cannot find the C library among the loaded objects");
  loomkit_c_dlsym = reinterpret_cast<DlsymFn>(defined_in(lookups.c_library, "dlsym"));
  loomkit_c_dlvsym = reinterpret_cast<DlvsymFn>(defined_in(lookups.c_library, "dlvsym"));
  loomkit_c_dlopen = defined_in(lookups.c_library, "dlopen");
  c_dlclose = reinterpret_cast<DlcloseFn>(defined_in(lookups.c_library, "dlclose"));
  if (!loomkit_c_dlsym || !loomkit_c_dlvsym || !loomkit_c_dlopen || !c_dlclose)
    loomkit::fatal("cannot find the C library's dlsym, dlvsym, dlopen and dlclose");
  lookups.own = object_of(reinterpret_cast<void*>(&make_ready));
  lookups.ready = lookups.own != nullptr;
}

// loomkit's definition of `name`, or null.
void* own_definition(const char* name) { return defined_in(lookups.own, name); }

// Whether `m` comes before loomkit in the order objects were loaded.
bool loaded_before_loomkit(const link_map* m) {
  for (const link_map* p = lookups.own->l_prev; p; p = p->l_prev)
    if (p == m) return true;
  return false;
}

}  // namespace

// The answer to a lookup, or null to leave it to the C library.
extern "C" __attribute__((visibility("hidden"))) void* loomkit_lookup(void* handle, const char* name,
                                                                      const char* version, void* caller) {
  make_ready();
  if (!lookups.ready || !name) return nullptr;
  link_map* asking = object_of(caller);
  if (asking == lookups.own) return nullptr;
  if (handle == RTLD_NEXT) {
    // Before loomkit, the next definition is loomkit's or one between: the
    // C library finds it.
    if (!asking || loaded_before_loomkit(asking)) return nullptr;
    return own_definition(name);
  }
  void* found = version ? loomkit_c_dlvsym(handle, name, version) : loomkit_c_dlsym(handle, name);
  if (found && object_of(found) == lookups.c_library)
    if (void* own = own_definition(name)) return own;
  return found;
}

// The mode dlopen passes on.
extern "C" __attribute__((visibility("hidden"))) int loomkit_open_mode(const char* file, int mode) {
  make_ready();
  // What earlier calls loaded (this one's is judged by name till the next).
  loomkit::loaded_objects_may_change();
  loomkit::refresh_unsafe_code();
  loomkit::notice_loaded_objects();
  if (!(mode & RTLD_DEEPBIND)) return mode;
  loomkit::raw_print("loomkit: ");
  loomkit::raw_print(file ? file : "the program");
  loomkit::raw_print(" is opened without RTLD_DEEPBIND, which would bind its threads calls to the C "
                     "library's own\n");
  return mode & ~RTLD_DEEPBIND;
}

// dlsym(handle, name) and dlvsym(handle, name, version): loomkit_lookup's
// answer, or a jump to the C library's entry (whose address %rax points to),
// so that it sees the caller's return address. The arguments are kept on
// the stack across the call; four pushes and eight bytes align it.
asm(R"(
  .text
  .globl dlsym
  .type dlsym, @function
dlsym:
  endbr64
  xor %edx, %edx
  lea loomkit_c_dlsym(%rip), %rax
  jmp loomkit_lookup_entry
  .size dlsym, .-dlsym

  .globl dlvsym
  .type dlvsym, @function
dlvsym:
  endbr64
  lea loomkit_c_dlvsym(%rip), %rax
  jmp loomkit_lookup_entry
  .size dlvsym, .-dlvsym

  .type loomkit_lookup_entry, @function
loomkit_lookup_entry:
  push %rdi
  push %rsi
  push %rdx
  push %rax
  mov 32(%rsp), %rcx
  sub $8, %rsp
  call loomkit_lookup
  add $8, %rsp
  test %rax, %rax
  jnz 1f
  pop %r11
  pop %rdx
  pop %rsi
  pop %rdi
  jmp *(%r11)
1:
  add $32, %rsp
  ret
  .size loomkit_lookup_entry, .-loomkit_lookup_entry

  .globl dlopen
  .type dlopen, @function
dlopen:
  endbr64
  push %rdi
  push %rsi
  sub $8, %rsp
  call loomkit_open_mode
  add $8, %rsp
  pop %rsi
  pop %rdi
  mov %eax, %esi
  jmp *loomkit_c_dlopen(%rip)
  .size dlopen, .-dlopen
)");

extern "C" LOOMKIT_EXPORT int dlclose(void* handle) {
  make_ready();
  int r = c_dlclose(handle);
  loomkit::loaded_objects_may_change();
  loomkit::refresh_unsafe_code();
  return r;
}

#endif
