// The results as one JSON document: verdicts, reasons, times, benchmark
// figures and the host they were measured on.
#pragma once

#include <string>

#include "results.h"

namespace loomcheck {

std::string json_report(const SuiteResult& s);

}  // namespace loomcheck
