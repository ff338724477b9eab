// Connection settings for one API server: address, trust and credentials.
// Private to cluster/: other modules see it through cluster/client.h.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace meshgather {

struct ExecEnvVar {
  std::string name;
  std::string value;
};

// An exec credential plugin as a kubeconfig user names it.
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string apiVersion;
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;
  std::string clusterExtensionJson;  // the cluster's exec extension, as JSON
};

struct RestConfig {
  std::string host;     // "https://host:port", possibly with a path prefix
  std::string apiPath;  // "/api" for the log client, empty otherwise
  std::string groupVersionGroup;
  std::string groupVersionVersion;

  // Trust.
  std::string caFile;
  std::string caData;  // PEM
  bool insecure = false;
  std::string tlsServerName;
  std::string proxyUrl;
  bool disableCompression = false;  // no gzip asked for

  // Credentials. Never logged, never part of an error text.
  std::string bearerToken;
  std::string bearerTokenFile;
  std::string certData;  // PEM
  std::string keyData;   // PEM
  std::string certFile;
  std::string keyFile;
  std::string username;
  std::string password;
  bool hasExec = false;
  ExecConfig exec;
  std::string authProviderName;
  std::map<std::string, std::string> authProviderConfig;
  std::string authProviderFile;  // the kubeconfig file that defined the user
  // Whether refreshed auth-provider (OIDC) tokens are written back into
  // authProviderFile; when not, they are kept in memory only.
  bool persistAuthProvider = true;
  std::string authInfoName;  // the kubeconfig user's name, for messages

  // Impersonation.
  std::string impersonateUser;
  std::string impersonateUid;
  std::vector<std::string> impersonateGroups;
  std::map<std::string, std::vector<std::string>> impersonateExtra;

  // Client-side pacing; zero means the defaults (5 per second, burst 10),
  // a negative rate none.
  float qps = 0;
  int burst = 0;
};

}  // namespace meshgather
