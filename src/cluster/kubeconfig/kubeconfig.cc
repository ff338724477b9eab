/*
 * Turns kubeconfig files into the settings for one connection. LoadKubeconfigSettings drives it:
 * it may first copy an old-style file to the current name, then picks the files, and LoadFile
 * converts each from YAML to a JSON tree and decodes it into a shared KubeConfig. Earlier files
 * take precedence, so the order of the list matters. The current context then selects one cluster
 * and one user, which are validated together before their fields are copied to a RestConfig.
 * Decoding errors stop at the first per file, while errors across files and validation errors are
 * collected and reported as one.
 */
#include "cluster/kubeconfig/kubeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/base64.h"
#include "base/environment.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/kubeconfig/yaml_json.h"
#include "cluster/transport/proxy.h"
#include "cluster/transport/url.h"

namespace meshgather {
namespace {

constexpr char kNoConfig[] =
    "no configuration has been provided, try setting KUBERNETES_MASTER environment variable";
// Doubles as a marker: LoadKubeconfigSettings compares an error's message with this text to
// recognise that nothing was configured, so both places must use the constant.
constexpr char kEmptyCluster[] = "cluster has no server defined";

// One cluster entry after decoding: file paths are already resolved and caData holds the decoded
// bytes, not base64. A default-constructed value, with set false, also represents a cluster that
// was not found.
struct KubeCluster {
  bool set = false;  // any field given
  std::string server;
  std::string caFile;
  std::string caData;
  bool insecure = false;
  std::string tlsServerName;
  std::string proxyUrl;
  bool disableCompression = false;
  std::string execExtensionJson;
};

// One user entry after decoding. An empty string means the field was absent or empty, so the two
// flags record the presence of the auth-provider and exec blocks, whose own fields may be empty.
struct KubeUser {
  std::string token;
  std::string tokenFile;
  std::string certFile;
  std::string certData;
  std::string keyFile;
  std::string keyData;
  std::string username;
  std::string password;
  std::string as;
  std::string asUid;
  std::vector<std::string> asGroups;
  std::map<std::string, std::vector<std::string>> asExtra;
  std::string authProvider;
  std::map<std::string, std::string> authProviderConfig;
  bool hasAuthProvider = false;
  std::string file;  // the kubeconfig file that defined this user
  bool hasExec = false;
  ExecConfig exec;
};

struct KubeContext {
  std::string cluster;
  std::string user;
};

struct KubeConfig {
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeUser> users;
  std::map<std::string, KubeContext> contexts;
  std::string currentContext;
};

// Gives the directory that relative paths in a kubeconfig are resolved against. With working
// directory /w, "k/config" becomes "/w/k/config" and yields "/w/k"; "/config" yields "/" rather
// than an empty string. If the working directory cannot be read, the result stays relative.
std::string AbsoluteDir(const std::string& file) {
  std::string abs = file;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) abs = JoinPath({cwd, file});
  }
  abs = CleanPath(abs);
  size_t slash = abs.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return abs.substr(0, slash);
}

// An empty path stays empty, because later code tests for emptiness to learn whether the field was
// given; joining it would turn an absent field into the directory itself. With dir "/w/k",
// "ca.crt" becomes "/w/k/ca.crt".
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return JoinPath({dir, path});
}

// Field readers over one decoded object. A field of the wrong type is a
// decoding failure naming the field.
class Fields {
 public:
  // Keeps a reference to obj and the caller's err pointer, so both must outlive the reader.
  // Readers for nested objects share the same err, which is how a failure deep in a user entry
  // reaches DecodeInto.
  Fields(const rapidjson::Value& obj, std::string where, Error* err)
      : obj_(obj), where_(std::move(where)), err_(err) {}

  // An explicit null counts as absent, so "token:" with no value reads as empty instead of failing
  // on its type.
  const rapidjson::Value* Get(const char* key) const {
    const rapidjson::Value* v = JsonMember(&obj_, key);
    return v != nullptr && !v->IsNull() ? v : nullptr;
  }

  // Accepts integers and booleans because an unquoted YAML scalar can arrive as one: a password
  // written as 12345 reads as "12345". Fractions, integers outside the signed 64-bit range, lists
  // and maps are failures.
  std::string String(const char* key) {
    const rapidjson::Value* v = Get(key);
    if (v == nullptr) return "";
    if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
    if (v->IsInt64()) return std::to_string(v->GetInt64());
    if (v->IsBool()) return v->GetBool() ? "true" : "false";
    Fail(key, "a string");
    return "";
  }

  bool Bool(const char* key) {
    const rapidjson::Value* v = Get(key);
    if (v == nullptr) return false;
    if (v->IsBool()) return v->GetBool();
    Fail(key, "a boolean");
    return false;
  }

  // On a bad element the strings read so far are returned, but the recorded error makes DecodeInto
  // discard the whole file, so the partial list is not used.
  std::vector<std::string> Strings(const char* key) {
    std::vector<std::string> out;
    const rapidjson::Value* v = Get(key);
    if (v == nullptr) return out;
    if (!v->IsArray()) {
      Fail(key, "a list of strings");
      return out;
    }
    for (const auto& s : v->GetArray()) {
      if (!s.IsString()) {
        Fail(key, "a list of strings");
        return out;
      }
      out.emplace_back(s.GetString(), s.GetStringLength());
    }
    return out;
  }

  // A map field: `each(fields, name)` for each of its names, `fields`
  // reading the map's own values.
  template <typename F>
  void Map(const char* key, F&& each) {
    const rapidjson::Value* v = Get(key);
    if (v == nullptr) return;
    if (!v->IsObject()) {
      Fail(key, "a map");
      return;
    }
    // The inner reader extends the location, so a bad value under as-user-extra for user bob is
    // reported below "users[bob].user.as-user-extra". A name whose value is null is still visited
    // and reads as empty.
    Fields inner(*v, where_ + "." + key, err_);
    for (const auto& m : v->GetObject()) each(inner, m.name.GetString());
  }

  // Decoded base64 content of a "-data" field.
  std::string Data(const char* key) {
    // A type error found by String is recorded first and yields empty text, so the base64 step is
    // skipped and cannot replace that message.
    std::string text = String(key);
    std::string out;
    if (!text.empty() && !DecodeBase64(text, &out)) {
      if (!*err_) {
        *err_ = Error::New(std::string("illegal base64 data in ") + where_ + "." + key);
      }
    }
    return out;
  }

  // Records the first failure and ignores later ones. Readers go on with default values after it,
  // so the order in which fields are read decides which error the user sees.
  void Fail(const char* key, const char* want) {
    if (!*err_) {
      *err_ = Error::New("cannot decode " + where_ + "." + key + ": expected " + want);
    }
  }

 private:
  const rapidjson::Value& obj_;
  std::string where_;
  Error* err_;
};

std::string ToJson(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

KubeCluster DecodeCluster(const rapidjson::Value& c, const std::string& where,
                          const std::string& dir, Error* err) {
  KubeCluster out;
  Fields f(c, where, err);
  out.set = c.IsObject() && c.MemberCount() > 0;
  out.server = f.String("server");
  out.caFile = Resolve(dir, f.String("certificate-authority"));
  out.caData = f.Data("certificate-authority-data");
  out.insecure = f.Bool("insecure-skip-tls-verify");
  out.tlsServerName = f.String("tls-server-name");
  out.proxyUrl = f.String("proxy-url");
  out.disableCompression = f.Bool("disable-compression");
  // Looks for the one extension meant for exec plugins and keeps its content as JSON text, since
  // its shape is the plugin's own. If several entries have that name, the last one stays.
  if (const rapidjson::Value* ext = f.Get("extensions"); ext && ext->IsArray()) {
    for (const auto& e : ext->GetArray()) {
      const rapidjson::Value* x = JsonMember(&e, "extension");
      if (JsonString(e, "name") == "client.authentication.k8s.io/exec" && x != nullptr) {
        out.execExtensionJson = ToJson(*x);
      }
    }
  }
  return out;
}

KubeUser DecodeUser(const rapidjson::Value& u, const std::string& where, const std::string& dir,
                    Error* err) {
  KubeUser out;
  Fields f(u, where, err);
  out.token = f.String("token");
  out.tokenFile = Resolve(dir, f.String("tokenFile"));
  out.certFile = Resolve(dir, f.String("client-certificate"));
  out.certData = f.Data("client-certificate-data");
  out.keyFile = Resolve(dir, f.String("client-key"));
  out.keyData = f.Data("client-key-data");
  out.username = f.String("username");
  out.password = f.String("password");
  out.as = f.String("as");
  out.asUid = f.String("as-uid");
  out.asGroups = f.Strings("as-groups");
  f.Map("as-user-extra",
        [&](Fields& extra, const char* name) { out.asExtra[name] = extra.Strings(name); });
  if (const rapidjson::Value* ap = f.Get("auth-provider"); ap) {
    Fields af(*ap, where + ".auth-provider", err);
    // Set even when the provider has no name, so ValidateUser can still reject the block's
    // combination with exec.
    out.hasAuthProvider = true;
    out.authProvider = af.String("name");
    // Its settings are the provider's own: no path in them is resolved.
    af.Map("config",
           [&](Fields& cfg, const char* name) { out.authProviderConfig[name] = cfg.String(name); });
  }
  if (const rapidjson::Value* ex = f.Get("exec"); ex) {
    if (!ex->IsObject()) {
      // Returning a half-filled user is fine here, because the recorded failure keeps DecodeInto
      // from merging it.
      f.Fail("exec", "a map");
      return out;
    }
    Fields xf(*ex, where + ".exec", err);
    out.hasExec = true;
    std::string cmd = xf.String("command");
    // A command with a path separator is a file relative to this kubeconfig;
    // a bare name is looked up in PATH when it runs.
    out.exec.command = cmd.find('/') != std::string::npos ? Resolve(dir, cmd) : cmd;
    out.exec.args = xf.Strings("args");
    if (const rapidjson::Value* env = xf.Get("env"); env && env->IsArray()) {
      for (const auto& e : env->GetArray()) {
        Fields vf(e, where + ".exec.env", err);
        out.exec.env.push_back({vf.String("name"), vf.String("value")});
      }
    }
    out.exec.apiVersion = xf.String("apiVersion");
    out.exec.installHint = xf.String("installHint");
    out.exec.provideClusterInfo = xf.Bool("provideClusterInfo");
    out.exec.interactiveMode = xf.String("interactiveMode");
  }
  return out;
}

// Decodes one file's document into `cfg`, first entry winning per name.
Error DecodeInto(const rapidjson::Value& root, const std::string& file, KubeConfig* cfg) {
  // An empty document is a valid kubeconfig that adds nothing, so an empty file in a list does not
  // fail the load.
  if (root.IsNull()) return Error();
  if (!root.IsObject()) return Error::New("cannot decode a kubeconfig from a non-mapping document");
  const std::string dir = AbsoluteDir(file);
  Error err;
  // Walks one top-level list and calls fn for each entry that is a map. An absent or null list is
  // the same as an empty one. A list of the wrong type, or an entry that is not a map, ends that
  // list with an error but lets the other lists run.
  auto list = [&](const char* key, auto&& fn) {
    const rapidjson::Value* entries = JsonMember(&root, key);
    if (entries == nullptr || entries->IsNull()) return;
    if (!entries->IsArray()) {
      if (!err) err = Error::New(std::string("cannot decode ") + key + ": expected a list");
      return;
    }
    for (const auto& entry : entries->GetArray()) {
      if (!entry.IsObject()) {
        if (!err)
          err = Error::New(std::string("cannot decode ") + key + ": expected a list of maps");
        return;
      }
      Fields ef(entry, key, &err);
      std::string name = ef.String("name");
      fn(name, entry);
    }
  };
  // The file is decoded into a local value first, so that one with an error anywhere adds nothing
  // to cfg.
  KubeConfig local;
  list("clusters", [&](const std::string& name, const rapidjson::Value& e) {
    const rapidjson::Value* c = JsonMember(&e, "cluster");
    // An entry without a "cluster" body is decoded as an empty map, giving defaults with set
    // false. The variable has to stay in this scope because v may refer to it until DecodeCluster
    // returns.
    rapidjson::Value empty(rapidjson::kObjectType);
    const rapidjson::Value& v = c != nullptr ? *c : empty;
    KubeCluster kc = DecodeCluster(v, "clusters[" + name + "].cluster", dir, &err);
    local.clusters.emplace(name, std::move(kc));
  });
  list("users", [&](const std::string& name, const rapidjson::Value& e) {
    const rapidjson::Value* u = JsonMember(&e, "user");
    rapidjson::Value empty(rapidjson::kObjectType);
    const rapidjson::Value& v = u != nullptr ? *u : empty;
    KubeUser user = DecodeUser(v, "users[" + name + "].user", dir, &err);
    // Remembered per user because merged users can come from different files, and provider
    // settings are read from and written back to the one that defined this user.
    user.file = file;
    local.users.emplace(name, std::move(user));
  });
  list("contexts", [&](const std::string& name, const rapidjson::Value& e) {
    const rapidjson::Value* c = JsonMember(&e, "context");
    KubeContext kc;
    if (c != nullptr) {
      Fields cf(*c, "contexts[" + name + "].context", &err);
      kc.cluster = cf.String("cluster");
      kc.user = cf.String("user");
    }
    local.contexts.emplace(name, kc);
  });
  Fields top(root, "config", &err);
  local.currentContext = top.String("current-context");
  if (err) return err;
  // Merge: what an earlier file set stays.
  for (auto& [k, v] : local.clusters) cfg->clusters.emplace(k, std::move(v));
  // Entries are merged whole, not field by field. If two files both define user dev and only the
  // second gives a token, dev ends up without one.
  for (auto& [k, v] : local.users) cfg->users.emplace(k, std::move(v));
  for (auto& [k, v] : local.contexts) cfg->contexts.emplace(k, std::move(v));
  // The first file with a non-empty current-context decides, even if the context it names is
  // defined in another file.
  if (cfg->currentContext.empty()) cfg->currentContext = local.currentContext;
  return Error();
}

// No kubeconfig is anywhere near this; a larger file (or /dev/zero) is
// refused before it fills the memory.
constexpr size_t kMaxKubeconfigBytes = 64 << 20;

// Each step runs only if the one before succeeded, and every failure gets the file's name in
// front, which matters when KUBECONFIG lists several.
Error LoadFile(const std::string& file, KubeConfig* cfg) {
  std::string text;
  Error err = ReadWholeFile(file, &text, kMaxKubeconfigBytes);
  rapidjson::Document doc;
  if (!err) err = YamlToJson(text, &doc);
  if (!err) err = DecodeInto(doc, file, cfg);
  if (err) {
    return Error::WithCause("error loading config file \"" + file + "\": " + err.message(), err);
  }
  return Error();
}

// Takes the first error as the cause, so errs must not be empty; both callers check that before
// calling.
Error JoinErrors(const std::string& prefix, const std::vector<Error>& errs) {
  return Error::WithCause(prefix + JoinedMessages(errs), errs[0]);
}

// Reads the file in full rather than checking its permissions, so a failure while reading also
// counts. The content is dropped, and why is written only on failure.
bool Readable(const std::string& path, std::string* why) {
  std::string content;
  Error e = ReadWholeFile(path, &content);
  if (e) *why = e.message();
  return !e;
}

void ValidateUser(const std::string& name, const KubeUser& u, std::vector<Error>* errs) {
  std::vector<std::string> methods;
  // A token and a token file count as one method, so giving both is accepted. At most two names
  // can be collected, which the message relies on: a token plus a username reports "found [token
  // basicAuth]".
  if (!u.token.empty() || !u.tokenFile.empty()) methods.push_back("token");
  if (!u.username.empty() || !u.password.empty()) methods.push_back("basicAuth");
  if (methods.size() > 1) {
    errs->push_back(Error::New("more than one authentication method found for " + name +
                               "; found [" + methods[0] + " " + methods[1] +
                               "], only one is allowed"));
  }
  std::string why;
  // Checked even when inline certificate data is present, so an unreadable path is an error
  // although the data would be preferred later.
  if (!u.certFile.empty() && !Readable(u.certFile, &why)) {
    errs->push_back(
        Error::New("unable to read client-cert " + u.certFile + " for " + name + " due to " + why));
  }
  if (!u.keyFile.empty() && !Readable(u.keyFile, &why)) {
    errs->push_back(
        Error::New("unable to read client-key " + u.keyFile + " for " + name + " due to " + why));
  }
  if (u.hasExec) {
    if (u.hasAuthProvider) {
      errs->push_back(Error::New(
          "authProvider cannot be provided in combination with an exec plugin for " + name));
    }
    if (u.exec.command.empty()) {
      errs->push_back(Error::New("command must be specified for " + name +
                                 " to use exec authentication plugin"));
    }
    if (u.exec.apiVersion.empty()) {
      errs->push_back(Error::New("apiVersion must be specified for " + name +
                                 " to use exec authentication plugin"));
    }
    const std::string& mode = u.exec.interactiveMode;
    // An empty mode is an error under the v1 API alone; for other versions it is accepted and
    // passed on unset.
    if (mode.empty()) {
      if (u.exec.apiVersion == "client.authentication.k8s.io/v1") {
        errs->push_back(Error::New("interactiveMode must be specified for " + name +
                                   " to use exec authentication plugin"));
      }
    } else if (mode != "Never" && mode != "IfAvailable" && mode != "Always") {
      errs->push_back(Error::New("invalid interactiveMode for " + name + ": \"" + mode + "\""));
    }
  }
}

void ValidateCluster(const std::string& name, const KubeCluster& c, std::vector<Error>* errs) {
  // Stopping here leaves the marker as the cluster's sole error. A "no server found" message
  // beside it would defeat the single-error test in LoadKubeconfigSettings.
  if (!c.set) {
    errs->push_back(Error::New(kEmptyCluster));
    return;
  }
  if (c.server.empty()) {
    errs->push_back(Error::New("no server found for cluster \"" + name + "\""));
  }
  if (!c.proxyUrl.empty()) {
    auto proxy = ParseClusterProxyUrl(c.proxyUrl);
    if (!proxy.ok()) {
      // As kubectl words it, but never with the proxy's password.
      errs->push_back(Error::New("invalid 'proxy-url' " + Quote(RedactUrl(c.proxyUrl)) +
                                 " for cluster " + Quote(name) + ": " + proxy.error().message()));
    }
  }
  std::string why;
  if (!c.caFile.empty() && !Readable(c.caFile, &why)) {
    errs->push_back(Error::New("unable to read certificate-authority " + c.caFile + " for " + name +
                               " due to " + why));
  }
}

std::string NormalizeServer(const std::string& server) {
  if (server.find("://") != std::string::npos) return server;
  return "https://" + server;
}

}  // namespace

// Copies the old file to the new name once, leaving the old one in place. An existing new file or
// a missing old one counts as success, so this can run before every load.
Error MigrateKubeconfig(const std::string& old_path, const std::string& new_path) {
  struct stat st;
  // Uses lstat so that a link at the new name counts as present even when its target is missing.
  if (::lstat(new_path.c_str(), &st) == 0) return Error();  // already there
  // If the new name cannot be examined for another reason, such as a directory without search
  // permission, migration is skipped rather than failing the load.
  if (errno != ENOENT) return Error();
  if (::stat(old_path.c_str(), &st) != 0) return Error();  // nothing to migrate
  if (S_ISDIR(st.st_mode)) {
    return Error::New("cannot migrate " + old_path + " to " + new_path +
                      " because it is a directory");
  }
  // Read before the new file is created, so an unreadable old file does not leave an empty config
  // behind.
  std::string content;
  if (Error e = ReadWholeFile(old_path, &content)) return e;
  // The old file holds credentials: the copy is readable by its owner only,
  // and made fresh so that a link planted at the new name is never followed.
  int fd = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open", new_path, errno);
  if (Error e = WriteAll(fd, content, new_path)) {
    ::close(fd);
    return e;
  }
  // Close can report a write error that was delayed until then, so its result decides whether the
  // copy succeeded.
  if (::close(fd) != 0) return Error::FromErrno("close", new_path, errno);
  return Error();
}

Result<std::shared_ptr<RestConfig>> LoadKubeconfigSettings(const ClientConfigLoadingRules& rules) {
  const std::string home = GetEnv("HOME");
  // Runs before the files are chosen, and even when an explicit path or KUBECONFIG means the home
  // file will not be read.
  if (!home.empty() && !rules.NoMigration) {
    std::string dir = JoinPath({home, ".kube"});
    if (Error e = MigrateKubeconfig(JoinPath({dir, ".kubeconfig"}), JoinPath({dir, "config"}))) {
      return e;
    }
  }

  std::vector<std::string> files;
  if (!rules.ExplicitPath.empty()) {
    // A missing explicit file is an error, unlike a missing entry of KUBECONFIG: the caller asked
    // for exactly this one.
    struct stat st;
    if (::stat(rules.ExplicitPath.c_str(), &st) != 0) {
      return Error::FromErrno("stat", rules.ExplicitPath, errno);
    }
    files.push_back(rules.ExplicitPath);
  } else {
    const std::string list = GetEnv("KUBECONFIG");
    if (!list.empty()) {
      // Duplicates are found by exact text, and the first position is kept: "a::b:a" gives a, b.
      // "./a" and "a" count as different, which is harmless because the second load adds no new
      // names.
      std::set<std::string> seen;
      for (std::string_view piece : Split(list, ':')) {
        std::string entry(piece);
        if (entry.empty() || !seen.insert(entry).second) continue;
        files.push_back(entry);
      }
    } else if (!home.empty()) {
      files.push_back(JoinPath({home, ".kube", "config"}));
    }
  }

  KubeConfig cfg;
  std::vector<Error> load_errs;
  for (const std::string& file : files) {
    struct stat st;
    // Only a missing file is skipped. Another stat failure, such as denied permission, goes on to
    // LoadFile so that it is reported.
    if (rules.ExplicitPath.empty() && ::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      continue;  // a listed file that does not exist is skipped
    }
    // The loop continues after a failure, so the final error names every file that could not be
    // loaded.
    if (Error e = LoadFile(file, &cfg)) load_errs.push_back(e);
  }
  if (!load_errs.empty()) return JoinErrors("", load_errs);

  // The current context's cluster and user, checked as a set.
  std::vector<Error> errs;
  // Stays empty when there is no current context or it is not found; the lookups below then select
  // no user and no cluster.
  KubeContext ctx;
  if (!cfg.currentContext.empty()) {
    auto it = cfg.contexts.find(cfg.currentContext);
    if (it == cfg.contexts.end()) {
      errs.push_back(
          Error::New("context was not found for specified context: " + cfg.currentContext));
    } else {
      ctx = it->second;
    }
  }
  KubeUser user;
  // A context naming an undefined user is no error: the connection goes ahead without credentials
  // from the kubeconfig.
  if (auto it = cfg.users.find(ctx.user); !ctx.user.empty() && it != cfg.users.end()) {
    user = it->second;
    ValidateUser(ctx.user, user, &errs);
  }
  KubeCluster cluster;
  if (auto it = cfg.clusters.find(ctx.cluster); !ctx.cluster.empty() && it != cfg.clusters.end()) {
    cluster = it->second;
  }
  // Runs even when no cluster was found, since the default value is what produces the marker
  // tested next.
  ValidateCluster(ctx.cluster, cluster, &errs);
  // The marker must be the only error. If the named context does not exist, errs holds that error
  // and the marker, so both are reported instead of the general hint.
  if (errs.size() == 1 && errs[0].message() == kEmptyCluster) {
    return Error::New(std::string("invalid configuration: ") + kNoConfig);
  }
  if (!errs.empty()) return JoinErrors("invalid configuration: ", errs);

  auto rc = std::make_shared<RestConfig>();
  rc->host = NormalizeServer(cluster.server);
  // Inline data wins over a path, and the path is cleared so that the settings carry one source
  // for the CA.
  rc->caFile = cluster.caData.empty() ? cluster.caFile : "";
  rc->caData = cluster.caData;
  rc->insecure = cluster.insecure;
  rc->tlsServerName = cluster.tlsServerName;
  rc->proxyUrl = cluster.proxyUrl;
  rc->disableCompression = cluster.disableCompression;
  rc->authInfoName = ctx.user;
  // As kubectl: the user's credentials and impersonation go to a server
  // reached over TLS only; a plain-HTTP server gets none of them.
  if (!EqualFold(rc->host.substr(0, rc->host.find("://")), "https")) return rc;
  rc->bearerToken = user.token;
  rc->bearerTokenFile = user.tokenFile;
  rc->certData = user.certData;
  // Certificate and key are decided separately, so inline data for one can be combined with a file
  // for the other.
  rc->certFile = user.certData.empty() ? user.certFile : "";
  rc->keyData = user.keyData;
  rc->keyFile = user.keyData.empty() ? user.keyFile : "";
  rc->username = user.username;
  rc->password = user.password;
  rc->hasExec = user.hasExec;
  rc->exec = user.exec;
  // Has to follow the assignment of user.exec, which overwrites the whole struct and would erase
  // the cluster's extension.
  rc->exec.clusterExtensionJson = cluster.execExtensionJson;
  rc->authProviderName = user.authProvider;
  rc->authProviderConfig = user.authProviderConfig;
  // Filled for every user found, with or without a provider; newHTTPClient uses it to decide
  // whether to set up its load and persist callbacks.
  rc->authProviderFile = user.file;
  rc->impersonateUser = user.as;
  rc->impersonateUid = user.asUid;
  rc->impersonateGroups = user.asGroups;
  rc->impersonateExtra = user.asExtra;
  return rc;
}

}  // namespace meshgather
