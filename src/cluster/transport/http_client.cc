#include "cluster/transport/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/version.h"
#include "cluster/transport/proxy.h"
#include "cluster/transport/system_roots.h"
#include "cluster/transport/url.h"

namespace meshgather {

namespace {

#if defined(__x86_64__)
constexpr char kPlatform[] = "linux/amd64";
#elif defined(__aarch64__)
constexpr char kPlatform[] = "linux/arm64";
#else
constexpr char kPlatform[] = "linux/unknown";
#endif


bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos &&
         v.find('\0') == std::string_view::npos;
}

// Header names: keep token characters, percent-encode the rest (the
// impersonation extra keys may hold anything).
std::string HeaderKeyEscape(std::string_view key) { return PercentEncode(key, "!#$&'*+^`|", false); }

struct ParsedHost {
  std::string scheme;
  std::string authority;  // as written: [userinfo@]host[:port]
  std::string hostname;   // without brackets
  std::string port;       // may be empty
  std::string prefix;     // path prefix without trailing "/"
};

ParsedHost ParseHost(const std::string& host) {
  UrlParts u = SplitUrl(host);
  ParsedHost p;
  p.scheme = u.scheme.empty() ? "https" : u.scheme;
  p.authority = u.authority;
  p.hostname = u.host;
  p.port = u.port;
  p.prefix = u.rest;
  while (!p.prefix.empty() && p.prefix.back() == '/') p.prefix.pop_back();
  return p;
}

// Trusts only the PEM authorities in `ca` (copied) for the server and, with
// `proxy_too`, for an https:// proxy: never libcurl's built-in bundle.
void TrustOnly(CURL* easy, const std::string& ca, bool proxy_too) {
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

// Sends the transfer through `proxy_url` ("" for none), decided by the tool:
// libcurl's own reading of the proxy environment is switched off.
void RouteThrough(CURL* easy, const std::string& proxy_url) {
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

// How every request of a client travels: trust, route, compression.
struct Transport {
  bool insecure = false;
  std::string ca;          // PEM authorities: the cluster's, else the system's
  std::string connect_to;  // CURLOPT_CONNECT_TO entry, or empty
  bool gzip = true;        // ask for gzip and decode it
  std::string proxy;       // libcurl proxy address with credentials; "" direct
  std::string proxy_shown; // the proxy without credentials, for messages
  std::string proxy_scheme;
  std::vector<std::string> secrets;  // never part of an error text
  std::string setup_error;  // when set, every request fails with it
};

// `text` with each of `secrets` replaced by "xxxxx".
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos; (pos = text.find(s)) != std::string::npos;) text.replace(pos, s.size(), "xxxxx");
  }
  return text;
}

// The password of "user:password" user information, raw and
// percent-decoded.
std::vector<std::string> UserinfoSecrets(const std::string& userinfo) {
  std::vector<std::string> out;
  size_t colon = userinfo.find(':');
  if (colon == std::string::npos || colon + 1 >= userinfo.size()) return out;
  std::string raw = userinfo.substr(colon + 1);
  out.push_back(raw);
  std::string decoded = PercentDecode(raw, false);
  if (decoded != raw) out.push_back(decoded);
  return out;
}

}  // namespace

const std::string& UserAgent() {
  static const std::string agent = std::string("meshgather/") + kVersion + " (" + kPlatform + ") kubernetes/unknown";
  return agent;
}

struct HttpClient::Impl {
  RestConfig cfg;
  CURLSH* share = nullptr;
  ParsedHost host;
  std::string base;           // scheme://authority-or-tls-name + prefix
  std::string host_header;    // "Host: ..." when the URL names another host
  Transport transport;
  std::string cert;           // PEM
  std::string key;            // PEM
  std::shared_ptr<Authenticator> auth;
  size_t body_limit = 0;  // Send's, for a client made by ForUrls

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// Body bytes taken from the network by every transfer of the process.
std::atomic<uint64_t> received{0};

// How libcurl reports a header line over its limit: "Out of memory" before
// 8.x, a code of its own since.
bool IsTooLarge(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  return code == CURLE_OUT_OF_MEMORY;
}

class CurlResponse : public HttpResponse {
 public:
  // `url` is what is requested, `shown_url` what failures name after
  // `method` ("Get", "Post").
  CurlResponse(std::string url, std::string shown_url, std::string method = "Get")
      : url_(std::move(url)), shown_url_(std::move(shown_url)), method_(std::move(method)) {
    errbuf_[0] = '\0';
  }

  // The status line after the protocol: "404 Not Found", "200".
  const std::string& status_line() const { return status_line_; }

  // Makes the request a POST of `body` (copied); before Start.
  void SetPostBody(const std::string& body) { post_body_ = body; post_ = true; }
  ~CurlResponse() override { Release(); }

  long status() const override { return status_; }
  const std::string& content_type() const override { return content_type_; }
  const std::string& retry_after() const override { return retry_after_; }
  int64_t content_length() const override { return content_length_; }

  // Sets up the transfer; `headers` is taken over.
  Error Start(CURLSH* share, curl_slist* headers, const Transport& transport,
              const std::string& cert_pem, const std::string& key_pem) {
    transport_ = &transport;
    headers_ = headers;
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return Error::New("cannot set up an HTTP transfer");
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_SHARE, share);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (post_) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body_.size()));
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, post_body_.c_str());
    }
    if (!transport.connect_to.empty()) {
      connect_to_ = curl_slist_append(nullptr, transport.connect_to.c_str());
      curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
    }
    RouteThrough(easy_, transport.proxy);
    if (transport.gzip) {
      // Compressed answers are decoded as they arrive.
      curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    if (transport.insecure) {
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    } else {
      // Only these authorities: the cluster's, else the system roots; an
      // https:// proxy is trusted as the API server is.
      TrustOnly(easy_, transport.ca, transport.proxy_scheme == "https");
    }
    if (!cert_pem.empty()) {
      struct curl_blob c{const_cast<char*>(cert_pem.data()), cert_pem.size(), CURL_BLOB_COPY};
      struct curl_blob k{const_cast<char*>(key_pem.data()), key_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_SSLCERT_BLOB, &c);
      curl_easy_setopt(easy_, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(easy_, CURLOPT_SSLKEY_BLOB, &k);
      curl_easy_setopt(easy_, CURLOPT_SSLKEYTYPE, "PEM");
      if (transport.proxy_scheme == "https") {
        // The client certificate is offered to the proxy too.
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSLCERT_BLOB, &c);
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSLCERTTYPE, "PEM");
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSLKEY_BLOB, &k);
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSLKEYTYPE, "PEM");
      }
    }
    curl_multi_add_handle(multi_, easy_);
    added_ = true;
    while (!headers_done_ && !done_) Step();
    if (done_ && result_ != CURLE_OK) return TransportError();
    if (!headers_done_) {
      // Finished without a final status line.
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    }
    return Error();
  }

  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    if (closed_) {
      r.err = Error::New("read on closed response body");
      return r;
    }
    if (len == 0) return r;
    if (pending_off_ < pending_.size()) {
      size_t n = std::min(len, pending_.size() - pending_off_);
      std::memcpy(buf, pending_.data() + pending_off_, n);
      pending_off_ += n;
      if (pending_off_ == pending_.size()) {
        pending_.clear();
        pending_off_ = 0;
      }
      r.n = n;
      return r;
    }
    target_ = buf;
    target_len_ = len;
    target_n_ = 0;
    Resume();
    while (target_n_ == 0 && !done_) Step();
    target_ = nullptr;
    r.n = target_n_;
    if (r.n == 0 && done_) {
      if (result_ != CURLE_OK) {
        r.err = TransportError();
      } else {
        r.eof = true;
      }
    }
    return r;
  }

  Error ReadAll(std::string* out, size_t limit) override { return ReadInto(out, limit, false); }

  // Reads the rest of the body into `out`; beyond `limit` bytes it stops
  // with an error, or with `truncate` keeps the first `limit` bytes.
  Error ReadInto(std::string* out, size_t limit, bool truncate) {
    out->clear();
    if (content_length_ > 0) {
      // Sized up front, but never trusting the header with more than 1 GiB.
      constexpr int64_t kMaxReserve = int64_t{1} << 30;
      out->reserve(static_cast<size_t>(
          std::min<int64_t>({content_length_, static_cast<int64_t>(limit), kMaxReserve})));
    }
    out->append(pending_, pending_off_, std::string::npos);
    pending_.clear();
    pending_off_ = 0;
    sink_ = out;
    sink_limit_ = limit;
    Resume();
    while (!done_) Step();
    sink_ = nullptr;
    if (over_limit_ && truncate) return Error();
    if (over_limit_) return Error::New("response body from " + shown_url_ + " is too large");
    if (result_ != CURLE_OK) return TransportError();
    return Error();
  }

  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    Release();
    return Error();
  }

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    size_t len = size * n;
    // libcurl refuses a single header line over its limit with a misleading
    // "Out of memory"; the whole block is held to the same limit here, so
    // both read as what they are.
    self->header_bytes_ += len;
    if (self->header_bytes_ > CURL_MAX_HTTP_HEADER) {
      self->header_too_large_ = true;
      return 0;  // aborts the transfer
    }
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response begins (after 1xx answers): forget earlier headers.
      self->content_type_.clear();
      self->retry_after_.clear();
      self->content_encoding_.clear();
      self->content_length_ = -1;
      self->header_bytes_ = len;
      size_t sp = line.find(' ');
      self->status_ = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      self->status_line_ = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
      return len;
    }
    if (line.empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
      // A body decoded on the way has no known length.
      if (self->transport_->gzip && EqualFold(self->content_encoding_, "gzip")) self->content_length_ = -1;
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "Content-Type")) {
      self->content_type_ = value;
    } else if (EqualFold(name, "Retry-After")) {
      self->retry_after_ = value;
    } else if (EqualFold(name, "Content-Encoding")) {
      self->content_encoding_ = value;
    } else if (EqualFold(name, "Content-Length")) {
      char* end = nullptr;
      long long v = std::strtoll(value.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) self->content_length_ = v;
    }
    return len;
  }

  static size_t OnWrite(char* p, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    size_t len = size * n;
    self->headers_done_ = true;
    if (self->sink_) {
      if (self->sink_->size() + len > self->sink_limit_) {
        self->sink_->append(p, self->sink_limit_ - self->sink_->size());
        self->over_limit_ = true;
        return 0;  // aborts the transfer
      }
      self->sink_->append(p, len);
      received += len;
      return len;
    }
    if (self->target_ == nullptr || self->target_n_ == self->target_len_) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t room = self->target_len_ - self->target_n_;
    size_t take = std::min(room, len);
    std::memcpy(self->target_ + self->target_n_, p, take);
    self->target_n_ += take;
    if (take < len) self->pending_.assign(p + take, len - take);
    received += len;
    return len;
  }

  void Resume() {
    if (paused_ && !done_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

  void Step() {
    if (Interrupted()) {
      done_ = true;
      interrupted_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    Collect();
    if (done_) return;
    if (mc != CURLM_OK) {
      done_ = true;
      result_ = CURLE_RECV_ERROR;
      return;
    }
    if (target_ != nullptr && target_n_ > 0) return;
    if (headers_done_ && target_ == nullptr && sink_ == nullptr) return;
    // An interruption wakes the wait at once.
    curl_waitfd wake{InterruptFd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi_, &wake, wake.fd >= 0 ? 1 : 0, 1000, nullptr);
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
        if (status_ == 0) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
      }
    }
  }

  Error TransportError() const {
    if (interrupted_) {
      return Error::WithCause("Get \"" + shown_url_ + "\": interrupted", InterruptedError(),
                              ErrorKind::kInterrupted);
    }
    if (header_too_large_ || (!headers_done_ && IsTooLarge(result_))) {
      return Error::New("Get \"" + shown_url_ + "\": response header too large (over " +
                        std::to_string(CURL_MAX_HTTP_HEADER) + " bytes)");
    }
    std::string reason = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    const Transport& t = *transport_;
    if (!t.proxy.empty()) {
      reason = Scrub(reason, t.secrets);
      if (FailedAtProxy()) reason = "proxyconnect " + t.proxy_shown + ": " + reason;
    }
    return Error::New(method_ + " \"" + shown_url_ + "\": " + reason);
  }

  // Whether a failed transfer never got past the proxy: it could not be
  // reached, refused or failed the tunnel, or its own TLS failed.
  bool FailedAtProxy() const {
    if (result_ == CURLE_COULDNT_RESOLVE_PROXY || result_ == CURLE_PROXY ||
        result_ == CURLE_COULDNT_CONNECT) {
      return true;
    }
    const std::string& scheme = transport_->proxy_scheme;
    if (scheme != "http" && scheme != "https") return false;
    long connect_code = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    return connect_code != 200 && status_ == 0;
  }

  void Release() {
    if (easy_) {
      if (added_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (multi_) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    if (headers_) {
      curl_slist_free_all(headers_);
      headers_ = nullptr;
    }
    if (connect_to_) {
      curl_slist_free_all(connect_to_);
      connect_to_ = nullptr;
    }
  }

  std::string url_;
  std::string shown_url_;
  std::string method_;
  bool post_ = false;
  std::string post_body_;
  std::string status_line_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  bool added_ = false;
  bool closed_ = false;
  char errbuf_[CURL_ERROR_SIZE];

  bool headers_done_ = false;
  bool done_ = false;
  bool interrupted_ = false;
  size_t header_bytes_ = 0;  // of the current response's header block
  bool header_too_large_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  std::string content_type_;
  std::string retry_after_;
  std::string content_encoding_;
  const Transport* transport_ = nullptr;
  int64_t content_length_ = -1;

  char* target_ = nullptr;
  size_t target_len_ = 0;
  size_t target_n_ = 0;
  std::string pending_;
  size_t pending_off_ = 0;
  std::string* sink_ = nullptr;
  size_t sink_limit_ = 0;
  bool over_limit_ = false;
};

}  // namespace

uint64_t HttpBytesReceived() { return received.load(std::memory_order_relaxed); }

HttpClient::~HttpClient() = default;

namespace {

// libcurl's process-wide set-up, once; false when it failed.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A share handle for a client's transfers: connections, DNS and TLS
// sessions.
CURLSH* NewShare() {
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

// The route of `proxy` into `t`.
void UseProxy(const ProxyAddress& proxy, Transport* t) {
  t->proxy = proxy.CurlUrl();
  t->proxy_shown = proxy.Shown();
  t->proxy_scheme = proxy.scheme;
  t->secrets = UserinfoSecrets(proxy.userinfo);
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::Create(const RestConfig& cfg,
                                                      std::shared_ptr<Authenticator> auth) {
  if (!CurlReady()) return Error::New("cannot initialise libcurl");
  if (cfg.insecure && (!cfg.caFile.empty() || !cfg.caData.empty())) {
    return Error::New("specifying a root certificates file with the insecure flag is not allowed");
  }
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->impl_ = std::make_unique<Impl>();
  Impl& impl = *client->impl_;
  impl.cfg = cfg;
  impl.auth = std::move(auth);
  Transport& t = impl.transport;
  t.insecure = cfg.insecure;
  t.gzip = !cfg.disableCompression;
  t.ca = cfg.caData;
  if (t.ca.empty() && !cfg.caFile.empty()) {
    if (Error e = ReadWholeFile(cfg.caFile, &t.ca)) return e;
  }
  if (t.ca.empty() && !t.insecure) {
    // No authority named: the system's, as Go finds them.
    auto roots = SystemRootsPem();
    if (roots.ok()) {
      t.ca = std::move(roots.value());
    } else {
      t.setup_error = "tls: failed to verify certificate: " + roots.error().message();
    }
  }
  impl.cert = cfg.certData;
  if (impl.cert.empty() && !cfg.certFile.empty()) {
    if (Error e = ReadWholeFile(cfg.certFile, &impl.cert)) return e;
  }
  impl.key = cfg.keyData;
  if (impl.key.empty() && !cfg.keyFile.empty()) {
    if (Error e = ReadWholeFile(cfg.keyFile, &impl.key)) return e;
  }
  if (impl.cert.empty() != impl.key.empty()) {
    return Error::New("tls: client certificate and key must both be given");
  }
  impl.host = ParseHost(cfg.host);
  if (impl.host.hostname.empty()) return Error::New("host must be a URL or a host:port pair: \"" + cfg.host + "\"");
  if (!cfg.tlsServerName.empty() && impl.host.scheme == "https") {
    // Verify the server against another name than the one we dial: the URL
    // names the TLS name (SNI and certificate check use it), CONNECT_TO
    // sends the connection to the real address, and the Host header keeps
    // the real authority.
    std::string port = impl.host.port.empty() ? "443" : impl.host.port;
    std::string tls_host = BracketHost(cfg.tlsServerName);
    impl.base = impl.host.scheme + "://" + tls_host + ":" + port + impl.host.prefix;
    t.connect_to = tls_host + ":" + port + ":" + BracketHost(impl.host.hostname) + ":" + port;
    impl.host_header = "Host: " + impl.host.authority;
  } else {
    impl.base = impl.host.scheme + "://" + impl.host.authority + impl.host.prefix;
  }
  // The route: the cluster's proxy for every request, else the
  // environment's by Go's rules.
  std::optional<ProxyAddress> proxy;
  if (!cfg.proxyUrl.empty()) {
    auto parsed = ParseClusterProxyUrl(cfg.proxyUrl);
    if (!parsed.ok()) {
      return Error::WithCause("invalid 'proxy-url' " + Quote(RedactUrl(cfg.proxyUrl)) + ": " +
                                  parsed.error().message(),
                              parsed.error());
    }
    proxy = parsed.value();
  } else {
    ProxyEnvironment env = ProxyEnvironment::Current();
    auto chosen = ProxyFromEnvironment(env, impl.host.scheme, impl.host.hostname, impl.host.port);
    if (!chosen.ok()) {
      t.setup_error = chosen.error().message();
    } else {
      proxy = chosen.value();
    }
  }
  if (proxy) UseProxy(*proxy, &t);
  impl.share = NewShare();
  if (!impl.share) return Error::New("cannot set up the HTTP connection cache");
  return client;
}

Result<std::shared_ptr<HttpClient>> HttpClient::ForUrls(std::string ca, size_t body_limit) {
  if (!CurlReady()) return Error::New("cannot initialise libcurl");
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->impl_ = std::make_unique<Impl>();
  Impl& impl = *client->impl_;
  impl.transport.ca = std::move(ca);
  impl.transport.gzip = false;
  impl.body_limit = body_limit;
  impl.share = NewShare();
  if (!impl.share) return Error::New("cannot set up the HTTP connection cache");
  return client;
}

Result<HttpAnswer> HttpClient::Send(const HttpRequest& req) {
  Impl& impl = *impl_;
  const std::string method = req.method == "POST" ? "Post" : "Get";
  const std::string shown = RedactUrl(req.url, "***");
  auto fail = [&](const std::string& why) { return Error::New(method + " \"" + shown + "\": " + why); };
  // Trust and route as for the API server: the given authorities, else the
  // system roots as Go finds them; the environment's proxy by Go's rules.
  Transport t = impl.transport;
  if (t.ca.empty()) {
    auto roots = SystemRootsPem();
    if (!roots.ok()) return fail("tls: failed to verify certificate: " + roots.error().message());
    t.ca = std::move(roots.value());
  }
  UrlParts target = SplitUrl(req.url);
  std::string scheme = target.scheme.empty() ? "https" : AsciiLower(target.scheme);
  auto proxy = ProxyFromEnvironment(ProxyEnvironment::Current(), scheme, target.host, target.port);
  if (!proxy.ok()) return fail(proxy.error().message());
  if (proxy.value()) UseProxy(*proxy.value(), &t);
  curl_slist* headers = nullptr;
  std::vector<std::string> lines = req.headers;
  lines.push_back("User-Agent: " + UserAgent());
  for (const auto& l : lines) {
    if (!SafeHeaderValue(l)) {
      curl_slist_free_all(headers);
      return fail("invalid characters in a request header");
    }
    headers = curl_slist_append(headers, l.c_str());
  }
  CurlResponse resp(req.url, shown, method);
  if (method == "Post") resp.SetPostBody(req.body);
  if (Error e = resp.Start(impl.share, headers, t, "", "")) return e;
  HttpAnswer answer;
  answer.status = resp.status();
  answer.statusText = resp.status_line();
  if (answer.statusText.empty() || answer.statusText.find_first_not_of("0123456789") == std::string::npos) {
    answer.statusText = std::to_string(answer.status);
  }
  answer.contentType = resp.content_type();
  if (Error e = resp.ReadInto(&answer.body, impl.body_limit, true)) return e;
  return answer;
}

std::string HttpClient::Url(const std::string& path_and_query) const {
  std::string url = impl_->base;
  const ParsedHost& h = impl_->host;
  if (impl_->cfg.tlsServerName.empty() || h.scheme != "https") return url + path_and_query;
  // Requests name the server by its real address.
  return h.scheme + "://" + h.authority + h.prefix + path_and_query;
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Get(const std::string& path_and_query,
                                                      const std::string& accept) {
  Impl& impl = *impl_;
  std::string shown_url = Url(path_and_query);
  if (!impl.transport.setup_error.empty()) {
    return Error::New("Get \"" + shown_url + "\": " + impl.transport.setup_error);
  }
  Credentials used;
  if (impl.auth) {
    auto current = impl.auth->Current();
    if (!current.ok()) {
      return Error::WithCause("Get \"" + shown_url + "\": " + current.error().message(), current.error());
    }
    used = std::move(current.value());
  }
  const std::string& authorization = used.authorization;
  const std::string& cert = used.certPem.empty() ? impl.cert : used.certPem;
  const std::string& key = used.certPem.empty() ? impl.key : used.keyPem;
  std::vector<std::string> lines;
  lines.push_back("Accept: " + accept);
  lines.push_back("User-Agent: " + UserAgent());
  if (!impl.host_header.empty()) lines.push_back(impl.host_header);
  if (!authorization.empty()) {
    if (!SafeHeaderValue(authorization)) {
      return Error::New("Get \"" + shown_url + "\": invalid characters in the credentials");
    }
    lines.push_back("Authorization: " + authorization);
  }
  const RestConfig& cfg = impl.cfg;
  if (!cfg.impersonateUser.empty()) lines.push_back("Impersonate-User: " + cfg.impersonateUser);
  if (!cfg.impersonateUid.empty()) lines.push_back("Impersonate-Uid: " + cfg.impersonateUid);
  for (const auto& g : cfg.impersonateGroups) lines.push_back("Impersonate-Group: " + g);
  for (const auto& [k, vals] : cfg.impersonateExtra) {
    for (const auto& v : vals) lines.push_back("Impersonate-Extra-" + HeaderKeyEscape(k) + ": " + v);
  }
  curl_slist* headers = nullptr;
  for (const auto& l : lines) {
    if (!SafeHeaderValue(l)) {
      curl_slist_free_all(headers);
      return Error::New("Get \"" + shown_url + "\": invalid characters in a request header");
    }
    headers = curl_slist_append(headers, l.c_str());
  }
  auto resp = std::make_unique<CurlResponse>(impl.base + path_and_query, shown_url);
  if (Error e = resp->Start(impl.share, headers, impl.transport, cert, key)) return e;
  if (resp->status() == 401 && impl.auth) impl.auth->Unauthorized(used);
  return std::unique_ptr<HttpResponse>(std::move(resp));
}

}  // namespace meshgather
