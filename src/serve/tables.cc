/*
 * Turns Kubernetes objects into the rows of kubectl's tables. TableColumns gives the headings for
 * a type and TableCells the values in the same order, so the two must change together. Pods and
 * services have row builders of their own; config maps, namespaces and other types share a short
 * path of name, optional middle cell and age. Ages and restart times are measured from the
 * caller's `now` and worded by HumanDuration. Nothing is kept between calls, and cell strings are
 * copied into the caller's allocator.
 */
#include "serve/tables.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "reader/run_log.h"

namespace meshgather {
namespace {

using Value = rapidjson::Value;
using Alloc = rapidjson::Document::AllocatorType;

const Value* Member(const Value* v, const char* key) { return JsonMember(v, key); }

std::string Text(const Value* v, const char* key) { return JsonText(Member(v, key)); }

// A missing member and one that is no 64-bit integer both read as 0, so callers cannot tell them
// from a real zero; the string "5" also gives 0.
int64_t Int(const Value* v, const char* key) {
  const Value* m = Member(v, key);
  return m != nullptr && m->IsInt64() ? m->GetInt64() : 0;
}

// Returns null for a member of another type too, so one null test lets callers iterate without
// checking the type again.
const Value* Array(const Value* v, const char* key) {
  const Value* m = Member(v, key);
  return m != nullptr && m->IsArray() ? m : nullptr;
}

// Passing the allocator makes RapidJSON copy the text, which is needed because callers hand in
// temporaries that are gone before the row is used.
void Push(Value* cells, const std::string& s, Alloc& a) {
  cells->PushBack(Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a), a);
}

std::string Or(const std::string& s, const char* fallback) { return s.empty() ? fallback : s; }

// Whether the init container named `name` restarts always (a sidecar).
bool Restartable(const Value* spec, const std::string& name) {
  if (const Value* inits = Array(spec, "initContainers")) {
    for (const Value& c : inits->GetArray()) {
      // The first container with the name decides; a name not in the spec counts as an ordinary
      // init container.
      if (Text(&c, "name") == name) return Text(&c, "restartPolicy") == "Always";
    }
  }
  return false;
}

// A condition that is absent, "False" or "Unknown" gives false alike.
bool ConditionTrue(const Value* status, const char* type) {
  if (const Value* conds = Array(status, "conditions")) {
    for (const Value& c : conds->GetArray()) {
      if (Text(&c, "type") == type) return Text(&c, "status") == "True";
    }
  }
  return false;
}

using TimePoint = std::chrono::system_clock::time_point;

// The newest lastState.terminated.finishedAt seen so far.
void NewerFinish(const Value& status, TimePoint* newest, bool* any) {
  const Value* term = Member(Member(&status, "lastState"), "terminated");
  if (term == nullptr) return;
  if (auto t = ParseRfc3339(Text(term, "finishedAt"))) {
    // `*any` marks whether `*newest` holds a real time, so the first one parsed is taken whatever
    // its value. A missing or unreadable time leaves both as they were.
    if (!*any || *t > *newest) *newest = *t;
    *any = true;
  }
}

// Takes the first that is there: the stated reason, a nonzero signal, the exit code. With prefix
// "Init:" and no reason, signal 9 gives "Init:Signal:9"; with no signal either, exit code 1 gives
// "Init:ExitCode:1".
std::string TerminatedReason(const Value* term, const char* prefix) {
  std::string reason = Text(term, "reason");
  if (!reason.empty()) return prefix + reason;
  if (int64_t sig = Int(term, "signal"); sig != 0) {
    return std::string(prefix) + "Signal:" + std::to_string(sig);
  }
  return std::string(prefix) + "ExitCode:" + std::to_string(Int(term, "exitCode"));
}

// Works out the status in layers, each able to replace the one before: phase, pod reason,
// scheduling gate, init containers, main containers, deletion. The cells are pushed only at the
// end, in the order of the pod columns.
void PodCells(const Value& pod, TimePoint now, Value* cells, Alloc& a, bool* completed) {
  const Value* md = Member(&pod, "metadata");
  const Value* spec = Member(&pod, "spec");
  const Value* status = Member(&pod, "status");
  int64_t restarts = 0, sidecar_restarts = 0;
  int total = 0, ready = 0;
  if (const Value* cs = Array(spec, "containers")) total = static_cast<int>(cs->Size());
  const Value* inits = Array(spec, "initContainers");
  int init_count = inits != nullptr ? static_cast<int>(inits->Size()) : 0;
  // Sidecars run beside the main containers, so they count in the total of the Ready cell: two
  // containers and one sidecar make 3. Ordinary init containers do not.
  if (inits != nullptr) {
    for (const Value& c : inits->GetArray()) {
      if (Text(&c, "restartPolicy") == "Always") ++total;
    }
  }
  TimePoint last_restart{}, last_sidecar_restart{};
  bool any_restart = false, any_sidecar_restart = false;
  std::string phase = Text(status, "phase");
  std::string reason = Or(Text(status, "reason"), phase.c_str());
  if (const Value* conds = Array(status, "conditions")) {
    for (const Value& c : conds->GetArray()) {
      if (Text(&c, "type") == "PodScheduled" && Text(&c, "reason") == "SchedulingGated") {
        reason = "SchedulingGated";
      }
    }
  }
  *completed = phase == "Succeeded" || phase == "Failed";

  bool initializing = false;
  // Walks the init containers in order and stops at the first that still holds the pod back; its
  // state becomes the pod's status.
  if (const Value* ics = Array(status, "initContainerStatuses")) {
    int i = 0;
    for (const Value& c : ics->GetArray()) {
      std::string name = Text(&c, "name");
      restarts += Int(&c, "restartCount");
      NewerFinish(c, &last_restart, &any_restart);
      bool sidecar = Restartable(spec, name);
      if (sidecar) {
        sidecar_restarts += Int(&c, "restartCount");
        NewerFinish(c, &last_sidecar_restart, &any_sidecar_restart);
      }
      const Value* state = Member(&c, "state");
      const Value* term = Member(state, "terminated");
      const Value* waiting = Member(state, "waiting");
      const Value* started = Member(&c, "started");
      bool is_started = started != nullptr && started->IsBool() && started->GetBool();
      const Value* rd = Member(&c, "ready");
      bool is_ready = rd != nullptr && rd->IsBool() && rd->GetBool();
      // Counted before the `continue`s so that finished and started containers are included; `i -
      // 1` below is then the number of containers already passed.
      ++i;
      // An init container that ended with code 0 is done and blocks nothing.
      if (term != nullptr && Int(term, "exitCode") == 0) continue;
      // A sidecar does not have to end: once started it lets the next init container run, and it
      // adds to the ready count only if it is ready as well.
      if (sidecar && is_started) {
        if (is_ready) ++ready;
        continue;
      }
      if (term != nullptr) {
        reason = TerminatedReason(term, "Init:");
      } else if (waiting != nullptr && !Text(waiting, "reason").empty() &&
                 Text(waiting, "reason") != "PodInitializing") {
        reason = "Init:" + Text(waiting, "reason");
      } else {
        // No telling reason, so progress is shown: with three init containers and the second one
        // blocking, `i` is 2 and the text is "Init:1/3".
        reason = "Init:" + std::to_string(i - 1) + "/" + std::to_string(init_count);
      }
      initializing = true;
      break;
    }
  }
  // The main containers decide the status once no init container blocks, or when the pod's
  // condition says initialization is over even though an init container's current state looks
  // unfinished.
  if (!initializing || ConditionTrue(status, "Initialized")) {
    // From here restarts of ordinary init containers no longer count. With 4 of those, 1 of a
    // sidecar and 2 of a main container, the cell shows 3, and the last restart time follows the
    // same choice.
    restarts = sidecar_restarts;
    last_restart = last_sidecar_restart;
    any_restart = any_sidecar_restart;
    bool has_running = false;
    if (const Value* cs = Array(status, "containerStatuses")) {
      // Goes backwards so that the first listed container with a waiting or terminated reason
      // writes `reason` last and wins. The index is unsigned, hence the loop on `k > 0` with `k -
      // 1` inside.
      for (rapidjson::SizeType k = cs->Size(); k > 0; --k) {
        const Value& c = (*cs)[k - 1];
        restarts += Int(&c, "restartCount");
        NewerFinish(c, &last_restart, &any_restart);
        const Value* state = Member(&c, "state");
        const Value* term = Member(state, "terminated");
        const Value* waiting = Member(state, "waiting");
        const Value* rd = Member(&c, "ready");
        bool is_ready = rd != nullptr && rd->IsBool() && rd->GetBool();
        if (waiting != nullptr && !Text(waiting, "reason").empty()) {
          reason = Text(waiting, "reason");
        } else if (term != nullptr) {
          reason = TerminatedReason(term, "");
        } else if (is_ready && Member(state, "running") != nullptr) {
          has_running = true;
          ++ready;
        }
      }
    }
    // One container has completed while another is running and ready, so "Completed" would mislead
    // for the whole pod; the Ready condition picks the word instead.
    if (reason == "Completed" && has_running) {
      reason = ConditionTrue(status, "Ready") ? "Running" : "NotReady";
    }
  }
  // A JSON null counts as not deleted. Pods that already ended keep their reason, since there is
  // nothing left to terminate.
  if (Member(md, "deletionTimestamp") != nullptr && !Member(md, "deletionTimestamp")->IsNull()) {
    if (Text(status, "reason") == "NodeLost") {
      reason = "Unknown";
    } else if (phase != "Succeeded" && phase != "Failed") {
      reason = "Terminating";
    }
  }
  std::string restarts_text = std::to_string(restarts);
  // The time is added only when some finish time was parsed; otherwise `last_restart` is just the
  // epoch. Three restarts, the last 200 seconds before `now`, give "3 (3m20s ago)".
  if (restarts != 0 && any_restart) {
    restarts_text +=
        " (" + HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - last_restart)) +
        " ago)";
  }
  Push(cells, Text(md, "name"), a);
  Push(cells, std::to_string(ready) + "/" + std::to_string(total), a);
  Push(cells, reason, a);
  Push(cells, restarts_text, a);
  Push(cells, AgeAt(Text(md, "creationTimestamp"), now), a);
  std::string ip;
  // A pod may have an address per IP family; only the first is shown.
  if (const Value* ips = Array(status, "podIPs"); ips != nullptr && ips->Size() > 0) {
    ip = Text(&(*ips)[0], "ip");
  }
  Push(cells, Or(ip, "<none>"), a);
  Push(cells, Or(Text(spec, "nodeName"), "<none>"), a);
  Push(cells, Or(Text(status, "nominatedNodeName"), "<none>"), a);
  std::string gates = "<none>";
  if (const Value* rg = Array(spec, "readinessGates"); rg != nullptr && rg->Size() > 0) {
    // A gate with no matching condition counts in the total but not as passed, so two gates with
    // one condition "True" give "1/2".
    int on = 0;
    for (const Value& g : rg->GetArray()) {
      std::string type = Text(&g, "conditionType");
      if (const Value* conds = Array(status, "conditions")) {
        for (const Value& c : conds->GetArray()) {
          if (Text(&c, "type") == type) {
            if (Text(&c, "status") == "True") ++on;
            break;
          }
        }
      }
    }
    gates = std::to_string(on) + "/" + std::to_string(rg->Size());
  }
  Push(cells, gates, a);
}

// With a null `member` the array holds strings; otherwise it holds objects and that member of each
// is taken. Empty values are skipped, so no stray commas appear.
std::string Joined(const Value* arr, const char* member) {
  std::string out;
  if (arr == nullptr) return out;
  for (const Value& v : arr->GetArray()) {
    std::string s = member == nullptr ? (v.IsString() ? v.GetString() : "") : Text(&v, member);
    if (s.empty()) continue;
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

std::string FormatLabels(const Value* map) {
  if (map == nullptr || !map->IsObject() || map->MemberCount() == 0) return "<none>";
  // The map sorts by key, so the text does not depend on the order in the JSON: b=2 and a=1 come
  // out as "a=1,b=2".
  std::map<std::string, std::string> sorted;
  for (const auto& m : map->GetObject()) {
    sorted[m.name.GetString()] = m.value.IsString() ? m.value.GetString() : "";
  }
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += ",";
    out += k + "=" + v;
  }
  return out;
}

void ServiceCells(const Value& svc, TimePoint now, Value* cells, Alloc& a) {
  const Value* md = Member(&svc, "metadata");
  const Value* spec = Member(&svc, "spec");
  std::string type = Text(spec, "type");
  std::string cluster_ip = "<none>";
  if (const Value* ips = Array(spec, "clusterIPs");
      ips != nullptr && ips->Size() > 0 && (*ips)[0].IsString()) {
    cluster_ip = (*ips)[0].GetString();
  }
  std::string external_ips = Joined(Array(spec, "externalIPs"), nullptr);
  std::string external;
  if (type == "ClusterIP" || type == "NodePort") {
    external = Or(external_ips, "<none>");
  } else if (type == "LoadBalancer") {
    std::string lb;
    if (const Value* ing = Array(Member(Member(&svc, "status"), "loadBalancer"), "ingress")) {
      for (const Value& i : ing->GetArray()) {
        std::string s = Text(&i, "ip");
        // Some load balancers report a host name instead of an address; an entry with neither is
        // left out.
        if (s.empty()) s = Text(&i, "hostname");
        if (s.empty()) continue;
        if (!lb.empty()) lb += ",";
        lb += s;
      }
    }
    if (!external_ips.empty()) {
      external = lb.empty() ? external_ips : lb + "," + external_ips;
    } else {
      // "<pending>" appears only if the balancer has reported nothing and the spec lists no
      // external addresses either.
      external = Or(lb, "<pending>");
    }
  } else if (type == "ExternalName") {
    external = Text(spec, "externalName");
  } else {
    external = "<unknown>";
  }
  std::string ports;
  if (const Value* ps = Array(spec, "ports")) {
    for (const Value& p : ps->GetArray()) {
      if (!ports.empty()) ports += ",";
      ports += std::to_string(Int(&p, "port"));
      // The node port is added only when it is set: port 80 with node port 30080 over TCP gives
      // "80:30080/TCP", without it "80/TCP".
      if (int64_t np = Int(&p, "nodePort"); np != 0) ports += ":" + std::to_string(np);
      ports += "/" + Text(&p, "protocol");
    }
  }
  Push(cells, Text(md, "name"), a);
  Push(cells, type, a);
  Push(cells, cluster_ip, a);
  Push(cells, external, a);
  Push(cells, Or(ports, "<none>"), a);
  Push(cells, AgeAt(Text(md, "creationTimestamp"), now), a);
  Push(cells, FormatLabels(Member(spec, "selector")), a);
}

}  // namespace

// The special layouts need the empty core group, so a type of the same plural in another group
// gets the plain name and age. Priority 1 marks the wide columns.
std::vector<TableColumn> TableColumns(std::string_view group, std::string_view plural) {
  if (group.empty() && plural == "pods") {
    return {{"Name", "string", "name", 0},
            {"Ready", "string", "", 0},
            {"Status", "string", "", 0},
            {"Restarts", "string", "", 0},
            {"Age", "string", "", 0},
            {"IP", "string", "", 1},
            {"Node", "string", "", 1},
            {"Nominated Node", "string", "", 1},
            {"Readiness Gates", "string", "", 1}};
  }
  if (group.empty() && plural == "services") {
    return {{"Name", "string", "name", 0},   {"Type", "string", "", 0},
            {"Cluster-IP", "string", "", 0}, {"External-IP", "string", "", 0},
            {"Port(s)", "string", "", 0},    {"Age", "string", "", 0},
            {"Selector", "string", "", 1}};
  }
  if (group.empty() && plural == "configmaps") {
    return {{"Name", "string", "name", 0}, {"Data", "integer", "", 0}, {"Age", "string", "", 0}};
  }
  if (group.empty() && plural == "namespaces") {
    return {{"Name", "string", "name", 0}, {"Status", "string", "", 0}, {"Age", "string", "", 0}};
  }
  return {{"Name", "string", "name", 0}, {"Age", "date", "", 0}};
}

void TableCells(std::string_view group, std::string_view plural, const rapidjson::Value& obj,
                TimePoint now, rapidjson::Value* cells, Alloc& a, bool* completed) {
  *completed = false;
  // Drops whatever `cells` held before, so a caller may pass the same value again.
  cells->SetArray();
  const Value* md = Member(&obj, "metadata");
  if (group.empty() && plural == "pods") return PodCells(obj, now, cells, a, completed);
  if (group.empty() && plural == "services") return ServiceCells(obj, now, cells, a);
  Push(cells, Text(md, "name"), a);
  if (group.empty() && plural == "configmaps") {
    // Both maps count towards one number: two keys in `data` and one in `binaryData` give 3. It is
    // pushed as a number because the column is declared an integer.
    int64_t n = 0;
    for (const char* key : {"data", "binaryData"}) {
      const Value* m = Member(&obj, key);
      if (m != nullptr && m->IsObject()) n += m->MemberCount();
    }
    cells->PushBack(Value(n), a);
  } else if (group.empty() && plural == "namespaces") {
    Push(cells, Text(Member(&obj, "status"), "phase"), a);
  }
  Push(cells, AgeAt(Text(md, "creationTimestamp"), now), a);
}

// Precision falls as the span grows: a smaller second unit is shown only in the lower part of a
// range and dropped when it is zero. Each division truncates, so nothing is rounded up.
std::string HumanDuration(std::chrono::seconds d) {
  int64_t seconds = d.count();
  // A time up to about a second ahead of `now` is taken as clock skew and shown as "0s"; anything
  // further ahead is invalid.
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) return std::to_string(seconds) + "s";
  int64_t minutes = seconds / 60;
  // 200 seconds are 3 minutes and 20 seconds, "3m20s"; from ten minutes on the seconds are
  // dropped.
  if (minutes < 10) {
    int64_t s = seconds % 60;
    return std::to_string(minutes) + "m" + (s == 0 ? "" : std::to_string(s) + "s");
  }
  if (minutes < 60 * 3) return std::to_string(minutes) + "m";
  int64_t hours = minutes / 60;
  if (hours < 8) {
    int64_t m = minutes % 60;
    return std::to_string(hours) + "h" + (m == 0 ? "" : std::to_string(m) + "m");
  }
  if (hours < 48) return std::to_string(hours) + "h";
  // 76 hours are 3 days and 4 hours, "3d4h"; exactly 72 hours give "3d".
  if (hours < 24 * 8) {
    int64_t h = hours % 24;
    return std::to_string(hours / 24) + "d" + (h == 0 ? "" : std::to_string(h) + "h");
  }
  if (hours < 24 * 365 * 2) return std::to_string(hours / 24) + "d";
  // Years are a flat 365 days with no leap days: 1105 days are 3 times 365 plus 10, "3y10d".
  if (hours < 24 * 365 * 8) {
    int64_t dy = (hours / 24) % 365;
    return std::to_string(hours / 24 / 365) + "y" + (dy == 0 ? "" : std::to_string(dy) + "d");
  }
  return std::to_string(hours / 24 / 365) + "y";
}

std::string AgeAt(std::string_view timestamp, TimePoint now) {
  auto t = ParseRfc3339(timestamp);
  if (!t) return "<unknown>";
  // The cast truncates towards zero, so a timestamp 1.5 seconds after `now` becomes -1 and still
  // reads "0s".
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *t));
}

}  // namespace meshgather
