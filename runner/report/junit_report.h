// The results as JUnit XML: one test suite for the backend, one test case
// per program. FAIL and TIMEOUT are failures, CRASH an error; INDETERMINATE
// and the benchmarks' figures pass, with the verdict kept as a property.
#pragma once

#include <string>

#include "results.h"

namespace loomcheck {

std::string junit_report(const SuiteResult& s);

}  // namespace loomcheck
