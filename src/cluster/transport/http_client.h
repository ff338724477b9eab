// The HTTP client of a run: one libcurl share handle (connection cache, DNS
// cache, TLS sessions), the settings' trust and route, and the credentials
// of an Authenticator, applied to every request. Single-threaded. Both
// kinds of client (Create for the API server, ForUrls for servers named by
// URL) set up their trust and route the same way, and every request waits
// under the Context of its call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cluster/rest_config.h"
#include "cluster/transport/authenticator.h"

namespace meshgather {

// A response whose status and headers have arrived; the body is pulled from
// the network as the caller reads, so at most one network chunk is held.
// A connection that ends before the body is complete gives a read error, and
// so does the cancellation of the request's Context.
class HttpResponse : public ReadCloser {
 public:
  virtual long status() const = 0;
  virtual const std::string& content_type() const = 0;  // "" when absent
  virtual const std::string& retry_after() const = 0;   // "" when absent
  virtual int64_t content_length() const = 0;           // -1 when unknown
  // Reads the rest of the body into `out` (sized up front from
  // Content-Length), stopping with an error beyond `limit` bytes.
  virtual Error ReadAll(std::string* out, size_t limit) = 0;
};

// A request sent whole and answered whole, to a server named by its URL.
struct HttpRequest {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;                   // absolute
  std::vector<std::string> headers;  // "Name: value"; the User-Agent is added
  std::string body;                  // sent with POST
};

struct HttpAnswer {
  long status = 0;
  std::string statusText;  // "404 Not Found"; the code alone without a reason phrase
  std::string contentType;
  std::string body;  // at most the client's body limit; the rest is not read
};

// Body bytes (decoded) that every HttpClient of the process has received so
// far (cluster/client.h passes it on).
uint64_t HttpBytesReceived();

// The User-Agent of every request the tool makes, in client-go's form:
// "meshgather/<version> (linux/<arch>) kubernetes/unknown".
const std::string& UserAgent();

class HttpClient {
 public:
  // A client for `cfg`'s server, trust and route. Each request carries the
  // credentials of `auth` (none when null) over `cfg`'s client certificate,
  // and a 401 answer is reported to it.
  static Result<std::shared_ptr<HttpClient>> Create(const RestConfig& cfg,
                                                    std::shared_ptr<Authenticator> auth);
  ~HttpClient();
  // A client for servers named by the URLs of its requests (the OIDC
  // issuer): it trusts only `ca` (PEM), or the system roots when it is
  // empty, as Create does, and takes the environment's proxy for each
  // URL's host. Answers are kept up to `body_limit` bytes.
  static Result<std::shared_ptr<HttpClient>> ForUrls(std::string ca, size_t body_limit);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET of `path_and_query` (an absolute path below the server address,
  // query already encoded) with the given Accept header, under `ctx`: the
  // credentials are asked for under it, and the transfer (reading the body
  // too) stops with "interrupted" once it is cancelled. Returns once the
  // status and headers are in. Transport and credential failures read
  // `Get "<url>": <reason>`.
  Result<std::unique_ptr<HttpResponse>> Get(const Context& ctx, const std::string& path_and_query,
                                            const std::string& accept);

  // Sends `req` (a client made by ForUrls) under `ctx` and reads the whole
  // answer. Every failure names the verb of the request's method and its
  // URL, a password in the URL shown as "***": `Get "<url>": <reason>` for
  // a GET, `Post "<url>": <reason>` for a POST.
  Result<HttpAnswer> Send(const Context& ctx, const HttpRequest& req);

 private:
  struct Impl;
  // The full URL of `path_and_query` as requests and failures name it.
  std::string Url(const std::string& path_and_query) const;
  HttpClient() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshgather
