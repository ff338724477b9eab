// What failed API answers say: the texts of non-2xx answers and the
// Retry-After rule. Private to cluster/.
#pragma once

#include <string>

namespace meshgather {

// The text of a failed HTTP answer (no Status decoding): the table of
// status codes with the server's message where the code calls for it.
// `server_text` is the server's message as ServerText() computes it.
std::string StatusCodeText(long status, const std::string& server_text);

// The server's message: the body cut to 2048 bytes and trimmed when the
// content type is text/* or absent, else "unknown".
std::string ServerText(const std::string& content_type, const std::string& body);

// The message of a Kubernetes Status body with status "Failure", if `body`
// is one.
bool DecodeStatusMessage(const std::string& body, std::string* message);

// The Retry-After seconds of a failed answer worth retrying (429 or >= 500
// with an integer header), or -1.
int RetryAfterSeconds(long status, const std::string& header);

}  // namespace meshgather
