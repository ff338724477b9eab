// The "oidc" auth-provider of kubeconfig users: the id-token is the bearer
// token while it is valid; an expired or missing one is refreshed at the
// issuer's token endpoint with the refresh token, and the new tokens are
// written back into the kubeconfig file that defined the user.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "cluster/rest_config.h"
#include "cluster/transport/authenticator.h"
#include "cluster/transport/http_client.h"

namespace meshgather {

using AuthProviderConfig = std::map<std::string, std::string>;

// Stores a refreshed auth-provider config; the provider keeps the new
// tokens only after this succeeded.
using AuthProviderPersister = std::function<Error(const AuthProviderConfig&)>;

// Reads the auth-provider config as it stands now where it is stored;
// false when it cannot be read.
using AuthProviderLoader = std::function<bool(AuthProviderConfig*)>;

class OidcAuthProvider : public Authenticator {
 public:
  // Checks `config` ("Must provide idp-issuer-url", "Must provide
  // client-id") and loads the issuer's certificate authority
  // (idp-certificate-authority-data over idp-certificate-authority; the
  // system roots when neither is given).
  // `load` (optional) is asked for the stored tokens before a refresh.
  static Result<std::shared_ptr<OidcAuthProvider>> Create(AuthProviderConfig config,
                                                          AuthProviderPersister persist,
                                                          AuthProviderLoader load = nullptr);

  // The id-token to send as the bearer token: the configured one while its
  // expiry is more than 10 seconds away; else the stored one when another
  // program (istioctl, kubectl) refreshed it meanwhile, or a refreshed one
  // (with the stored refresh token, which may be newer). Failure texts
  // name the cause (the issuer's error code and description on a refused
  // refresh) and never carry a token or secret. A refresh that failed is
  // not tried again: later calls that would refresh give its failure (one
  // cut short by `ctx` is tried again). The issuer is asked under `ctx`.
  Result<std::string> IdToken(const Context& ctx);

  // The id-token as the bearer token.
  Result<Credentials> Current(const Context& ctx) override;
  // A refused token is not refreshed again before it expires.
  void Unauthorized(const Credentials&) override {}

 private:
  OidcAuthProvider() = default;
  // One request to the issuer, through the transport.
  Result<HttpAnswer> Ask(const Context& ctx, const HttpRequest& req);
  Result<std::string> TokenEndpoint(const Context& ctx);
  Result<std::string> Refresh(const Context& ctx, const std::string& token_url,
                              std::string* refresh_token);

  std::mutex mu_;
  AuthProviderConfig cfg_;
  AuthProviderPersister persist_;
  AuthProviderLoader load_;
  Error refresh_failure_;
  std::shared_ptr<HttpClient> issuer_;  // made at the first request
  std::string ca_;                      // PEM; empty: the system roots
  int auth_style_ = 0;                  // 0 unknown, 1 HTTP Basic, 2 in the form body
};

// The provider of `cfg`'s user: one per process for each (server, issuer,
// client id), the first one made winning, so every client of a run shares
// its tokens. `persist` and `load` (optional) are the provider's store,
// where the first one made keeps them.
Result<std::shared_ptr<OidcAuthProvider>> OidcProviderFor(const RestConfig& cfg,
                                                          AuthProviderPersister persist,
                                                          AuthProviderLoader load);

// True when `id_token` expires more than 10 seconds from now. A token that
// is not a JWT, or whose claims cannot be read, is an error.
Result<bool> IdTokenValid(const std::string& id_token);

}  // namespace meshgather
