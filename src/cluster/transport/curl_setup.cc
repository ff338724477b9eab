/*
 * Sets a libcurl handle's trust and proxy options, replacing CA file and directory paths with one
 * bundle held in memory.
 */
#include "cluster/transport/curl_setup.h"

namespace meshgather {

void TrustOnly(CURL* easy, const std::string& ca, bool proxy_too) {
  // CURL_BLOB_COPY makes libcurl keep its own copy, so `ca` need not outlive the call.
  struct curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  if (proxy_too) {
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
}

void RouteThrough(CURL* easy, const std::string& proxy_url) {
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

}  // namespace meshgather
