// Writing refreshed auth-provider settings back into a kubeconfig file.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace meshgather {

// Replaces users[<user>].user.auth-provider.config in the kubeconfig `file`
// with `config` (as a whole), the way kubectl persists refreshed tokens:
// under an exclusive "<file>.lock" (an existing lock fails at once), the file
// is re-read and rewritten in place, through a symbolic link to its target,
// keeping its owner and permissions. Only the config map's own text changes;
// it is written block-style with sorted keys (flow-style, as JSON, when the
// file wrote it so). A user without an auth-provider in the file leaves the
// file untouched. Failure texts never carry the file's content.
Error UpdateAuthProviderConfig(const std::string& file, const std::string& user,
                               const std::map<std::string, std::string>& config);

// Reads users[<user>].user.auth-provider.config of the kubeconfig `file`
// as it is now (string values only); false when the file cannot be read or
// has no such map.
bool ReadAuthProviderConfig(const std::string& file, const std::string& user,
                            std::map<std::string, std::string>* config);

// UpdateAuthProviderConfig's edit alone, on text: `yaml` with the config
// replaced, into `*out`. Sets `*changed` to false when the user or its
// auth-provider is missing.
Error ReplaceAuthProviderConfig(const std::string& yaml, const std::string& user,
                                const std::map<std::string, std::string>& config, std::string* out,
                                bool* changed);

}  // namespace meshgather
