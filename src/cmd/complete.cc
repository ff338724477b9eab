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

namespace meshgather {

namespace {

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : Options()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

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
Completion CompleteValue(const OptionSpec& option, const std::string& typed, const std::string& lead,
                         const std::string& kubeconfig, const ClusterLookup& cluster) {
  Completion c;
  c.directive = kCompNoFileComp;
  const bool in_word = !lead.empty();
  if (option.name == "kubeconfig" || option.name == "dir") {
    const bool dirs_only = option.name == "dir";
    if (!in_word) {
      c.directive = dirs_only ? kCompFilterDirs : kCompDefault;
      return c;
    }
    c.candidates = Paths(typed, dirs_only, lead);
    c.directive = kCompNoFileComp | kCompNoSpace;
    return c;
  }
  std::function<Result<std::vector<std::string>>(const std::string&)> lookup;
  if (option.name == "namespace") lookup = cluster.namespaces;
  if (option.name == "proxy-config") lookup = cluster.proxies;
  if (option.name == "ztunnel-config") lookup = cluster.ztunnels;
  if (!lookup) return c;
  Result<std::vector<std::string>> names = lookup(kubeconfig);
  if (names.ok()) {
    c.candidates = Matching(*names, typed, lead);
  } else {
    IgnoreError(names.error(), "a completion that cannot ask the cluster offers nothing");
  }
  return c;
}

// The options for a word `typed` that starts with a dash (or is empty),
// written with as many dashes as the word has (one when it has none).
Completion CompleteOptionName(const std::string& typed) {
  const std::string dashes = StartsWith(typed, "--") ? "--" : "-";
  Completion c;
  c.directive = kCompNoFileComp;
  for (const OptionSpec& option : Options()) {
    const std::string word = dashes + std::string(option.name);
    if (StartsWith(word, typed)) c.candidates.push_back(word + "\t" + std::string(option.usage));
  }
  const std::string help = dashes + "help";
  if (StartsWith(help, typed)) c.candidates.push_back(help + "\tPrint the help text and exit");
  return c;
}

}  // namespace

Completion Complete(const std::vector<std::string>& words, const ClusterLookup& cluster) {
  Completion none;
  none.directive = kCompNoFileComp;
  if (words.empty()) return CompleteOptionName("");
  const std::string& typed = words.back();

  // The words before the one being completed, read as the parser reads them.
  std::string kubeconfig;
  const OptionSpec* wants_value = nullptr;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    if (wants_value != nullptr) {
      if (wants_value->name == "kubeconfig") kubeconfig = word;
      wants_value = nullptr;
      continue;
    }
    // The first word that is not an option, or "--", ends the options: the
    // program takes nothing after it.
    if (word.size() < 2 || word[0] != '-' || word == "--") return none;
    std::string_view name = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
    const size_t eq = name.find('=');
    const OptionSpec* option = FindOption(name.substr(0, eq));
    if (option == nullptr || option->kind == OptionKind::kSwitch) continue;
    if (eq == std::string_view::npos) {
      wants_value = option;
    } else if (option->name == "kubeconfig") {
      kubeconfig = std::string(name.substr(eq + 1));
    }
  }
  if (wants_value != nullptr) return CompleteValue(*wants_value, typed, "", kubeconfig, cluster);

  if (typed.empty()) return CompleteOptionName(typed);
  if (typed[0] != '-' || typed == "--") return none;
  const size_t dashes = typed[1] == '-' ? 2 : 1;
  const size_t eq = typed.find('=');
  if (eq == std::string::npos) return CompleteOptionName(typed);
  const OptionSpec* option = FindOption(std::string_view(typed).substr(dashes, eq - dashes));
  if (option == nullptr) return none;
  const std::string lead = typed.substr(0, eq + 1);
  const std::string value = typed.substr(eq + 1);
  if (option->kind == OptionKind::kSwitch) {
    Completion c = none;
    c.candidates = Matching({"false", "true"}, value, lead);
    return c;
  }
  return CompleteValue(*option, value, lead, kubeconfig, cluster);
}

std::string FormatCompletion(const Completion& completion) {
  std::string out;
  for (const std::string& candidate : completion.candidates) out += candidate + "\n";
  out += ":" + std::to_string(completion.directive) + "\n";
  return out;
}

namespace {

// The settings a run would connect with, changed so that nothing is written:
// the kubeconfig is read without migrating an old file, and refreshed OIDC
// tokens are kept in memory only.
Result<std::shared_ptr<DynamicClient>> CompletionClient(const std::string& kubeconfig) {
  Result<std::shared_ptr<RestConfig>> config = loadInClusterConfig();
  if (!config.ok()) {
    if (!config.error().Is(ErrorKind::kNotInCluster)) return config.error();
    ClientConfigLoadingRules rules;
    rules.ExplicitPath = kubeconfig;
    rules.NoMigration = true;
    config = newDeferredLoadingClientConfig(rules, ConfigOverrides{})->RestConfigOrError();
    if (!config.ok()) return config.error();
  }
  RestConfig settings = *config.value();
  settings.authProviderFile.clear();
  Result<std::shared_ptr<HttpClient>> http = newHTTPClient(settings);
  if (!http.ok()) return http.error();
  return newDynamicClient(settings, http.value());
}

// Lists `resource` across all namespaces and hands each item to `each`. The
// body is held in memory: a completion lists only what a shell line shows.
Error ForEachListed(const std::string& kubeconfig, const std::string& resource,
                    const std::function<void(const rapidjson::Value&)>& each) {
  Result<std::shared_ptr<DynamicClient>> client = CompletionClient(kubeconfig);
  if (!client.ok()) return client.error();
  std::string body;
  StringWriter spool(&body);
  Result<std::unique_ptr<UnstructuredList>> list =
      client.value()->List(Context(), GroupVersionResource{"", "v1", resource}, "", spool);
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
Result<std::vector<std::string>> PodNames(const std::string& kubeconfig,
                                          const std::function<bool(const rapidjson::Value&)>& keep) {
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
  return JsonText(JsonMember(JsonMember(JsonMember(&pod, "metadata"), "labels"), "app")) == "ztunnel";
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
    return PodNames(kubeconfig, [](const rapidjson::Value& pod) { return HasProxy(pod) && !IsZtunnel(pod); });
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
