// The overview as one self-contained HTML page: no script, no external
// file, a Content-Security-Policy that forbids every load, inline styles
// only, an inline SVG for the timeline, <details> for what is collapsed.
#include <algorithm>
#include <cstdio>
#include <string>

#include "report/render.h"
#include "report/util.h"

namespace meshgather::report {
namespace {

// The css delimiter lets the sheet hold quotes and closing parentheses. WriteHtml puts it into the
// page unescaped, so it must not contain a closing style tag. The class names here are those that
// the section functions write.
constexpr char kStyle[] = R"css(
:root{--bad:#b3261e;--warn:#8a5a00;--ok:#1b6e2a;--line:#d0d4da;--muted:#5b6470;--bg:#f6f7f9}
*{box-sizing:border-box}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;margin:0;color:#1d2026;background:#fff}
main{max-width:1200px;margin:0 auto;padding:16px 24px 48px}
h1{font-size:22px;margin:8px 0 4px;overflow-wrap:anywhere}
h2{font-size:18px;margin:28px 0 8px;padding-bottom:4px;border-bottom:2px solid var(--line)}
h3{font-size:15px;margin:16px 0 6px}
nav{background:var(--bg);border:1px solid var(--line);border-radius:6px;padding:8px 14px;margin:12px 0}
nav ol{margin:0;padding-left:20px;columns:2}
table{border-collapse:collapse;width:100%;margin:6px 0 10px;font-size:13px}
th,td{border:1px solid var(--line);padding:3px 6px;text-align:left;vertical-align:top;overflow-wrap:anywhere}
th{background:var(--bg)}
td.n,th.n{text-align:right;white-space:nowrap}
.nw{white-space:nowrap}
tr.problem td:first-child{border-left:4px solid var(--bad)}
.bad{color:var(--bad);font-weight:600}.warn{color:var(--warn);font-weight:600}.ok{color:var(--ok);font-weight:600}
.muted{color:var(--muted)}
.badge{display:inline-block;border-radius:10px;padding:1px 9px;margin:2px 4px 2px 0;font-size:13px;border:1px solid var(--line);background:var(--bg)}
.badge.bad{border-color:var(--bad)}.badge.warn{border-color:var(--warn)}.badge.ok{border-color:var(--ok)}
code,pre,.mono{font-family:"DejaVu Sans Mono",Menlo,Consolas,monospace;font-size:12px}
pre{background:var(--bg);border:1px solid var(--line);padding:8px;overflow:auto;white-space:pre-wrap;overflow-wrap:anywhere;max-height:480px}
details{margin:2px 0}summary{cursor:pointer}
.note{border:1px solid var(--bad);background:#fdf0ef;border-radius:6px;padding:8px 12px;margin:10px 0}
.more{color:var(--muted);font-style:italic}
svg{max-width:100%;height:auto;border:1px solid var(--line);background:#fff}
@media print{nav{display:none}pre{max-height:none}body{font-size:11px}main{max-width:none;padding:0}
 h2{break-after:avoid}tr,details,pre{break-inside:avoid}a{color:inherit;text-decoration:none}}
)css";

// The page under construction: one string that every section appends to. The short methods return
// the page, so calls chain in document order. Text from the bundle must go through text; raw adds
// its argument as it is and is meant for markup from this file.
class Page {
 public:
  std::string html;
  Page& raw(std::string_view s) {
    html.append(s);
    return *this;
  }
  // Fits element content and quoted attributes alike, since both kinds of quote are replaced too.
  Page& text(std::string_view s) {
    html += EscapeHtml(s);
    return *this;
  }
  Page& num(int64_t n) {
    html += FormatCount(n);
    return *this;
  }
  // Writes nothing for zero or less, so callers pass their count untested. what is added raw and
  // must be a literal.
  void More(int64_t more, const char* what) {
    if (more <= 0) return;
    raw("<p class=\"more\">and ").num(more).raw(" more ").raw(what).raw(" not shown</p>\n");
  }
};

// Only 1 takes the singular: 1 pod, but 0 pods and 2 pods.
std::string Plural(int64_t n, const char* one, const char* many) {
  return FormatCount(n) + " " + (n == 1 ? one : many);
}

// cls lands in the attribute unescaped, so pass a class name from the stylesheet; text is escaped
// and may hold bundle data.
void Badge(Page& p, const char* cls, const std::string& text) {
  p.raw("<span class=\"badge ").raw(cls).raw("\">").text(text).raw("</span>");
}

// Puts words in place of missing values, so that an absent fact is seen as absent and not as an
// empty cell.
void BundleSection(Page& p, const Facts& f) {
  const BundleInfo& b = f.bundle;
  p.raw("<section id=\"bundle\"><h2>Bundle</h2>\n<table class=\"kv\">\n");
  // The label is a literal at every call and goes in raw; the value may come from the bundle and
  // is escaped.
  auto row = [&](const char* k, const std::string& v) {
    p.raw("<tr><th>").raw(k).raw("</th><td>").text(v).raw("</td></tr>\n");
  };
  row("File", b.name + " (" + FormatBytes(b.fileSize) + ")");
  // The parsed time comes first, then the text as logged, then a statement that there is none. A
  // stamp that did not parse is thus still shown.
  row("Collection started", b.started               ? FormatTime(*b.started)
                            : b.startedText.empty() ? "not in the run log"
                                                    : b.startedText);
  row("Collection completed", b.completed               ? FormatTime(*b.completed)
                              : b.completedText.empty() ? "not in the run log"
                                                        : b.completedText);
  // Needs both ends; with one of them missing the row is left out.
  if (b.started && b.completed) row("Duration", FormatAge(*b.completed - *b.started));
  row("Mesh namespace", b.meshNamespace.empty() ? "unknown" : b.meshNamespace);
  const Versions& v = b.versions;
  row("istioctl (client)", v.client.empty() ? "unknown" : v.client);
  row("Control plane", v.controlPlane.empty() ? "unknown" : v.controlPlane);
  row("Data plane", v.dataPlane.empty() ? "unknown" : v.dataPlane);
  // Tests whether a count is known, not its value, so a known count of zero is printed.
  if (v.proxyCount) row("Proxies (istioctl version)", FormatCount(*v.proxyCount));
  row("Entries", FormatCount(b.entries) + " entries, " + FormatBytes(b.entryBytes) + " unpacked");
  p.raw("</table>\n");
  if (!v.raw.empty()) p.raw("<p>istioctl/version.txt begins:</p><pre>").text(v.raw).raw("</pre>\n");
  if (!b.byKind.empty()) {
    p.raw(
        "<table><tr><th>Kind of entry</th><th class=\"n\">Entries</th><th "
        "class=\"n\">Size</th></tr>\n");
    // byKind is an ordered map, so the kinds come out alphabetically: "container logs" stands
    // before "run log".
    for (auto& [kind, c] : b.byKind) {
      p.raw("<tr><td>")
          .text(kind)
          .raw("</td><td class=\"n\">")
          .num(c.first)
          .raw("</td><td class=\"n\">")
          .text(FormatBytes(c.second))
          .raw("</td></tr>\n");
    }
    p.raw("</table>\n");
  }
  if (!b.settings.empty()) {
    p.raw("<h3>Settings the run logged</h3><table>\n");
    for (const Setting& s : b.settings) {
      p.raw("<tr><th>")
          .text(s.key)
          .raw("</th><td class=\"mono\">")
          .text(s.value)
          .raw("</td></tr>\n");
    }
    p.raw("</table>\n");
  }
  p.raw("</section>\n");
}

void RunSection(Page& p, const RunFacts& r) {
  p.raw("<section id=\"run\"><h2>Run outcome</h2>\n");
  if (!r.haveLog) {
    // Closes the section before returning; otherwise all later sections would nest inside this
    // one.
    p.raw(
        "<p class=\"bad\">The bundle holds no run log (entry <code>logs</code>), so the run's "
        "outcome is unknown.</p></section>\n");
    return;
  }
  int64_t counted = 0;
  for (const RunError& e : r.errors) counted += e.counted;
  // No logged error does not prove that the run finished, so completion is claimed only when the
  // log shows it.
  if (r.errors.empty()) {
    p.raw("<p class=\"ok\">The run logged no error")
        .raw(r.completed ? " and completed." : ".")
        .raw("</p>\n");
  } else {
    // Red when the log itself says the run failed, amber when errors were logged without that. The
    // total adds what was cut from the list: 100 rows kept and 20 more read as 120 errors.
    p.raw("<p class=\"")
        .raw(r.failed ? "bad" : "warn")
        .raw("\">The run logged ")
        .text(Plural(static_cast<int64_t>(r.errors.size()) + r.moreErrors, "error", "errors"));
    if (r.failed) p.raw(" and says the bundle may be incomplete");
    p.raw(
        ".</p>\n<table id=\"run-errors\"><tr><th>Time</th><th>Step</th><th>Error</th><th>What it "
        "cost</th></tr>\n");
    for (const RunError& e : r.errors) {
      // Only errors that the run counted get the red edge; the others say so in their last cell.
      p.raw(e.counted ? "<tr class=\"problem\">" : "<tr>")
          .raw("<td class=\"mono nw\">")
          .text(e.time)
          .raw("</td><td class=\"nw\">")
          .text(e.step)
          .raw("</td><td><b>")
          .text(e.message)
          .raw("</b>");
      if (!e.detail.empty()) p.raw("<br><span class=\"mono\">").text(e.detail).raw("</span>");
      p.raw("</td><td>")
          .text(e.cost)
          .raw(e.counted ? "" : " <span class=\"muted\">(not counted as a failure)</span>")
          .raw("</td></tr>\n");
    }
    p.raw("</table>\n");
    p.More(r.moreErrors, "errors");
  }
  p.raw("<p class=\"muted\">")
      .text(Plural(r.infoLines, "INFO line", "INFO lines"))
      .raw(", ")
      .text(Plural(r.errorLines, "ERROR line", "ERROR lines"));
  if (r.unparsedLines > 0)
    p.raw(", ").text(Plural(r.unparsedLines, "line", "lines")).raw(" not in the log format");
  // Stated apart from the errors, because a run that was broken off may have logged none.
  if (!r.completed) p.raw("; <span class=\"bad\">no \"Completed collection\" line</span>");
  p.raw("</p></section>\n");
}

// The figures in the text cover the whole pod list, while the table holds the kept pods. An empty
// ns just shortens the heading.
void PodsSection(Page& p, const PodsFacts& f, const std::string& ns) {
  p.raw("<section id=\"pods\"><h2>Pods of the mesh namespace")
      .raw(ns.empty() ? "" : " ")
      .text(ns)
      .raw("</h2>\n");
  if (!f.present) {
    p.raw("<p class=\"warn\">The bundle holds no pod list of the mesh namespace.</p>");
  } else {
    p.raw("<p>").text(Plural(f.total, "pod", "pods")).raw(", ");
    // Can be larger than the number of marked rows, since it also counts pods that were cut from
    // the table.
    p.raw(f.withProblems ? "<span class=\"bad\">" : "<span class=\"ok\">")
        .num(f.withProblems)
        .raw(" with problems</span>.</p>\n");
    if (!f.pods.empty()) {
      p.raw(
          "<table id=\"pod-table\"><tr><th>Pod</th><th>Phase</th><th class=\"n\">Ready</th>"
          "<th class=\"n\">Restarts</th><th>Problems</th><th>Node</th><th "
          "class=\"n\">Age</th></tr>\n");
      for (const PodFacts& pod : f.pods) {
        p.raw(pod.problems.empty() ? "<tr>" : "<tr class=\"problem\">")
            .raw("<td class=\"mono\">")
            .text(pod.name)
            .raw("</td><td class=\"nw\">")
            .text(pod.phase)
            .raw("</td><td class=\"n\">")
            .num(pod.readyContainers)
            .raw("/")
            .num(pod.containers)
            .raw("</td><td class=\"n\">")
            .num(pod.restarts)
            .raw("</td><td>");
        // The break goes before each problem but the first, so the cell has no empty line at its
        // end.
        for (size_t i = 0; i < pod.problems.size(); ++i) {
          p.raw(i ? "<br>" : "").text(pod.problems[i]);
        }
        // An unknown age leaves its cell empty, so it cannot be mistaken for an age of zero.
        p.raw("</td><td>")
            .text(pod.node)
            .raw("</td><td class=\"n\">")
            .text(pod.ageSeconds ? FormatAge(*pod.ageSeconds) : "")
            .raw("</td></tr>\n");
      }
      p.raw("</table>\n");
    }
    p.More(f.more, "pods");
  }
  // Stands outside the branches above, so a note about the list appears even when there is no
  // table.
  if (!f.note.empty()) p.raw("<p class=\"warn\">").text(f.note).raw("</p>");
  p.raw("</section>\n");
}

// Goes from coarse to fine: totals, then a row per group, then the single proxies in a table that
// folds.
void ProxiesSection(Page& p, const ProxyFacts& f) {
  p.raw("<section id=\"proxies\"><h2>Proxy status</h2>\n");
  if (!f.present) {
    p.raw(
        "<p class=\"warn\">The bundle holds no "
        "<code>istioctl/proxy-status.txt</code>.</p></section>\n");
    return;
  }
  if (!f.note.empty()) p.raw("<p class=\"warn\">").text(f.note).raw("</p>\n");
  p.raw("<p>").text(Plural(f.total, "proxy", "proxies")).raw(", ");
  p.raw(f.problems ? "<span class=\"bad\">" : "<span class=\"ok\">")
      .num(f.problems)
      .raw(" STALE or NOT SENT</span>.</p>\n");
  if (!f.groups.empty()) {
    p.raw(
        "<table id=\"proxy-groups\"><tr><th>istiod</th><th>Version</th><th class=\"n\">Proxies</th>"
        "<th class=\"n\">STALE</th><th class=\"n\">NOT SENT</th></tr>\n");
    for (const ProxyGroup& g : f.groups) {
      // The sum is formed before the test, so either count above zero marks the row.
      p.raw(g.stale + g.notSent ? "<tr class=\"problem\">" : "<tr>")
          .raw("<td class=\"mono\">")
          .text(g.istiod)
          .raw("</td><td>")
          .text(g.version)
          .raw("</td><td class=\"n\">")
          .num(g.total)
          .raw("</td><td class=\"n\">")
          .num(g.stale)
          .raw("</td><td class=\"n\">")
          .num(g.notSent)
          .raw("</td></tr>\n");
    }
    p.raw("</table>\n");
  }
  if (!f.proxies.empty()) {
    // The table starts open when some proxy has a problem and folded otherwise, to keep a healthy
    // report short.
    p.raw("<details")
        .raw(f.problems ? " open" : "")
        .raw(
            "><summary>Proxies (problems first)</summary>\n"
            "<table "
            "id=\"proxy-table\"><tr><th>Proxy</th><th>Cluster</th><th>Sync</th><th>istiod</"
            "th><th>Version</th></tr>\n");
    for (const Proxy& x : f.proxies) {
      p.raw(x.problem ? "<tr class=\"problem\">" : "<tr>")
          .raw("<td class=\"mono\">")
          .text(x.name)
          .raw("</td><td>")
          .text(x.cluster)
          .raw("</td><td>");
      for (size_t i = 0; i < x.types.size(); ++i) {
        const auto& [t, v] = x.types[i];
        // rfind from position 0 can match only at the start of the string. A state with more text
        // after it, such as STALE (2m), is marked, while SYNCED is not.
        bool bad = v.rfind("STALE", 0) == 0 || v.rfind("NOT SENT", 0) == 0;
        p.raw(i ? " " : "")
            .raw(bad ? "<span class=\"bad\">" : "<span>")
            .text(t)
            .raw(": ")
            .text(v)
            .raw("</span>");
      }
      p.raw("</td><td class=\"mono\">")
          .text(x.istiod)
          .raw("</td><td>")
          .text(x.version)
          .raw("</td></tr>\n");
    }
    p.raw("</table>\n");
    // Inside the fold, next to the table it speaks of.
    p.More(f.more, "proxies");
    p.raw("</details>\n");
  }
  p.raw("</section>\n");
}

void AnalyzeSection(Page& p, const AnalyzeFacts& f) {
  p.raw("<section id=\"analyze\"><h2>istioctl analyze</h2>\n");
  if (!f.present) {
    p.raw(
        "<p class=\"warn\">The bundle holds no <code>istioctl/analyze.txt</code> (skipped or not "
        "reached).</p></section>\n");
    return;
  }
  // Both tests are needed: clean repeats what the output said, and praise above a table of
  // findings would contradict it.
  if (f.findings.empty() && f.clean) p.raw("<p class=\"ok\">No validation issues found.</p>\n");
  if (!f.bySeverity.empty()) {
    p.raw("<p>");
    // The same word serves as singular and plural, so badges read "1 Error" and "3 Error".
    // Severities other than Error and Warning take the ok colour.
    for (auto& [sev, n] : BySeverity(f.bySeverity)) {
      Badge(p,
            sev == "Error"     ? "bad"
            : sev == "Warning" ? "warn"
                               : "ok",
            Plural(n, sev.c_str(), sev.c_str()));
    }
    p.raw(
        "</p>\n<table "
        "id=\"findings\"><tr><th>Severity</th><th>Code</th><th>Resource</th><th>Message</th></"
        "tr>\n");
    // Only errors mark the row; a warning colours its first cell, and other severities are muted
    // there.
    for (const Finding& x : f.findings) {
      p.raw(x.severity == "Error" ? "<tr class=\"problem\">" : "<tr>")
          .raw("<td class=\"")
          .raw(x.severity == "Error"     ? "bad"
               : x.severity == "Warning" ? "warn"
                                         : "muted")
          .raw("\">")
          .text(x.severity)
          .raw("</td><td>")
          .text(x.code)
          .raw("</td><td class=\"mono\">")
          .text(x.resource)
          .raw("</td><td>")
          .text(x.message)
          .raw("</td></tr>\n");
    }
    p.raw("</table>\n");
    p.More(f.more, "findings");
  }
  // These two blocks do not depend on the findings, so an output without a single finding still
  // shows its errors or its first lines.
  if (!f.analysisErrors.empty()) {
    p.raw("<h3>Analysis errors</h3><ul id=\"analysis-errors\">\n");
    for (const std::string& e : f.analysisErrors)
      p.raw("<li class=\"mono\">").text(e).raw("</li>\n");
    p.raw("</ul>\n");
  }
  if (!f.rawHead.empty())
    p.raw("<p>The output was not recognised; it begins:</p><pre>").text(f.rawHead).raw("</pre>\n");
  p.raw("</section>\n");
}

// Draws one stacked bar per bucket, errors below and warnings on top, scaled to the busiest
// bucket. errors and warnings must be equally long, since one index reads both. id is added
// unescaped and must be unique in the page, as LogsSection may draw two charts.
void TimelineSvg(Page& p, const Timeline& t, const char* id) {
  if (t.errors.empty()) {
    p.raw(
        "<p class=\"muted\">No error or warning line carries a time stamp, so there is no "
        "timeline.</p>\n");
    return;
  }
  // Units of the viewBox, which the browser scales to the page. The plot is 1000 - 50 - 10 = 940
  // wide and 220 - 14 - 40 = 166 high; the bottom margin holds the time labels and the legend.
  const int width = 1000, height = 220, left = 50, right = 10, top = 14, bottom = 40;
  size_t n = t.errors.size();
  // Starting at 1 keeps the bar heights from being divided by zero when all buckets are empty.
  int64_t peak = 1;
  size_t peakAt = 0;
  for (size_t i = 0; i < n; ++i) {
    if (t.errors[i] + t.warnings[i] > peak) {
      peak = t.errors[i] + t.warnings[i];
      peakAt = i;
    }
  }
  // n is at least 1 after the early return. With 240 buckets, each gets 940 / 240 or about 3.9
  // units.
  double bw = static_cast<double>(width - left - right) / static_cast<double>(n);
  double plotH = height - top - bottom;
  // Used again for each piece of markup with numbers in it. snprintf cuts whatever passes 255
  // characters, so a longer format needs a larger buffer.
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "<svg id=\"%s\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" "
                "width=\"%d\" height=\"%d\" role=\"img\">\n",
                id, width, height, width, height);
  p.raw(buf);
  p.raw("<title>Errors and warnings per ")
      .text(t.bucketMinutes == 1 ? std::string("minute")
                                 : FormatCount(t.bucketMinutes) + " minutes")
      .raw("</title>\n");
  // The two axes: the vertical one at x 50 from y 14 to 180, and the baseline at y 180 from x 50
  // to 990.
  std::snprintf(buf, sizeof buf,
                "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#888\"/>"
                "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#888\"/>\n",
                left, top, left, height - bottom, left, height - bottom, width - right,
                height - bottom);
  p.raw(buf);
  // The peak labels the top and 0 the baseline. The string that FormatCount returns lives until
  // the call is over, so its c_str stays valid here.
  std::snprintf(buf, sizeof buf,
                "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"end\">%s</text>"
                "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"end\">0</text>\n",
                left - 4, top + 8, FormatCount(peak).c_str(), left - 4, height - bottom);
  p.raw(buf);
  for (size_t i = 0; i < n; ++i) {
    int64_t e = t.errors[i], w = t.warnings[i];
    // Quiet buckets write no markup, which keeps the page small over long spans; the position
    // comes from i, so the gap remains visible.
    if (e + w == 0) continue;
    double x = left + bw * static_cast<double>(i);
    // Heights share the scale of the peak: with a peak of 10, 4 errors are 166 * 4 / 10 = 66.4
    // high and 1 warning is 16.6.
    double he = plotH * static_cast<double>(e) / static_cast<double>(peak);
    double hw = plotH * static_cast<double>(w) / static_cast<double>(peak);
    // SVG's y grows downwards, so a bar starts at the baseline, 180, minus its height: 66.4 high
    // means y 113.6.
    double y0 = height - bottom;
    // Minutes turned into the seconds that FormatTime takes: first minute 1000, bars of 5 and i 3
    // give minute 1015, or 60900 seconds.
    int64_t start = (t.firstMinute + static_cast<int64_t>(i) * t.bucketMinutes) * 60;
    std::string tip = FormatTime(start) + ": " + Plural(e, "error", "errors") + ", " +
                      Plural(w, "warning", "warnings");
    // The casts match %lld on platforms where int64_t is not long long. The title inside the group
    // is what browsers show as a tooltip.
    std::snprintf(buf, sizeof buf,
                  "<g class=\"bar\" data-errors=\"%lld\" data-warnings=\"%lld\"><title>",
                  static_cast<long long>(e), static_cast<long long>(w));
    p.raw(buf).text(tip).raw("</title>");
    if (e > 0) {
      // One unit of the slot stays free as a gap between bars, but the width never falls below 1,
      // so bars remain visible when there are very many.
      std::snprintf(buf, sizeof buf,
                    "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#b3261e\"/>",
                    x, y0 - he, std::max(1.0, bw - 1), he);
      p.raw(buf);
    }
    if (w > 0) {
      // Raised by the error height as well, so the warnings stand on the errors and do not cover
      // them.
      std::snprintf(buf, sizeof buf,
                    "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#e0a400\"/>",
                    x, y0 - he - hw, std::max(1.0, bw - 1), hw);
      p.raw(buf);
    }
    p.raw("</g>\n");
  }
  // The end of the last bucket, not its start: 240 buckets of 5 minutes from minute 0 end at
  // minute 1200.
  int64_t endMinute = t.firstMinute + static_cast<int64_t>(n) * t.bucketMinutes;
  // The opening tag needs numbers and comes from buf; the time is added through text before the
  // tag is closed.
  std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"11\">", left,
                height - bottom + 16);
  p.raw(buf).text(FormatTime(t.firstMinute * 60)).raw("</text>");
  std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"end\">",
                width - right, height - bottom + 16);
  p.raw(buf).text(FormatTime(endMinute * 60)).raw("</text>\n");
  // The legend repeats the two fill colours of the bars, so a change there belongs here too.
  std::snprintf(buf, sizeof buf,
                "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"#b3261e\"/><text "
                "x=\"%d\" y=\"%d\" font-size=\"11\">errors</text>"
                "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"#e0a400\"/><text "
                "x=\"%d\" y=\"%d\" font-size=\"11\">warnings</text>\n",
                left, height - 14, left + 14, height - 5, left + 70, height - 14, left + 84,
                height - 5);
  p.raw(buf);
  // Says the peak in words, so it can be read without hovering, and in print. Bars wider than a
  // minute are named as such, because the counts then cover the whole bar.
  p.raw("</svg>\n<p class=\"muted\">Busiest: ")
      .text(FormatTime((t.firstMinute + static_cast<int64_t>(peakAt) * t.bucketMinutes) * 60))
      .raw(" with ")
      .num(t.errors[peakAt])
      .raw(" errors and ")
      .num(t.warnings[peakAt])
      .raw(" warnings");
  if (t.bucketMinutes > 1) p.raw(" (bars of ").num(t.bucketMinutes).raw(" minutes)");
  p.raw(".</p>\n");
}

// The opening figures are totals over all container logs, while the table below lists the ones
// that were kept.
void LogsSection(Page& p, const LogsFacts& f) {
  p.raw("<section id=\"logs\"><h2>Container logs</h2>\n<p>")
      .text(Plural(f.containers, "container log", "container logs"))
      .raw(", ")
      .text(FormatBytes(f.bytes))
      .raw(", ")
      .text(Plural(f.lines, "line", "lines"))
      .raw(": ");
  p.raw(f.errors ? "<span class=\"bad\">" : "<span class=\"ok\">")
      .text(Plural(f.errors, "error line", "error lines"))
      .raw("</span>, ")
      .raw(f.warnings ? "<span class=\"warn\">" : "<span>")
      .text(Plural(f.warnings, "warning line", "warning lines"))
      .raw("</span>.</p>\n");
  // Written even when there is no chart, since the link in the contents points to this id.
  p.raw("<h3 id=\"timeline-title\">Errors and warnings over time</h3>\n");
  TimelineSvg(p, f.timeline, "timeline");
  // Filled only when the bars of the first chart are wider than a minute; otherwise a second chart
  // would show nothing finer.
  if (!f.zoom.errors.empty()) {
    p.raw("<h3>Per minute around the busiest time</h3>\n");
    TimelineSvg(p, f.zoom, "timeline-zoom");
  }
  if (!f.logs.empty()) {
    p.raw(
        "<table id=\"log-table\"><tr><th>Container</th><th class=\"n\">Size</th><th "
        "class=\"n\">Lines</th>"
        "<th class=\"n\">Warnings</th><th class=\"n\">Errors</th><th>Errors in detail</th></tr>\n");
    size_t opened = 0;  // the details of the noisiest containers start open
    for (const ContainerLog& l : f.logs) {
      p.raw(l.errors ? "<tr class=\"problem\">" : "<tr>")
          .raw("<td class=\"mono\">")
          .text(l.pod)
          .raw("/")
          .text(l.container);
      // Reading this entry failed part of the way, so its counts cover only what came before.
      if (l.truncated) p.raw(" <span class=\"bad\">(entry cut short)</span>");
      p.raw("</td><td class=\"n\">")
          .text(FormatBytes(l.bytes))
          .raw("</td><td class=\"n\">")
          .num(l.lines)
          .raw("</td><td class=\"n\">")
          .num(l.warnings)
          .raw("</td><td class=\"n\">")
          .num(l.errors)
          .raw("</td><td>");
      if (l.errors > 0) {
        // opened grows only in rows with errors, as the test above skips the others, so the first
        // three logs with errors start open. The list has most errors first, which makes them the
        // noisiest.
        p.raw(opened++ < 3 ? "<details open><summary>" : "<details><summary>")
            .raw("first at line ")
            .num(l.firstErrorLine);
        // Not every line has a time that could be read; the line number is given in any case.
        if (l.firstErrorTime) p.raw(" (").text(FormatTime(*l.firstErrorTime)).raw(")");
        p.raw(", last at line ").num(l.lastErrorLine);
        if (l.lastErrorTime) p.raw(" (").text(FormatTime(*l.lastErrorTime)).raw(")");
        p.raw("</summary>\n<p>First:</p><pre>")
            .text(l.firstError)
            .raw("</pre><p>Last:</p><pre>")
            .text(l.lastError)
            .raw("</pre>\n");
        if (!l.topErrors.empty()) {
          p.raw(
              "<p>Most repeated (numbers and ids folded):</p><table class=\"top\"><tr><th "
              "class=\"n\">Count</th><th>Message</th></tr>\n");
          for (const MessageCount& m : l.topErrors) {
            p.raw("<tr><td class=\"n\">")
                .num(m.count)
                .raw("</td><td class=\"mono\">")
                .text(m.message)
                .raw("<br><span class=\"muted\">e.g. ")
                .text(m.example)
                .raw("</span></td></tr>\n");
          }
          p.raw("</table>\n");
          // Says how many kinds of message there were when the table cannot show them all: 5 rows
          // out of 12 kinds print "12 distinct messages in all".
          if (l.distinctErrors > static_cast<int64_t>(l.topErrors.size())) {
            p.raw("<p class=\"more\">").num(l.distinctErrors).raw(" distinct messages in all");
            if (l.ungroupedErrors)
              p.raw("; ")
                  .num(l.ungroupedErrors)
                  .raw(" error lines past the first 500 distinct messages not grouped");
            p.raw("</p>\n");
          }
        }
        p.raw("</details>");
      }
      p.raw("</td></tr>\n");
    }
    p.raw("</table>\n");
    p.More(f.more, "container logs (fewer errors)");
  }
  p.raw("</section>\n");
}

// Objects and lists are counted over the whole bundle, so the sum of the rows shown can be
// smaller.
void InventorySection(Page& p, const InventoryFacts& f) {
  p.raw("<section id=\"inventory\"><h2>Configuration inventory</h2>\n<p>")
      .text(Plural(f.objects, "object", "objects"))
      .raw(" in ")
      .text(Plural(f.types, "resource list", "resource lists"))
      .raw(". Open a row to see its objects' YAML.</p>\n");
  if (!f.rows.empty()) {
    p.raw(
        "<table id=\"inventory-table\"><tr><th>Type</th><th>Namespace</th><th "
        "class=\"n\">Objects</th><th>YAML</th></tr>\n");
    // Runs on across the rows to keep the ids unique in the page: after a first row with 2
    // objects, the next begins at obj-2.
    size_t obj = 0;
    for (const InventoryRow& r : f.rows) {
      // An empty namespace is put in words, since it can mean cluster-scoped objects or a list
      // over all namespaces.
      p.raw("<tr><td class=\"mono\">")
          .text(r.type)
          .raw("</td><td>")
          .text(r.ns.empty() ? "(cluster or all)" : r.ns)
          .raw("</td><td class=\"n\">")
          .num(r.count)
          .raw("</td><td>");
      // Rows without kept YAML, such as the core lists, leave this cell empty.
      if (!r.shown.empty()) {
        p.raw("<details><summary>")
            .num(static_cast<int64_t>(r.shown.size()))
            .raw(" shown</summary>\n");
        // Each object folds on its own inside the row's fold, so opening a row shows names first
        // and not all the YAML at once.
        for (const InventoryObject& o : r.shown) {
          p.raw("<details id=\"obj-")
              .num(static_cast<int64_t>(obj++))
              .raw("\"><summary class=\"mono\">")
              .text(o.name.empty() ? "(no name)" : o.name)
              .raw("</summary><pre>")
              .text(o.yaml);
          // Stands inside the pre block, right where the YAML stops. The size is the same constant
          // that List gives to its slicer.
          if (o.yamlCut) p.raw("\n... (cut at ").text(FormatBytes(kMaxYamlShown)).raw(")");
          p.raw("</pre></details>\n");
        }
        p.raw("</details>");
      }
      p.raw("</td></tr>\n");
    }
    p.raw("</table>\n");
  }
  p.More(f.moreRows, "rows");
  // Separate from the rows above: an object can be counted in a visible row while its YAML was
  // left out.
  if (f.objectsNotShown > 0) {
    p.raw("<p class=\"more\">and the YAML of ")
        .num(f.objectsNotShown)
        .raw(" more objects is in the bundle only</p>\n");
  }
  p.raw("</section>\n");
}

}  // namespace

// Builds the whole page in memory and hands it over in one write, so the error returned is that of
// the write. Every section function opens and closes its own section element, which lets them
// simply follow one another.
Error WriteHtml(const Facts& f, Writer& out) {
  Page p;
  // default-src blocks all loads, so style-src has to allow inline styles or the page's own style
  // element would be ignored. The policy stands before that element because a policy in a meta tag
  // governs only what follows it.
  p.raw(
       "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
       "style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'\">\n"
       "<meta name=\"referrer\" content=\"no-referrer\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Bundle ")
      .text(f.bundle.name)
      .raw(" - meshgather-view report</title>\n<style>")
      .raw(kStyle)
      .raw("</style></head>\n<body><main>\n");
  p.raw("<h1>Bundle <span class=\"mono\">")
      .text(f.bundle.name)
      .raw("</span></h1>\n<p id=\"headline\">");
  const RunFacts& r = f.run;
  // Errors cut from the list carry no flag here, so all of them are added: 90 counted among 100
  // kept and 20 more give 110, where RunSection writes 120 for everything logged.
  int64_t runErrors = 0;
  for (const RunError& e : r.errors) runErrors += e.counted;
  runErrors += r.moreErrors;
  // A missing log gets amber and not green, as it says nothing about how the run went.
  if (!r.haveLog) {
    Badge(p, "warn", "run log missing");
  } else {
    Badge(p, runErrors ? "bad" : "ok",
          runErrors ? Plural(runErrors, "run error", "run errors") : "run without errors");
  }
  // The badges for pods, proxies and analysis appear only when their source was in the bundle, so
  // a green zero rests on data and not on its absence.
  if (f.pods.present)
    Badge(p, f.pods.withProblems ? "bad" : "ok",
          Plural(f.pods.withProblems, "pod with problems", "pods with problems"));
  if (f.proxies.present)
    Badge(p, f.proxies.problems ? "bad" : "ok",
          Plural(f.proxies.problems, "proxy not in sync", "proxies not in sync"));
  if (f.analyze.present) {
    // find is used because f is const and operator[] would have to insert. A severity that is not
    // in the map counts as zero.
    auto it = f.analyze.bySeverity.find("Error");
    int64_t errs = it == f.analyze.bySeverity.end() ? 0 : it->second;
    Badge(p, errs ? "bad" : "ok", Plural(errs, "analysis error", "analysis errors"));
  }
  // Amber at worst, since error lines in a log do not by themselves mean that something is broken.
  Badge(p, f.logs.errors ? "warn" : "ok",
        Plural(f.logs.errors, "log error line", "log error lines"));
  p.raw("</p>\n");
  // Each section writes its id first, before any early return, so these links have a target even
  // when the data is absent.
  p.raw(
      "<nav><b>Contents</b><ol>"
      "<li><a href=\"#bundle\">Bundle</a></li><li><a href=\"#run\">Run outcome</a></li>"
      "<li><a href=\"#pods\">Pods</a></li><li><a href=\"#proxies\">Proxy status</a></li>"
      "<li><a href=\"#analyze\">istioctl analyze</a></li><li><a href=\"#logs\">Container "
      "logs</a></li>"
      "<li><a href=\"#timeline-title\">Timeline</a></li><li><a href=\"#inventory\">Configuration "
      "inventory</a></li>"
      "</ol></nav>\n");
  // Comes ahead of the sections, so the reader knows that the figures below may be incomplete
  // before relying on them.
  if (!f.unreadable.empty()) {
    p.raw(
        "<div class=\"note\" id=\"unreadable\"><b>Not everything in this bundle could be read.</b> "
        "What follows is what was readable.<ul>\n");
    for (const std::string& u : f.unreadable) p.raw("<li>").text(u).raw("</li>\n");
    p.raw("</ul></div>\n");
  }
  // The same order as in the contents above; a section that moves has to move there as well.
  BundleSection(p, f);
  RunSection(p, f.run);
  PodsSection(p, f.pods, f.bundle.meshNamespace);
  ProxiesSection(p, f.proxies);
  AnalyzeSection(p, f.analyze);
  LogsSection(p, f.logs);
  InventorySection(p, f.inventory);
  p.raw(
      "<p class=\"muted\">Made by meshgather-view from the bundle "
      "alone.</p>\n</main></body></html>\n");
  return out.Write(p.html);
}

}  // namespace meshgather::report
