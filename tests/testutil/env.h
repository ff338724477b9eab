// Setting environment variables, and the working directory, for the length
// of a scope, so a test never leaks them into the next one.
//
// What the tool reads goes through its `environment` (base/environment.h);
// a ScopedEnv lays its variables over it and leaves the process's own
// environment alone:
//
//   testing::ScopedEnv env("KUBECONFIG", path);   // one variable
//   env.Set("HOME", std::nullopt);                // more; nullopt unsets
//   testing::ScopedEnv several({{"HTTPS_PROXY", url}, {"NO_PROXY", "*"}});
//
// What the tool's environment does not reach reads the process's own: the
// children it starts (and those a test starts), and the C library (TZ).
// For those, ScopedEnv::kProcess sets the process's environment instead,
// which the tool then sees too (unless a ScopedEnv of its own lays another
// value of that name over it):
//
//   testing::ScopedEnv tz("TZ", "UTC", testing::ScopedEnv::kProcess);
//
// Every variable set is put back (or unset again) on destruction, the last
// set first. The tool's ScopedEnvs nest and end in the reverse order of
// their making, as scopes and fixture members do. Not thread-safe, like the
// environment itself.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"

namespace meshgather::testing {

class ScopedEnv final : public Environment {
 public:
  // Whose environment a ScopedEnv sets.
  enum Reach {
    kTool,     // what the tool reads through `environment`
    kProcess,  // the process's own, which children and the C library read
  };
  using Vars = std::map<std::string, std::optional<std::string>>;

  explicit ScopedEnv(Reach reach = kTool) : reach_(reach), under_(environment) {
    if (reach_ == kTool) environment = this;
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value, Reach reach = kTool)
      : ScopedEnv(reach) {
    Set(name, value);
  }
  explicit ScopedEnv(const Vars& vars, Reach reach = kTool) : ScopedEnv(reach) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ~ScopedEnv() {
    if (reach_ == kTool) environment = under_;
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for nullopt.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (reach_ == kTool) {
      vars_[name] = value;
      return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // What the tool sees of `name` while this one is set.
  std::optional<std::string> Lookup(const std::string& name) const override {
    auto it = vars_.find(name);
    if (it != vars_.end()) return it->second;
    return reach_ == kTool ? under_->Lookup(name) : environment->Lookup(name);
  }

 private:
  const Reach reach_;
  Vars vars_;                       // kTool
  const Environment* const under_;  // the environment before this one (kTool)
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // kProcess
};

// Makes `dir` the working directory and returns to the old one afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) std::abort();
    old_ = buf;
    if (::chdir(dir.c_str()) != 0) std::abort();
  }
  ~ScopedCwd() {
    if (::chdir(old_.c_str()) != 0) std::abort();
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

}  // namespace meshgather::testing
