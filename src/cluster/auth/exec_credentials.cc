/*
 * Keeps exec plugin credentials in a process-wide map with one authenticator per configuration.
 * Current() runs the plugin when nothing usable is cached, and Unauthorized() only clears the
 * cached flag, leaving the new run to the next Current(). The authenticator's mutex stays held
 * during a plugin run, so concurrent callers wait and then share its outcome.
 */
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
  // The length prefix keeps neighbouring parts apart: "ab", "c" becomes "2:ab1:c", while "a", "bc"
  // becomes "1:a2:bc".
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

bool SameCredentials(const Credentials& a, const Credentials& b) {
  return a.authorization == b.authorization && a.certPem == b.certPem && a.keyPem == b.keyPem;
}

}  // namespace

std::shared_ptr<ExecAuthenticator> ExecAuthenticator::For(const RestConfig& cfg) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ExecAuthenticator>> cache;
  std::lock_guard<std::mutex> lock(mu);
  // The map keeps its reference and no entry is erased, so an authenticator lives on after its
  // clients are gone.
  auto& slot = cache[CacheKey(cfg)];
  if (!slot) slot.reset(new ExecAuthenticator(cfg));
  return slot;
}

Result<Credentials> ExecAuthenticator::Current(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) return failure_;
  // Reused until the moment after its expiry, without any margin.
  bool expired = cached_ && expires_ && std::chrono::system_clock::now() > expiry_;
  if (!cached_ || expired) {
    auto ran = RunExecPlugin(ctx, cfg_);
    if (!ran.ok()) {
      Error failed = Error::Wrap("getting credentials", ran.error());
      // The cancellation was the call's, not the plugin's.
      if (!failed.Is(ErrorKind::kInterrupted)) failure_ = failed;
      return failed;
    }
    const ExecCredential& got = ran.value();
    // Starting from empty keeps an old certificate pair from surviving next to a new token, or the
    // reverse.
    cred_ = Credentials();
    if (!got.token.empty()) {
      cred_.authorization = "Bearer " + got.token;
    } else {
      cred_.certPem = got.certData;
      cred_.keyPem = got.keyData;
    }
    expires_ = got.expires;
    expiry_ = got.expiry;
    cached_ = true;
  }
  return cred_;
}

void ExecAuthenticator::Unauthorized(const Credentials& used) {
  std::lock_guard<std::mutex> lock(mu_);
  // Two requests may fail with the same old credential; if the plugin has run between their
  // reports, the second no longer matches and the new credential stays.
  if (cached_ && SameCredentials(cred_, used)) cached_ = false;
}

}  // namespace meshgather
