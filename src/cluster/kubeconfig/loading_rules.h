// Which kubeconfig files are read: the kubeconfig loading rules.
#pragma once

#include <string>

namespace meshgather {

// The explicit path (may be empty); the other files come from KUBECONFIG
// and HOME. With `NoMigration` the old $HOME/.kube/.kubeconfig is never
// copied into place, so loading writes no file (shell completion reads the
// cluster and must leave no trace).
struct ClientConfigLoadingRules {
  std::string ExplicitPath;
  bool NoMigration = false;
};

}  // namespace meshgather
