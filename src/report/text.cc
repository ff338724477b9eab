// The overview for a terminal: problems first, then the rest in a few lines.
#include <algorithm>
#include <string>

#include "report/render.h"
#include "report/util.h"

namespace meshgather::report {
namespace {

// Collects the whole output in `s`, with calls chained. raw appends its argument unchanged and is
// meant for fixed wording and formatted numbers; the other methods pass theirs through
// VisibleText, so strings that come from the bundle belong there.
class Out {
 public:
  explicit Out(bool color) : color_(color) {}
  std::string s;
  Out& raw(std::string_view t) {
    s.append(t);
    return *this;
  }
  Out& text(std::string_view t) {
    s += VisibleText(t);
    return *this;
  }
  Out& red(std::string_view t) { return paint("\x1b[1;31m", t); }
  Out& yellow(std::string_view t) { return paint("\x1b[33m", t); }
  Out& green(std::string_view t) { return paint("\x1b[32m", t); }
  Out& bold(std::string_view t) { return paint("\x1b[1m", t); }

 private:
  // The colour codes are added around the VisibleText result, not passed through it. Each piece
  // ends with a reset, so colour does not run on into the text that follows, and with colour off
  // only the codes are missing.
  Out& paint(const char* code, std::string_view t) {
    if (color_) s += code;
    s += VisibleText(t);
    if (color_) s += "\x1b[0m";
    return *this;
  }
  bool color_;
};

// Gives "1 entry" for 1 and "1,200 entries" for 1200; zero takes the plural.
std::string Plural(int64_t n, const char* one, const char* many) {
  return FormatCount(n) + " " + (n == 1 ? one : many);
}

// Limits a string to `n` bytes plus the dots. The loop steps back over UTF-8 continuation bytes so
// that a character is not split: "aé" is three bytes, and cutting it at 2 lands inside the é, so
// the result is "a...".
std::string Cut(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "...";
}

constexpr size_t kShown = 10;  // entries per problem list

}  // namespace

// Builds the text in memory and hands it to the writer in one call at the end. Several loops below
// stop at the first harmless item, so the lists in `f` must have their problem entries first.
Error WriteText(const Facts& f, bool color, Writer& w) {
  Out o(color);
  const BundleInfo& b = f.bundle;
  o.bold("Bundle " + b.name)
      .raw(" (")
      .raw(FormatBytes(b.fileSize))
      .raw(", ")
      .raw(Plural(b.entries, "entry", "entries"))
      .raw(")\n");
  o.raw("  collected ").text(b.started ? FormatTime(*b.started) : "at an unknown time");
  // A duration needs both ends; a run that logged no completion time shows just its start.
  if (b.started && b.completed) o.raw(" in ").raw(FormatAge(*b.completed - *b.started));
  o.raw(", mesh namespace ").text(b.meshNamespace.empty() ? "unknown" : b.meshNamespace).raw("\n");
  const Versions& v = b.versions;
  o.raw("  istio: client ")
      .text(v.client.empty() ? "?" : v.client)
      .raw(", control plane ")
      .text(v.controlPlane.empty() ? "?" : v.controlPlane)
      .raw(", data plane ")
      .text(v.dataPlane.empty() ? "?" : v.dataPlane)
      .raw("\n");

  // Problems first.
  o.raw("\n").bold("PROBLEMS").raw("\n");
  // The length after the heading is remembered, so the check at the end of this section can tell
  // whether any problem was printed without each block setting a flag.
  size_t before = o.s.size();
  for (const std::string& u : f.unreadable) o.raw("  ").red("unreadable: ").text(u).raw("\n");
  const RunFacts& r = f.run;
  if (!r.haveLog) o.raw("  ").yellow("run: the bundle holds no run log").raw("\n");
  // Errors that cost the bundle nothing worth listing have `counted` false and are left out. The
  // pointers stay valid because `f` is not changed here.
  std::vector<const RunError*> counted;
  for (const RunError& e : r.errors) {
    if (e.counted) counted.push_back(&e);
  }
  if (!counted.empty()) {
    // The total includes moreErrors, the errors that were counted but not kept: 20 listed and 5
    // more give "25 errors".
    o.raw("  ").red("run: " +
                    Plural(static_cast<int64_t>(counted.size()) + r.moreErrors, "error", "errors"));
    if (r.failed) o.raw(", bundle may be incomplete");
    o.raw("\n");
    for (size_t i = 0; i < counted.size() && i < kShown; ++i) {
      const RunError* e = counted[i];
      o.raw("    [")
          .text(e->step)
          .raw("] ")
          .text(e->message)
          .raw("\n      cost: ")
          .text(Cut(e->cost, 300))
          .raw("\n");
    }
    if (counted.size() > kShown)
      o.raw("    and ")
          .raw(FormatCount(static_cast<int64_t>(counted.size() - kShown)))
          .raw(" more\n");
  }
  if (!f.pods.note.empty()) o.raw("  ").red("pods: ").text(f.pods.note).raw("\n");
  if (f.pods.withProblems > 0) {
    o.raw("  ")
        .red("pods: " + FormatCount(f.pods.withProblems) + " of " + FormatCount(f.pods.total) +
             " with problems")
        .raw("\n");
    size_t n = 0;
    for (const PodFacts& p : f.pods.pods) {
      // The first pod without problems ends the list. n++ compares before it adds, so ten pods are
      // printed and the eleventh stops the loop; with 12 problem pods the line after it says "and
      // 2 more".
      if (p.problems.empty() || n++ == kShown) break;
      o.raw("    ")
          .text(p.name)
          .raw(" (")
          .text(p.phase)
          .raw(", ready ")
          .raw(std::to_string(p.readyContainers) + "/" + std::to_string(p.containers))
          .raw(", restarts ")
          .raw(std::to_string(p.restarts))
          .raw(")\n");
      for (const std::string& x : p.problems) o.raw("      ").text(x).raw("\n");
    }
    if (f.pods.withProblems > static_cast<int64_t>(kShown)) {
      o.raw("    and ")
          .raw(FormatCount(f.pods.withProblems - static_cast<int64_t>(kShown)))
          .raw(" more\n");
    }
  }
  if (f.proxies.problems > 0) {
    o.raw("  ")
        .red("proxies: " + FormatCount(f.proxies.problems) + " of " + FormatCount(f.proxies.total) +
             " STALE or NOT SENT")
        .raw("\n");
    for (const ProxyGroup& g : f.proxies.groups) {
      // Groups are skipped rather than ending the loop, so this list needs no particular order.
      if (g.stale + g.notSent == 0) continue;
      o.raw("    istiod ")
          .text(g.istiod)
          .raw(" version ")
          .text(g.version)
          .raw(": ")
          .raw(FormatCount(g.stale))
          .raw(" stale, ")
          .raw(FormatCount(g.notSent))
          .raw(" not sent of ")
          .raw(FormatCount(g.total))
          .raw("\n");
    }
    size_t n = 0;
    for (const Proxy& p : f.proxies.proxies) {
      // As with the pods, the first proxy without a problem ends the list, so those with one must
      // come first.
      if (!p.problem || n++ == kShown) break;
      o.raw("      ").text(p.name).raw(":");
      for (auto& [t, val] : p.types) {
        // rfind with position 0 tests for a prefix, so a value with more text after STALE or NOT
        // SENT still matches. Types in other states are not printed.
        if (val.rfind("STALE", 0) == 0 || val.rfind("NOT SENT", 0) == 0)
          o.raw(" ").text(t).raw(" ").text(val);
      }
      o.raw("\n");
    }
  }
  const AnalyzeFacts& a = f.analyze;
  int64_t findingsBad = 0;
  for (auto& [sev, n] : BySeverity(a.bySeverity))
    findingsBad += sev == "Error" || sev == "Warning" ? n : 0;
  // Findings that are only Info do not open this block, but analysis errors do, even with no
  // findings at all.
  if (findingsBad > 0 || !a.analysisErrors.empty()) {
    std::string counts;
    // Once the block is open, its heading counts all severities: two Error and one Info give "2
    // Error, 1 Info". The severity name serves as both singular and plural.
    for (auto& [sev, n] : BySeverity(a.bySeverity))
      counts += (counts.empty() ? "" : ", ") + Plural(n, sev.c_str(), sev.c_str());
    o.raw("  ")
        .red("analyze: " + (counts.empty() ? std::string("analysis errors") : counts))
        .raw("\n");
    size_t n = 0;
    for (const Finding& x : a.findings) {
      // Stops at the first Info finding, so Info must sort after the severities that are to be
      // shown.
      if (x.severity == "Info" || n++ == kShown) break;
      o.raw("    ")
          .text(x.severity)
          .raw(" [")
          .text(x.code)
          .raw("] (")
          .text(x.resource)
          .raw(") ")
          .text(Cut(x.message, 200))
          .raw("\n");
    }
    for (const std::string& e : a.analysisErrors) o.raw("    ").text(Cut(e, 200)).raw("\n");
  }
  int64_t noisy = 0;
  // The comparison adds 1 for each container with at least one error line; warnings alone do not
  // make a container noisy.
  for (const ContainerLog& l : f.logs.logs) noisy += l.errors > 0;
  if (noisy > 0) {
    o.raw("  ")
        .yellow("logs: " + Plural(noisy, "container", "containers") + " logged errors (" +
                Plural(f.logs.errors, "error line", "error lines") + ")")
        .raw("\n");
    size_t n = 0;
    for (const ContainerLog& l : f.logs.logs) {
      // Logs with errors must come before those without, since the first one with none ends the
      // list.
      if (l.errors == 0 || n++ == kShown) break;
      o.raw("    ")
          .text(l.pod + "/" + l.container)
          .raw(": ")
          .raw(Plural(l.errors, "error", "errors"))
          .raw(", ")
          .raw(Plural(l.warnings, "warning", "warnings"));
      if (l.firstErrorTime) o.raw(", since ").raw(FormatTime(*l.firstErrorTime));
      o.raw("\n");
      if (!l.topErrors.empty()) {
        o.raw("      ")
            .raw(FormatCount(l.topErrors[0].count))
            .raw("x ")
            .text(Cut(l.topErrors[0].message, 160))
            .raw("\n");
      }
    }
  }
  // Nothing was added since the heading, so no block above found a problem.
  if (o.s.size() == before) o.raw("  ").green("none found").raw("\n");

  o.raw("\n").bold("OVERVIEW").raw("\n");
  if (r.haveLog) {
    // Takes in each ERROR line of the log, including those with `counted` false, so it can be
    // higher than the number under PROBLEMS.
    o.raw("  run: ")
        .raw(r.completed ? "completed" : "no completion line")
        .raw(", ")
        .raw(Plural(r.errorLines, "ERROR line", "ERROR lines"))
        .raw("\n");
  }
  if (f.pods.present) {
    o.raw("  pods: ")
        .raw(FormatCount(f.pods.total))
        .raw(", ")
        .raw(FormatCount(f.pods.total - f.pods.withProblems))
        .raw(" without problems\n");
  }
  if (f.proxies.present) {
    o.raw("  proxies: ")
        .raw(FormatCount(f.proxies.total))
        .raw(", ")
        .raw(FormatCount(f.proxies.total - f.proxies.problems))
        .raw(" in sync\n");
  }
  if (a.present) {
    o.raw("  analyze: ");
    if (a.bySeverity.empty()) {
      // With no severities counted, `clean` separates an analysis that reported no issues from
      // output in which no finding was recognised.
      o.raw(a.clean ? "no validation issues" : "no findings recognised");
    } else {
      bool first = true;
      for (auto& [sev, n] : BySeverity(a.bySeverity)) {
        o.raw(first ? "" : ", ").raw(Plural(n, sev.c_str(), sev.c_str()));
        first = false;
      }
    }
    o.raw("\n");
  }
  o.raw("  logs: ")
      .raw(Plural(f.logs.containers, "container", "containers"))
      .raw(", ")
      .raw(FormatBytes(f.logs.bytes))
      .raw(", ")
      .raw(Plural(f.logs.lines, "line", "lines"))
      .raw(", ")
      .raw(Plural(f.logs.errors, "error", "errors"))
      .raw(", ")
      .raw(Plural(f.logs.warnings, "warning", "warnings"))
      .raw("\n");
  const Timeline& t = f.logs.timeline;
  // Without any buckets there is no range or peak to show, and reading the peak bucket below would
  // be out of bounds.
  if (!t.errors.empty()) {
    // The busiest minute, from the per-minute view where there is one.
    const Timeline& m = f.logs.zoom.errors.empty() ? t : f.logs.zoom;
    size_t peak = 0;
    for (size_t i = 0; i < m.errors.size(); ++i) {
      // The strict comparison keeps the earliest of equal peaks: {3, 5, 5} gives index 1.
      if (m.errors[i] > m.errors[peak]) peak = i;
    }
    // Timeline positions are minutes since 1970, hence the factor 60. The end is the close of the
    // last bucket: firstMinute 100 with three buckets of 10 minutes runs from 01:40 to 02:10.
    o.raw("  timeline: ")
        .raw(FormatTime(t.firstMinute * 60))
        .raw(" to ")
        .raw(FormatTime((t.firstMinute + static_cast<int64_t>(t.errors.size()) * t.bucketMinutes) *
                        60))
        .raw(", most errors at ")
        .raw(FormatTime((m.firstMinute + static_cast<int64_t>(peak) * m.bucketMinutes) * 60))
        .raw(" (")
        .raw(FormatCount(m.errors[peak]))
        .raw(m.bucketMinutes == 1 ? " in that minute" : "")
        .raw(")\n");
  }
  o.raw("  configuration: ")
      .raw(Plural(f.inventory.objects, "object", "objects"))
      .raw(" in ")
      .raw(Plural(f.inventory.types, "list", "lists"))
      .raw("\n");
  return w.Write(o.s);
}

}  // namespace meshgather::report
