// The facts as one JSON document for scripts. Field names are stable; every
// text is valid UTF-8 (invalid bytes of the bundle become U+FFFD).
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "report/render.h"
#include "report/util.h"

namespace meshgather::report {
namespace {

using JsonWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Thin chaining layer over the rapidjson writer. The value and key methods return *this, so a pair
// reads as one expression, key(k).str(v). It holds only a reference, so the writer must outlive
// it, and calls may be mixed with direct calls on that writer, as the w.Null() calls in WriteJson
// do.
class J {
 public:
  explicit J(JsonWriter& w) : w_(w) {}
  J& key(const char* k) {
    w_.Key(k);
    return *this;
  }
  // Bundle text goes through ValidUtf8 before it is written. The length is passed explicitly, so a
  // zero byte inside the text does not end it early. The writer copies the characters into its
  // buffer during the call, so the local string may die on return.
  J& str(std::string_view s) {
    std::string v = ValidUtf8(s);
    w_.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
    return *this;
  }
  J& num(int64_t n) {
    w_.Int64(n);
    return *this;
  }
  J& boolean(bool b) {
    w_.Bool(b);
    return *this;
  }
  // An absent time becomes null, not an empty string, so the field is there either way and a
  // script can test for it.
  J& time(const Time& t) {
    if (t) {
      str(FormatTime(*t));
    } else {
      w_.Null();
    }
    return *this;
  }
  J& kv(const char* k, std::string_view v) { return key(k).str(v); }
  J& kn(const char* k, int64_t v) { return key(k).num(v); }
  // The four open and close calls return void and so end a chain. They must nest exactly: end()
  // closes an object, end_arr() an array, and inside an object each value needs a key before it.
  void obj() { w_.StartObject(); }
  void end() { w_.EndObject(); }
  void arr() { w_.StartArray(); }
  void end_arr() { w_.EndArray(); }

 private:
  JsonWriter& w_;
};

}  // namespace

// Writes the sections in a fixed order: bundle, unreadable, run, pods, proxies, analyze, logs,
// inventory. Several output names differ from the struct fields they come from (failed is
// mayBeIncomplete, clean is noIssues, types is lists), so renaming a struct field must leave the
// quoted name alone.
Error WriteJson(const Facts& f, Writer& out) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.SetIndent(' ', 2);
  J j(w);
  j.obj();
  const BundleInfo& b = f.bundle;
  j.key("bundle");
  j.obj();
  j.kv("name", b.name).kn("fileBytes", static_cast<int64_t>(b.fileSize));
  j.key("started").time(b.started).key("completed").time(b.completed);
  j.kv("meshNamespace", b.meshNamespace)
      .kn("entries", b.entries)
      .kn("entryBytes", static_cast<int64_t>(b.entryBytes));
  j.key("settings");
  j.arr();
  for (const Setting& s : b.settings) {
    j.obj();
    j.kv("key", s.key).kv("value", s.value);
    j.end();
  }
  j.end_arr();
  j.key("versions");
  j.obj();
  j.kv("client", b.versions.client)
      .kv("controlPlane", b.versions.controlPlane)
      .kv("dataPlane", b.versions.dataPlane);
  // Here proxies is a number or null, inside bundle.versions; the top-level proxies further down
  // is an object. Null keeps an unknown count apart from a count of 0.
  j.key("proxies");
  if (b.versions.proxyCount) {
    j.num(*b.versions.proxyCount);
  } else {
    w.Null();
  }
  j.end();
  j.end();

  j.key("unreadable");
  j.arr();
  for (const std::string& u : f.unreadable) j.str(u);
  j.end_arr();

  const RunFacts& r = f.run;
  j.key("run");
  j.obj();
  j.key("logPresent")
      .boolean(r.haveLog)
      .key("completed")
      .boolean(r.completed)
      .key("mayBeIncomplete")
      .boolean(r.failed);
  j.kn("errorLines", r.errorLines).kn("moreErrors", r.moreErrors);
  j.key("errors");
  j.arr();
  for (const RunError& e : r.errors) {
    j.obj();
    j.kv("time", e.time)
        .kv("step", e.step)
        .kv("message", e.message)
        .kv("detail", e.detail)
        .kv("cost", e.cost);
    j.key("counted").boolean(e.counted);
    j.end();
  }
  j.end_arr();
  j.end();

  j.key("pods");
  j.obj();
  // SummarizePods takes total and withProblems before it cuts the list to kTopPods, so total
  // equals the length of items plus more, and withProblems may exceed the problem pods listed.
  j.key("present")
      .boolean(f.pods.present)
      .kn("total", f.pods.total)
      .kn("withProblems", f.pods.withProblems)
      .kn("more", f.pods.more);
  j.key("items");
  j.arr();
  for (const PodFacts& p : f.pods.pods) {
    j.obj();
    j.kv("name", p.name)
        .kv("phase", p.phase)
        .kn("ready", p.readyContainers)
        .kn("containers", p.containers)
        .kn("restarts", p.restarts)
        .kv("node", p.node)
        .kv("created", p.created);
    // Null when the creation time did not parse or the collection time is unknown; AnalyzePod sets
    // the age only when it has both.
    j.key("ageSeconds");
    if (p.ageSeconds) {
      j.num(*p.ageSeconds);
    } else {
      w.Null();
    }
    // The pod's own reason has no field here; it shows up among these texts as "reason ...".
    j.key("problems");
    j.arr();
    for (const std::string& x : p.problems) j.str(x);
    j.end_arr();
    // Init containers come first, in the order AnalyzePod read them, and the list stops at
    // kMaxContainersKept, while the pod's ready and restarts figures also count containers past
    // that limit.
    j.key("containerStatuses");
    j.arr();
    for (const ContainerState& c : p.containerStates) {
      j.obj();
      j.kv("name", c.name)
          .key("init")
          .boolean(c.init)
          .key("ready")
          .boolean(c.ready)
          .kn("restarts", c.restarts)
          .kv("state", c.state)
          .kv("waitingReason", c.waitingReason)
          .kv("lastTerminationReason", c.lastReason)
          .kv("lastTerminationTime", c.lastFinished);
      // Null means no termination was recorded, which differs from exit code 0.
      j.key("lastExitCode");
      if (c.lastExitCode) {
        j.num(*c.lastExitCode);
      } else {
        w.Null();
      }
      j.end();
    }
    j.end_arr();
    j.end();
  }
  j.end_arr();
  j.end();

  j.key("proxies");
  j.obj();
  // At this level notInSync is a count; in each entry of items the same name is a boolean.
  j.key("present")
      .boolean(f.proxies.present)
      .kn("total", f.proxies.total)
      .kn("notInSync", f.proxies.problems)
      .kv("note", f.proxies.note)
      .kn("more", f.proxies.more);
  j.key("groups");
  j.arr();
  for (const ProxyGroup& g : f.proxies.groups) {
    j.obj();
    j.kv("istiod", g.istiod)
        .kv("version", g.version)
        .kn("total", g.total)
        .kn("stale", g.stale)
        .kn("notSent", g.notSent);
    j.end();
  }
  j.end_arr();
  j.key("items");
  j.arr();
  for (const Proxy& p : f.proxies.proxies) {
    j.obj();
    j.kv("name", p.name).kv("cluster", p.cluster).kv("istiod", p.istiod).kv("version", p.version);
    j.key("notInSync").boolean(p.problem);
    // The keys of this object are data, one for each entry of p.types, so a script should walk
    // them and not expect a fixed set.
    j.key("sync");
    j.obj();
    for (auto& [t, v] : p.types) j.kv(t.c_str(), v);
    j.end();
    j.end();
  }
  j.end_arr();
  j.end();

  const AnalyzeFacts& a = f.analyze;
  j.key("analyze");
  j.obj();
  j.key("present").boolean(a.present).key("noIssues").boolean(a.clean).kn("more", a.more);
  // Keyed by the severities found in the facts; one that has no entry there is left out, not
  // written as 0.
  j.key("bySeverity");
  j.obj();
  for (auto& [s, n] : a.bySeverity) j.kn(s.c_str(), n);
  j.end();
  j.key("findings");
  j.arr();
  for (const Finding& x : a.findings) {
    j.obj();
    j.kv("severity", x.severity)
        .kv("code", x.code)
        .kv("resource", x.resource)
        .kv("message", x.message);
    j.end();
  }
  j.end_arr();
  j.key("analysisErrors");
  j.arr();
  for (const std::string& e : a.analysisErrors) j.str(e);
  j.end_arr();
  j.end();

  const LogsFacts& l = f.logs;
  j.key("logs");
  j.obj();
  j.kn("containers", l.containers)
      .kn("bytes", static_cast<int64_t>(l.bytes))
      .kn("lines", l.lines)
      .kn("warnings", l.warnings)
      .kn("errors", l.errors)
      .kn("more", l.more);
  j.key("items");
  j.arr();
  for (const ContainerLog& c : l.logs) {
    j.obj();
    j.kv("namespace", c.ns)
        .kv("pod", c.pod)
        .kv("container", c.container)
        .kn("bytes", static_cast<int64_t>(c.bytes))
        .kn("lines", c.lines)
        .kn("warnings", c.warnings)
        .kn("errors", c.errors);
    j.key("truncated").boolean(c.truncated);
    // Unlike the optional values above, firstError and lastError are left out altogether when the
    // log has no error lines. Their line numbers count from 1, and their time is null when that
    // line had no time stamp.
    if (c.errors > 0) {
      j.key("firstError");
      j.obj();
      j.kn("line", c.firstErrorLine).key("time").time(c.firstErrorTime).kv("text", c.firstError);
      j.end();
      j.key("lastError");
      j.obj();
      j.kn("line", c.lastErrorLine).key("time").time(c.lastErrorTime).kv("text", c.lastError);
      j.end();
    }
    // The counts here need not add up to errors: only the kTopMessages largest groups are listed,
    // and errors that came after the group table was full belong to no group.
    j.key("topErrors");
    j.arr();
    for (const MessageCount& m : c.topErrors) {
      j.obj();
      j.kv("message", m.message).kn("count", m.count).kv("example", m.example);
      j.end();
    }
    j.end_arr();
    j.kn("distinctErrors", c.distinctErrors);
    j.end();
  }
  j.end_arr();
  j.key("timeline");
  j.obj();
  // An empty errors array marks a timeline without data, and start is then null instead of the
  // epoch. Otherwise minutes become seconds: firstMinute 1440 gives 86400, midnight of 2 January
  // 1970.
  j.key("start").time(l.timeline.errors.empty() ? Time() : Time(l.timeline.firstMinute * 60));
  j.kn("bucketMinutes", l.timeline.bucketMinutes);
  // Entry k of errors and of warnings covers bucketMinutes minutes from start + k * bucketMinutes.
  // With start 12:00 and a bucket of 5, entry 3 covers 12:15 to 12:19.
  j.key("errors");
  j.arr();
  for (int64_t n : l.timeline.errors) j.num(n);
  j.end_arr();
  j.key("warnings");
  j.arr();
  for (int64_t n : l.timeline.warnings) j.num(n);
  j.end_arr();
  j.end();
  // The same start and parallel arrays as timeline, but with no bucketMinutes.
  j.key("timelineZoom");
  j.obj();
  j.key("start").time(l.zoom.errors.empty() ? Time() : Time(l.zoom.firstMinute * 60));
  j.key("errors");
  j.arr();
  for (int64_t n : l.zoom.errors) j.num(n);
  j.end_arr();
  j.key("warnings");
  j.arr();
  for (int64_t n : l.zoom.warnings) j.num(n);
  j.end_arr();
  j.end();
  j.end();

  const InventoryFacts& inv = f.inventory;
  j.key("inventory");
  j.obj();
  j.kn("lists", inv.types).kn("objects", inv.objects).kn("moreRows", inv.moreRows);
  j.key("rows");
  j.arr();
  for (const InventoryRow& row : inv.rows) {
    j.obj();
    j.kv("type", row.type).kv("namespace", row.ns).kn("objects", row.count);
    j.end();
  }
  j.end_arr();
  j.end();
  j.end();
  // The document is complete in memory before the single Write, whose error is the result of the
  // whole call. The text ends with a line feed.
  std::string text(buf.GetString(), buf.GetSize());
  text += '\n';
  return out.Write(text);
}

}  // namespace meshgather::report
