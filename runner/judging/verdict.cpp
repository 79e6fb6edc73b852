/*
 * Maps verdicts to their printed names and to acceptance.
 */
#include "verdict.h"

namespace loomcheck {

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::pass: return "PASS";
    case Verdict::fail: return "FAIL";
    case Verdict::timeout: return "TIMEOUT";
    case Verdict::crash: return "CRASH";
    case Verdict::indeterminate: return "INDETERMINATE";
    case Verdict::measured: return "MEASURED";
  }
  // Reached only by a value outside the enumerators; without a default, compilers can warn about
  // an unnamed verdict.
  return "?";
}

bool is_acceptable(Verdict v) {
  return v == Verdict::pass || v == Verdict::indeterminate || v == Verdict::measured;
}

}  // namespace loomcheck
