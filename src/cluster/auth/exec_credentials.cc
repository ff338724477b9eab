#include "cluster/auth/exec_credentials.h"

#include <chrono>
#include <map>

namespace meshgather {
namespace {

// What tells two plugin configurations apart: the plugin's own settings and,
// when it is given them, the cluster's details.
std::string CacheKey(const RestConfig& cfg) {
  const ExecConfig& ex = cfg.exec;
  std::string key;
  auto add = [&key](const std::string& part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(ex.command);
  for (const auto& a : ex.args) add("arg=" + a);
  for (const auto& e : ex.env) add("env=" + e.name + "=" + e.value);
  add(ex.apiVersion);
  add(ex.installHint);
  add(ex.interactiveMode);
  add(ex.provideClusterInfo ? "cluster" : "");
  if (ex.provideClusterInfo) {
    add(cfg.host);
    add(cfg.tlsServerName);
    add(cfg.insecure ? "insecure" : "");
    add(cfg.disableCompression ? "no-compression" : "");
    add(cfg.caData);
    add(cfg.caFile);
    add(cfg.proxyUrl);
    add(ex.clusterExtensionJson);
  }
  return key;
}

bool SameCredential(const ExecCredential& a, const ExecCredential& b) {
  return a.token == b.token && a.certData == b.certData && a.keyData == b.keyData;
}

}  // namespace

std::shared_ptr<ExecAuthenticator> ExecAuthenticator::For(const RestConfig& cfg) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ExecAuthenticator>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = cache[CacheKey(cfg)];
  if (!slot) slot.reset(new ExecAuthenticator(cfg));
  return slot;
}

Result<ExecCredential> ExecAuthenticator::Credential() {
  std::lock_guard<std::mutex> lock(mu_);
  // Reused until the moment after its expiry, without any margin.
  bool expired = cached_ && cred_.expires && std::chrono::system_clock::now() > cred_.expiry;
  if (!cached_ || expired) {
    ++runs_;
    auto cred = RunExecPlugin(cfg_);
    if (!cred.ok()) return cred.error();
    cred_ = std::move(cred.value());
    cached_ = true;
  }
  return cred_;
}

void ExecAuthenticator::Unauthorized(const ExecCredential& used) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_ && SameCredential(cred_, used)) cached_ = false;
}

}  // namespace meshgather
