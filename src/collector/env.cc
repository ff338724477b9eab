// The collector's settings from the environment.

#include <optional>
#include <string_view>

#include "base/environment.h"
#include "base/quote.h"
#include "base/strings.h"
#include "collector/collector.h"

namespace meshgather {
std::string getEnvValueOrDefault(const std::string& key, Logger& logger,
                                 const std::string& defaultValue) {
  // Set to the empty text is not the same as unset.
  if (std::optional<std::string> value = environment->Lookup(key)) return *value;
  // Only an unset variable is logged; a value that is present, even an empty one, is returned
  // silently.
  logger.LogInfo("Environment variable is not set, use the default value",
                 {{"envKey", key}, {"defaultValue", defaultValue}});
  return defaultValue;
}

bool getEnvEnabledOrDefault(const std::string& key, Logger& logger, bool defaultValue) {
  // The default travels as text, so an unset variable takes the same path through the parser as a
  // set one and is logged once, by the call here.
  std::string text = getEnvValueOrDefault(key, logger, defaultValue ? "true" : "false");
  // Text that does not parse falls back to the default and is logged at ERROR, but it adds nothing
  // to the collector's failure count.
  if (std::optional<bool> parsed = ParseBool(text)) return *parsed;
  Error err = Error::New("parsing " + Quote(text) + ": invalid syntax");
  logger.LogError("Failed to parse environment variable, use the default value",
                  {{"envKey", key}, {"envValue", text}, {"err", err}});
  return defaultValue;
}

}  // namespace meshgather
