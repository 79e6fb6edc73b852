// The benchmark figures as a bar chart: nanoseconds per operation on a
// logarithmic scale, one group of bars per benchmark, one bar per backend.
#pragma once

#include <string>

#include "results.h"

namespace loomcheck {

std::string svg_chart(const SuiteResult& s);

}  // namespace loomcheck
