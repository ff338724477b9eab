/*
 * Picks one Authenticator for a RestConfig through a chain of checks in which the first match
 * returns, so the order of the blocks is the precedence. The auth provider is examined ahead of
 * the exec plugin, although the plugin wins when both are usable. Fixed tokens and basic-auth
 * pairs become a finished header value here, while the other sources get their settings and answer
 * through their own classes.
 */
#include "cluster/auth/authenticator_for.h"

#include "base/base64.h"
#include "cluster/auth/exec_credentials.h"
#include "cluster/auth/token_file.h"

namespace meshgather {
namespace {

// A bearer token or a basic-auth pair that never changes.
class StaticAuthenticator : public Authenticator {
 public:
  explicit StaticAuthenticator(std::string authorization) {
    creds_.authorization = std::move(authorization);
  }
  Result<Credentials> Current(const Context&) override { return creds_; }
  // A refused fixed value has no replacement, so nothing is dropped and Current() goes on
  // returning it.
  void Unauthorized(const Credentials&) override {}

 private:
  Credentials creds_;
};

Error UnsupportedAuthProvider(const std::string& name) {
  if (name == "gcp") {
    return Error::New(
        "The gcp auth plugin has been removed.\nPlease use the \"gke-gcloud-auth-plugin\" "
        "kubectl/client-go credential plugin instead.\nSee "
        "https://cloud.google.com/blog/products/containers-kubernetes/kubectl-auth-changes-in-gke "
        "for further details");
  }
  if (name == "azure") {
    return Error::New(
        "The azure auth plugin has been removed.\nPlease use the "
        "https://github.com/Azure/kubelogin kubectl/client-go credential plugin instead.\nSee "
        "https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
        "#client-go-credential-plugins for further details");
  }
  return Error::New("auth provider \"" + name + "\" is not supported");
}

}  // namespace

Result<std::shared_ptr<Authenticator>> AuthenticatorFor(const RestConfig& cfg,
                                                        AuthProviderPersister persist,
                                                        AuthProviderLoader load) {
  std::shared_ptr<Authenticator> oidc;
  // An unsupported name or a failing OIDC provider ends the call here, even when an exec plugin is
  // configured too.
  if (cfg.authProviderName == "oidc") {
    auto provider = OidcProviderFor(cfg, std::move(persist), std::move(load));
    if (!provider.ok()) return provider.error();
    oidc = provider.value();
  } else if (!cfg.authProviderName.empty()) {
    return UnsupportedAuthProvider(cfg.authProviderName);
  }
  if (cfg.hasExec) {
    // The match is exact, so an empty apiVersion is refused as well, before any plugin is run.
    if (cfg.exec.apiVersion != "client.authentication.k8s.io/v1" &&
        cfg.exec.apiVersion != "client.authentication.k8s.io/v1beta1") {
      return Error::New("exec plugin: invalid apiVersion \"" + cfg.exec.apiVersion + "\"");
    }
    return std::shared_ptr<Authenticator>(ExecAuthenticator::For(cfg));
  }
  // The provider's token goes before any token of the user's own.
  if (oidc) return oidc;
  if (!cfg.bearerTokenFile.empty()) {
    return std::shared_ptr<Authenticator>(
        std::make_shared<TokenFileAuthenticator>(cfg.bearerTokenFile, cfg.bearerToken));
  }
  if (!cfg.bearerToken.empty()) {
    return std::shared_ptr<Authenticator>(
        std::make_shared<StaticAuthenticator>("Bearer " + cfg.bearerToken));
  }
  // One half is enough: username "ann" without a password encodes "ann:" and gives "Basic
  // YW5uOg==".
  if (!cfg.username.empty() || !cfg.password.empty()) {
    return std::shared_ptr<Authenticator>(std::make_shared<StaticAuthenticator>(
        "Basic " + EncodeBase64(cfg.username + ":" + cfg.password)));
  }
  // Null is a success here, so callers must test the pointer as well as ok().
  return std::shared_ptr<Authenticator>();
}

}  // namespace meshgather
