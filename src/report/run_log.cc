/*
 * Turns the run's log, fed in chunks of any size, into counts, settings and a list of errors with
 * what each cost the bundle. Complete lines are parsed as they arrive; some messages move the
 * current step on, and an ERROR line is held with the step in force at that point. The costs are
 * worked out only in Facts, which compares the held errors with the names of the bundle's entries.
 * Call Feed as often as needed, then Finish, then Facts once, because Facts moves the results out.
 */
#include "report/run_log.h"

#include <algorithm>
#include <cstring>

#include "report/util.h"

namespace meshgather::report {
namespace {

// These caps bound what a long log can make the analyzer hold. Errors past kMaxErrorsKept are
// still counted in moreErrors.
constexpr size_t kMaxPodsVisited = 100000;
constexpr size_t kMaxErrorsKept = 10000;
constexpr size_t kMaxDetail = 4096;
constexpr size_t kMaxSettingValue = 1024;

// The words of a list value "[--istioNamespace istio-system version]".
std::vector<std::string> ListWords(const std::string& v) {
  std::vector<std::string> words;
  std::string_view s = v;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    // Two spaces in a row give an empty stretch, which is not a word.
    if (j > i) words.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

// The first word that is neither a global flag nor its value decides. For {"--istioNamespace",
// "istio-system", "proxy-config", "all"} the first two words are skipped and the third gives
// "proxy configuration dumps".
std::string StepOfCommand(const std::vector<std::string>& words) {
  // Skip the global flags and their values.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--istioNamespace" || w == "--kubeconfig" || w == "--context") {
      // Together with the loop's own increment this steps over the flag's value, which could
      // otherwise be taken for the subcommand.
      ++i;
      continue;
    }
    if (w == "proxy-config") return "proxy configuration dumps";
    if (w == "ztunnel-config") return "ztunnel configuration dumps";
    if (w == "analyze") return "istioctl analysis";
    return "istioctl diagnostics";
  }
  return "istioctl diagnostics";
}

// "pods" from a GVR text "/v1, Resource=pods"; the group/version before it.
std::pair<std::string, std::string> SplitGvr(const std::string& gvr) {
  size_t r = gvr.find(", Resource=");
  // Without the marker the whole text counts as group/version and the resource stays empty, which
  // Facts words as "a resource type".
  if (r == std::string::npos) return {gvr, ""};
  return {gvr.substr(0, r), gvr.substr(r + 11)};
}

// Three items a, b and c with `shown` 2 give "a, b and 1 more".
std::string JoinSome(const std::vector<std::string>& items, size_t shown) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < shown; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > shown)
    out += " and " + FormatCount(static_cast<int64_t>(items.size() - shown)) + " more";
  return out;
}

}  // namespace

// A chunk may end in the middle of a line, so carry_ holds the unfinished part between calls.
// Feeding "ab" and then "c\nd" passes "abc" to Line and leaves "d" in carry_.
void RunLogAnalyzer::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    size_t len = nl ? static_cast<size_t>(nl - bytes.data()) : bytes.size();
    // Bytes past kMaxRunLogLine are dropped, but the search for the newline goes on, so the tail
    // of an overlong line is not read as a line of its own.
    if (carry_.size() < kMaxRunLogLine) {
      carry_.append(bytes.substr(0, std::min(len, kMaxRunLogLine - carry_.size())));
    }
    if (nl == nullptr) return;
    Line(carry_);
    carry_.clear();
    bytes.remove_prefix(len + 1);
  }
}

// Handles a last line that has no newline. Without this call before Facts, that line would be
// lost.
void RunLogAnalyzer::Finish() {
  if (!carry_.empty()) Line(carry_);
  carry_.clear();
}

void RunLogAnalyzer::Line(std::string_view text) {
  // Set even for a line that does not parse: a log was there, though perhaps not a readable one.
  run_.haveLog = true;
  Result<RunLogRecord> parsed = ParseRunLogLine(text);
  if (!parsed.ok()) {
    if (!text.empty()) ++run_.unparsedLines;
    return;
  }
  RunLogRecord& l = *parsed;
  if (l.level == "INFO") {
    ++run_.infoLines;
  } else if (l.level == "ERROR") {
    ++run_.errorLines;
  } else {
    ++run_.otherLines;
  }
  const std::string& m = l.msg;
  // Messages are matched by their exact text. step_ keeps its value until a later line changes it,
  // so an ERROR line is put down to the last step announced before it.
  if (m == "The multi-cluster configuration") {
    for (auto& [k, v] : l.attrs) {
      if (settings_.size() < kTopSettings) {
        settings_.push_back({k.substr(0, kMaxSettingValue), v.substr(0, kMaxSettingValue)});
      }
    }
  } else if (m == "Starting collection") {
    started_ = l.time;
    if (const std::string* p = l.Attr("path")) {
      settings_.push_back({"bundle path", p->substr(0, kMaxSettingValue)});
    }
  } else if (m == "Completed collection") {
    completed_ = l.time;
    run_.completed = true;
    step_ = "end of the run";
  } else if (m == "Running istioctl") {
    if (const std::string* c = l.Attr("command")) {
      std::vector<std::string> words = ListWords(*c);
      // The bound leaves room for a value after the flag. The first namespace and the first
      // kubeconfig seen win, so repeated commands do not add them again.
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--istioNamespace" && mesh_namespace_.empty()) {
          mesh_namespace_ = words[i + 1];
        }
        if (words[i] == "--kubeconfig" &&
            std::none_of(settings_.begin(), settings_.end(),
                         [](const Setting& s) { return s.key == "kubeconfig"; })) {
          settings_.push_back({"kubeconfig", words[i + 1].substr(0, kMaxSettingValue)});
        }
      }
      step_ = StepOfCommand(words);
      if (step_ == "istioctl analysis") analyze_ran_ = true;
      // Only the two kinds of configuration dump get here; the command's last word is recorded as
      // what was requested.
      if (step_ != "istioctl diagnostics" && step_ != "istioctl analysis" && !words.empty() &&
          settings_.size() < kTopSettings) {
        settings_.push_back({step_ == "proxy configuration dumps" ? "proxy config requested"
                                                                  : "ztunnel config requested",
                             words.back().substr(0, kMaxSettingValue)});
      }
    }
  } else if (m == "Collecting resource list" || m == "Resource is not installed in the cluster") {
    step_ = "resource lists";
  } else if (m == "Collecting logs") {
    step_ = "pod logs";
    if (run_.podsVisited.size() < kMaxPodsVisited) {
      const std::string* p = l.Attr("pod");
      // A record without a pod attribute still adds an empty name, so the visit is counted.
      run_.podsVisited.push_back(p ? *p : "");
    }
  } else if (m == "The ambient mode is not enabled, skip collecting the ztunnel configs") {
    settings_.push_back({"ztunnel configs", "skipped: ambient mode not enabled"});
  } else if (m == "Some errors occurred and bundle may be incomplete as a result") {
    // This message sums up earlier errors, so it marks the run as failed and is not listed as an
    // error itself. The level counters above have already counted the line.
    run_.failed = true;
    return;
  }
  if (l.level != "ERROR") return;
  if (errors_.size() >= kMaxErrorsKept) {
    ++run_.moreErrors;
    return;
  }
  // The record is kept beside the error because Facts needs its attributes to work out the cost.
  Pending p;
  p.error.time = l.time;
  p.error.message = m.substr(0, 1000);
  p.error.step = step_;
  std::string detail;
  for (auto& [k, v] : l.attrs) {
    if (!detail.empty()) detail += "; ";
    detail += k + ": " + v.substr(0, 2000);
  }
  if (detail.size() > kMaxDetail) detail = detail.substr(0, kMaxDetail) + "...";
  p.error.detail = detail;
  // Moved last: `m` refers into this record, and the attributes are read just above.
  p.line = std::move(l);
  errors_.push_back(std::move(p));
}

// Must follow Finish. It fills `info` first, because the missing-log check below looks under the
// mesh namespace settled here.
RunFacts RunLogAnalyzer::Facts(const BundleIndex& index, BundleInfo* info) {
  info->startedText = started_;
  info->completedText = completed_;
  info->started = ParseTime(started_);
  info->completed = ParseTime(completed_);
  // A namespace given on a logged command line wins over the one already in `info`; the index's is
  // used only when both are empty.
  if (!mesh_namespace_.empty()) info->meshNamespace = mesh_namespace_;
  if (info->meshNamespace.empty()) info->meshNamespace = index.meshNamespace;
  info->settings = settings_;
  if (!mesh_namespace_.empty()) info->settings.push_back({"mesh namespace", mesh_namespace_});
  if (run_.haveLog) {
    info->settings.push_back(
        {"istioctl analysis", analyze_ran_ ? "run" : "skipped or not reached"});
  }
  // Cutting after the additions means that a log which already filled the list pushes out the
  // namespace and analysis entries added last.
  if (info->settings.size() > kTopSettings) info->settings.resize(kTopSettings);

  const std::string& ns = info->meshNamespace;
  auto has = [&](const std::string& e) { return index.entries.count(e) > 0; };
  // The mesh namespace's container logs that are not in the bundle.
  auto missingLogs = [&]() {
    // When names were dropped from the index, an absent name does not prove that the log is
    // absent.
    if (!index.complete) {
      return std::string("the bundle has too many entries to tell which logs are missing");
    }
    std::vector<std::string> missing;
    size_t pods = 0;
    for (auto& [pod, containers] : index.podContainers) {
      bool any = false;
      for (auto& c : containers) {
        if (!has("pod_logs/" + ns + "/" + pod + "/" + c + ".log")) {
          missing.push_back(pod + "/" + c);
          any = true;
        }
      }
      // Adds 1 for a pod with at least one missing log. Pod a lacking two logs and pod b lacking
      // one give "the logs of 3 containers in 2 pods".
      pods += any;
    }
    if (missing.empty()) return std::string("no container log of the pod list is missing");
    return "the logs of " + FormatCount(static_cast<int64_t>(missing.size())) + " container" +
           (missing.size() == 1 ? "" : "s") + " in " + FormatCount(static_cast<int64_t>(pods)) +
           " pod" + (pods == 1 ? "" : "s") + " are not in the bundle: " + JoinSome(missing, 8);
  };

  // Each known message gets its cost here, and many also replace the step guessed from the line's
  // position. Setting `counted` to false keeps an error out of the problem list that WriteText
  // prints.
  for (Pending& p : errors_) {
    RunError& e = p.error;
    const RunLogRecord& l = p.line;
    const std::string* err = l.Attr("err");
    std::string errText = err ? *err : "";
    const std::string& m = e.message;
    if (m == "Error executing istioctl") {
      const std::string* cmd = l.Attr("command");
      const std::string* out = l.Attr("output");
      // The logged command names the step directly, so it is preferred to the step in force when
      // the line was read.
      e.step = cmd ? StepOfCommand(ListWords(*cmd)) : "istioctl diagnostics";
      std::string words;
      if (cmd) {
        for (const std::string& w : ListWords(*cmd)) words += " " + w;
      }
      e.cost = "istioctl" + words + " ended unsuccessfully (" + errText +
               "); what it printed is kept" + (out ? " in " + *out : std::string()) +
               ", but the facts it should give may be missing or wrong";
    } else if (m == "Error running istioctl commands") {
      e.step = "istioctl diagnostics";
      std::vector<std::string> missing;
      for (const char* f :
           {"istioctl/version.txt", "istioctl/proxy-status.txt", "istioctl/analyze.txt"}) {
        if (!has(f)) missing.push_back(f);
      }
      e.cost = errText.find("could not run") != std::string::npos
                   ? "istioctl could not be started, so the diagnostics after it were not run"
                   : "the istioctl step stopped";
      e.cost += missing.empty() ? "" : "; missing: " + JoinSome(missing, 8);
    } else if (m == "Error getting resource list" || m == "Error marshalling resource list") {
      e.step = "resource lists";
      // The core group's "/v1" is left out of the text. "apps/v1, Resource=deployments" with
      // namespace x gives "the list of deployments (apps/v1) in namespace x is missing".
      auto [gv, resource] = SplitGvr(l.Attr("GVR") ? *l.Attr("GVR") : "");
      const std::string* nsAttr = l.Attr("namespace");
      e.cost = "the list of " + (resource.empty() ? std::string("a resource type") : resource) +
               (gv.empty() || gv == "/v1" ? "" : " (" + gv + ")") +
               (nsAttr && !nsAttr->empty() ? " in namespace " + *nsAttr : " in all namespaces") +
               " is missing";
    } else if (m == "Error collecting Kubernetes resources") {
      e.step = "resource lists";
      if (errText.find("error adding resource to tarball") != std::string::npos) {
        e.cost = "the bundle could not be written; the resource lists after this one are missing";
      } else {
        e.cost =
            "the API server's resource types could not be read, so no mesh resource list "
            "was collected";
      }
    } else if (m == "Error collecting Pod logs") {
      e.step = "pod logs";
      std::string which;
      const std::string prefix = "error getting logs for pod ";
      if (errText.rfind(prefix, 0) == 0) {
        // Takes the names out of a text such as "error getting logs for pod istiod-1 container
        // discovery: timeout", giving container discovery of pod istiod-1. The 11 below is the
        // length of " container ". If the text has another shape, `which` stays empty and the list
        // of missing logs stands alone.
        size_t c = errText.find(" container ", prefix.size());
        size_t colon = c == std::string::npos ? c : errText.find(':', c);
        if (c != std::string::npos && colon != std::string::npos) {
          which = "the log of container " + errText.substr(c + 11, colon - c - 11) + " of pod " +
                  errText.substr(prefix.size(), c - prefix.size()) +
                  " could not be fetched, and the step stopped there: ";
        }
      } else if (errText.rfind("error getting Pods", 0) == 0) {
        which = "the pod list could not be read, so no pod log was collected: ";
      } else {
        which = "the pod log step stopped: ";
      }
      e.cost = which + missingLogs();
    } else if (m == "Error collecting proxy configs" || m == "Error collecting ztunnel configs") {
      e.step = m == "Error collecting proxy configs" ? "proxy configuration dumps"
                                                     : "ztunnel configuration dumps";
      e.cost = "the configuration dumps from this name on were not collected";
    } else if (m == "Collection interrupted") {
      // The step is left as it was, since it tells how far the run had come when the signal
      // arrived.
      e.cost = "the run was stopped by a signal; the steps after this point were skipped";
    } else if (m == "Istioctl analyze returned error, you should check your configuration first!") {
      e.step = "istioctl analysis";
      e.counted = false;
      e.cost = has("istioctl/analyze.txt")
                   ? "nothing is missing: the analysis output is in istioctl/analyze.txt"
                   : "the analysis output is missing";
    } else if (m == "Failed to remove temporary file" ||
               m == "Failed to remove temporary directory") {
      e.counted = false;
      e.cost = "nothing is missing from the bundle; a temporary file was left where the run ran";
    } else if (m == "Failed to write istioctl analyze output to temporary file") {
      e.counted = false;
      e.step = "istioctl analysis";
      e.cost = "nothing is missing from the bundle; only the copy beside it was not written";
    } else {
      e.cost = "not known";
    }
  }
  // Errors stay in log order. Those past kTopRunErrors add to moreErrors, which may already count
  // the ones Line did not keep.
  for (Pending& p : errors_) {
    if (run_.errors.size() < kTopRunErrors) {
      run_.errors.push_back(std::move(p.error));
    } else {
      ++run_.moreErrors;
    }
  }
  errors_.clear();
  return std::move(run_);
}

}  // namespace meshgather::report
