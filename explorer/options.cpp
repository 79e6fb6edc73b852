/*
 * Turns the command line into Options in one pass from left to right, stopping at the first
 * mistake. An option's name is split from an inline =value and checked against the known names
 * before its value is fetched and stored; numbers go through one range-checked parser. The first
 * word that is not an option, or whatever follows --, starts the program and its arguments, which
 * are not parsed. A caller must look at error first, since options read before a mistake stay set.
 */
#include "options.h"

#include <charconv>

namespace explore {

namespace {

// Accepts s only when the number takes up all of it and lies from min to max. from_chars skips no
// spaces and reports an empty or too large number through ec, so "10x", " 10" and "" all give
// none.
template <typename T>
std::optional<T> whole_number(const std::string& s, T min, T max) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::string usage_text() {
  return "usage: loomkit-explore [options] -- PROGRAM [ARGS...]\n"
         "Runs PROGRAM under many seeded schedules of loomkit and hands back the first that\n"
         "breaks it, with the command that replays it.\n"
         "  --strategy random|pct     how the schedules are drawn (default random)\n"
         "  --depth D                 pct: the number of ordering constraints looked for\n"
         "                            (default 3)\n"
         "  --runs N                  how many schedules (default 1000)\n"
         "  --seed S                  the first seed; run i uses S+i (default: from the clock)\n"
         "  --jobs J                  runs at once (default: one per usable processor)\n"
         "  --time-limit SECONDS      a run still going then has failed (default 10)\n"
         "  --all                     go on after a failure\n"
         "  --virtual-time            run with LOOMKIT_TIME=virtual\n"
         "  --log-dir DIR             where the failing schedules' logs are kept (default: a\n"
         "                            new folder in $TMPDIR)\n"
         "  --json FILE, --junit FILE write the results there too\n"
         "Exit status: 0 when every run passed, 1 when one failed, 2 for a bad command line.\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions p;
  Options& o = p.options;
  // Returns a copy of p, so a mistake ends the parse in one return statement.
  auto fail = [&](std::string msg) {
    p.error = std::move(msg);
    return p;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "--") {
      ++i;
      break;
    }
    if (!name.starts_with("-")) break;  // the program, without a "--" before it
    std::optional<std::string> inline_value;
    // Only long options are split, and at the first =: --json=a=b gives the value a=b, while -j=4
    // stays whole and is unknown.
    if (name.starts_with("--") && name.find('=') != std::string::npos) {
      inline_value = name.substr(name.find('=') + 1);
      name = name.substr(0, name.find('='));
    }
    // May move i on to the next word, so it is called once per option and only after the name is
    // known. That word is taken even when it begins with a dash.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (name == "--help" || name == "-h" || name == "--all" || name == "--virtual-time") {
      // --all=no is refused rather than read as --all.
      if (inline_value) return fail(name + " takes no value");
      if (name == "--all")
        o.all = true;
      else if (name == "--virtual-time")
        o.virtual_time = true;
      else
        o.help = true;
      continue;
    }
    // Tested before value() runs, while args[i] is still the option as typed.
    if (name != "--strategy" && name != "--depth" && name != "--runs" && name != "--seed" &&
        name != "--jobs" && name != "-j" && name != "--time-limit" && name != "--json" &&
        name != "--junit" && name != "--log-dir")
      return fail("unknown option '" + args[i] + "'");
    auto v = value();
    if (!v) return fail(name + " needs a value");
    if (name == "--strategy") {
      if (*v == "random")
        o.strategy = Strategy::random;
      else if (*v == "pct")
        o.strategy = Strategy::pct;
      else
        return fail("--strategy is random or pct, not '" + *v + "'");
    } else if (name == "--depth") {
      auto d = whole_number<int>(*v, 1, 64);
      if (!d) return fail("--depth wants a number from 1 to 64, not '" + *v + "'");
      o.depth = *d;
    } else if (name == "--runs") {
      auto n = whole_number<long>(*v, 1, 100000000);
      if (!n) return fail("--runs wants a number of at least 1, not '" + *v + "'");
      o.runs = *n;
    } else if (name == "--seed") {
      // from_chars takes no minus sign for an unsigned type, so -1 is refused, not wrapped to the
      // largest seed.
      auto s = whole_number<std::uint64_t>(*v, 0, UINT64_MAX);
      if (!s) return fail("--seed wants a whole number, not '" + *v + "'");
      o.seed = *s;
    } else if (name == "--jobs" || name == "-j") {
      auto n = whole_number<int>(*v, 1, 1000);
      if (!n) return fail("--jobs wants a number from 1 to 1000, not '" + *v + "'");
      o.jobs = *n;
    } else if (name == "--time-limit") {
      auto n = whole_number<int>(*v, 1, 86400);
      if (!n) return fail("--time-limit wants whole seconds from 1 to 86400, not '" + *v + "'");
      o.time_limit = std::chrono::seconds(*n);
    } else if (name == "--json") {
      o.json_file = *v;
    } else if (name == "--junit") {
      o.junit_file = *v;
    } else {
      o.log_dir = *v;
    }
  }
  // i is now the program's index: for --runs 5 -- prog a it is 3, leaving prog and a.
  o.program.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                   args.end());
  if (!o.help && o.program.empty()) return fail("no program to run (give it after --)");
  return p;
}

}  // namespace explore
