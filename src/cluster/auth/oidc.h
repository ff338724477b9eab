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

namespace meshgather {

using AuthProviderConfig = std::map<std::string, std::string>;

// Stores a refreshed auth-provider config; the provider keeps the new
// tokens only after this succeeded.
using AuthProviderPersister = std::function<Error(const AuthProviderConfig&)>;

// Reads the auth-provider config as it stands now where it is stored;
// false when it cannot be read.
using AuthProviderLoader = std::function<bool(AuthProviderConfig*)>;

class OidcAuthProvider {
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
  // refresh) and never carry a token or secret.
  Result<std::string> IdToken();

 private:
  OidcAuthProvider() = default;
  Result<std::string> TokenEndpoint();
  Result<std::string> Refresh(const std::string& token_url, std::string* refresh_token);

  std::mutex mu_;
  AuthProviderConfig cfg_;
  AuthProviderPersister persist_;
  AuthProviderLoader load_;
  std::string ca_;          // PEM; empty: the system roots
  int auth_style_ = 0;      // 0 unknown, 1 HTTP Basic, 2 in the form body
};

// The provider of `cfg`'s user: one per process for each (server, issuer,
// client id), the first one made winning, so every client of a run shares
// its tokens. Refreshed tokens are written back into `cfg.authProviderFile`
// under the user `cfg.authInfoName`.
Result<std::shared_ptr<OidcAuthProvider>> OidcProviderFor(const RestConfig& cfg);

// True when `id_token` expires more than 10 seconds from now. A token that
// is not a JWT, or whose claims cannot be read, is an error.
Result<bool> IdTokenValid(const std::string& id_token);

}  // namespace meshgather
