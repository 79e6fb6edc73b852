// The options the suite's programs read with getopt, as far as a judge
// needs them to know what a run should show: the value of -c or -C, taken
// the way the programs take it (atoi, the last one given wins).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace loomcheck {

// atoi: leading blanks, a sign, digits; 0 when there are none.
int atoi_like(const std::string& text);

// The value of the option letter `letter` ("-c 5" or "-c5"); none when the
// command line does not give it.
std::optional<int> option_value(const std::vector<std::string>& argv, char letter);

}  // namespace loomcheck
