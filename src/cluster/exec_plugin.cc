// Exec credential plugins: run the configured command and read the
// ExecCredential it prints.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "cluster/http_client.h"
#include "cluster/kubeconfig.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace meshgather {
namespace {

constexpr char kNotInstalled[] =
    "\n\nIt looks like you are trying to use a client-go credential plugin that is not "
    "installed.\n\nTo learn more about this feature, consult the documentation available at:\n"
    "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
    "#client-go-credential-plugins";

// 16 MiB, the most of the plugin's standard output that is accepted.
constexpr size_t kMaxOutput = 16 << 20;

// The test for a regular file is needed because a directory usually has execute permission and
// would pass access() alone.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The program to start, or "" when it cannot be found.
std::string LookPath(const std::string& command) {
  // A command with a slash is taken as a path, relative ones from the working directory, and PATH
  // is not searched.
  if (command.find('/') != std::string::npos) {
    return IsExecutableFile(command) ? command : "";
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  size_t start = 0;
  // The <= lets an empty part at the end count. An empty part means the working directory, so
  // "/bin:" tries /bin and then ".", and an unset or empty PATH tries just ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

// Builds the JSON request that the plugin finds in KUBERNETES_EXEC_INFO. The cluster part is
// included only if the configuration asks for it, and its optional members are left out when
// unset.
std::string ExecInfo(const RestConfig& cfg) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("kind");
  w.String("ExecCredential");
  w.Key("apiVersion");
  w.String(cfg.exec.apiVersion);
  w.Key("spec");
  w.StartObject();
  if (cfg.exec.provideClusterInfo) {
    w.Key("cluster");
    w.StartObject();
    w.Key("server");
    w.String(cfg.host);
    if (!cfg.tlsServerName.empty()) {
      w.Key("tls-server-name");
      w.String(cfg.tlsServerName);
    }
    if (cfg.insecure) {
      w.Key("insecure-skip-tls-verify");
      w.Bool(true);
    }
    // Inline data wins over the file. The plugin gets the certificates themselves in base64, not a
    // path.
    std::string ca = cfg.caData;
    if (ca.empty() && !cfg.caFile.empty()) {
      std::ifstream in(cfg.caFile, std::ios::binary);
      ca.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!ca.empty()) {
      w.Key("certificate-authority-data");
      w.String(EncodeBase64(ca));
    }
    if (!cfg.proxyUrl.empty()) {
      w.Key("proxy-url");
      w.String(cfg.proxyUrl);
    }
    if (!cfg.exec.clusterExtensionJson.empty()) {
      w.Key("config");
      // Written into the output as it stands, without parsing or escaping, so clusterExtensionJson
      // must already be valid JSON.
      w.RawValue(cfg.exec.clusterExtensionJson.data(), cfg.exec.clusterExtensionJson.size(),
                 rapidjson::kObjectType);
    }
    w.EndObject();
  }
  w.Key("interactive");
  // Matches the null device that RunExecPlugin opens as the plugin's standard input.
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// RFC 3339 time ("2006-01-02T15:04:05Z", fractions and offsets allowed).
bool ParseRfc3339(const std::string& s, std::chrono::system_clock::time_point* out) {
  struct tm tm {};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return false;
  // Fractions of a second are skipped, so the result is in whole seconds.
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int sign = *rest == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return false;
    // Seconds east of UTC: "+02:00" gives 7200 and "-01:30" gives -5400.
    offset = sign * (hh * 3600L + mm * 60L);
    rest += 6;
  } else {
    return false;
  }
  if (*rest != '\0') return false;
  // timegm reads the fields as UTC, and taking the offset away corrects them: 12:00:00+02:00
  // becomes 10:00:00 UTC.
  time_t t = timegm(&tm) - offset;
  *out = std::chrono::system_clock::from_time_t(t);
  return true;
}

// A member of another type than string reads as if it were absent.
std::string StringField(const rapidjson::Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

// Finds the program, builds its environment and arguments, reads its output to the end, collects
// its exit status and only then parses the answer. The output counts only if the plugin exited
// with 0.
Result<ExecCredential> RunExecPlugin(const RestConfig& cfg) {
  const ExecConfig& ex = cfg.exec;
  if (ex.interactiveMode == "Always") {
    return Error::New("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  std::string program = LookPath(ex.command);
  if (program.empty()) {
    std::string text = "exec: executable " + ex.command + " not found" + kNotInstalled;
    if (!ex.installHint.empty()) text += "\n\n" + ex.installHint;
    return Error::New(text);
  }

  // Environment: ours, then the plugin's own entries, then the request.
  std::vector<std::string> env;
  // Replaces an entry in place or appends it, so a name that is set does not gain a second entry.
  // The '=' is part of the prefix, so setting PATH does not touch PATH_INFO.
  auto set_env = [&env](const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    for (auto& e : env) {
      if (e.compare(0, prefix.size(), prefix) == 0) {
        e = prefix + value;
        return;
      }
    }
    env.push_back(prefix + value);
  };
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& v : ex.env) set_env(v.name, v.value);
  // Set last, so that it replaces a value inherited from our environment or given in the plugin's
  // own entries.
  set_env("KUBERNETES_EXEC_INFO", ExecInfo(cfg));
  std::vector<char*> envp;
  // envp points into the strings of env, as argv does into args_store. Neither vector may change
  // between here and the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The plugin sees the command as configured in argv[0], while the path that LookPath found is
  // what gets started.
  std::vector<std::string> args_store{ex.command};
  for (const auto& a : ex.args) args_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  // Close-on-exec keeps both pipe ends out of the plugin. The copy that dup2 makes as its
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error::New(std::string("exec: ") + ErrnoText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number instead of setting errno, so rc is what gets turned into
  // text.
  if (rc != 0) {
    ::close(out_pipe[0]);
    return Error::New("exec: fork/exec " + program + ": " + ErrnoText(rc));
  }
  std::string out;
  bool too_much = false;
  char buf[8192];
  // read reports the end only when no write end is open any more, which is why ours had to be
  // closed first. Reading comes before waitpid because a plugin that fills the pipe blocks until
  // someone empties it.
  while (true) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A chunk that would pass the limit is dropped whole, so out never grows beyond kMaxOutput.
    if (out.size() + static_cast<size_t>(n) > kMaxOutput) {
      too_much = true;
      continue;  // drain so the plugin can finish
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A plugin that was ended by a signal has no exit code and is reported as -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Error::New("exec: executable " + ex.command + " failed with exit code " +
                      std::to_string(code));
  }
  if (too_much) return Error::New("decoding stdout: output too large");

  rapidjson::Document doc;
  doc.Parse(out.data(), out.size());
  if (doc.HasParseError()) {
    return Error::New(std::string("decoding stdout: ") +
                      rapidjson::GetParseError_En(doc.GetParseError()) + " (offset " +
                      std::to_string(doc.GetErrorOffset()) + ")");
  }
  if (!doc.IsObject()) return Error::New("decoding stdout: not an ExecCredential object");
  std::string version = StringField(doc, "apiVersion");
  // Compared as exact text. An answer without apiVersion reads as "" and is refused unless the
  // configured version is empty too.
  if (version != ex.apiVersion) {
    return Error::New("exec plugin is configured to use API version " + ex.apiVersion +
                      ", plugin returned version " + version);
  }
  auto st = doc.FindMember("status");
  if (st == doc.MemberEnd() || !st->value.IsObject()) {
    return Error::New("exec plugin didn't return a status field");
  }
  ExecCredential cred;
  cred.token = StringField(st->value, "token");
  cred.certData = StringField(st->value, "clientCertificateData");
  cred.keyData = StringField(st->value, "clientKeyData");
  // The two differ in emptiness just when one of the pair is missing. After this check, testing
  // certData alone covers both.
  if (cred.certData.empty() != cred.keyData.empty()) {
    return Error::New("exec plugin returned only certificate or key, not both");
  }
  if (cred.token.empty() && cred.certData.empty()) {
    return Error::New("exec plugin didn't return a token or cert/key pair");
  }
  std::string expiry = StringField(st->value, "expirationTimestamp");
  // Without a timestamp expires stays false, and expiry then holds no meaningful time.
  if (!expiry.empty()) {
    if (!ParseRfc3339(expiry, &cred.expiry)) {
      return Error::New("decoding stdout: invalid expirationTimestamp");
    }
    cred.expires = true;
  }
  return cred;
}

}  // namespace meshgather
