// The HTTP client of a run: one libcurl share handle (connection cache, DNS
// cache, TLS sessions) and the settings' trust and credentials, applied to
// every request. Single-threaded.
#pragma once

#include <chrono>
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

// A credential that an exec plugin handed back.
struct ExecCredential {
  std::string token;
  std::string certData;  // PEM
  std::string keyData;   // PEM
  bool expires = false;
  std::chrono::system_clock::time_point expiry;
};

// Runs the exec plugin of `cfg` once, non-interactively (standard input is
// /dev/null; standard error goes to ours). Failure texts begin with "exec:"
// or name what the plugin's answer lacks; they never carry its output.
Result<ExecCredential> RunExecPlugin(const RestConfig& cfg);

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

  // The full URL of `path_and_query` as requests name it.
  std::string Url(const std::string& path_and_query) const;

  struct Impl;

 private:
  HttpClient() = default;
  std::unique_ptr<Impl> impl_;
};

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

// Go-style double-quoted text.
std::string QuoteGo(std::string_view s);

// The Retry-After seconds of a failed answer worth retrying (429 or >= 500
// with an integer header), or -1.
int RetryAfterSeconds(long status, const std::string& header);

// Sleeps between retries; replaceable so tests need not wait.
extern std::function<void(std::chrono::seconds)> retrySleep;

// In-cluster settings read from `dir` (the service-account directory)
// with the service address from the environment.
Result<std::shared_ptr<RestConfig>> InClusterConfigFrom(const std::string& dir);

// The service-account directory that loadInClusterConfig reads.
extern std::string serviceAccountDir;

}  // namespace meshgather
