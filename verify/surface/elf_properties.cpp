/*
 * Maps the file, checks that it is 64-bit ELF, and walks its program headers; the note segments
 * among them go to a helper that steps from note to note and, inside a GNU property note, from
 * property to property. The bits found are ORed together, so notes reached through two segments
 * count once. Reads go through the bounds-checked Image, and a malformed note ends the walk of its
 * segment with the bits gathered so far.
 */
#include "elf_properties.h"

#include <elf.h>

#include <cstring>

#include "elf_image.h"

namespace loomkit::surface {

namespace {

constexpr std::size_t align_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The X86_FEATURE_1_AND bits in the notes of one segment, [offset, offset+size).
std::uint32_t features_in_notes(const Image& image, std::size_t offset, std::size_t size,
                                std::size_t align) {
  if (!image.at<unsigned char>(offset, size)) return 0;
  std::uint32_t bits = 0;
  const std::size_t end = offset + size;
  while (offset + sizeof(Elf64_Nhdr) <= end) {
    const auto* note = image.at<Elf64_Nhdr>(offset);
    if (!note) break;
    const std::size_t name_at = offset + sizeof(Elf64_Nhdr);
    // The name and the description each start on the segment's alignment.
    const std::size_t desc_at = align_up(name_at + note->n_namesz, align);
    // With align 8, a note at 0x338 with a 4-byte name and 16-byte description has name_at 0x344,
    // desc_at 0x348 and next 0x358.
    const std::size_t next = align_up(desc_at + note->n_descsz, align);
    if (next > end || next <= offset) break;
    const char* name = image.at<char>(name_at, note->n_namesz);
    if (note->n_type == NT_GNU_PROPERTY_TYPE_0 && note->n_namesz == 4 && name &&
        std::memcmp(name, "GNU", 4) == 0) {
      // Properties: type, size of the data, the data, padded to 8 bytes.
      std::size_t at = desc_at;
      const std::size_t desc_end = desc_at + note->n_descsz;
      while (at + 8 <= desc_end) {
        const auto* head = image.at<std::uint32_t>(at, 2);
        if (!head) break;
        const std::size_t data_at = at + 8;
        if (head[0] == GNU_PROPERTY_X86_FEATURE_1_AND && head[1] == 4) {
          if (const auto* data = image.at<std::uint32_t>(data_at)) bits |= *data;
        }
        // The size field excludes the padding: a 4-byte property advances 8 + 8 = 16 bytes.
        at = data_at + align_up(head[1], 8);
      }
    }
    offset = next;
  }
  return bits;
}

}  // namespace

std::uint32_t x86_features(const std::string& path, std::string& error) {
  Image image(path);
  const auto* eh = image.at<Elf64_Ehdr>(0);
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
    error = "not a 64-bit ELF file: " + path;
    return 0;
  }
  const auto* segments = image.at<Elf64_Phdr>(eh->e_phoff, eh->e_phnum);
  if (!segments) {
    error = "no program headers: " + path;
    return 0;
  }
  // PT_GNU_PROPERTY, and the notes segments for files linked before it existed.
  std::uint32_t bits = 0;
  for (unsigned i = 0; i < eh->e_phnum; ++i) {
    const Elf64_Phdr& p = segments[i];
    // An alignment other than 8, even 0, counts as 4, so align_up never divides by zero.
    if (p.p_type == PT_GNU_PROPERTY || p.p_type == PT_NOTE)
      bits |= features_in_notes(image, p.p_offset, p.p_filesz, p.p_align == 8 ? 8 : 4);
  }
  return bits;
}

}  // namespace loomkit::surface
