#include "cluster/transport/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/fs.h"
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
std::string HeaderKeyEscape(std::string_view key) {
  return PercentEncode(key, "!#$&'*+^`|", false);
}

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
  struct curl_blob blob {
    const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY
  };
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
  std::string ca;           // PEM authorities: the cluster's, else the system's
  std::string connect_to;   // CURLOPT_CONNECT_TO entry, or empty
  bool gzip = true;         // ask for gzip and decode it
  std::string proxy;        // libcurl proxy address with credentials; "" direct
  std::string proxy_shown;  // the proxy without credentials, for messages
  std::string proxy_scheme;
  std::vector<std::string> secrets;  // never part of an error text
  std::string setup_error;           // when set, every request fails with it
};

// `text` with each of `secrets` replaced by "xxxxx".
std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos; (pos = text.find(s)) != std::string::npos;)
      text.replace(pos, s.size(), "xxxxx");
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

// Owners of libcurl's handles.
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareFree {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
using ShareHandle = std::unique_ptr<CURLSH, ShareFree>;

// An easy handle's place in a multi handle: removed again when this goes,
// which must be before either handle is cleaned up.
class MultiMembership {
 public:
  MultiMembership() = default;
  MultiMembership(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) multi_ = nullptr;
  }
  ~MultiMembership() { Leave(); }
  MultiMembership(MultiMembership&& o) noexcept : multi_(o.multi_), easy_(o.easy_) {
    o.multi_ = nullptr;
  }
  MultiMembership& operator=(MultiMembership&& o) noexcept {
    if (this != &o) {
      Leave();
      multi_ = std::exchange(o.multi_, nullptr);
      easy_ = o.easy_;
    }
    return *this;
  }
  bool joined() const { return multi_ != nullptr; }

 private:
  void Leave() {
    if (multi_) curl_multi_remove_handle(multi_, easy_);
    multi_ = nullptr;
  }
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
};

// The verb a failure names, from the request's method as Go's url.Error
// gives it: "GET" -> "Get", "POST" -> "Post".
std::string Verb(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + AsciiLower(method.substr(1));
}

// `lines` as libcurl's header list; an error when a line would split or end
// the header block.
Result<HeaderList> HeaderLines(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const auto& l : lines) {
    if (!SafeHeaderValue(l)) return Error::New("invalid characters in a request header");
    // Appends to the list it is given and returns its head.
    curl_slist* head = curl_slist_append(list.get(), l.c_str());
    if (!head) return Error::New("cannot set up an HTTP transfer");
    if (!list) list.reset(head);
  }
  return list;
}

}  // namespace

const std::string& UserAgent() {
  static const std::string agent =
      std::string("meshgather/") + kVersion + " (" + kPlatform + ") kubernetes/unknown";
  return agent;
}

struct HttpClient::Impl {
  RestConfig cfg;
  ShareHandle share;
  ParsedHost host;
  std::string base;         // scheme://authority-or-tls-name + prefix
  std::string host_header;  // "Host: ..." when the URL names another host
  Transport transport;
  std::string cert;  // PEM
  std::string key;   // PEM
  std::shared_ptr<Authenticator> auth;
  size_t body_limit = 0;  // Send's, for a client made by ForUrls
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

// One transfer: the request is made by Start, the answer read through the
// HttpResponse calls. Every wait stops when `ctx` is cancelled.
class CurlResponse : public HttpResponse {
 public:
  // `url` is what is requested with `method` ("GET", "POST"), `shown_url`
  // what failures name after the method's verb ("Get", "Post").
  CurlResponse(const Context& ctx, const std::string& method, std::string url,
               std::string shown_url)
      : ctx_(ctx), verb_(Verb(method)), url_(std::move(url)), shown_url_(std::move(shown_url)) {
    errbuf_[0] = '\0';
  }

  // The status line after the protocol: "404 Not Found", "200".
  const std::string& status_line() const { return status_line_; }

  ~CurlResponse() override { Release(); }

  long status() const override { return status_; }
  const std::string& content_type() const override { return content_type_; }
  const std::string& retry_after() const override { return retry_after_; }
  int64_t content_length() const override { return content_length_; }

  // Sets up the transfer over `transport` (which must outlive it), with
  // `body` when given (libcurl keeps a copy), and waits for the status and
  // headers.
  Error Start(CURLSH* share, HeaderList headers, const std::string* body,
              const Transport& transport, const std::string& cert_pem, const std::string& key_pem) {
    transport_ = &transport;
    headers_ = std::move(headers);
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) return Error::New("cannot set up an HTTP transfer");
    CURL* easy = easy_.get();
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlResponse::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    if (!transport.connect_to.empty()) {
      connect_to_.reset(curl_slist_append(nullptr, transport.connect_to.c_str()));
      if (!connect_to_) return Error::New("cannot set up an HTTP transfer");
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_.get());
    }
    RouteThrough(easy, transport.proxy);
    if (transport.gzip) {
      // Compressed answers are decoded as they arrive.
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    if (transport.insecure) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    } else {
      // Only these authorities: the cluster's, else the system roots; an
      // https:// proxy is trusted as the API server is.
      TrustOnly(easy, transport.ca, transport.proxy_scheme == "https");
    }
    if (!cert_pem.empty()) {
      struct curl_blob c {
        const_cast<char*>(cert_pem.data()), cert_pem.size(), CURL_BLOB_COPY
      };
      struct curl_blob k {
        const_cast<char*>(key_pem.data()), key_pem.size(), CURL_BLOB_COPY
      };
      curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &c);
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &k);
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
      if (transport.proxy_scheme == "https") {
        // The client certificate is offered to the proxy too.
        curl_easy_setopt(easy, CURLOPT_PROXY_SSLCERT_BLOB, &c);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSLCERTTYPE, "PEM");
        curl_easy_setopt(easy, CURLOPT_PROXY_SSLKEY_BLOB, &k);
        curl_easy_setopt(easy, CURLOPT_PROXY_SSLKEYTYPE, "PEM");
      }
    }
    membership_ = MultiMembership(multi_.get(), easy);
    if (!membership_.joined()) return Error::New("cannot set up an HTTP transfer");
    while (!headers_done_ && !done_) Step();
    if (done_ && result_ != CURLE_OK) return TransportError();
    if (!headers_done_) {
      // Finished without a final status line.
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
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
      self->status_ =
          sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      self->status_line_ = sp == std::string_view::npos ? "" : TrimSpace(line.substr(sp + 1));
      return len;
    }
    if (line.empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
      // A body decoded on the way has no known length.
      if (self->transport_->gzip && EqualFold(self->content_encoding_, "gzip"))
        self->content_length_ = -1;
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
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
  }

  void Step() {
    if (ctx_.Cancelled()) {
      done_ = true;
      interrupted_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    Collect();
    if (done_) return;
    if (mc != CURLM_OK) {
      done_ = true;
      result_ = CURLE_RECV_ERROR;
      return;
    }
    if (target_ != nullptr && target_n_ > 0) return;
    if (headers_done_ && target_ == nullptr && sink_ == nullptr) return;
    // A cancellation wakes the wait at once.
    curl_waitfd wake{ctx_.WakeFd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi_.get(), &wake, wake.fd >= 0 ? 1 : 0, 1000, nullptr);
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_.get()) {
        done_ = true;
        result_ = msg->data.result;
        if (status_ == 0) curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
      }
    }
  }

  Error TransportError() const {
    if (interrupted_) {
      return Error::WithCause(verb_ + " \"" + shown_url_ + "\": interrupted", InterruptedError(),
                              ErrorKind::kInterrupted);
    }
    if (header_too_large_ || (!headers_done_ && IsTooLarge(result_))) {
      return Error::New(verb_ + " \"" + shown_url_ + "\": response header too large (over " +
                        std::to_string(CURL_MAX_HTTP_HEADER) + " bytes)");
    }
    std::string reason = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    const Transport& t = *transport_;
    if (!t.proxy.empty()) {
      reason = Scrub(reason, t.secrets);
      if (FailedAtProxy()) reason = "proxyconnect " + t.proxy_shown + ": " + reason;
    }
    return Error::New(verb_ + " \"" + shown_url_ + "\": " + reason);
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
    curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    return connect_code != 200 && status_ == 0;
  }

  // Ends the transfer: the handles go in the order libcurl needs (the easy
  // handle leaves the multi handle, then each is cleaned up, then the lists
  // the easy handle pointed to), as the members' own order does when the
  // response is destroyed.
  void Release() {
    membership_ = MultiMembership();
    easy_.reset();
    multi_.reset();
    headers_.reset();
    connect_to_.reset();
  }

  Context ctx_;
  std::string verb_;
  std::string url_;
  std::string shown_url_;
  std::string status_line_;
  HeaderList headers_;
  HeaderList connect_to_;
  MultiHandle multi_;
  EasyHandle easy_;
  MultiMembership membership_;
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
ShareHandle NewShare() {
  ShareHandle share(curl_share_init());
  if (!share) return share;
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share;
}

// The trust and route of both kinds of client, set up here once.
//
// Trust: only the PEM authorities `ca`; when there are none (and the client
// is not insecure), the system's as Go finds them. When those cannot be
// found, every request fails with the reason.
void SetTrust(std::string ca, bool insecure, Transport* t) {
  t->insecure = insecure;
  t->ca = std::move(ca);
  if (!t->ca.empty() || insecure) return;
  auto roots = SystemRootsPem();
  if (roots.ok()) {
    t->ca = std::move(roots.value());
  } else {
    t->setup_error = "tls: failed to verify certificate: " + roots.error().message();
  }
}

// Route: through `proxy` when one is given (a cluster's proxy-url), else
// through the environment's proxy for `scheme`://`host`:`port` by Go's
// rules. A malformed proxy variable is the request's failure.
Error SetRoute(const std::optional<ProxyAddress>& proxy, const std::string& scheme,
               const std::string& host, const std::string& port, Transport* t) {
  std::optional<ProxyAddress> route = proxy;
  if (!route) {
    auto chosen = ProxyFromEnvironment(ProxyEnvironment::Current(), scheme, host, port);
    if (!chosen.ok()) return chosen.error();
    route = chosen.value();
  }
  if (!route) return Error();
  t->proxy = route->CurlUrl();
  t->proxy_shown = route->Shown();
  t->proxy_scheme = route->scheme;
  t->secrets = UserinfoSecrets(route->userinfo);
  return Error();
}

// Starts a `method` request of `url` (`shown_url` in failures) with
// `header_lines` and, when given, `body`, over `transport` (which must
// outlive the response), under `ctx`; returns once the status and headers
// are in. Failures read `<Verb> "<shown_url>": <reason>`.
Result<std::unique_ptr<CurlResponse>> StartTransfer(
    const Context& ctx, CURLSH* share, const std::string& method, const std::string& url,
    const std::string& shown_url, const std::vector<std::string>& header_lines,
    const std::string* body, const Transport& transport, const std::string& cert,
    const std::string& key) {
  auto fail = [&](const std::string& why) {
    return Error::New(Verb(method) + " \"" + shown_url + "\": " + why);
  };
  if (!transport.setup_error.empty()) return fail(transport.setup_error);
  auto headers = HeaderLines(header_lines);
  if (!headers.ok()) return fail(headers.error().message());
  auto resp = std::make_unique<CurlResponse>(ctx, method, url, shown_url);
  if (Error e = resp->Start(share, std::move(headers.value()), body, transport, cert, key)) {
    return e;
  }
  return resp;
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
  t.gzip = !cfg.disableCompression;
  std::string ca = cfg.caData;
  if (ca.empty() && !cfg.caFile.empty()) {
    if (Error e = ReadWholeFile(cfg.caFile, &ca)) return e;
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
  if (impl.host.hostname.empty())
    return Error::New("host must be a URL or a host:port pair: \"" + cfg.host + "\"");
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
      return Error::WithCause(
          "invalid 'proxy-url' " + Quote(RedactUrl(cfg.proxyUrl)) + ": " + parsed.error().message(),
          parsed.error());
    }
    proxy = parsed.value();
  }
  // One server: the trust and route are set up once, and what cannot be
  // set up is every request's failure.
  SetTrust(std::move(ca), cfg.insecure, &t);
  if (Error e = SetRoute(proxy, impl.host.scheme, impl.host.hostname, impl.host.port, &t)) {
    t.setup_error = e.message();
  }
  impl.share = NewShare();
  if (!impl.share) return Error::New("cannot set up the HTTP connection cache");
  return client;
}

Result<std::shared_ptr<HttpClient>> HttpClient::ForUrls(std::string ca, size_t body_limit) {
  if (!CurlReady()) return Error::New("cannot initialise libcurl");
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->impl_ = std::make_unique<Impl>();
  Impl& impl = *client->impl_;
  // The route depends on each request's URL: Send sets it.
  SetTrust(std::move(ca), false, &impl.transport);
  impl.transport.gzip = false;
  impl.body_limit = body_limit;
  impl.share = NewShare();
  if (!impl.share) return Error::New("cannot set up the HTTP connection cache");
  return client;
}

Result<HttpAnswer> HttpClient::Send(const Context& ctx, const HttpRequest& req) {
  Impl& impl = *impl_;
  const std::string shown = RedactUrl(req.url, "***");
  // The route of this URL over the client's trust.
  Transport t = impl.transport;
  UrlParts target = SplitUrl(req.url);
  std::string scheme = target.scheme.empty() ? "https" : AsciiLower(target.scheme);
  if (t.setup_error.empty()) {
    if (Error e = SetRoute(std::nullopt, scheme, target.host, target.port, &t)) {
      t.setup_error = e.message();
    }
  }
  std::vector<std::string> lines = req.headers;
  lines.push_back("User-Agent: " + UserAgent());
  const bool post = req.method == "POST";
  auto resp = StartTransfer(ctx, impl.share.get(), post ? "POST" : "GET", req.url, shown, lines,
                            post ? &req.body : nullptr, t, "", "");
  if (!resp.ok()) return resp.error();
  CurlResponse& r = *resp.value();
  HttpAnswer answer;
  answer.status = r.status();
  answer.statusText = r.status_line();
  if (answer.statusText.empty() ||
      answer.statusText.find_first_not_of("0123456789") == std::string::npos) {
    answer.statusText = std::to_string(answer.status);
  }
  answer.contentType = r.content_type();
  if (Error e = r.ReadInto(&answer.body, impl.body_limit, true)) return e;
  return answer;
}

std::string HttpClient::Url(const std::string& path_and_query) const {
  std::string url = impl_->base;
  const ParsedHost& h = impl_->host;
  if (impl_->cfg.tlsServerName.empty() || h.scheme != "https") return url + path_and_query;
  // Requests name the server by its real address.
  return h.scheme + "://" + h.authority + h.prefix + path_and_query;
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Get(const Context& ctx,
                                                      const std::string& path_and_query,
                                                      const std::string& accept) {
  Impl& impl = *impl_;
  std::string shown_url = Url(path_and_query);
  if (!impl.transport.setup_error.empty()) {
    return Error::New("Get \"" + shown_url + "\": " + impl.transport.setup_error);
  }
  Credentials used;
  if (impl.auth) {
    auto current = impl.auth->Current(ctx);
    if (!current.ok()) {
      return Error::WithCause("Get \"" + shown_url + "\": " + current.error().message(),
                              current.error());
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
    for (const auto& v : vals)
      lines.push_back("Impersonate-Extra-" + HeaderKeyEscape(k) + ": " + v);
  }
  auto resp = StartTransfer(ctx, impl.share.get(), "GET", impl.base + path_and_query, shown_url,
                            lines, nullptr, impl.transport, cert, key);
  if (!resp.ok()) return resp.error();
  if (resp.value()->status() == 401 && impl.auth) impl.auth->Unauthorized(used);
  return std::unique_ptr<HttpResponse>(std::move(resp.value()));
}

}  // namespace meshgather
