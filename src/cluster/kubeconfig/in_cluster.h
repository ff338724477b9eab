// The in-cluster settings: a pod reaches its own cluster's API server at the
// address in KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, with the
// service-account token and the cluster's CA from its service-account
// directory.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "cluster/rest_config.h"

namespace meshgather {

// Where a pod finds its service-account token and the cluster's CA.
inline constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";

// The in-cluster settings with the token and CA read from `dir`. Outside a
// pod (either variable unset or empty) the error has kind
// ErrorKind::kNotInCluster; an unreadable token fails; a missing or
// certificate-less CA is reported on standard error and left out.
Result<std::shared_ptr<RestConfig>> InClusterConfigFrom(const std::string& dir);

}  // namespace meshgather
