/*
 * Reads pod objects from Kubernetes JSON into plain facts and words their problems. The small
 * readers at the top turn a missing member or one of the wrong type into null, an empty string or
 * nullopt, so the code above them walks nested objects without checking each level. AnalyzePod
 * handles one pod: it collects the container states first and then derives the problem texts from
 * them. SummarizePods takes the finished pods and counts, ranks and cuts them; its ranking relies
 * on the problem lists being filled in already.
 */
#include "report/pods.h"

#include <algorithm>
#include <string>

#include "base/json.h"
#include "report/util.h"

namespace meshgather::report {
namespace {

constexpr size_t kMaxContainersKept = 50;
constexpr size_t kMaxProblemsShown = 12;

// Accepts a null or non-object parent, which is what lets calls be nested, as in Member(Member(&c,
// "lastState"), "terminated").
const rapidjson::Value* Member(const rapidjson::Value* v, const char* key) {
  return v != nullptr && v->IsObject() ? JsonMember(v, key) : nullptr;
}

std::string Str(const rapidjson::Value* v, const char* key) {
  const rapidjson::Value* m = Member(v, key);
  if (m == nullptr) return "";
  // Cut to 1024 bytes, so one oversized value cannot bloat the facts.
  if (m->IsString()) return std::string(m->GetString(), m->GetStringLength()).substr(0, 1024);
  return "";
}

std::optional<int64_t> Int(const rapidjson::Value* v, const char* key) {
  const rapidjson::Value* m = Member(v, key);
  // A number with a fraction or outside the 64-bit range counts as absent, just like text.
  if (m != nullptr && m->IsInt64()) return m->GetInt64();
  return std::nullopt;
}

ContainerState ReadContainer(const rapidjson::Value& c, bool init) {
  ContainerState s;
  s.init = init;
  s.name = Str(&c, "name");
  const rapidjson::Value* ready = Member(&c, "ready");
  s.ready = ready != nullptr && ready->IsBool() && ready->GetBool();
  s.restarts = Int(&c, "restartCount").value_or(0);
  const rapidjson::Value* state = Member(&c, "state");
  // The first of waiting, terminated and running that is present wins; with none of them, state
  // stays empty.
  if (const rapidjson::Value* w = Member(state, "waiting")) {
    s.state = "waiting";
    s.waitingReason = Str(w, "reason");
    s.waitingMessage = Str(w, "message").substr(0, kMaxLineShown);
  } else if (const rapidjson::Value* t = Member(state, "terminated")) {
    s.state = "terminated";
    // A container ended now counts as its last termination too.
    s.lastReason = Str(t, "reason");
    s.lastFinished = Str(t, "finishedAt");
    s.lastExitCode = Int(t, "exitCode");
  } else if (Member(state, "running") != nullptr) {
    s.state = "running";
  }
  // For a container that has ended, the fields already describe the current termination, and
  // reading lastState would overwrite them with an older one.
  if (s.state != "terminated") {
    if (const rapidjson::Value* t = Member(Member(&c, "lastState"), "terminated")) {
      s.lastReason = Str(t, "reason");
      s.lastFinished = Str(t, "finishedAt");
      s.lastExitCode = Int(t, "exitCode");
    }
  }
  return s;
}

}  // namespace

PodFacts AnalyzePod(const rapidjson::Value& pod, Time collected) {
  PodFacts p;
  const rapidjson::Value* meta = Member(&pod, "metadata");
  const rapidjson::Value* spec = Member(&pod, "spec");
  const rapidjson::Value* status = Member(&pod, "status");
  p.name = Str(meta, "name");
  p.created = Str(meta, "creationTimestamp");
  if (Time t = ParseTime(p.created); t && collected) p.ageSeconds = *collected - *t;
  p.node = Str(spec, "nodeName");
  p.phase = Str(status, "phase");
  p.reason = Str(status, "reason");
  if (const rapidjson::Value* cs = Member(spec, "containers"); cs != nullptr && cs->IsArray()) {
    p.containers = static_cast<int>(cs->Size());
  }
  // Init containers are read first, so their states and their problems come before those of the
  // regular containers.
  for (auto [key, init] :
       {std::pair{"initContainerStatuses", true}, std::pair{"containerStatuses", false}}) {
    const rapidjson::Value* list = Member(status, key);
    if (list == nullptr || !list->IsArray()) continue;
    for (const rapidjson::Value& c : list->GetArray()) {
      if (!c.IsObject()) continue;
      ContainerState s = ReadContainer(c, init);
      // Init containers stay out of the pod's ready and restart totals, but their own restarts are
      // still named among the problems.
      if (!init) {
        p.readyContainers += s.ready;
        p.restarts += s.restarts;
      }
      // Only the kept states are limited; the totals above have already counted this container.
      if (p.containerStates.size() < kMaxContainersKept) p.containerStates.push_back(std::move(s));
    }
  }
  // With no containers in the spec, the count falls back to the regular containers among the kept
  // statuses.
  if (p.containers == 0) {
    for (const ContainerState& s : p.containerStates) p.containers += !s.init;
  }

  // The problems, most telling first.
  if (!p.phase.empty() && p.phase != "Running" && p.phase != "Succeeded") {
    p.problems.push_back("phase " + p.phase);
  } else if (p.phase.empty()) {
    p.problems.push_back("no phase reported");
  }
  if (!p.reason.empty()) p.problems.push_back("reason " + p.reason);
  if (Member(meta, "deletionTimestamp") != nullptr) p.problems.push_back("being deleted");
  for (const ContainerState& s : p.containerStates) {
    std::string who = (s.init ? "init container " : "container ") + s.name;
    if (!s.waitingReason.empty()) {
      p.problems.push_back(who + " waiting: " + s.waitingReason);
    }
    // A container that ended with Completed finished normally and is no problem. The same reason
    // is reported when the container is no longer in that state, since it ended and was started
    // again or is waiting to be.
    if (!s.lastReason.empty() && (s.state != "terminated" || s.lastReason != "Completed")) {
      std::string t =
          who + (s.state == "terminated" ? " terminated: " : " last terminated: ") + s.lastReason;
      if (s.lastExitCode) t += " (exit code " + std::to_string(*s.lastExitCode) + ")";
      if (!s.lastFinished.empty()) t += " at " + s.lastFinished;
      p.problems.push_back(t);
    }
    if (s.restarts > 0) {
      p.problems.push_back(who + " restarted " + std::to_string(s.restarts) +
                           (s.restarts == 1 ? " time" : " times"));
    }
    // Left out when a waiting reason was given, because that text already explains why the
    // container is not ready.
    if (!s.init && !s.ready && p.phase == "Running" && s.waitingReason.empty()) {
      p.problems.push_back(who + " not ready");
    }
  }
  // Keeps the first 12 and adds a closing line: 15 problems become 12 texts and "and 3 more", 13
  // entries in all.
  if (p.problems.size() > kMaxProblemsShown) {
    size_t more = p.problems.size() - kMaxProblemsShown;
    p.problems.resize(kMaxProblemsShown);
    p.problems.push_back("and " + std::to_string(more) + " more");
  }
  return p;
}

PodsFacts SummarizePods(std::vector<PodFacts> pods) {
  PodsFacts f;
  // Set even for an empty vector, so a list with no pods differs from no list at all.
  f.present = true;
  f.total = static_cast<int64_t>(pods.size());
  // Counted before the cut below, so it covers pods that are not kept.
  for (const PodFacts& p : pods) f.withProblems += !p.problems.empty();
  std::stable_sort(pods.begin(), pods.end(), [](const PodFacts& a, const PodFacts& b) {
    // Pods with problems come first, then higher restart counts, then names in ascending order, so
    // the cut drops the least troubled pods.
    if (a.problems.empty() != b.problems.empty()) return !a.problems.empty();
    if (a.restarts != b.restarts) return a.restarts > b.restarts;
    return a.name < b.name;
  });
  if (pods.size() > kTopPods) {
    f.more = static_cast<int64_t>(pods.size() - kTopPods);
    pods.resize(kTopPods);
  }
  f.pods = std::move(pods);
  return f;
}

}  // namespace meshgather::report
