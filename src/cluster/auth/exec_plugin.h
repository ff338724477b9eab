// Exec credential plugins: the configured command is run and prints an
// ExecCredential. Private to cluster/.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "cluster/rest_config.h"

namespace meshgather {

// A credential that an exec plugin handed back.
struct ExecCredential {
  std::string token;
  std::string certData;  // PEM
  std::string keyData;   // PEM
  bool expires = false;
  std::chrono::system_clock::time_point expiry;
};

// Runs the exec plugin of `cfg` once, non-interactively (standard input is
// the null device; standard error goes to ours), through RunProcess. Failure
// texts begin with "exec:" or name what the plugin's answer lacks; they
// never carry its output.
Result<ExecCredential> RunExecPlugin(const RestConfig& cfg);

}  // namespace meshgather
