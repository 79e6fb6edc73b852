#include "frame_cache.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

namespace loomkit {

namespace {

// libgcc's own lookup of the frame description entry that covers a pc.
struct EhBases {
  void* text;
  void* data;
  void* func;  // start of the function the entry describes
};
extern "C" const void* _Unwind_Find_FDE(void* pc, EhBases* bases);

// ---- Reading DWARF call frame information (.eh_frame) -------------------

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool ok = true;

  std::uint8_t u8() {
    if (p >= end) return ok = false, 0;
    return *p++;
  }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0; ok; shift += 7) {
      std::uint8_t b = u8();
      if (shift < 64) v |= std::uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  std::int64_t sleb() {
    std::int64_t v = 0;
    int shift = 0;
    std::uint8_t b = 0;
    do {
      b = u8();
      if (shift < 64) v |= std::int64_t{b & 0x7f} << shift;
      shift += 7;
    } while (ok && (b & 0x80));
    if (shift < 64 && (b & 0x40)) v |= -(std::int64_t{1} << shift);
    return v;
  }
  void skip(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end - p)) ok = false, n = static_cast<std::uint64_t>(end - p);
    p += n;
  }
  template <typename T>
  T fixed() {
    T v{};
    if (static_cast<std::size_t>(end - p) < sizeof v) return ok = false, v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  }
  // An encoded pointer's value, or 0 when it is omitted. Only the forms
  // .eh_frame uses on this platform (absolute or pc-relative, indirect).
  std::uintptr_t pointer(std::uint8_t enc) {
    if (enc == 0xff) return 0;  // DW_EH_PE_omit
    const std::uint8_t* at = p;
    std::uintptr_t v = 0;
    switch (enc & 0x0f) {
      case 0x00: v = fixed<std::uint64_t>(); break;
      case 0x01: v = uleb(); break;
      case 0x02: v = fixed<std::uint16_t>(); break;
      case 0x03: v = fixed<std::uint32_t>(); break;
      case 0x04: v = fixed<std::uint64_t>(); break;
      case 0x09: v = static_cast<std::uintptr_t>(sleb()); break;
      case 0x0a: v = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(fixed<std::int16_t>())); break;
      case 0x0b: v = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(fixed<std::int32_t>())); break;
      case 0x0c: v = static_cast<std::uintptr_t>(fixed<std::int64_t>()); break;
      default: ok = false; return 0;
    }
    switch (enc & 0x70) {
      case 0x00: break;
      case 0x10: v += reinterpret_cast<std::uintptr_t>(at); break;  // pc-relative
      default: ok = false; return 0;
    }
    if (v && (enc & 0x80)) v = *reinterpret_cast<const std::uintptr_t*>(v);  // indirect
    return v;
  }
};

constexpr int rsp = 7;  // DWARF register number of the stack pointer on x86-64

std::uintptr_t gxx_personality;
std::uintptr_t gcc_personality;
bool personalities_known = false;

// The personalities that do nothing in a frame without language-specific
// data: C++'s and C's.
bool harmless_personality(std::uintptr_t p) {
  if (!personalities_known) {
    personalities_known = true;
    gxx_personality = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "__gxx_personality_v0"));
    gcc_personality = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "__gcc_personality_v0"));
  }
  return p == 0 || (p == gxx_personality && p) || (p == gcc_personality && p);
}

// The rule for the canonical frame address while running a frame's
// program: a register plus an offset.
struct CfaRule {
  std::uint64_t reg = 0;
  std::int64_t offset = 0;
};

// Runs call frame instructions up to (not including) the row for `pc`.
// Returns false on anything this reader does not follow.
bool run_program(Reader r, std::uintptr_t& loc, std::uintptr_t pc, std::uint64_t code_align,
                 std::int64_t data_align, CfaRule& cfa) {
  constexpr int max_saved = 8;
  CfaRule saved[max_saved];
  int depth = 0;
  while (r.ok && r.p < r.end && loc < pc) {
    std::uint8_t op = r.u8();
    switch (op >> 6) {
      case 1: loc += (op & 0x3f) * code_align; continue;  // DW_CFA_advance_loc
      case 2: r.uleb(); continue;                         // DW_CFA_offset
      case 3: continue;                                   // DW_CFA_restore (a register)
      default: break;
    }
    switch (op) {
      case 0x00: break;                                              // nop
      case 0x01: return false;                                       // set_loc
      case 0x02: loc += r.u8() * code_align; break;                  // advance_loc1
      case 0x03: loc += r.fixed<std::uint16_t>() * code_align; break;  // advance_loc2
      case 0x04: loc += r.fixed<std::uint32_t>() * code_align; break;  // advance_loc4
      case 0x05: r.uleb(); r.uleb(); break;                          // offset_extended
      case 0x06: r.uleb(); break;                                    // restore_extended
      case 0x07: r.uleb(); break;                                    // undefined
      case 0x08: r.uleb(); break;                                    // same_value
      case 0x09: r.uleb(); r.uleb(); break;                          // register
      case 0x0a:                                                     // remember_state
        if (depth == max_saved) return false;
        saved[depth++] = cfa;
        break;
      case 0x0b:                                                     // restore_state
        if (depth == 0) return false;
        cfa = saved[--depth];
        break;
      case 0x0c: cfa.reg = r.uleb(); cfa.offset = static_cast<std::int64_t>(r.uleb()); break;  // def_cfa
      case 0x0d: cfa.reg = r.uleb(); break;                                                  // def_cfa_register
      case 0x0e: cfa.offset = static_cast<std::int64_t>(r.uleb()); break;                    // def_cfa_offset
      case 0x0f: return false;                                       // def_cfa_expression
      case 0x10: r.uleb(); r.skip(r.uleb()); break;                  // expression
      case 0x11: r.uleb(); r.sleb(); break;                          // offset_extended_sf
      case 0x12: cfa.reg = r.uleb(); cfa.offset = r.sleb() * data_align; break;  // def_cfa_sf
      case 0x13: cfa.offset = r.sleb() * data_align; break;          // def_cfa_offset_sf
      case 0x14: r.uleb(); r.uleb(); break;                          // val_offset
      case 0x15: r.uleb(); r.sleb(); break;                          // val_offset_sf
      case 0x16: r.uleb(); r.skip(r.uleb()); break;                  // val_expression
      case 0x2e: r.uleb(); break;                                    // GNU_args_size
      case 0x2f: r.uleb(); r.uleb(); break;                          // GNU_negative_offset_extended
      default: return false;
    }
  }
  return r.ok;
}

// The distance from a frame's stack pointer at `ip` (a return address) to
// its canonical frame address, when that distance is fixed; -1 otherwise,
// or when the frame may have cleanups (language-specific data, or a
// personality other than C++'s and C's) or is a signal frame.
std::int64_t fixed_frame_size(std::uintptr_t ip) {
  EhBases bases{};
  auto fde = static_cast<const std::uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(ip - 1), &bases));
  if (!fde) return -1;
  std::uint32_t fde_len;
  std::memcpy(&fde_len, fde, 4);
  if (fde_len == 0xffffffff) return -1;  // 64-bit lengths: not used here
  Reader f{fde + 4, fde + 4 + fde_len};
  const std::uint8_t* cie_ptr_at = f.p;
  auto cie_offset = f.fixed<std::uint32_t>();
  const std::uint8_t* cie = cie_ptr_at - cie_offset;
  std::uint32_t cie_len;
  std::memcpy(&cie_len, cie, 4);
  if (cie_len == 0xffffffff) return -1;
  Reader c{cie + 4, cie + 4 + cie_len};
  if (c.fixed<std::uint32_t>() != 0) return -1;  // not a CIE
  std::uint8_t version = c.u8();
  const char* aug = reinterpret_cast<const char*>(c.p);
  std::size_t aug_len = strnlen(aug, static_cast<std::size_t>(c.end - c.p));
  c.skip(aug_len + 1);
  if (version != 1 && version != 3) return -1;
  std::uint64_t code_align = c.uleb();
  std::int64_t data_align = c.sleb();
  if (version == 1) c.u8(); else c.uleb();  // return address register
  std::uint8_t fde_enc = 0, lsda_enc = 0xff;
  std::uintptr_t personality = 0;
  if (aug[0] == 'z') {
    std::uint64_t data_len = c.uleb();
    const std::uint8_t* data_end = c.p + data_len;
    for (std::size_t i = 1; i < aug_len && c.ok; ++i) {
      switch (aug[i]) {
        case 'R': fde_enc = c.u8(); break;
        case 'L': lsda_enc = c.u8(); break;
        case 'P': {
          std::uint8_t enc = c.u8();
          personality = c.pointer(enc);
          break;
        }
        case 'S': return -1;  // a signal frame
        default: return -1;
      }
    }
    if (!c.ok || c.p > data_end) return -1;
    c.p = data_end;
  } else if (aug[0] != 0) {
    return -1;
  }
  if (!harmless_personality(personality)) return -1;

  // The entry: where its code starts and ends, then its augmentation data.
  std::uintptr_t start = f.pointer(fde_enc);
  std::uintptr_t range = f.pointer(fde_enc & 0x0f);
  if (!f.ok || start != reinterpret_cast<std::uintptr_t>(bases.func)) return -1;
  if (ip - 1 < start || ip - 1 >= start + range) return -1;
  if (aug[0] == 'z') {
    std::uint64_t data_len = f.uleb();
    const std::uint8_t* data_end = f.p + data_len;
    if (lsda_enc != 0xff && f.pointer(lsda_enc) != 0) return -1;  // has language-specific data
    if (!f.ok || f.p > data_end) return -1;
    f.p = data_end;
  }

  CfaRule cfa;
  std::uintptr_t loc = start;
  if (!run_program(c, loc, ~std::uintptr_t{0}, code_align, data_align, cfa)) return -1;
  loc = start;
  if (!run_program(f, loc, ip, code_align, data_align, cfa)) return -1;
  if (cfa.reg != rsp || cfa.offset <= 0) return -1;
  return cfa.offset;
}

// ---- The cache ---------------------------------------------------------

constexpr std::int32_t entry_frame = -1;
struct Known {
  std::uintptr_t ip;    // 0: empty
  std::int32_t size;    // fixed frame size, or entry_frame
};
constexpr std::size_t cache_size = 256;
Known cache[cache_size];

std::size_t slot_of(std::uintptr_t ip) { return (ip ^ (ip >> 9)) & (cache_size - 1); }

const Known* find(std::uintptr_t ip) {
  const Known& k = cache[slot_of(ip)];
  return k.ip == ip ? &k : nullptr;
}

// The frames of the walk in progress, innermost first.
constexpr int max_learned = 32;
struct Seen {
  std::uintptr_t ip, sp;
  bool has_lsda;
};
Seen seen[max_learned];
int seen_count = -1;  // -1: no walk is being learned from

}  // namespace

bool nothing_to_unwind(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t low, std::uintptr_t high) {
  for (int frames = 0; frames < max_learned; ++frames) {
    const Known* k = find(ip);
    if (!k) return false;
    if (k->size == entry_frame) return true;
    sp += static_cast<std::uintptr_t>(k->size);  // the caller's stack pointer
    if (sp - 8 < low || sp > high) return false;
    ip = *reinterpret_cast<const std::uintptr_t*>(sp - 8);
  }
  return false;
}

void begin_learning() { seen_count = 0; }

void learn_frame(std::uintptr_t ip, std::uintptr_t sp, bool has_lsda) {
  if (seen_count < 0) return;
  if (seen_count == max_learned) {
    seen_count = -1;  // too deep to keep
    return;
  }
  seen[seen_count++] = {ip, sp, has_lsda};
}

void learned_entry(std::uintptr_t ip, std::uintptr_t sp) {
  // seen[0] is the frame the walk started in, and is not kept. A frame's
  // size is how far its caller's stack pointer lies above its own.
  for (int i = 1; i < seen_count; ++i) {
    const Seen& s = seen[i];
    std::uintptr_t above = i + 1 < seen_count ? seen[i + 1].sp : sp;
    std::int64_t size = s.has_lsda ? -1 : fixed_frame_size(s.ip);
    if (size > 0 && size < INT32_MAX && above - s.sp == static_cast<std::uintptr_t>(size))
      cache[slot_of(s.ip)] = {s.ip, static_cast<std::int32_t>(size)};
  }
  if (seen_count > 0) cache[slot_of(ip)] = {ip, entry_frame};
  seen_count = -1;
}

}  // namespace loomkit
