// The settings every libcurl transfer of the tool shares: whom it trusts and
// which way it goes. Private to cluster/.
#pragma once

#include <curl/curl.h>

#include <string>

namespace meshgather {

// Trusts only the PEM authorities in `ca` (copied) for the server and, with
// `proxy_too`, for an https:// proxy: never libcurl's built-in bundle.
void TrustOnly(CURL* easy, const std::string& ca, bool proxy_too);

// Sends the transfer through `proxy_url` ("" for none), decided by the tool:
// libcurl's own reading of the proxy environment is switched off.
void RouteThrough(CURL* easy, const std::string& proxy_url);

}  // namespace meshgather
