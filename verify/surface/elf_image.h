// An ELF file mapped for reading, for the readers of its tables
// (elf_symbols.cpp, elf_properties.cpp).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace loomkit::surface {

// The file, mapped for reading; every offset into it is checked.
class Image {
 public:
  explicit Image(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) data_ = static_cast<const unsigned char*>(p), size_ = static_cast<size_t>(st.st_size);
    }
    close(fd);
  }
  ~Image() {
    if (data_) munmap(const_cast<unsigned char*>(data_), size_);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  template <typename T>
  const T* at(std::size_t offset, std::size_t count = 1) const {
    if (!data_ || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }
  // A NUL-terminated string inside the table [table, table+table_size).
  const char* string(std::size_t table, std::size_t table_size, std::size_t index) const {
    if (index >= table_size || !at<char>(table, table_size)) return nullptr;
    const char* s = reinterpret_cast<const char*>(data_ + table + index);
    return std::memchr(s, 0, table_size - index) ? s : nullptr;
  }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace loomkit::surface
