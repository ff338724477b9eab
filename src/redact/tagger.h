// Private to redact/. The replacement text of a secret: a fixed marker with
// a short tag from a keyed hash, equal for equal secrets within one run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace meshgather::redact {

// The marker's fixed parts: "***REDACTED:" + 6 hex digits + "***".
inline constexpr std::string_view kMarkerHead = "***REDACTED:";
inline constexpr std::string_view kMarkerTail = "***";
inline constexpr size_t kMarkerSize = kMarkerHead.size() + 6 + kMarkerTail.size();

// Whether a whole marker starts at `pos` of `text`.
bool MarkerAt(std::string_view text, size_t pos);

class Tagger {
 public:
  using Key = std::array<uint8_t, 32>;
  explicit Tagger(const Key& key) : key_(key) {}
  // The marker for `secret`: HMAC-SHA256 under the key, its first three
  // bytes in hex. Nobody without the key can test a guess against a tag.
  std::string Marker(std::string_view secret) const;

 private:
  Key key_;
};

// The key of a run: SHA-256 over a fixed label and the SHA-256 of every byte
// of the file at `path`. Whoever holds only the redacted bundle cannot make
// it; the same input gives the same key, so the output is deterministic.
Result<Tagger::Key> KeyOfFile(const std::string& path);

}  // namespace meshgather::redact
