// Standard base64 (RFC 4648 alphabet with "+" and "/").
#pragma once

#include <string>
#include <string_view>

namespace meshgather {

// Decodes `in` into `*out`. White space (space, tab, CR, LF) is skipped and
// the "=" padding is optional. Returns false on any other character, or on
// data after padding.
bool DecodeBase64(std::string_view in, std::string* out);

// `in` encoded with "=" padding.
std::string EncodeBase64(std::string_view in);

}  // namespace meshgather
