#include "posix/threads/frame_cache.h"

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
      case 0x10: v += reinterpret_cast<std::uintptr_t>(at); break;     // pc-relative
      default: ok = false; return 0;
    }
    if (v && (enc & 0x80)) v = *reinterpret_cast<const std::uintptr_t*>(v);  // indirect
    return v;
  }
};

constexpr std::uint64_t rsp = 7;  // DWARF register numbers on x86-64
constexpr std::uint64_t rbp = 6;
constexpr std::uint64_t rip = 16;  // the return address column

// What a frame's unwind program says at one address, as far as this
// reader follows it: the canonical frame address is the stack pointer or
// the frame pointer plus an offset, the caller's frame pointer is either
// still in its register or saved at an offset from the CFA, and the return
// address is saved just below the CFA (ra_offset -8).
struct Row {
  std::uint64_t cfa_reg = rsp;
  std::int64_t cfa_offset = 0;
  bool rbp_saved = false;
  std::int64_t rbp_offset = 0;
  std::int64_t ra_offset = 0;  // 0: no rule seen
};

// Records "`reg` is saved at CFA+`off`". False for a register whose rule
// the steps below could not follow: the stack pointer (its caller's value
// is taken to be the CFA) and a return address saved anywhere but CFA-8.
bool saved_at(Row& row, std::uint64_t reg, std::int64_t off) {
  if (reg == rbp) row.rbp_saved = true, row.rbp_offset = off;
  if (reg == rip) row.ra_offset = off;
  return reg != rsp && (reg != rip || off == -8);
}

void restore(Row& row, std::uint64_t reg, const Row& initial) {
  if (reg == rbp) row.rbp_saved = initial.rbp_saved, row.rbp_offset = initial.rbp_offset;
  if (reg == rip) row.ra_offset = initial.ra_offset;
}

// Whether the steps never read `reg`, so that any rule for it will do. They
// read the frame pointer, the stack pointer and the return address, and
// follow for them no rule but "saved at CFA+n" (and "unchanged" for the
// frame pointer).
bool unread(std::uint64_t reg) { return reg != rbp && reg != rsp && reg != rip; }

// Runs call frame instructions up to (not including) the row for `pc`.
// Returns false on anything this reader does not follow.
bool run_program(Reader r, std::uintptr_t& loc, std::uintptr_t pc, std::uint64_t code_align,
                 std::int64_t data_align, Row& row, const Row& initial) {
  constexpr int max_saved = 8;
  Row saved[max_saved];
  int depth = 0;
  std::uint64_t reg = 0;
  while (r.ok && r.p < r.end && loc < pc) {
    std::uint8_t op = r.u8();
    switch (op >> 6) {
      case 1: loc += (op & 0x3f) * code_align; continue;  // DW_CFA_advance_loc
      case 2:                                             // DW_CFA_offset
        if (!saved_at(row, op & 0x3f, static_cast<std::int64_t>(r.uleb()) * data_align)) return false;
        continue;
      case 3: restore(row, op & 0x3f, initial); continue;  // DW_CFA_restore
      default: break;
    }
    switch (op) {
      case 0x00: break;                                                // nop
      case 0x01: return false;                                         // set_loc
      case 0x02: loc += r.u8() * code_align; break;                    // advance_loc1
      case 0x03: loc += r.fixed<std::uint16_t>() * code_align; break;  // advance_loc2
      case 0x04: loc += r.fixed<std::uint32_t>() * code_align; break;  // advance_loc4
      case 0x05:                                                       // offset_extended
        reg = r.uleb();
        if (!saved_at(row, reg, static_cast<std::int64_t>(r.uleb()) * data_align)) return false;
        break;
      case 0x06: restore(row, r.uleb(), initial); break;               // restore_extended
      case 0x07: if (!unread(r.uleb())) return false; break;           // undefined
      case 0x08:                                                       // same_value
        reg = r.uleb();
        if (reg == rbp) row.rbp_saved = false;
        else if (!unread(reg)) return false;
        break;
      case 0x09: if (!unread(r.uleb())) return false; r.uleb(); break;  // register
      case 0x0a:                                                       // remember_state
        if (depth == max_saved) return false;
        saved[depth++] = row;
        break;
      case 0x0b:                                                       // restore_state
        if (depth == 0) return false;
        row = saved[--depth];
        break;
      case 0x0c:                                                       // def_cfa
        row.cfa_reg = r.uleb();
        row.cfa_offset = static_cast<std::int64_t>(r.uleb());
        break;
      case 0x0d: row.cfa_reg = r.uleb(); break;                        // def_cfa_register
      case 0x0e: row.cfa_offset = static_cast<std::int64_t>(r.uleb()); break;  // def_cfa_offset
      case 0x0f: return false;                                         // def_cfa_expression
      case 0x10: if (!unread(r.uleb())) return false; r.skip(r.uleb()); break;  // expression
      case 0x11:                                                       // offset_extended_sf
        reg = r.uleb();
        if (!saved_at(row, reg, r.sleb() * data_align)) return false;
        break;
      case 0x12:                                                       // def_cfa_sf
        row.cfa_reg = r.uleb();
        row.cfa_offset = r.sleb() * data_align;
        break;
      case 0x13: row.cfa_offset = r.sleb() * data_align; break;        // def_cfa_offset_sf
      case 0x14: if (!unread(r.uleb())) return false; r.uleb(); break;  // val_offset
      case 0x15: if (!unread(r.uleb())) return false; r.sleb(); break;  // val_offset_sf
      case 0x16: if (!unread(r.uleb())) return false; r.skip(r.uleb()); break;  // val_expression
      // GNU_args_size: what a landing pad's stack pointer is adjusted by.
      // Compilers emit it in frames that push arguments and have landing
      // pads; with no landing pad it is a frame this reader has not met.
      case 0x2e: return false;
      case 0x2f:                                                       // GNU_negative_offset_extended
        reg = r.uleb();
        if (!saved_at(row, reg, -static_cast<std::int64_t>(r.uleb()) * data_align)) return false;
        break;
      default: return false;
    }
  }
  return r.ok;
}

// The row of the frame that `ip` (a return address) lies in, when this
// reader can follow the frame's unwind program and the unwinder would do
// nothing in it: no personality routine (so no language-specific data
// either) and no signal frame. A personality is not told apart by its
// address: any routine the unwinder would call is a reason to walk.
bool frame_row(std::uintptr_t ip, Row& row) {
  EhBases bases{};
  auto fde = static_cast<const std::uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(ip - 1), &bases));
  if (!fde) return false;
  std::uint32_t fde_len;
  std::memcpy(&fde_len, fde, 4);
  if (fde_len == 0xffffffff) return false;  // 64-bit lengths: not used here
  Reader f{fde + 4, fde + 4 + fde_len};
  const std::uint8_t* cie_ptr_at = f.p;
  auto cie_offset = f.fixed<std::uint32_t>();
  const std::uint8_t* cie = cie_ptr_at - cie_offset;
  std::uint32_t cie_len;
  std::memcpy(&cie_len, cie, 4);
  if (cie_len == 0xffffffff) return false;
  Reader c{cie + 4, cie + 4 + cie_len};
  if (c.fixed<std::uint32_t>() != 0) return false;  // not a CIE
  std::uint8_t version = c.u8();
  const char* aug = reinterpret_cast<const char*>(c.p);
  std::size_t aug_len = strnlen(aug, static_cast<std::size_t>(c.end - c.p));
  c.skip(aug_len + 1);
  if (version != 1 && version != 3) return false;
  std::uint64_t code_align = c.uleb();
  std::int64_t data_align = c.sleb();
  std::uint64_t ra_column = version == 1 ? c.u8() : c.uleb();
  if (!c.ok || ra_column != rip) return false;  // another processor's, or an odd one
  std::uint8_t fde_enc = 0;
  if (aug[0] == 'z') {
    std::uint64_t data_len = c.uleb();
    const std::uint8_t* data_end = c.p + data_len;
    for (std::size_t i = 1; i < aug_len && c.ok; ++i) {
      switch (aug[i]) {
        case 'R': fde_enc = c.u8(); break;
        // 'P' a personality, 'L' language-specific data, 'S' a signal
        // frame; any other letter is one this reader has not met.
        default: return false;
      }
    }
    if (!c.ok || c.p > data_end) return false;
    c.p = data_end;
  } else if (aug[0] != 0) {
    return false;
  }

  // The entry: where its code starts and ends, then its augmentation data.
  std::uintptr_t start = f.pointer(fde_enc);
  std::uintptr_t range = f.pointer(fde_enc & 0x0f);
  if (!f.ok || start != reinterpret_cast<std::uintptr_t>(bases.func)) return false;
  if (ip - 1 < start || ip - 1 >= start + range) return false;
  if (aug[0] == 'z') {
    std::uint64_t data_len = f.uleb();
    const std::uint8_t* data_end = f.p + data_len;
    if (!f.ok || f.p > data_end) return false;
    f.p = data_end;
  }

  std::uintptr_t loc = start;
  Row initial;
  if (!run_program(c, loc, ~std::uintptr_t{0}, code_align, data_align, initial, initial)) return false;
  row = initial;
  loc = start;
  if (!run_program(f, loc, ip, code_align, data_align, row, initial)) return false;
  return (row.cfa_reg == rsp || row.cfa_reg == rbp) && row.cfa_offset > 0 && row.ra_offset == -8;
}

// ---- The cache ---------------------------------------------------------

// A frame's rules, compact: how to find its canonical frame address from
// its own stack or frame pointer, and where it saved its caller's frame
// pointer (if it did). `entry` marks the thread's entry frame.
struct Known {
  std::uintptr_t ip;  // 0: empty
  std::int32_t cfa_offset;
  std::int32_t rbp_offset;
  bool cfa_from_rbp;
  bool rbp_saved;
  bool entry;
};
// An address may sit in any of `probes` slots from its own: two frames of
// one chain whose slots coincide (where the libraries are loaded decides
// that) would otherwise evict each other, and that chain would be walked
// at every exit.
constexpr std::size_t cache_size = 256, probes = 4;
Known cache[cache_size];

std::size_t slot_of(std::uintptr_t ip) { return (ip ^ (ip >> 9)) & (cache_size - 1); }

const Known* find(std::uintptr_t ip) {
  for (std::size_t i = 0; i < probes; ++i) {
    const Known& k = cache[(slot_of(ip) + i) & (cache_size - 1)];
    if (k.ip == ip) return &k;
    if (!k.ip) break;  // slots fill in order and are never emptied
  }
  return nullptr;
}

// Its own slot, the first free one of its slots, or (all taken) the first.
void keep(const Known& known) {
  for (std::size_t i = 0; i < probes; ++i) {
    Known& k = cache[(slot_of(known.ip) + i) & (cache_size - 1)];
    if (k.ip == known.ip || !k.ip) {
      k = known;
      return;
    }
  }
  cache[slot_of(known.ip)] = known;
}

// One step outwards: from a frame's stack pointer and frame pointer to its
// caller's, and the caller's return address. False when a read would leave
// the stack.
bool step(const Known& k, std::uintptr_t& sp, std::uintptr_t& fp, std::uintptr_t& ip,
          std::uintptr_t low, std::uintptr_t high) {
  std::uintptr_t cfa = (k.cfa_from_rbp ? fp : sp) + static_cast<std::uintptr_t>(k.cfa_offset);
  if (cfa - 8 < low || cfa > high || cfa <= sp) return false;
  if (k.rbp_saved) {
    std::uintptr_t at = cfa + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(k.rbp_offset));
    if (at < low || at + 8 > high) return false;
    fp = *reinterpret_cast<const std::uintptr_t*>(at);
  }
  ip = *reinterpret_cast<const std::uintptr_t*>(cfa - 8);
  sp = cfa;
  return true;
}

// The walk in progress: the last frame it reported, and the frames it has
// confirmed so far (kept once the walk reaches the entry).
constexpr int max_learned = max_known_frames;
struct Seen {
  std::uintptr_t ip, sp, fp;
  bool has_lsda;
};
bool learning = false;
int frames_seen = 0;
Seen last;
Known confirmed[max_learned];
int confirmed_count = 0;

// Checks the rules of `callee` against what the walk saw in its caller,
// while the callee's part of the stack is still as it ran (a cleanup that
// runs further out may reuse it).
void confirm(const Seen& callee, const Seen& caller) {
  Row row;
  if (callee.has_lsda || !frame_row(callee.ip, row)) return;
  if (row.cfa_offset > INT32_MAX || row.rbp_offset > INT32_MAX || row.rbp_offset < INT32_MIN) return;
  Known k{callee.ip, static_cast<std::int32_t>(row.cfa_offset),
          static_cast<std::int32_t>(row.rbp_offset), row.cfa_reg == rbp, row.rbp_saved, false};
  std::uintptr_t sp = callee.sp, fp = callee.fp, ip = 0;
  if (!step(k, sp, fp, ip, callee.sp, caller.sp)) return;
  if (sp != caller.sp || ip != caller.ip || fp != caller.fp) return;
  if (confirmed_count < max_learned) confirmed[confirmed_count++] = k;
}

// Steps through the frames the cache knows, from the one `ip` returns
// into, telling `visit` each frame's ip, sp and fp; true when that reaches
// the thread's entry.
template <typename Visit>
inline bool follow(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, std::uintptr_t low,
                   std::uintptr_t high, Visit visit) {
  for (int frames = 0; frames < max_known_frames; ++frames) {
    const Known* k = find(ip);
    if (!k) return false;
    visit(ip, sp, fp);
    if (k->entry) return true;
    if (!step(*k, sp, fp, ip, low, high)) return false;
  }
  return false;
}

}  // namespace

bool nothing_to_unwind(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, std::uintptr_t low,
                       std::uintptr_t high) {
  return follow(ip, sp, fp, low, high, [](std::uintptr_t, std::uintptr_t, std::uintptr_t) {});
}

#if defined(LOOMKIT_CHECKED)
int known_chain(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, std::uintptr_t low,
                std::uintptr_t high, KnownFrame (&chain)[max_known_frames]) {
  int count = 0;
  auto note = [&](std::uintptr_t at, std::uintptr_t sp_there, std::uintptr_t fp_there) {
    chain[count++] = {at, sp_there, fp_there};
  };
  return follow(ip, sp, fp, low, high, note) ? count : 0;
}
#endif

void begin_learning() {
  learning = true;
  frames_seen = 0;
  confirmed_count = 0;
}

void learn_frame(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp, bool has_lsda) {
  if (!learning) return;
  Seen now{ip, sp, fp, has_lsda};
  // The first frame is the one the walk started in: only its caller counts.
  if (frames_seen++ > 0) confirm(last, now);
  last = now;
}

void learned_entry(std::uintptr_t ip, std::uintptr_t sp, std::uintptr_t fp) {
  if (!learning) return;
  learning = false;
  if (frames_seen == 0) return;
  if (frames_seen > 1) confirm(last, Seen{ip, sp, fp, false});
  for (int i = 0; i < confirmed_count; ++i) keep(confirmed[i]);
  keep({ip, 0, 0, false, false, true});
}

}  // namespace loomkit
