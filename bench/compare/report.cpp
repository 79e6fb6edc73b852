/*
 * Turns the collected results into a table for reading and a JSON document for programs. Both
 * reports pass the same Results through judge_goals, so a goal gets the same verdict in either,
 * and both take the median of a Series as its figure. A missing figure travels as a null pointer
 * (no such case in the results) or as an empty Series (no run gave a value), and both are tested
 * before a median is used for a verdict. The small helpers at the top produce the strings, ratios
 * and JSON pieces that the two reports share.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace loomkit::compare {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The format must hold exactly one conversion for a double. snprintf cuts the text to fit the
// buffer and always ends it with a zero byte.
std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Three significant figures or so, never a long tail of digits.
std::string ns(double v) {
  // The size without its sign picks the decimals, so negative figures are treated alike: 123.4
  // gives 123, 12.34 gives 12.3 and 1.234 gives 1.23. The choice is made before rounding, so 99.96
  // comes out as 100.0.
  double a = std::fabs(v);
  if (a >= 100) return format("%.0f", v);
  if (a >= 10) return format("%.1f", v);
  return format("%.2f", v);
}

std::string spread(const Series& s) {
  if (s.empty()) return "";
  return ns(s.min()) + "-" + ns(s.max());
}

std::string cell(const Series& s) {
  // With no values, the failures tell a case that was tried and failed from one that has nothing
  // to show.
  if (s.empty()) return s.failures.empty() ? "-" : "FAILED";
  // Failed runs do not hide the good ones: values 18, 19 and 21 with one failure give "19.0
  // (18.0-21.0) [1 failed]".
  std::string c = ns(s.median()) + " (" + spread(s) + ")";
  if (!s.failures.empty()) c += " [" + std::to_string(s.failures.size()) + " failed]";
  return c;
}

std::string ratio(const Series& loomkit, const Series& native) {
  // The test on the median keeps the division below away from zero. A dash means that no
  // comparison can be made.
  if (loomkit.empty() || native.empty() || loomkit.median() <= 0) return "-";
  // The figures are times, so above 1 means loomkit is faster: 50 ns native against 20 ns gives
  // 2.50.
  double r = native.median() / loomkit.median();
  return r >= 100 ? format("%.0f", r) : r >= 10 ? format("%.1f", r) : format("%.2f", r);
}

std::string pad(std::string s, std::size_t width) {
  // Column widths count characters, not bytes.
  std::size_t shown = 0;
  // In UTF-8 the bytes after the first of a character have the form 10xxxxxx. Skipping them counts
  // a two-byte letter once, so its column stays aligned.
  for (unsigned char ch : s)
    if ((ch & 0xc0) != 0x80) ++shown;
  // Text wider than its column is left whole and pushes the rest of the row to the right. The test
  // also keeps the unsigned subtraction from wrapping round.
  if (shown < width) s.append(width - shown, ' ');
  return s;
}

std::string row(const std::vector<std::pair<std::string, std::size_t>>& cells) {
  std::string line;
  // Two spaces part the columns even when a text fills its width. The loop below strips them, and
  // any padding, from the end of the line.
  for (const auto& [text, width] : cells) line += pad(text, width) + "  ";
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

// Returns the first match, or null when the case is not in the results. The pointer leads into
// r.micro, so it holds only while that vector lives unchanged.
const MicroResult* find_micro(const Results& r, const std::string& name) {
  for (const auto& m : r.micro)
    if (m.which.id == name) return &m;
  return nullptr;
}

const ProgramResult* find_program(const Results& r, const std::string& label) {
  for (const auto& p : r.programs)
    if (p.label == label) return &p;
  return nullptr;
}

// Meant for an empty series; only the first failure is quoted. text_report recognises a failed
// goal by the words "no figure" at the start, so the two must change together.
std::string why_none(const Series& s) {
  return s.failures.empty() ? "not measured" : "no figure: " + s.failures.front();
}

// A goal on loomkit's own figure: at most `limit` ns. When the figure is
// missing, `fallback` (measured otherwise, e.g. without preemption) is shown
// beside the reason, but not judged.
Goal at_most(const std::string& what, const Series* s, double limit,
             const Series* fallback = nullptr, const std::string& fallback_label = "") {
  // The braces fill the fields of Goal in their declared order. The last one, the verdict, stays
  // empty until there is a figure to judge.
  Goal g{what, "<= " + ns(limit) + " ns", "not measured", std::nullopt};
  if (!s) return g;
  if (s->empty()) {
    g.measured = why_none(*s);
    // The reason stays in front of the fallback figure, so the text still begins with "no figure"
    // after a failure, and the verdict stays empty.
    if (fallback && !fallback->empty())
      g.measured += "; " + ns(fallback->median()) + " ns with " + fallback_label;
    return g;
  }
  g.measured = ns(s->median()) + " ns";
  // The unrounded median is judged, not the printed text: with a limit of 25, a median of 25.04 is
  // shown as 25.0 ns and still misses.
  g.met = s->median() <= limit;
  return g;
}

// A goal against a floor measured in the same run: loomkit's figure at
// most `factor` times the floor's.
Goal within(const std::string& what, const Series* s, const Series* floor, double factor,
            const std::string& floor_name) {
  // Two significant digits are kept, so a factor of 1.3 reads as 1.3 and a factor of 1 as plain 1.
  Goal g{what, "<= " + format("%.2g", factor) + " x " + floor_name, "not measured", std::nullopt};
  if (!s || !floor) return g;
  if (s->empty() || floor->empty()) {
    // When both series are empty, the reason given is the one for the figure under test, not the
    // floor's.
    g.measured = why_none(s->empty() ? *s : *floor);
    return g;
  }
  g.measured = ns(s->median()) + " vs " + ns(floor->median()) + " ns (" +
               format("%.2f", s->median() / floor->median()) + " x)";
  // With a factor of 1.3 and a floor of 20 ns the limit is 26 ns, so 25 ns meets the goal and 27
  // ns misses it.
  g.met = s->median() <= factor * floor->median();
  return g;
}

// An empty series gets a null median and no min or max keys, so a reader cannot take the 0 that
// Series returns for a measured time. The lists of runs and failures are written in both cases.
json series_json(const Series& s) {
  json j;
  if (s.empty()) {
    j["median"] = nullptr;
  } else {
    j["median"] = s.median();
    j["min"] = s.min();
    j["max"] = s.max();
  }
  j["runs"] = s.values;
  j["failures"] = s.failures;
  return j;
}

json env_object(const Env& env) {
  // Starting from an object makes an empty environment come out as {} and not as null.
  json j = json::object();
  for (const auto& [k, v] : env) j[k] = v;
  return j;
}

json ratio_json(const Series& loomkit, const Series& native) {
  // The same conditions as in ratio, with JSON null in place of the dash. The quotient itself is
  // not rounded.
  if (loomkit.empty() || native.empty() || loomkit.median() <= 0) return nullptr;
  return native.median() / loomkit.median();
}

}  // namespace

std::string loomkit_tls_mode(const Setup& s) {
  // A setting given for the loomkit runs wins over the inherited one, and the first entry of that
  // name is returned even if its value is empty.
  for (const auto& [name, value] : s.loomkit_env)
    if (name == "LOOMKIT_TLS") return value;
  // This reads the environment of the reporting process at the time of the call. An inherited
  // variable that is set but empty counts as not set.
  const char* inherited = std::getenv("LOOMKIT_TLS");
  return inherited && *inherited ? inherited : "automatic";
}

// Goals are returned in the order they are pushed, which is the order of the rows in both reports.
// A goal that cannot be judged is still pushed, without a verdict, so a gap in the measurements
// stays visible.
std::vector<Goal> judge_goals(const Results& r) {
  std::vector<Goal> goals;
  auto loomkit_of = [&](const std::string& name) -> const Series* {
    const MicroResult* m = find_micro(r, name);
    return m ? &m->loomkit : nullptr;
  };
  // A switch moves the thread pointer when each thread has its own TLS
  // block (the default where the processor allows it), which costs more.
  const bool shared_tls = loomkit_tls_mode(r.setup) == "shared";
  // Only the exact value "shared" selects the 12 ns limit; anything else, "automatic" included, is
  // held to 25 ns.
  goals.push_back(at_most(std::string("yield between two ready threads (") +
                              (shared_tls ? "shared TLS" : "own TLS blocks") + ")",
                          loomkit_of("yield_pair"), shared_tls ? 12 : 25));
  goals.push_back(at_most("yield with nothing else ready", loomkit_of("yield_alone"), 5));

  // Lock/unlock against two empty calls: from the runs that time both in one
  // process when there are any, else from the separate cases' medians.
  const Series* empty = loomkit_of("empty_call_pair");
  for (const char* kind : {"normal", "errorcheck"}) {
    std::string what = std::string("uncontended lock/unlock, ") + kind;
    Goal g{what, "<= two empty calls + 1 ns", "not measured", std::nullopt};
    const Series* over = nullptr;
    if (r.lock_over_calls)
      over = std::string(kind) == "normal" ? &r.lock_over_calls->loomkit_normal
                                           : &r.lock_over_calls->loomkit_errorcheck;
    const Series* s = loomkit_of(std::string("lock_unlock/") + kind);
    // The difference taken within one process comes first. It can be negative, hence the printed
    // sign, and a negative value meets the goal.
    if (over && !over->empty()) {
      g.measured = format("%+.2f", over->median()) + " ns over two empty calls (same process)";
      g.met = over->median() <= 1;
    } else if (s && empty && !s->empty() && !empty->empty()) {
      // Here the limit depends on the measurement, so the goal's text is rewritten with the
      // numbers: an empty pair of 3.2 ns gives "<= 4.20 ns (two empty calls 3.20 + 1)".
      double limit = empty->median() + 1;
      g.goal = "<= " + ns(limit) + " ns (two empty calls " + ns(empty->median()) + " + 1)";
      g.measured = ns(s->median()) + " ns";
      g.met = s->median() <= limit;
    } else if (over) {
      // Reached when neither way gives a figure. The reason from the same-process runs is
      // preferred to that of the separate case.
      g.measured = why_none(*over);
    } else if (s && s->empty()) {
      g.measured = why_none(*s);
    }
    goals.push_back(g);
  }

  // getpid: loomkit adds nothing to a system call.
  for (const char* source : {"micro", "calltimer"}) {
    Goal g{std::string("getpid within 3% of the host (") + source + ")", "|loomkit/native - 1| <= 3%",
           "not measured", std::nullopt};
    const Series *l = nullptr, *n = nullptr;
    if (std::string(source) == "micro") {
      // The comma sets both pointers under the one condition, so they are either both null or both
      // set.
      if (const MicroResult* m = find_micro(r, "getpid")) l = &m->loomkit, n = &m->native;
    } else if (const ProgramResult* p = find_program(r, "calltimer")) {
      l = &p->loomkit, n = &p->native;
    }
    if (l && n && !l->empty() && !n->empty()) {
      double diff = (l->median() / n->median() - 1) * 100;
      g.measured = ns(l->median()) + " vs " + ns(n->median()) + " ns (" + format("%+.1f", diff) + "%)";
      // The limit holds on both sides: 102 against 100 ns is +2.0% and passes, while 96 against
      // 100 is -4.0% and misses although it is faster.
      g.met = std::fabs(diff) <= 3;
    } else if (l && l->empty()) {
      g.measured = why_none(*l);
    }
    goals.push_back(g);
  }

  // The fallback comes from a separate case, create@quantum0. It is shown only when the main case
  // is present but has no values, and never decides the verdict.
  goals.push_back(at_most("create a thread that has not run yet", loomkit_of("create"), 60,
                          loomkit_of("create@quantum0"), "LOOMKIT_QUANTUM_US=0"));
  goals.push_back(at_most("create + join, thread ends at once", loomkit_of("create_join"), 150));
  goals.push_back(at_most("create + join, thread calls pthread_exit", loomkit_of("create_join_exit"), 200));
  goals.push_back(at_most("create + pthread_exit, never joined", loomkit_of("create_detached_exit"), 250));
  {
    auto native_floor = [&](const std::string& name) -> const Series* {
      const MicroResult* m = find_micro(r, name);
      return m ? &m->native : nullptr;
    };
    // The yield between two threads from the same results is the yardstick for both handoffs
    // below, so their limits move with the speed of the machine.
    const Series* yield = loomkit_of("yield_pair");
    goals.push_back(within("condition-variable handoff", loomkit_of("cond_handoff"), yield, 1.3, "a yield"));
    goals.push_back(within("semaphore handoff", loomkit_of("sem_handoff"), yield, 1.3, "a yield"));
    // Both series are loomkit's own column: the floor is the fiber case as timed in that build,
    // and a factor of 1 allows no extra time.
    goals.push_back(within("round robin of 10000 threads", loomkit_of("round_robin/10000"),
                           loomkit_of("fiber_round_robin/10000"), 1, "a fiber library's yield"));
    // This one tests growth and not speed: with ten times as many threads, one operation may take
    // at most half as long again.
    goals.push_back(within("round robin of 100000 threads", loomkit_of("round_robin/100000"),
                           loomkit_of("round_robin/10000"), 1.5, "among 10000"));
    // The floor is taken from the native column, so loomkit's time per wake-up is held against a
    // case run without it.
    for (const char* n : {"10000", "100000"})
      goals.push_back(within(std::string("processor time per timed wake-up, ") + n + " sleepers",
                             loomkit_of(std::string("timed_wakeups/") + n), native_floor("timed_wakeups_floor"),
                             1.5, "one kernel thread's"));
  }
  {
    const ProgramResult* p = find_program(r, "spawntimer");
    // A missing program becomes a null series, which at_most reports as not measured.
    goals.push_back(at_most("spawntimer, per creation", p ? &p->loomkit : nullptr, 300));
  }

  // Input and output.
  auto native_of = [&](const std::string& name) -> const Series* {
    const MicroResult* m = find_micro(r, name);
    return m ? &m->native : nullptr;
  };
  for (const char* channel : {"socketpair", "pipe"}) {
    std::string name = std::string("pingpong/") + channel;
    Goal io{std::string("ping-pong round trip, ") + channel, "<= half the host's, pinned", "not measured",
            std::nullopt};
    const Series *l = loomkit_of(name), *n = native_of(name);
    if (l && n && !l->empty() && !n->empty()) {
      io.measured = ns(l->median()) + " vs " + ns(n->median()) + " ns (" +
                    format("%.2f", l->median() / n->median()) + " of the host's)";
      // With 4000 ns against 9000 ns the limit is 4500, so the goal is met and the text shows 0.44
      // of the host's.
      io.met = l->median() <= n->median() / 2;
    }
    goals.push_back(io);
  }
  {
    Goal io{"1 GiB through a pipe", ">= the host's throughput, pinned", "not measured", std::nullopt};
    const Series *l = loomkit_of("stream/pipe"), *n = native_of("stream/pipe");
    if (l && n && !l->empty() && !n->empty()) {
      // ns per byte to MB/s: 1000 / (ns per byte).
      io.measured = format("%.0f", 1000 / l->median()) + " vs " + format("%.0f", 1000 / n->median()) + " MB/s";
      // The verdict compares times, not the throughputs printed above, so the sign is turned
      // round: fewer ns per byte means more MB/s.
      io.met = l->median() <= n->median();
    }
    goals.push_back(io);
  }
  // Against the host library's own call, as the program would make it without
  // loomkit (the bare system-call rows show what any C library adds).
  for (const char* call : {"ready_pipe", "cached_file"}) {
    Goal io{std::string("a call that does not block (") + call + ")", "within 5% of the host's call",
            "not measured", std::nullopt};
    std::string alone = std::string(call) + "/call", beside = std::string(call) + "/call_with_waiter";
    const Series *la = loomkit_of(alone), *na = native_of(alone), *lw = loomkit_of(beside), *nw = native_of(beside);
    // All four series are needed, because the verdict covers the call alone and the call beside a
    // waiting thread together.
    if (la && na && lw && nw && !la->empty() && !na->empty() && !lw->empty() && !nw->empty()) {
      double a = (la->median() / na->median() - 1) * 100;
      double w = (lw->median() / nw->median() - 1) * 100;
      io.measured = format("%+.1f%%", a) + " alone, " + format("%+.1f%%", w) + " beside a parked thread";
      // Only slowness counts here, unlike the getpid goal: a call 20% faster than the host's
      // passes.
      io.met = a <= 5 && w <= 5;
    }
    goals.push_back(io);
  }

  Goal g{"preemption cost to a spinner, default quantum", "< 1%", "not measured", std::nullopt};
  if (r.preemption && !r.preemption->configs.empty()) {
    const PreemptionResult& p = *r.preemption;
    // The first configuration is taken as the one with the default quantum, so whoever fills the
    // list must put it first.
    const SpinResult& def = p.configs[0];
    // A derived overhead of zero or less is treated as no figure. The verdict rests on the derived
    // value alone, and the directly measured one is printed only for comparison.
    if (!def.overhead_pct.empty() && p.derived_overhead_pct > 0) {
      g.measured = format("%.2f%%", p.derived_overhead_pct) + " from the " +
                   std::to_string(p.short_quantum_us) + " us runs; " +
                   format("%+.2f%%", def.overhead_pct.median()) + " measured directly";
      g.met = p.derived_overhead_pct < 1;
    } else if (def.alone_ms.empty()) {
      g.measured = why_none(def.alone_ms);
    }
  }
  goals.push_back(g);
  return goals;
}

// Sections without data are left out together with their headings, while the host, the run
// settings and the goals are printed every time.
std::string text_report(const Results& r) {
  std::string t;
  std::string pinned = "not pinned";
  if (!r.setup.cpus.empty()) {
    pinned = "every run pinned to processor";
    // The separator is a space before the first number and a comma before the others, as in
    // "processor 2,3".
    for (std::size_t i = 0; i < r.setup.cpus.size(); ++i)
      pinned += (i ? "," : " ") + std::to_string(r.setup.cpus[i]);
  }
  t += "Host: " + r.host.cpu_model + "; " + std::to_string(r.host.cores_online) +
       " processors online, " + std::to_string(r.host.cores_usable) + " usable; " + r.host.kernel +
       "\n";
  t += "Runs: " + pinned + "; " + std::to_string(r.setup.runs) + " per backend of each micro case (" +
       std::to_string(2 * r.setup.runs) + " of the spinner), " + std::to_string(r.setup.program_runs) +
       " of each program; the backends alternate run by run\n";
  if (!r.load_at_start.empty())
    t += "Load average: " + r.load_at_start + " at the start, " + r.load_at_end + " at the end\n";
  if (!r.setup.loomkit_env.empty()) {
    t += "loomkit runs with:";
    for (const auto& [k, v] : r.setup.loomkit_env) t += " " + k + "=" + v;
    t += "\n";
  }

  // The main tables share these widths, so their columns line up from one table to the next. They
  // count characters and leave out the two spaces that row adds.
  const std::size_t w0 = 50, w1 = 26, w2 = 30, w3 = 8;
  if (!r.micro.empty()) {
    t += "\nMicro-benchmarks: ns per operation, median (min-max) over the runs\n";
    t += row({{"operation", w0}, {"loomkit", w1}, {"native", w2}, {"native/loomkit", w3}});
    for (const auto& m : r.micro)
      t += row({{m.which.title, w0}, {cell(m.loomkit), w1}, {cell(m.native), w2},
                {ratio(m.loomkit, m.native), w3}});
  }

  if (r.lock_over_calls) {
    const LockOverCalls& l = *r.lock_over_calls;
    // These values are differences and may be negative, so each carries a sign and the range uses
    // two dots; a dash between them would read as a minus.
    auto diff = [](const Series& d) {
      if (d.empty()) return d.failures.empty() ? std::string("-") : std::string("FAILED");
      return format("%+.2f", d.median()) + " (" + format("%+.2f", d.min()) + ".." +
             format("%+.2f", d.max()) + ")";
    };
    t += "\nLock+unlock minus two empty calls, timed in the same process: ns, median (min..max)\n";
    t += row({{"kind", w0}, {"loomkit", w1}, {"native", w2}});
    t += row({{"normal", w0}, {diff(l.loomkit_normal), w1}, {diff(l.native_normal), w2}});
    t += row({{"error-checking", w0}, {diff(l.loomkit_errorcheck), w1}, {diff(l.native_errorcheck), w2}});
  }

  if (!r.programs.empty()) {
    t += "\nPrograms: ns per operation from the report line, median (min-max) over the runs\n";
    t += row({{"program", w0}, {"loomkit", w1}, {"native", w2}, {"native/loomkit", w3}});
    for (const auto& p : r.programs)
      t += row({{p.label, w0}, {cell(p.loomkit), w1}, {cell(p.native), w2},
                {ratio(p.loomkit, p.native), w3}});
  }

  if (r.preemption) {
    const PreemptionResult& p = *r.preemption;
    t += "\nPreemption: a spinner's pass (ms) alone and with another thread ready\n";
    t += row({{"configuration", 34}, {"alone", 20}, {"other ready", 20}, {"overhead %", 22},
              {"preempt/pass", 12}, {"us/preemption", 18}, {"us/timer signal", 18}});
    for (const auto& c : p.configs) {
      // Without the time alone there is nothing to compare with, so the reason takes the place of
      // the other columns and the loop moves on.
      if (c.alone_ms.empty()) {
        t += row({{c.config, 34}, {why_none(c.alone_ms), 40}});
        continue;
      }
      t += row({{c.config, 34},
                {cell(c.alone_ms), 20},
                {cell(c.partner_ms), 20},
                {format("%+.2f", c.overhead_pct.median()) + " (" + format("%+.2f", c.overhead_pct.min()) +
                     ".." + format("%+.2f", c.overhead_pct.max()) + ")", 22},
                {c.preemptions_per_pass.empty() ? "-" : ns(c.preemptions_per_pass.median()), 12},
                {c.us_per_preemption.empty() ? "-" : cell(c.us_per_preemption), 18},
                {c.us_per_signal.empty() ? "-" : cell(c.us_per_signal), 18}});
    }
    if (p.derived_overhead_pct > 0)
      t += "At the default quantum, from the " + std::to_string(p.short_quantum_us) +
           " us cost per preemption times the default rate: " + format("%.2f", p.derived_overhead_pct) +
           "% of the spinner's time\n";
  }

  t += "\nSpeed goals (loomkit)\n";
  t += row({{"goal", 48}, {"target", 40}, {"measured", 50}, {"", 6}});
  // A verdict decides the last column when there is one. Without it, the opening words of the
  // measured text separate a failed measurement from one that was not made.
  for (const Goal& g : judge_goals(r))
    t += row({{g.what, 48}, {g.goal, 40}, {g.measured, 50},
              {g.met ? (*g.met ? "met" : "MISSED") : g.measured.starts_with("no figure") ? "FAILED" : "-", 6}});
  return t;
}

std::string json_report(const Results& r) {
  // The ordered type keeps the top-level keys in the order they are assigned. Pieces built as
  // plain json, such as the entries of the micro array, have their keys sorted by name.
  ordered_json j;
  j["tool"] = "loomkit-compare";
  j["started_at"] = r.started_at;
  j["host"] = {{"cpu_model", r.host.cpu_model},
               {"cores_online", r.host.cores_online},
               {"cores_usable", r.host.cores_usable},
               {"kernel", r.host.kernel}};
  json env = env_object(r.setup.loomkit_env);
  j["load_average"] = {{"start", r.load_at_start}, {"end", r.load_at_end}};
  j["settings"] = {{"cpus", r.setup.cpus},
                   {"runs", r.setup.runs},
                   {"program_runs", r.setup.program_runs},
                   {"min_time_s", r.setup.min_time},
                   {"spin_min_time_s", r.setup.spin_min_time},
                   {"loomkit_env", env},
                   {"filter", r.setup.filter}};
  j["unit"] = "ns per operation";

  // An explicit array makes a run without micro cases write [] and not null.
  json micro = json::array();
  // The library turns a braced list into an object only if every element is a pair that begins
  // with a string. An element of another shape would turn the whole entry into an array.
  for (const auto& m : r.micro)
    micro.push_back({{"case", m.which.id},
                     {"benchmark", m.which.name},
                     {"operation", m.which.title},
                     {"loomkit_env", env_object(m.which.loomkit_env)},
                     {"loomkit", series_json(m.loomkit)},
                     {"native", series_json(m.native)},
                     {"native_over_loomkit", ratio_json(m.loomkit, m.native)},
                     {"loomkit_counters_per_iteration", m.loomkit_counters}});
  j["micro"] = micro;
  // This key is absent when the comparison was not made, whereas micro and programs are written
  // even when empty.
  if (r.lock_over_calls) {
    const LockOverCalls& l = *r.lock_over_calls;
    j["lock_unlock_minus_two_empty_calls"] = {
        {"loomkit", {{"normal", series_json(l.loomkit_normal)}, {"errorcheck", series_json(l.loomkit_errorcheck)}}},
        {"native", {{"normal", series_json(l.native_normal)}, {"errorcheck", series_json(l.native_errorcheck)}}}};
  }

  json programs = json::array();
  for (const auto& p : r.programs)
    programs.push_back({{"program", p.label},
                        {"args", p.args},
                        {"run_through", p.via},
                        {"loomkit", series_json(p.loomkit)},
                        {"native", series_json(p.native)},
                        {"native_over_loomkit", ratio_json(p.loomkit, p.native)}});
  j["programs"] = programs;

  if (r.preemption) {
    json configs = json::array();
    // An entry is written for each configuration, including those without a time alone, whose
    // series then carry a null median and the failures.
    for (const auto& c : r.preemption->configs) {
      json env_json = env_object(c.env);
      configs.push_back({{"configuration", c.config},
                         {"backend", c.backend},
                         {"env", env_json},
                         {"alone_ms_per_pass", series_json(c.alone_ms)},
                         {"other_ready_ms_per_pass", series_json(c.partner_ms)},
                         {"overhead_pct", series_json(c.overhead_pct)},
                         {"preemptions_per_pass", series_json(c.preemptions_per_pass)},
                         {"us_per_preemption", series_json(c.us_per_preemption)},
                         {"us_per_timer_signal", series_json(c.us_per_signal)}});
    }
    j["preemption"] = {{"configurations", configs},
                       {"short_quantum_us", r.preemption->short_quantum_us},
                       {"derived_overhead_pct_default_quantum", r.preemption->derived_overhead_pct}};
  }

  json goals = json::array();
  // The verdict has three states: true, false, or null when nothing could be judged.
  for (const Goal& g : judge_goals(r))
    goals.push_back({{"goal", g.what},
                     {"target", g.goal},
                     {"measured", g.measured},
                     {"met", g.met ? json(*g.met) : json(nullptr)}});
  j["goals"] = goals;

  if (!r.loomcheck_json.empty()) {
    try {
      // A report that parses is nested as real JSON. If parsing throws, the raw text is stored as
      // a string in its place, so the rest of the document is still written.
      j["loomcheck"] = json::parse(r.loomcheck_json);
    } catch (const std::exception&) {
      j["loomcheck"] = r.loomcheck_json;
    }
  }
  // Two spaces of indentation per level. With its default settings dump throws on a string that is
  // not valid UTF-8, so names and failure messages have to be UTF-8.
  return j.dump(2) + "\n";
}

}  // namespace loomkit::compare
