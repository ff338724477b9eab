// Which kubeconfig files are read: the kubeconfig loading rules.
#pragma once

#include <string>

namespace meshgather {

// The explicit path (may be empty); the other files come from KUBECONFIG
// and HOME.
struct ClientConfigLoadingRules {
  std::string ExplicitPath;
};

}  // namespace meshgather
