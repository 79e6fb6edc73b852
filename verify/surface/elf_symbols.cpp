/*
 * Lists the exported definitions of a 64-bit ELF file by joining three of its tables. The section
 * headers lead to the dynamic symbols, the version definitions are turned into a map from index to
 * name, and each symbol's entry in the version table is then looked up in that map. The map must
 * therefore be complete before the symbols are walked. Names are copied into strings, so the
 * result outlives the mapping.
 */
#include "elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <map>

#include "elf_image.h"

namespace loomkit::surface {

std::vector<DefinedSymbol> defined_symbols(const std::string& path, std::string& error) {
  Image image(path);
  const auto* eh = image.at<Elf64_Ehdr>(0);
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
    error = "not a 64-bit ELF file: " + path;
    return {};
  }
  const auto* sections = image.at<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
  if (!sections) {
    error = "no section headers: " + path;
    return {};
  }
  const Elf64_Shdr *dynsym = nullptr, *versym = nullptr, *verdef = nullptr;
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    switch (sections[i].sh_type) {
      case SHT_DYNSYM: dynsym = &sections[i]; break;
      case SHT_GNU_versym: versym = &sections[i]; break;
      case SHT_GNU_verdef: verdef = &sections[i]; break;
      default: break;
    }
  }
  if (!dynsym || dynsym->sh_link >= eh->e_shnum) {
    error = "no dynamic symbol table: " + path;
    return {};
  }
  // A symbol table's sh_link is the section index of the string table holding its names.
  const Elf64_Shdr& strtab = sections[dynsym->sh_link];
  std::size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
  const auto* syms = image.at<Elf64_Sym>(dynsym->sh_offset, count);
  // This table runs parallel to the symbols: entry i gives the version of symbol i.
  const auto* versions = versym ? image.at<Elf64_Half>(versym->sh_offset, count) : nullptr;
  if (!syms) {
    error = "truncated symbol table: " + path;
    return {};
  }

  // Version index -> name, from the version definitions.
  std::map<unsigned, std::string> version_names;
  if (verdef && verdef->sh_link < eh->e_shnum) {
    const Elf64_Shdr& vstr = sections[verdef->sh_link];
    std::size_t offset = verdef->sh_offset;
    for (unsigned n = 0; n < verdef->sh_info; ++n) {
      const auto* vd = image.at<Elf64_Verdef>(offset);
      if (!vd) break;
      const auto* aux = image.at<Elf64_Verdaux>(offset + vd->vd_aux);
      // The base definition names the library itself, not a version. The first auxiliary entry
      // holds the version's own name.
      if (aux && !(vd->vd_flags & VER_FLG_BASE))
        if (const char* name = image.string(vstr.sh_offset, vstr.sh_size, aux->vda_name))
          version_names[vd->vd_ndx] = name;
      if (!vd->vd_next) break;
      // vd_next is relative to the current entry, and 0 marks the last one.
      offset += vd->vd_next;
    }
  }

  std::vector<DefinedSymbol> out;
  // Entry 0 of a symbol table is reserved and names nothing.
  for (std::size_t i = 1; i < count; ++i) {
    const Elf64_Sym& s = syms[i];
    unsigned bind = ELF64_ST_BIND(s.st_info);
    if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
        ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT)
      continue;
    const char* name = image.string(strtab.sh_offset, strtab.sh_size, s.st_name);
    if (!name || !*name) continue;
    DefinedSymbol d{name, "", true};
    if (versions) {
      // The top bit hides a version from new links: 0x8003 is version index 3, not default, while
      // 0x0003 is the same version as the default.
      unsigned index = versions[i] & 0x7fff;
      d.is_default = !(versions[i] & 0x8000);
      // Indexes 0 and 1 mean local and global without a version, so the version stays empty; a
      // higher index without a known name becomes "?".
      if (index > VER_NDX_GLOBAL) {
        auto v = version_names.find(index);
        d.version = v == version_names.end() ? "?" : v->second;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace loomkit::surface
