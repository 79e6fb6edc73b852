// Report files named on a command line: checked before a run, so that a
// report that cannot be written costs no run, and written after it.
#pragma once

#include <string>

namespace loomcheck {

// Whether path can be written; a file made here for the test is removed again.
bool report_writable(const std::string& path);

// Writes text to path, replacing what it held; says so on standard error,
// under the command's name, when it cannot.
bool write_report_file(const char* command, const std::string& path, const std::string& text);

}  // namespace loomcheck
