#include "cluster/auth/exec_plugin.h"

#include <unistd.h>

#include <ctime>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"

namespace meshgather {
namespace {

constexpr char kNotInstalled[] =
    "\n\nIt looks like you are trying to use a client-go credential plugin that is not "
    "installed.\n\nTo learn more about this feature, consult the documentation available at:\n"
    "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
    "#client-go-credential-plugins";

constexpr size_t kMaxOutput = 16 << 20;

// kubectl's name for the scheme that decodes ExecCredentials, part of the
// text that refuses another kind.
constexpr char kCredentialScheme[] = "pkg/client/auth/exec/exec.go:62";

// Whether the plugin runs interactively, decided as kubectl decides it:
// "Never" never; "IfAvailable" (also the v1beta1 default, left empty) when
// standard input is a terminal; "Always" then too, and it fails otherwise.
Result<bool> Interactive(const ExecConfig& ex) {
  if (ex.interactiveMode == "Never") return false;
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (ex.interactiveMode == "Always" && !terminal) {
    return Error::New(
        "exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  return terminal;
}

std::string ExecInfo(const RestConfig& cfg, bool interactive) {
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
    if (cfg.disableCompression) {
      w.Key("disable-compression");
      w.Bool(true);
    }
    std::string ca = cfg.caData;
    if (ca.empty() && !cfg.caFile.empty()) {
      // The HTTP client has read this file already and fails on its own
      // when it cannot; here an unreadable file only leaves the field out.
      if (ReadWholeFile(cfg.caFile, &ca)) ca.clear();
    }
    if (!ca.empty()) {
      w.Key("certificate-authority-data");
      w.String(EncodeBase64(ca));
    }
    if (!cfg.proxyUrl.empty()) {
      w.Key("proxy-url");
      w.String(cfg.proxyUrl);
    }
    // Always there: the cluster's exec extension, or null without one.
    w.Key("config");
    if (!cfg.exec.clusterExtensionJson.empty()) {
      w.RawValue(cfg.exec.clusterExtensionJson.data(), cfg.exec.clusterExtensionJson.size(),
                 rapidjson::kObjectType);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.Key("interactive");
  w.Bool(interactive);
  w.EndObject();
  w.EndObject();
  // Written as an encoder writes it: compact, then a newline.
  return std::string(sb.GetString(), sb.GetSize()) + "\n";
}

// RFC 3339 time ("2006-01-02T15:04:05Z", fractions and offsets allowed).
bool ParseRfc3339(const std::string& s, std::chrono::system_clock::time_point* out) {
  struct tm tm {};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return false;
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
    offset = sign * (hh * 3600L + mm * 60L);
    rest += 6;
  } else {
    return false;
  }
  if (*rest != '\0') return false;
  time_t t = timegm(&tm) - offset;
  // Far-future times do not fit the clock's range: treat them as never.
  using Clock = std::chrono::system_clock;
  const auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch())
          .count();
  *out = t >= max_seconds ? Clock::time_point::max() : Clock::from_time_t(t);
  return true;
}

}  // namespace

Result<ExecCredential> RunExecPlugin(const Context& ctx, const RestConfig& cfg) {
  const ExecConfig& ex = cfg.exec;
  auto interactive = Interactive(ex);
  if (!interactive.ok()) return interactive.error();
  ProcessSpec spec;
  spec.program = ex.command;
  spec.args = ex.args;
  // Our environment, then the plugin's own entries, then the request.
  for (const auto& v : ex.env) spec.env.emplace_back(v.name, v.value);
  spec.env.emplace_back("KUBERNETES_EXEC_INFO", ExecInfo(cfg, interactive.value()));
  // An interactive plugin talks to the user on our terminal.
  spec.stdin_from = interactive.value() ? StdinFrom::kInherit : StdinFrom::kNull;
  spec.stderr_to = StderrTo::kInherit;
  spec.output_limit = kMaxOutput;
  ProcessResult run = RunProcess(ctx, spec);
  if (run.err.kind() == ErrorKind::kStart && run.err.code() == 0) {
    std::string text = "exec: executable " + ex.command + " not found" + kNotInstalled;
    if (!ex.installHint.empty()) text += "\n\n" + ex.installHint;
    return Error::New(text);
  }
  if (run.err.kind() == ErrorKind::kExit) {
    return Error::New("exec: executable " + ex.command + " failed with exit code " +
                      std::to_string(run.err.code()));
  }
  // The cause stays in the chain: a cancelled run reads as one.
  if (run.err) return Error::Wrap("exec", run.err);
  if (run.truncated) return Error::New("decoding stdout: output too large");
  const std::string& out = run.output;

  rapidjson::Document doc;
  doc.Parse(out.data(), out.size());
  if (doc.HasParseError()) return Error::New("decoding stdout: " + JsonParseProblem(doc, "offset"));
  if (!doc.IsObject()) return Error::New("decoding stdout: not an ExecCredential object");
  std::string version = JsonString(doc, "apiVersion");
  std::string kind = JsonString(doc, "kind");
  if (!kind.empty() && kind != "ExecCredential") {
    return Error::New("decoding stdout: no kind \"" + kind + "\" is registered for version \"" +
                      version + "\" in scheme \"" + kCredentialScheme + "\"");
  }
  if (version != ex.apiVersion) {
    return Error::New("exec plugin is configured to use API version " + ex.apiVersion +
                      ", plugin returned version " + version);
  }
  const rapidjson::Value* st = JsonMember(&doc, "status");
  if (st == nullptr || !st->IsObject())
    return Error::New("exec plugin didn't return a status field");
  ExecCredential cred;
  cred.token = JsonString(*st, "token");
  cred.certData = JsonString(*st, "clientCertificateData");
  cred.keyData = JsonString(*st, "clientKeyData");
  if (cred.certData.empty() != cred.keyData.empty()) {
    return Error::New("exec plugin returned only certificate or key, not both");
  }
  if (cred.token.empty() && cred.certData.empty()) {
    return Error::New("exec plugin didn't return a token or cert/key pair");
  }
  std::string expiry = JsonString(*st, "expirationTimestamp");
  if (!expiry.empty()) {
    if (!ParseRfc3339(expiry, &cred.expiry)) {
      return Error::New("decoding stdout: invalid expirationTimestamp");
    }
    cred.expires = true;
  }
  return cred;
}

}  // namespace meshgather
