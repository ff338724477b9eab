// The credential source of a kubeconfig user or pod, picked as kubectl picks
// it: an exec plugin, else the "oidc" auth-provider, else a token file, else
// a bearer token or basic-auth pair from the settings.
//
// This is where the Authorization header of every API request is decided.
// `newHTTPClient` (cluster/factories.cc) hands the source picked here to the
// run's one HttpClient, which asks its Current(ctx) before each request and
// sends "Authorization: <value>" when the value is not empty (a client
// certificate alone sends none); a 401 answer goes back to the source through
// Unauthorized(), after which a refreshing source (an exec plugin, OIDC)
// gives a new value.
#pragma once

#include <memory>

#include "base/result.h"
#include "cluster/auth/oidc.h"
#include "cluster/rest_config.h"
#include "cluster/transport/authenticator.h"

namespace meshgather {

// The authenticator of `cfg`, or null when it names no credentials (a
// client certificate alone travels with the connection). Exec plugins and
// OIDC providers are shared by every client of the process; `persist` and
// `load` are where an OIDC provider keeps refreshed tokens (optional).
// Fails for other auth-providers (gcp and azure with kubectl's texts) and
// for an exec apiVersion other than client.authentication.k8s.io/v1 or
// v1beta1, and with the OIDC provider's own checks.
Result<std::shared_ptr<Authenticator>> AuthenticatorFor(const RestConfig& cfg,
                                                        AuthProviderPersister persist,
                                                        AuthProviderLoader load);

}  // namespace meshgather
