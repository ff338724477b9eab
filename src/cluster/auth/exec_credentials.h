// The credential of an exec plugin, shared by every client of the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "cluster/auth/exec_plugin.h"
#include "cluster/rest_config.h"
#include "cluster/transport/authenticator.h"

namespace meshgather {

// Runs a plugin once and keeps its credential until the credential expires
// or the server refuses it with 401; every client made from the same
// settings shares one, so a run starts the plugin once. A run that failed
// is not repeated: its failure is the answer from then on.
class ExecAuthenticator : public Authenticator {
 public:
  // The authenticator of `cfg`'s exec plugin: one per process for each
  // plugin configuration (and cluster, when the plugin is given its
  // details), the first one made winning.
  static std::shared_ptr<ExecAuthenticator> For(const RestConfig& cfg);

  // The cached credential while it has not expired, else a new one from
  // the plugin: its token as the bearer token, else its certificate pair.
  // Failures read "getting credentials: " and the plugin's failure; once
  // the plugin failed, every call gives that failure without running it.
  // A run cut short by `ctx` is no such failure: the next call runs it.
  Result<Credentials> Current(const Context& ctx) override;

  // The server answered 401 to a request made with `used`: unless the
  // plugin has already been run again since, the next Current() runs it.
  void Unauthorized(const Credentials& used) override;

 private:
  explicit ExecAuthenticator(const RestConfig& cfg) : cfg_(cfg) {}

  std::mutex mu_;
  RestConfig cfg_;
  bool cached_ = false;
  Credentials cred_;
  Error failure_;
  bool expires_ = false;
  std::chrono::system_clock::time_point expiry_;
};

}  // namespace meshgather
