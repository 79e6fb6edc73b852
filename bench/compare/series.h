// One figure measured run after run, and what it comes to.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace loomkit::compare {

struct Series {
  std::vector<double> values;         // the runs that gave a figure, in run order
  std::vector<std::string> failures;  // why the other runs gave none

  bool empty() const { return values.empty(); }

  // The middle value; the mean of the two middle ones for an even count.
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

}  // namespace loomkit::compare
