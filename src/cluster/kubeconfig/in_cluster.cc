/*
 * Builds connection settings for a process running in a pod from two environment variables and the
 * token and CA files in a directory. The variables are tested before a file is read, so a process
 * elsewhere gets the kNotInCluster error whatever the directory holds.
 */
#include "cluster/kubeconfig/in_cluster.h"

#include <cstdio>

#include "base/environment.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/transport/system_roots.h"
#include "cluster/transport/url.h"

namespace meshgather {

Result<std::shared_ptr<RestConfig>> InClusterConfigFrom(const std::string& dir) {
  const std::string host = GetEnv("KUBERNETES_SERVICE_HOST");
  const std::string port = GetEnv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined",
        ErrorKind::kNotInCluster);
  }
  const std::string token_path = JoinPath({dir, "token"});
  std::string token;
  if (Error e = ReadWholeFile(token_path, &token)) return e;
  auto rc = std::make_shared<RestConfig>();
  rc->host = "https://" + BracketHost(host) + ":" + port;
  rc->bearerToken = TrimSpace(token);
  // The path is kept beside the token's text, so both the current value and its source are in the
  // settings.
  rc->bearerTokenFile = token_path;
  const std::string ca_path = JoinPath({dir, "ca.crt"});
  std::string ca;
  Error ca_err = ReadWholeFile(ca_path, &ca);
  // A file without a certificate joins the unreadable case, and caFile then stays empty.
  if (!ca_err && !HasPemCertificate(ca)) {
    ca_err = Error::New("data does not contain any valid RSA or ECDSA certificates");
  }
  if (ca_err) {
    std::fprintf(stderr, "Expected to load root CA config from %s, but got err: %s\n",
                 ca_path.c_str(), ca_err.message().c_str());
  } else {
    rc->caFile = ca_path;
  }
  return rc;
}

}  // namespace meshgather
