/*
 * Turns one bundle into a Facts record in a single forward pass. GatherFacts opens the archive and
 * hands the stream to a Gatherer, whose Run takes the entries in turn and routes each by its path
 * to a parser. Counters and half-built lists grow in the Gatherer and in Facts until Finish sorts,
 * cuts and completes what needs the whole bundle, so Finish comes once, after Run. Damage met on
 * the way becomes a note beside the facts that were readable.
 */
#include "report/gather.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "base/interrupt.h"
#include "reader/bundle.h"
#include "reader/yaml_items.h"
#include "report/istioctl_text.h"
#include "report/log_stats.h"
#include "report/pods.h"
#include "report/run_log.h"
#include "report/util.h"
#include "report/yaml_list.h"

namespace meshgather::report {
namespace {

constexpr size_t kBlock = 256 * 1024;
constexpr size_t kMaxIstioctlText = 8 << 20;   // bytes of one istioctl output read
// A quarter of this, 50000, also limits the pods whose container names are kept.
constexpr size_t kMaxIndexedEntries = 200000;  // names kept for telling what is missing
constexpr size_t kMaxKeptProblemPods = 5000;
constexpr size_t kMaxInventoryKeys = 20000;
constexpr size_t kMaxTimelineBars = 240;
constexpr size_t kMaxNotes = 50;
constexpr int64_t kZoomMinutes = 120;

// Reads the rest of the current entry in blocks.
Error Drain(Reader& in, const std::function<void(std::string_view)>& each) {
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (;;) {
    if (Interrupted()) return InterruptedError();
    ReadResult r = in.Read(buf.get(), kBlock);
    // Bytes that arrive together with an error are still handed on before the error is returned.
    if (r.n > 0) each(std::string_view(buf.get(), r.n));
    if (r.err) return r.err;
    // An empty read ends the loop even without eof, so it cannot spin.
    if (r.eof || r.n == 0) return Error();
  }
}

// The names serve both as keys of BundleInfo::byKind and as the labels in the page's table.
std::string KindName(EntryKind k) {
  switch (k) {
    case EntryKind::kIstioctl:
      return "istioctl output";
    case EntryKind::kResourceList:
      return "resource lists";
    case EntryKind::kPodLog:
      return "container logs";
    case EntryKind::kRunLog:
      return "run log";
    default:
      return "other";
  }
}

// A Reader over the current entry that remembers a read failure, so a
// damaged archive is told apart from a malformed text.
class TrackingReader : public Reader {
 public:
  explicit TrackingReader(Reader& in) : in_(in) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r = in_.Read(buf, len);
    // The result goes on unchanged; the copy lets Pods see a read failure even when the parser
    // reports it as its own error.
    if (r.err) failed = r.err;
    return r;
  }
  Error failed;

 private:
  Reader& in_;
};

// Holds the state of one pass. Entry and the methods it calls return an error only for a failed
// read, which ends the pass; content that does not parse is noted and the pass goes on.
class Gatherer {
 public:
  explicit Gatherer(Facts* f) : f_(*f) {}

  Error Run(BundleStream& stream);
  void Finish();

 private:
  Error Entry(BundleStream& stream, const BundleEntry& e);
  Error Istioctl(BundleStream& stream, const EntryPath& p, const std::string& name);
  Error Pods(BundleStream& stream, const EntryPath& p, const std::string& name);
  Error List(BundleStream& stream, const EntryPath& p, const std::string& name);
  Error PodLog(BundleStream& stream, const EntryPath& p);
  void KeepLog(ContainerLog log);
  void AddObject(const std::string& type, const std::string& ns, YamlItem& item, bool showYaml);

  Facts& f_;
  int64_t notes_dropped_ = 0;
  BundleIndex index_;
  RunLogAnalyzer run_;
  // Shared by the analyzers of all container logs, so the timeline spans the whole bundle.
  MinuteCounts minutes_;
  int year_ = 1970;
  std::vector<PodFacts> pods_;
  // These count pods as they are seen, also the ones that pods_ has no room for.
  int64_t pods_total_ = 0, pods_with_problems_ = 0, healthy_kept_ = 0;
  // Keyed by type and namespace, so objects of several lists meet in one row and the rows come out
  // sorted.
  std::map<std::pair<std::string, std::string>, InventoryRow> rows_;
  int64_t lists_ = 0;
  int64_t shown_objects_ = 0;
  bool saw_pod_list_ = false;

 public:
  // Call before Run: PodLog gives year_ to each analyzer it creates.
  void SetYear(int y) { year_ = y; }
  // Adds a note of what could not be read; past kMaxNotes they are counted.
  void Note(std::string note) {
    if (f_.unreadable.size() < kMaxNotes) {
      f_.unreadable.push_back(std::move(note));
    } else {
      ++notes_dropped_;
    }
  }
  // Call last, since notes dropped later would be missing from the number. With 53 notes the list
  // ends as 50 plus "and 3 more notes".
  void EndNotes() {
    if (notes_dropped_ > 0) {
      f_.unreadable.push_back("and " + FormatCount(notes_dropped_) + " more notes");
    }
  }
};

Error Gatherer::Run(BundleStream& stream) {
  for (;;) {
    Result<const BundleEntry*> next = stream.Next();
    if (!next.ok()) {
      Note("the archive could not be read past entry " + FormatCount(f_.bundle.entries) + ": " +
           next.error().message());
      return Error();
    }
    if (*next == nullptr) return Error();
    // A copy, so that e does not depend on the stream while Entry reads from it.
    const BundleEntry e = **next;
    if (Error err = Entry(stream, e)) {
      // An interrupt ends everything with an error; other failures leave a note, and the facts
      // gathered so far stay.
      if (err.Is(ErrorKind::kInterrupted)) return err;
      Note("the archive could not be read within the entry " + e.name.substr(0, kMaxLineShown) +
           ": " + err.message());
      return Error();
    }
  }
}

// Counts the entry before reading it, so a damaged entry is still in the totals.
Error Gatherer::Entry(BundleStream& stream, const BundleEntry& e) {
  BundleInfo& b = f_.bundle;
  ++b.entries;
  b.entryBytes += e.size;
  EntryPath p = ParseEntryPath(e.name);
  auto& kind = b.byKind[KindName(p.kind)];
  ++kind.first;
  kind.second += e.size;
  // What an error's cost is told against: the istioctl outputs and the logs.
  if (p.kind == EntryKind::kIstioctl || p.kind == EntryKind::kPodLog) {
    if (index_.entries.size() < kMaxIndexedEntries) {
      index_.entries.insert(e.name);
    } else {
      // Tells the users of the index that a name not found in it may still be in the bundle.
      index_.complete = false;
    }
  }
  switch (p.kind) {
    case EntryKind::kIstioctl:
      return Istioctl(stream, p, e.name);
    case EntryKind::kResourceList:
      // The first namespaced list of core pods gets the full analysis; later ones are counted by
      // List like other resources.
      if (p.group.empty() && p.plural == "pods" && !p.ns.empty() && !saw_pod_list_) {
        return Pods(stream, p, e.name);
      }
      return List(stream, p, e.name);
    case EntryKind::kPodLog:
      return PodLog(stream, p);
    case EntryKind::kRunLog: {
      Error err = Drain(stream, [&](std::string_view b) { run_.Feed(b); });
      // Called after a failed read too, so the lines fed so far still count.
      run_.Finish();
      return err;
    }
    default:
      return Error();
  }
}

Error Gatherer::Istioctl(BundleStream& stream, const EntryPath& p, const std::string& name) {
  if (p.file != "version.txt" && p.file != "proxy-status.txt" && p.file != "analyze.txt") {
    return Error();
  }
  std::string text;
  bool cut = false;
  Error err = Drain(stream, [&](std::string_view b) {
    // Room left under the cap, never below zero. With 100 bytes left, a block of 262144 adds 100
    // and sets cut; later blocks add nothing, but the entry is still read to its end.
    size_t room = kMaxIstioctlText - std::min(kMaxIstioctlText, text.size());
    text.append(b.substr(0, room));
    cut |= b.size() > room;
  });
  if (cut)
    Note(name + " is larger than " + FormatBytes(kMaxIstioctlText) + "; only its start was read");
  if (p.file == "version.txt") {
    f_.bundle.versions = ParseVersion(text);
  } else if (p.file == "proxy-status.txt") {
    f_.proxies = ParseProxyStatus(text);
  } else {
    f_.analyze = ParseAnalyze(text);
  }
  // The text read before a failure has been parsed by now; the error goes up afterwards.
  return err;
}

Error Gatherer::Pods(BundleStream& stream, const EntryPath& p, const std::string& name) {
  saw_pod_list_ = true;
  f_.pods.present = true;
  if (f_.bundle.meshNamespace.empty()) f_.bundle.meshNamespace = p.ns;
  index_.meshNamespace = p.ns;
  ++lists_;
  std::string type = "pods/v1";
  TrackingReader in(stream);
  Error err = ForEachListItem(in, [&](rapidjson::Document& item) -> Error {
    // No start time is passed, because the run log that holds it may come later in the archive;
    // Finish fills in the ages.
    PodFacts pod = AnalyzePod(item, std::nullopt);
    ++pods_total_;
    // The containers in list order, for telling which logs are missing.
    std::vector<std::string> containers;
    // Each level is checked first, since rapidjson asserts on a missing member or a wrong type.
    if (item.IsObject() && item.HasMember("spec") && item["spec"].IsObject() &&
        item["spec"].HasMember("containers") && item["spec"]["containers"].IsArray()) {
      for (const auto& c : item["spec"]["containers"].GetArray()) {
        if (c.IsObject() && c.HasMember("name") && c["name"].IsString()) {
          containers.emplace_back(c["name"].GetString(), c["name"].GetStringLength());
        }
      }
    }
    if (index_.podContainers.size() < kMaxIndexedEntries / 4) {
      index_.podContainers.emplace_back(pod.name, std::move(containers));
    } else {
      index_.complete = false;
    }
    auto& row = rows_[{type, p.ns}];
    row.type = type;
    row.ns = p.ns;
    ++row.count;
    ++f_.inventory.objects;
    bool problem = !pod.problems.empty();
    pods_with_problems_ += problem;
    // Up to 200 healthy pods are kept, and problem pods while fewer than 5200 are held in all. So
    // at least 5000 problem pods find room however many healthy ones came before.
    if (problem ? pods_.size() < kMaxKeptProblemPods + kTopPods
                : healthy_kept_ < static_cast<int64_t>(kTopPods)) {
      healthy_kept_ += !problem;
      pods_.push_back(std::move(pod));
    }
    return Error();
  });
  // A failed read goes first and ends the pass. A list that is merely malformed becomes a note,
  // and the next entries are still read.
  if (in.failed) return in.failed;
  if (err) f_.pods.note = name + " could not be read to its end: " + err.message();
  return Error();
}

void Gatherer::AddObject(const std::string& type, const std::string& ns, YamlItem& item,
                         bool showYaml) {
  auto key = std::make_pair(type, ns);
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    if (rows_.size() >= kMaxInventoryKeys) {
      ++f_.inventory.moreRows;
      ++f_.inventory.objects;
      return;
    }
    it = rows_.emplace(key, InventoryRow{type, ns, 0, {}}).first;
  }
  ++it->second.count;
  ++f_.inventory.objects;
  // The budget of 150 objects is shared by all lists in archive order. The text is moved out, so
  // item must not be used afterwards.
  if (showYaml && shown_objects_ < static_cast<int64_t>(kTopObjectsShown)) {
    ++shown_objects_;
    it->second.shown.push_back({item.name, std::move(item.text), item.cut});
  } else if (showYaml) {
    ++f_.inventory.objectsNotShown;
  }
}

Error Gatherer::List(BundleStream& stream, const EntryPath& p, const std::string& name) {
  ++lists_;
  // A group adds a dot and its name, as in virtualservices.networking.istio.io/v1; a core list
  // gives services/v1.
  std::string type = p.plural + (p.group.empty() ? "" : "." + p.group) + "/" + p.version;
  // The mesh's own configuration is shown with its YAML; the core lists
  // (pods, config maps, services, namespaces) by count only.
  bool show = !p.group.empty();
  YamlListSlicer slicer(show ? kMaxYamlShown : 0, [&](YamlItem& item) {
    AddObject(type, item.ns.empty() ? p.ns : item.ns, item, show);
  });
  Error err = Drain(stream, [&](std::string_view b) { slicer.Feed(b); });
  slicer.Finish();
  // After a failed read the lack of items proves nothing, and Run notes the damage anyway.
  if (!err && !slicer.saw_items()) {
    Note(name.substr(0, kMaxLineShown) + " is not a resource list (no items)");
  }
  return err;
}

Error Gatherer::PodLog(BundleStream& stream, const EntryPath& p) {
  LogAnalyzer a(p.ns, p.pod, p.container, year_, &minutes_);
  Error err = Drain(stream, [&](std::string_view b) { a.Feed(b); });
  ContainerLog log = a.Finish();
  // The part read before a failure is counted and kept, marked as truncated.
  log.truncated = static_cast<bool>(err);
  LogsFacts& l = f_.logs;
  ++l.containers;
  l.bytes += log.bytes;
  l.lines += log.lines;
  l.warnings += log.warnings;
  l.errors += log.errors;
  KeepLog(std::move(log));
  return err;
}

// Pod and container names break ties, so the order does not hang on the archive's order.
bool MoreErrorsFirst(const ContainerLog& a, const ContainerLog& b) {
  if (a.errors != b.errors) return a.errors > b.errors;
  if (a.warnings != b.warnings) return a.warnings > b.warnings;
  return std::tie(a.pod, a.container) < std::tie(b.pod, b.container);
}

void Gatherer::KeepLog(ContainerLog log) {
  std::vector<ContainerLog>& logs = f_.logs.logs;
  logs.push_back(std::move(log));
  // Sorting only at 400 logs and cutting to 200 bounds memory without a sort per log. A dropped
  // log has 200 ranked ahead of it, so it could not return to the top.
  if (logs.size() >= 2 * kTopContainers) {
    std::stable_sort(logs.begin(), logs.end(), MoreErrorsFirst);
    f_.logs.more += static_cast<int64_t>(logs.size() - kTopContainers);
    logs.resize(kTopContainers);
  }
}

void Gatherer::Finish() {
  BundleInfo& b = f_.bundle;
  // Must come before the ages below: it is handed the bundle's record, and they need its start
  // time.
  f_.run = run_.Facts(index_, &b);
  if (!f_.run.haveLog) {
    Note("the run log (entry logs) is not in the bundle");
  } else if (f_.run.unparsedLines > 0) {
    Note(FormatCount(f_.run.unparsedLines) + " lines of the run log are not in its format");
  }
  // Ages at the collection's start.
  for (PodFacts& p : pods_) {
    if (Time t = ParseTime(p.created); t && b.started) p.ageSeconds = *b.started - *t;
  }
  if (f_.pods.present) {
    // The assignment replaces the whole record, so the note is saved first. SummarizePods sees the
    // kept pods alone; the totals are then set from the counters over the full list.
    std::string note = f_.pods.note;
    f_.pods = SummarizePods(std::move(pods_));
    f_.pods.note = note;
    f_.pods.more += pods_total_ - f_.pods.total;
    f_.pods.total = pods_total_;
    f_.pods.withProblems = pods_with_problems_;
  }
  std::vector<ContainerLog>& logs = f_.logs.logs;
  std::stable_sort(logs.begin(), logs.end(), MoreErrorsFirst);
  if (logs.size() > kTopContainers) {
    f_.logs.more += static_cast<int64_t>(logs.size() - kTopContainers);
    logs.resize(kTopContainers);
  }
  Timeline& t = f_.logs.timeline;
  t = minutes_.Build(kMaxTimelineBars);
  if (t.bucketMinutes > 1) {
    size_t peak = 0;
    for (size_t i = 0; i < t.errors.size(); ++i) {
      if (t.errors[i] + t.warnings[i] > t.errors[peak] + t.warnings[peak]) peak = i;
    }
    // The middle of the busiest bar: first minute 0, bars of 10 and peak 7 give 75, so the window
    // runs from minute 15 for 120 minutes.
    int64_t center =
        t.firstMinute + static_cast<int64_t>(peak) * t.bucketMinutes + t.bucketMinutes / 2;
    f_.logs.zoom = minutes_.Window(center - kZoomMinutes / 2, kZoomMinutes);
  }
  InventoryFacts& inv = f_.inventory;
  inv.types = lists_;
  for (auto& [k, row] : rows_) {
    if (inv.rows.size() < kTopInventoryRows) {
      inv.rows.push_back(std::move(row));
    } else {
      ++inv.moreRows;
      // A row that is cut takes its YAML with it, so those objects join the ones not shown.
      inv.objectsNotShown += static_cast<int64_t>(row.shown.size());
    }
  }
}

}  // namespace

Result<Facts> GatherFacts(const std::string& path) {
  Facts facts;
  // The part after the last slash, or the whole path when there is none: /data/a.zip gives a.zip.
  facts.bundle.name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  struct stat st;
  // The year of the file's modification time in UTC; 1970 stays when it cannot be had.
  int year = 1970;
  if (::stat(path.c_str(), &st) == 0) {
    facts.bundle.fileSize = static_cast<uint64_t>(st.st_size);
    struct tm tm;
    time_t mtime = st.st_mtime;
    if (gmtime_r(&mtime, &tm) != nullptr) year = tm.tm_year + 1900;
  }
  if (::access(path.c_str(), R_OK) != 0) return Error::FromErrno("open", path, errno);
  Result<std::unique_ptr<BundleStream>> stream = BundleStream::Open(path);
  if (!stream.ok()) {
    // A file that is there but damaged from its start: a report that says so.
    Gatherer g(&facts);
    g.Note("nothing could be read: " + stream.error().message());
    g.Finish();
    return facts;
  }
  Gatherer g(&facts);
  g.SetYear(year);
  if (Error e = g.Run(**stream)) return e;
  // Taken after Run, when the stream has gone through the entries.
  for (const std::string& note : (*stream)->notes())
    g.Note("skipped " + note.substr(0, kMaxLineShown));
  g.Finish();
  g.EndNotes();
  return facts;
}

}  // namespace meshgather::report
