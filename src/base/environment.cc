/*
 * Reads variables through a replaceable pointer that starts at a getenv-backed object.
 */
#include "base/environment.h"

#include <cstdlib>

namespace meshgather {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  constexpr ProcessEnvironment() = default;
  std::optional<std::string> Lookup(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, since a later setenv may change getenv's storage.
    return std::string(value);
  }
};

constinit const ProcessEnvironment kProcessEnvironment;

}  // namespace

// Constant-initialized like its target, so no dynamic initializer can run before it is set.
constinit const Environment* environment = &kProcessEnvironment;

std::string GetEnv(const std::string& name) { return environment->Lookup(name).value_or(""); }

}  // namespace meshgather
