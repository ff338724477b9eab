// The HTTP client of a run: one libcurl share handle (connection cache, DNS
// cache, TLS sessions) and the settings' trust and credentials, applied to
// every request. Single-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cluster/client.h"
#include "cluster/rest_config.h"

namespace meshgather {

// A response whose status and headers have arrived; the body is pulled from
// the network as the caller reads, so at most one network chunk is held.
// A connection that ends before the body is complete gives a read error.
class HttpResponse : public ReadCloser {
 public:
  virtual long status() const = 0;
  virtual const std::string& contentType() const = 0;  // "" when absent
  virtual const std::string& retryAfter() const = 0;   // "" when absent
  virtual int64_t contentLength() const = 0;           // -1 when unknown
  // Reads the rest of the body into `out` (sized up front from
  // Content-Length), stopping with an error beyond `limit` bytes.
  virtual Error ReadAll(std::string* out, size_t limit) = 0;
};

// The User-Agent of every request the tool makes, in client-go's form:
// "meshgather/<version> (linux/<arch>) kubernetes/unknown".
const std::string& UserAgent();

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> Create(const RestConfig& cfg);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET of `path_and_query` (an absolute path below the server address,
  // query already encoded) with the given Accept header. Returns once the
  // status and headers are in. Transport and credential failures read
  // `Get "<url>": <reason>`.
  Result<std::unique_ptr<HttpResponse>> Get(const std::string& path_and_query,
                                            const std::string& accept);

 private:
  struct Impl;
  // The full URL of `path_and_query` as requests and failures name it.
  std::string Url(const std::string& path_and_query) const;
  HttpClient() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshgather
