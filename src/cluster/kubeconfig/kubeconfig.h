// Kubeconfig files: which are read, how they merge, and the connection
// settings of their current context.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "cluster/kubeconfig/loading_rules.h"
#include "cluster/rest_config.h"

namespace meshgather {

// The settings that `rules` resolve to, following the kubeconfig loading
// rules (the old-file migration first, then the explicit path or the
// KUBECONFIG list or $HOME/.kube/config; merge; current context).
Result<std::shared_ptr<RestConfig>> LoadKubeconfigSettings(const ClientConfigLoadingRules& rules);

// The home-directory migration alone: copies `old_path` to `new_path` when
// the latter is missing and the former exists. The copy is created
// exclusively with mode 0600 and never through a symbolic link.
Error MigrateKubeconfig(const std::string& old_path, const std::string& new_path);

}  // namespace meshgather
