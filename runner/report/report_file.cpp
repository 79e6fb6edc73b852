/*
 * Probes a report path by opening it, and later writes the whole report in one go.
 */
#include "report/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace loomcheck {

bool report_writable(const std::string& path) {
  // Asked before the open, because O_CREAT would make the file exist.
  bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return true;
}

bool write_report_file(const char* command, const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so a late write error still shows in the test below.
  f.close();
  if (!f) std::fprintf(stderr, "%s: cannot write %s\n", command, path.c_str());
  return static_cast<bool>(f);
}

}  // namespace loomcheck
