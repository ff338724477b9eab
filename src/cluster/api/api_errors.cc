// What failed API answers say.
#include "cluster/api/api_errors.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include <rapidjson/document.h>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace meshgather {

// Turns a failed HTTP answer into an error text and a retry delay, keeping no state between calls.
// The text computed here from the content type and body is what StatusCodeText takes as
// `server_text`, so "unknown" for a non-text body can end up in its result. DecodeStatusMessage
// reads the same kind of body as JSON instead, and RetryAfterSeconds needs only the status and
// header.
std::string ServerText(const std::string& content_type, const std::string& body) {
  std::string ct = TrimSpace(content_type);
  bool text = ct.empty();
  if (!text && ct.size() >= 5) text = EqualFold(ct.substr(0, 5), "text/");
  if (!text) return "unknown";
  // The cut comes before the trim, so leading white space counts towards the 2048 bytes.
  return TrimSpace(std::string_view(body).substr(0, 2048));
}

std::string StatusCodeText(long status, const std::string& server_text) {
  switch (status) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return server_text;
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 406:
      // "unknown" is ServerText's placeholder for a body that is not text, so it counts as no
      // message here.
      if (server_text.empty() || server_text == "unknown") {
        return "the server was unable to respond with a content type that the client supports";
      }
      return server_text;
    case 409:
      return "the server reported a conflict";
    case 415:
      return server_text;
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      break;
  }
  // 503 and 504 have returned above; a 500 or 502 gets here and quotes the server's text, while a
  // 418 falls through to the last return.
  if (status >= 500) {
    return "an error on the server (" + Quote(server_text) +
           ") has prevented the request from succeeding";
  }
  return "the server responded with the status code " + std::to_string(status) +
         " but did not return more information";
}

bool DecodeStatusMessage(const std::string& body, std::string* message) {
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  // `*message` stays untouched on each false return.
  if (doc.HasParseError() || !doc.IsObject()) return false;
  if (JsonString(doc, "kind") != "Status" || JsonString(doc, "status") != "Failure") return false;
  *message = JsonString(doc, "message");
  return true;
}

int RetryAfterSeconds(long status, const std::string& header) {
  if (status != 429 && status < 500) return -1;
  // Nine digits at most keep atoi within a 32-bit int: 999999999 fits, while ten digits might not.
  if (header.empty() || header.size() > 9) return -1;
  for (char c : header) {
    // Digits only, so a Retry-After given as a date or with a sign yields -1; "0" yields 0, a
    // valid delay.
    if (c < '0' || c > '9') return -1;
  }
  return std::atoi(header.c_str());
}

}  // namespace meshgather
