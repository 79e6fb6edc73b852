/*
 * Turns the argument list into an Options value or an error message, and holds the usage text. One
 * loop takes each argument, splits off a value joined to it, then matches the name against flags
 * and options that need a value. Values pass through small strict parsers for numbers, name lists
 * and processor lists, and the first one refused ends the parse. Callers must look at the error
 * before using the options, since a failed parse still returns whatever was set up to that point.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "catalog.h"

namespace loomcheck {

namespace {

// Accepts a number only if it is the entire string. from_chars skips no blanks and takes no plus
// sign, the end check refuses "3x", and a number too large for int comes back as an error code, so
// all of these give none.
std::optional<int> whole_number(const std::string& s, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return std::nullopt;
  return v;
}

// Empty parts are dropped, so "a,,b" gives a and b, and "," gives an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

std::optional<std::vector<int>> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  // split would silently drop empty items, so stray commas have to be refused before it is called.
  if (text.empty() || text.front() == ',' || text.back() == ',' ||
      text.find(",,") != std::string::npos)
    return std::nullopt;
  for (const auto& item : split(text, ',')) {
    // Without a dash, substr(0, npos) is the entire item and hi equals lo. "-3" fails on its empty
    // low end, "1-2-3" because "2-3" is no number, and "3-1" because it runs backwards.
    auto dash = item.find('-');
    auto lo = whole_number(item.substr(0, dash), 0, 4095);
    auto hi = dash == std::string::npos ? lo : whole_number(item.substr(dash + 1), 0, 4095);
    if (!lo || !hi || *hi < *lo) return std::nullopt;
    // Repeats are kept: "0-1,1" gives 0 1 1.
    for (int c = *lo; c <= *hi; ++c) cpus.push_back(c);
  }
  if (cpus.empty()) return std::nullopt;
  return cpus;
}

std::string usage_text() {
  return "usage: loomcheck [options]\n"
         "Runs the suite's twelve programs against a threads library and judges each.\n"
         "  --backend NAME            the library under test: loomkit (default), native, or\n"
         "                            another backend folder of the suite\n"
         "  --suite-dir DIR           where BACKEND/PROGRAM are found\n"
         "  --cpus LIST               pin the programs to these processors (e.g. 0 or 0-3,6)\n"
         "  --only P,Q / --skip P,Q   run only / leave out these programs\n"
         "  -j N                      at most N tests at once (default: all at once)\n"
         "  --bench-runs N            run each benchmark N times, report the median\n"
         "  --compare                 run each benchmark on both backends, interleaved\n"
         "  --repeat N                run the tests N times, report verdicts that change\n"
         "  --env NAME=VALUE          add to the programs' environment (repeatable)\n"
         "  --junit FILE, --json FILE, --svg FILE   write the results there too\n"
         "  --list                    show the programs and their limits\n"
         "Exit status: 0 when every verdict is what a correct library gives, 1 when not,\n"
         "2 for a bad command line.\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions p;
  Options& o = p.options;
  auto fail = [&](std::string msg) {
    p.error = std::move(msg);
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Only the first equals sign separates name from value, so "--env=A=B" becomes --env with the
    // value "A=B".
    if (name.starts_with("--") && name.find('=') != std::string::npos) {
      inline_value = name.substr(name.find('=') + 1);
      name = name.substr(0, name.find('='));
    } else if (name.starts_with("-j") && name.size() > 2) {
      // "-j8" becomes -j with the value "8".
      inline_value = name.substr(2);
      name = "-j";
    }
    // Taking the value from the next argument moves i past it, so this may be called only once for
    // an option. The next argument is taken even if it begins with a dash.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // False means a value was joined to a flag, as in "--list=1"; the target is then left alone.
    auto flag = [&](bool& target) {
      if (inline_value) return false;
      target = true;
      return true;
    };

    if (name == "--help" || name == "-h") {
      if (!flag(o.help)) return fail(name + " takes no value");
    } else if (name == "--list") {
      if (!flag(o.list)) return fail(name + " takes no value");
    } else if (name == "--compare") {
      if (!flag(o.compare)) return fail(name + " takes no value");
    } else if (name == "--backend" || name == "--suite-dir" || name == "--cpus" ||
               name == "--only" || name == "--skip" || name == "-j" || name == "--jobs" ||
               name == "--bench-runs" || name == "--repeat" || name == "--junit" ||
               name == "--json" || name == "--svg" || name == "--env") {
      auto v = value();
      if (!v) return fail(name + " needs a value");
      if (name == "--backend") {
        // loomkit, native, or the folder of a third library built beside them.
        bool plain = !v->empty() && *v != "." && *v != ".." &&
                     v->find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") == std::string::npos;
        // A slash is not among the permitted characters, and "." and ".." are refused, so the name
        // is a single path component.
        if (!plain) return fail("--backend must name a backend folder such as loomkit or native, not '" + *v + "'");
        o.backend = *v;
      } else if (name == "--suite-dir") {
        o.suite_dir = *v;
      } else if (name == "--cpus") {
        auto cpus = parse_cpu_list(*v);
        if (!cpus) return fail("--cpus wants a list such as 0 or 0-3,6, not '" + *v + "'");
        // A later --cpus replaces the earlier list, whereas repeated --only or --skip options add
        // to theirs.
        o.cpus = *cpus;
      } else if (name == "--only" || name == "--skip") {
        auto& list = name == "--only" ? o.only : o.skip;
        auto names = split(*v, ',');
        if (names.empty()) return fail(name + " needs program names");
        for (const auto& n : names) {
          if (!find_program(n)) return fail("no program named '" + n + "' (see --list)");
          list.push_back(n);
        }
      } else if (name == "-j" || name == "--jobs") {
        // Zero is refused here, so the "all at once" setting is reached only by leaving the option
        // out.
        auto n = whole_number(*v, 1, 1000);
        if (!n) return fail("-j wants a number from 1 to 1000, not '" + *v + "'");
        o.jobs = *n;
      } else if (name == "--bench-runs" || name == "--repeat") {
        auto n = whole_number(*v, 1, 1000);
        if (!n) return fail(name + " wants a number from 1 to 1000, not '" + *v + "'");
        (name == "--repeat" ? o.repeat : o.bench_runs) = *n;
      } else if (name == "--junit") {
        o.junit_file = *v;
      } else if (name == "--json") {
        o.json_file = *v;
      } else if (name == "--svg") {
        o.svg_file = *v;
      } else if (name == "--env") {
        auto eq = v->find('=');
        // The name may not be empty but the value may: "A=" is accepted, "=1" and "A" are not.
        if (eq == 0 || eq == std::string::npos)
          return fail("--env wants NAME=VALUE, not '" + *v + "'");
        std::string env_name = v->substr(0, eq), env_value = v->substr(eq + 1);
        // Keeps each name in the list once. A repeated name gets the new value but holds its first
        // position.
        auto same = std::find_if(o.env.begin(), o.env.end(),
                                 [&](const auto& e) { return e.first == env_name; });
        if (same != o.env.end())
          same->second = env_value;  // the later one wins
        else
          o.env.emplace_back(env_name, env_value);
      }
    } else {
      // Quotes the argument as typed, since name may already have lost its joined value.
      return fail("unknown argument '" + args[i] + "'");
    }
  }
  return p;
}

}  // namespace loomcheck
