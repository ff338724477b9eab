// The environment variables as the tool reads them. Every variable the tool
// consults (PATH, HOME, KUBECONFIG, the proxy and system-root settings, the
// in-cluster service address, the collector's settings, TERM, POD_NAME...)
// is read through the program-wide `environment`, so that a test sets the
// variables the tool sees without changing the process's own environment
// (testing::ScopedEnv). Child processes still get the process's own
// environment (RunProcess passes `environ` on).
#pragma once

#include <optional>
#include <string>

namespace meshgather {

class Environment {
 public:
  // The value of `name`; nullopt when it is unset (set to "" is not unset).
  virtual std::optional<std::string> Lookup(const std::string& name) const = 0;

 protected:
  ~Environment() = default;
};

// The environment the tool reads: the process's own, set before any static
// initializer runs (cmd's start-up values read it then). Not owned; whoever
// replaces it keeps the replacement alive while it is set.
extern const Environment* environment;

// environment->Lookup(name), or "" when unset.
std::string GetEnv(const std::string& name);

}  // namespace meshgather
