// Exec credential plugins: the configured command is run and prints an
// ExecCredential. Private to cluster/auth/.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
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

// Runs the exec plugin of `cfg` once through RunProcess under `ctx`; standard error goes
// to ours. Interactive as kubectl decides (the mode allows it and our
// standard input is a terminal), the plugin gets our standard input and is
// told "interactive": true; otherwise it gets the null device. An answer of
// another kind than ExecCredential (an absent kind counts as one) is
// refused. Failure texts begin with "exec" or "decoding stdout:" or name
// what the plugin's answer lacks; they never carry its output.
Result<ExecCredential> RunExecPlugin(const Context& ctx, const RestConfig& cfg);

}  // namespace meshgather
