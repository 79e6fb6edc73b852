// The verdict table printed at the end of a run, and the comparison table.
#pragma once

#include <string>

#include "results.h"

namespace loomcheck {

// "12.3 ns/op", with as many digits as the size of the figure deserves.
std::string ns_per_op_text(double ns);

// The verdict as the table shows it: the name, or a benchmark's figure.
std::string verdict_cell(const Judgement& j);

std::string verdict_table(const SuiteResult& s);
std::string comparison_table(const SuiteResult& s);  // empty without --compare

}  // namespace loomcheck
