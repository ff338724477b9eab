// The collector's settings from the environment.

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "collector/collector.h"
#include "logging/quote.h"

namespace meshgather {
namespace {

// The accepted boolean forms; anything else is no boolean.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view form : kTrue) {
    if (text == form) return true;
  }
  for (std::string_view form : kFalse) {
    if (text == form) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string getEnvValueOrDefault(const std::string& key, Logger& logger,
                                 const std::string& defaultValue) {
  // Set to the empty text is not the same as unset.
  const char* value = std::getenv(key.c_str());
  if (value != nullptr) return value;
  logger.Info("Environment variable is not set, use the default value",
              {{"envKey", key}, {"defaultValue", defaultValue}});
  return defaultValue;
}

bool getEnvEnabledOrDefault(const std::string& key, Logger& logger, bool defaultValue) {
  std::string text = getEnvValueOrDefault(key, logger, defaultValue ? "true" : "false");
  if (std::optional<bool> parsed = ParseBool(text)) return *parsed;
  Error err = Error::New("parsing " + Quote(text) + ": invalid syntax");
  logger.Error("Failed to parse environment variable, use the default value",
               {{"envKey", key}, {"envValue", text}, {"err", err}});
  return defaultValue;
}

}  // namespace meshgather
