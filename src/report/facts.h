// The facts about one bundle that the overview shows: one record that the
// HTML page, the terminal summary and the JSON document all render from, so
// the three never disagree. Every list that a bundle's size decides is cut
// to its top entries; the count of what was left out travels beside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace meshgather::report {

// How many entries each cut list keeps.
inline constexpr size_t kTopPods = 200;
inline constexpr size_t kTopProxies = 200;
inline constexpr size_t kTopFindings = 200;
inline constexpr size_t kTopContainers = 200;
inline constexpr size_t kTopMessages = 5;
inline constexpr size_t kTopRunErrors = 100;
inline constexpr size_t kTopSettings = 40;
inline constexpr size_t kTopObjectsShown = 150;  // objects whose YAML the page holds
inline constexpr size_t kTopInventoryRows = 300;
inline constexpr size_t kMaxYamlShown = 8 * 1024;  // bytes of one object's YAML
inline constexpr size_t kMaxLineShown = 400;       // bytes of one log line or message

// Seconds since the epoch (UTC); nullopt when unknown.
using Time = std::optional<int64_t>;

struct Setting {
  std::string key;
  std::string value;
};

struct Versions {
  std::string client;
  std::string controlPlane;
  std::string dataPlane;
  std::optional<int64_t> proxyCount;
  std::string raw;  // the first lines of istioctl/version.txt when none of the above was found
};

struct BundleInfo {
  std::string name;                        // the file name of the bundle
  uint64_t fileSize = 0;                   // bytes on disk
  Time started;                            // "Starting collection"
  Time completed;                          // "Completed collection"
  std::string startedText, completedText;  // as logged
  std::string meshNamespace;
  std::vector<Setting> settings;  // settings the run logged at its start
  Versions versions;
  int64_t entries = 0;
  uint64_t entryBytes = 0;                                     // sum of entry sizes
  std::map<std::string, std::pair<int64_t, uint64_t>> byKind;  // kind -> (entries, bytes)
};

// One ERROR line of the run log with its step and what it cost.
struct RunError {
  std::string time;
  std::string step;     // "istioctl diagnostics", "resource lists", "pod logs", ...
  std::string message;  // msg=
  std::string detail;   // err= (and output=, GVR=, namespace=)
  std::string cost;     // plain words: what is missing because of it
  bool counted = true;  // whether the run counted it as a failure
};

struct RunFacts {
  bool haveLog = false;
  bool failed = false;  // "Some errors occurred ..." logged
  bool completed = false;
  int64_t infoLines = 0, errorLines = 0, otherLines = 0, unparsedLines = 0;
  std::vector<RunError> errors;  // cut to kTopRunErrors
  int64_t moreErrors = 0;
  // The pods the run named in "Collecting logs", in order; used to tell which
  // pods' logs are missing.
  std::vector<std::string> podsVisited;
};

struct ContainerState {
  std::string name;
  bool init = false;
  bool ready = false;
  int64_t restarts = 0;
  std::string state;          // running, waiting, terminated
  std::string waitingReason;  // CrashLoopBackOff, ImagePullBackOff, ...
  std::string waitingMessage;
  std::string lastReason;    // last termination: OOMKilled, Error, ...
  std::string lastFinished;  // its time as written
  std::optional<int64_t> lastExitCode;
};

struct PodFacts {
  std::string name;
  std::string phase;
  std::string node;
  int readyContainers = 0;
  int containers = 0;
  int64_t restarts = 0;
  std::string created;                // creationTimestamp as written
  std::optional<int64_t> ageSeconds;  // at the collection's start
  std::vector<ContainerState> containerStates;
  std::vector<std::string> problems;  // plain words, empty when healthy
  std::string reason;                 // status.reason (Evicted, ...)
};

struct PodsFacts {
  bool present = false;  // the pod list was in the bundle
  std::string note;      // what could not be read
  int64_t total = 0;
  int64_t withProblems = 0;
  std::vector<PodFacts> pods;  // problems first, cut to kTopPods
  int64_t more = 0;
};

struct Proxy {
  std::string name;
  std::string cluster;
  std::string istiod;
  std::string version;
  std::vector<std::pair<std::string, std::string>> types;  // CDS -> "STALE", ...
  bool problem = false;                                    // some type STALE or NOT SENT
};

struct ProxyGroup {
  std::string istiod;
  std::string version;
  int64_t total = 0;
  int64_t stale = 0;
  int64_t notSent = 0;
};

struct ProxyFacts {
  bool present = false;
  std::string note;  // e.g. output that is not a table
  int64_t total = 0;
  int64_t problems = 0;
  std::vector<ProxyGroup> groups;
  std::vector<Proxy> proxies;  // problems first, cut to kTopProxies
  int64_t more = 0;
};

struct Finding {
  std::string severity;  // Error, Warning, Info
  std::string code;      // IST0101
  std::string resource;
  std::string message;
};

struct AnalyzeFacts {
  bool present = false;
  bool clean = false;  // "No validation issues found"
  std::map<std::string, int64_t> bySeverity;
  std::vector<Finding> findings;  // by severity, cut to kTopFindings
  int64_t more = 0;
  std::vector<std::string> analysisErrors;  // lines that are not findings but say error
  std::string rawHead;                      // the first lines, when nothing above was recognised
};

struct MessageCount {
  std::string message;  // folded
  std::string example;  // one line as written
  int64_t count = 0;
};

struct ContainerLog {
  std::string ns, pod, container;
  uint64_t bytes = 0;
  int64_t lines = 0;
  int64_t warnings = 0;
  int64_t errors = 0;
  std::string firstError, lastError;              // lines, cut to kMaxLineShown
  int64_t firstErrorLine = 0, lastErrorLine = 0;  // 1-based
  Time firstErrorTime, lastErrorTime;
  std::vector<MessageCount> topErrors;  // cut to kTopMessages
  int64_t distinctErrors = 0;           // distinct folded messages (at most the group cap)
  int64_t ungroupedErrors = 0;          // error lines past the group cap
  bool truncated = false;               // the entry ended early (damaged bundle)
};

// Errors and warnings per minute across every container log.
struct Timeline {
  int64_t firstMinute = 0;                // minutes since the epoch
  int64_t bucketMinutes = 1;              // minutes per bar (more than one over long spans)
  std::vector<int64_t> errors, warnings;  // one per bucket from firstMinute
  int64_t linesWithTime = 0;
};

struct LogsFacts {
  int64_t containers = 0;
  uint64_t bytes = 0;
  int64_t lines = 0, warnings = 0, errors = 0;
  std::vector<ContainerLog> logs;  // most errors first, cut to kTopContainers
  int64_t more = 0;
  Timeline timeline;
  // Per minute around the busiest bar, when the bars above are wider than
  // a minute; empty otherwise.
  Timeline zoom;
};

struct InventoryObject {
  std::string name;
  std::string yaml;  // cut to kMaxYamlShown (yamlCut says so)
  bool yamlCut = false;
};

struct InventoryRow {
  std::string type;  // "virtualservices.networking.istio.io/v1"
  std::string ns;    // "" for cluster-scoped
  int64_t count = 0;
  std::vector<InventoryObject> shown;  // objects whose YAML the page holds
};

struct InventoryFacts {
  int64_t types = 0;
  int64_t objects = 0;
  std::vector<InventoryRow> rows;  // cut to kTopInventoryRows
  int64_t moreRows = 0;
  int64_t objectsNotShown = 0;  // objects beyond kTopObjectsShown
};

// The whole overview.
struct Facts {
  BundleInfo bundle;
  RunFacts run;
  PodsFacts pods;
  ProxyFacts proxies;
  AnalyzeFacts analyze;
  LogsFacts logs;
  InventoryFacts inventory;
  // What could not be read: a damaged archive, an entry that is not what
  // its name says, names refused. Shown first.
  std::vector<std::string> unreadable;
};

}  // namespace meshgather::report
