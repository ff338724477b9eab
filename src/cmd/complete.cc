// Completion of the command line: options, file and directory names, and
// names from the cluster.

#include "cmd/complete.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "cluster/client.h"
#include "cmd/cmd.h"
#include "cmd/options.h"

namespace meshgather {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// `names` that start with `typed`, each led by `lead`, sorted, once each.
std::vector<std::string> Matching(const std::vector<std::string>& names, std::string_view typed,
                                  const std::string& lead) {
  std::set<std::string> out;
  for (const std::string& name : names) {
    if (StartsWith(name, typed)) out.insert(lead + name);
  }
  return {out.begin(), out.end()};
}

// File (or only directory) names for `typed`, a path being written after
// an equals sign, where the shell's own file completion cannot help: the
// entries of its directory part that start with its last part, directories
// with a trailing "/". Hidden entries only when the last part starts with a
// dot.
std::vector<std::string> Paths(const std::string& typed, bool dirs_only, const std::string& lead) {
  const size_t slash = typed.rfind('/');
  const std::string dir_part = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? typed : typed.substr(slash + 1);
  std::vector<std::string> out;
  DIR* dir = opendir(dir_part.empty() ? "." : dir_part.c_str());
  if (dir == nullptr) return out;
  while (const struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!StartsWith(name, base) || (name[0] == '.' && !StartsWith(base, "."))) continue;
    struct stat st;
    const bool is_dir = stat((dir_part + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (dirs_only && !is_dir) continue;
    out.push_back(lead + dir_part + name + (is_dir ? "/" : ""));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// The value of option `option` being written as `typed`; `lead` is what
// stands before the value in the same word ("-namespace=" or "").
Completion CompleteValue(const OptionSpec& option, const std::string& typed,
                         const std::string& lead, const std::string& kubeconfig,
                         const ClusterLookup& cluster) {
  Completion c;
  c.directive = kCompNoFileComp;
  const bool in_word = !lead.empty();
  std::function<Result<std::vector<std::string>>(const std::string&)> lookup;
  switch (option.completes) {
    case Completes::kNothing:
      return c;
    case Completes::kFiles:
    case Completes::kDirectories: {
      const bool dirs_only = option.completes == Completes::kDirectories;
      if (!in_word) {
        c.directive = dirs_only ? kCompFilterDirs : kCompDefault;
        return c;
      }
      c.candidates = Paths(typed, dirs_only, lead);
      c.directive = kCompNoFileComp | kCompNoSpace;
      return c;
    }
    case Completes::kBoolean:
      // A switch takes a value only after an equals sign.
      if (in_word) c.candidates = Matching({"false", "true"}, typed, lead);
      return c;
    case Completes::kNamespaces:
      lookup = cluster.namespaces;
      break;
    case Completes::kProxies:
      lookup = cluster.proxies;
      break;
    case Completes::kZtunnels:
      lookup = cluster.ztunnels;
      break;
  }
  if (!lookup) return c;
  Result<std::vector<std::string>> names = lookup(kubeconfig);
  if (names.ok()) {
    c.candidates = Matching(*names, typed, lead);
  } else {
    IgnoreError(names.error(), "a completion that cannot ask the cluster offers nothing");
  }
  return c;
}

// The options for `name`, the part after the `dashes` of an option being
// typed, each written with those dashes, then -help.
Completion CompleteOptionName(std::string_view name, size_t dashes) {
  const std::string lead(dashes, '-');
  Completion c;
  c.directive = kCompNoFileComp;
  auto offer = [&](const OptionSpec& option) {
    if (StartsWith(option.name, name)) {
      c.candidates.push_back(lead + std::string(option.name) + "\t" + std::string(option.usage));
    }
  };
  for (const OptionSpec& option : Options()) offer(option);
  offer(*FindOption("help"));
  return c;
}

}  // namespace

Completion Complete(const std::vector<std::string>& words, const ClusterLookup& cluster) {
  Completion none;
  none.directive = kCompNoFileComp;
  const std::string typed = words.empty() ? std::string() : words.back();

  // The words before the one being completed, read by the parser itself.
  std::vector<std::string> before = {"meshgather"};
  if (!words.empty()) before.insert(before.end(), words.begin(), words.end() - 1);
  const ParseOutcome read = ParseCommandLine(before);
  if (read.status == ParseStatus::kError && !read.missingValueOf.empty()) {
    // The word is the value of the option just before it, whatever it looks like.
    return CompleteValue(*FindOption(read.missingValueOf), typed, "", kubeconfigFlag, cluster);
  }
  // A line the parser refuses, one that asks for help, and one whose
  // options have ended take nothing more.
  if (read.status != ParseStatus::kOk || read.ended) return none;

  // The word itself, read as the parser will read it once it is complete.
  // What is typed so far may still be a dash or two of an option.
  if (typed.empty() || typed == "-" || typed == "--") {
    return CompleteOptionName("", std::max<size_t>(typed.size(), 1));
  }
  const Word word = ReadWord(typed);
  if (word.kind != Word::kOption) return none;
  if (!word.value) return CompleteOptionName(word.name, word.dashes);
  const OptionSpec* option = FindOption(word.name);
  if (option == nullptr) return none;
  const std::string lead = typed.substr(0, typed.size() - word.value->size());
  return CompleteValue(*option, std::string(*word.value), lead, kubeconfigFlag, cluster);
}

std::string FormatCompletion(const Completion& completion) {
  std::string out;
  for (const std::string& candidate : completion.candidates) out += candidate + "\n";
  out += ":" + std::to_string(completion.directive) + "\n";
  return out;
}

namespace {

// Lists `resource` across all namespaces and hands each item to `each`. The
// body is held in memory: a completion lists only what a shell line shows.
Error ForEachListed(const std::string& kubeconfig, const std::string& resource,
                    const std::function<void(const rapidjson::Value&)>& each) {
  // The clients a run would connect with, made so that nothing is written:
  // no kubeconfig migration, refreshed OIDC tokens kept in memory only.
  Result<K8sClients> clients = k8sClients(kubeconfig, FileWrites::kNone);
  if (!clients.ok()) return clients.error();
  std::string body;
  StringWriter spool(&body);
  Result<std::unique_ptr<UnstructuredList>> list =
      clients->dynamicClient->List(Context(), GroupVersionResource{"", "v1", resource}, "", spool);
  if (!list.ok()) return list.error();
  StringReader items(body);
  return (*list)->ForEachItem(items, 0, [&](rapidjson::Value& item) {
    each(item);
    return Error();
  });
}

bool HasContainer(const rapidjson::Value& pod, const char* list, std::string_view name) {
  const rapidjson::Value* containers = JsonMember(JsonMember(&pod, "spec"), list);
  if (containers == nullptr || !containers->IsArray()) return false;
  for (const rapidjson::Value& c : containers->GetArray()) {
    if (JsonText(JsonMember(&c, "name")) == name) return true;
  }
  return false;
}

// "<pod>.<namespace>" of every pod for which `keep` holds.
Result<std::vector<std::string>> PodNames(
    const std::string& kubeconfig, const std::function<bool(const rapidjson::Value&)>& keep) {
  std::vector<std::string> out;
  Error err = ForEachListed(kubeconfig, "pods", [&](const rapidjson::Value& pod) {
    const rapidjson::Value* meta = JsonMember(&pod, "metadata");
    const std::string name = JsonText(JsonMember(meta, "name"));
    const std::string ns = JsonText(JsonMember(meta, "namespace"));
    if (!name.empty() && !ns.empty() && keep(pod)) out.push_back(name + "." + ns);
  });
  if (err) return err;
  return out;
}

// Istio labels the pods of its ztunnel DaemonSet app=ztunnel.
bool IsZtunnel(const rapidjson::Value& pod) {
  return JsonText(JsonMember(JsonMember(JsonMember(&pod, "metadata"), "labels"), "app")) ==
         "ztunnel";
}

// A sidecar (also as a native sidecar among the init containers) or a
// gateway: a pod with an istio-proxy container.
bool HasProxy(const rapidjson::Value& pod) {
  return HasContainer(pod, "containers", "istio-proxy") ||
         HasContainer(pod, "initContainers", "istio-proxy");
}

// The signal handler's output when the cluster does not answer in time.
constexpr char kTimedOut[] = ":4\n";

extern "C" void OnCompletionTimeout(int) {
  (void)!write(STDOUT_FILENO, kTimedOut, sizeof kTimedOut - 1);
  _exit(0);
}

}  // namespace

ClusterLookup RealClusterLookup() {
  ClusterLookup lookup;
  lookup.namespaces = [](const std::string& kubeconfig) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    Error err = ForEachListed(kubeconfig, "namespaces", [&](const rapidjson::Value& item) {
      std::string name = JsonText(JsonMember(JsonMember(&item, "metadata"), "name"));
      if (!name.empty()) out.push_back(std::move(name));
    });
    if (err) return err;
    return out;
  };
  lookup.proxies = [](const std::string& kubeconfig) {
    return PodNames(kubeconfig,
                    [](const rapidjson::Value& pod) { return HasProxy(pod) && !IsZtunnel(pod); });
  };
  lookup.ztunnels = [](const std::string& kubeconfig) { return PodNames(kubeconfig, IsZtunnel); };
  return lookup;
}

int CompleteMain(int argc, char** argv, unsigned timeout_seconds) {
  // A credential plugin must neither wait for input nor print into the
  // shell's line; neither may the client's own warnings.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) close(null_fd);
  }
  struct sigaction sa {};
  sa.sa_handler = OnCompletionTimeout;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(timeout_seconds);

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const std::string out = FormatCompletion(Complete(words, RealClusterLookup()));

  alarm(0);
  IgnoreError(WriteAll(STDOUT_FILENO, out, "/dev/stdout"), "the shell reads nothing else");
  return 0;
}

}  // namespace meshgather
