// The credential of an exec plugin, shared by every client of the process.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "cluster/auth/exec_plugin.h"
#include "cluster/rest_config.h"

namespace meshgather {

// Runs a plugin once and keeps its credential until the credential expires
// or the server refuses it with 401; every client made from the same
// settings shares one, so a run starts the plugin once.
class ExecAuthenticator {
 public:
  // The authenticator of `cfg`'s exec plugin: one per process for each
  // plugin configuration (and cluster, when the plugin is given its
  // details), the first one made winning.
  static std::shared_ptr<ExecAuthenticator> For(const RestConfig& cfg);

  // The cached credential while it has not expired, else a new one from
  // the plugin. Failures are the plugin's ("exec: ...").
  Result<ExecCredential> Credential();

  // The server answered 401 to a request made with `used`: unless the
  // plugin has already been run again since, the next Credential() runs it.
  void Unauthorized(const ExecCredential& used);

  // How often the plugin has run.
  int runs() const { return runs_; }

 private:
  explicit ExecAuthenticator(const RestConfig& cfg) : cfg_(cfg) {}

  std::mutex mu_;
  RestConfig cfg_;
  bool cached_ = false;
  ExecCredential cred_;
  int runs_ = 0;
};

}  // namespace meshgather
