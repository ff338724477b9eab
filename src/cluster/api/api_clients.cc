/*
 * Implements the Kubernetes API clients for listing objects, discovering resources and streaming
 * pod logs on top of a shared HttpClient. Every request goes through one GET helper that repeats
 * answers asking for a retry; the clients then turn a non-2xx answer into an error or hand the
 * body to a parser or to the caller. Discovery asks for the aggregated form first and falls back,
 * by the answer's content type, to one document per group/version. Losing some group/versions does
 * not discard the others: the result then carries both lists and an error. Only log requests are
 * paced by a token bucket.
 */
#include "cluster/api/api_clients.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "base/context.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/transport/url.h"

namespace meshgather {

std::function<void(const Context&, std::chrono::seconds)> retrySleep = [](const Context& ctx,
                                                                          std::chrono::seconds s) {
  // Cut short by a cancellation: the request after it then fails at once.
  IgnoreError(ctx.Sleep(s), "the next request reports the cancellation");
};

// Listed in order of preference; a server that knows neither aggregated version can answer with
// plain JSON, so the content type of the answer decides how it is parsed.
const char kAggregatedDiscoveryAccept[] =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,"
    "application/json";

namespace {

constexpr int kMaxRetries = 10;
constexpr size_t kMaxErrorBody = 1 << 20;
constexpr size_t kMaxDiscoveryBody = size_t{8} << 30;

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// GET with the Retry-After rule: 429 and >= 500 answers carrying an integer
// Retry-After are tried again after that many seconds, at most 10 times.
Result<std::unique_ptr<HttpResponse>> GetWithRetries(const Context& ctx, HttpClient& http,
                                                     const std::string& path,
                                                     const std::string& accept,
                                                     TokenBucket* bucket) {
  // Attempt 0 is the first request, so ten retries make at most eleven requests.
  for (int attempt = 0;; ++attempt) {
    // Taken inside the loop, so retries are paced like first requests.
    if (bucket) bucket->Take(ctx);
    auto resp = http.Get(ctx, path, accept);
    if (!resp.ok()) return resp;
    HttpResponse& r = *resp.value();
    int wait = RetryAfterSeconds(r.status(), r.retry_after());
    // A negative wait means the answer is not to be retried. An answer that still asks for a retry
    // after the last attempt is returned as it is, and the caller reports its status.
    if (wait < 0 || attempt >= kMaxRetries) return resp;
    // This answer is given up for a new one, so its transfer is ended before the wait, not held
    // open through it.
    IgnoreError(r.Close(), "closing a response only ends its transfer");
    retrySleep(ctx, std::chrono::seconds(wait));
  }
}

// The failure of a non-2xx answer. With `decode_status`, a Kubernetes
// Status body gives its message; otherwise the status-code texts apply.
Error FailedAnswer(HttpResponse& r, bool decode_status, const std::string& suffix) {
  std::string body;
  if (decode_status) {
    // A body that breaks off is emptied, so that no message is decoded from half a document.
    if (Error e = r.ReadAll(&body, kMaxErrorBody)) body.clear();
    std::string message;
    if (DecodeStatusMessage(body, &message)) {
      // The server's own message stands alone; the suffix is added only to the status-code text
      // below.
      return Error::New(message, ErrorKind::kStatus, static_cast<int>(r.status()));
    }
  } else {
    // Only the first 2048 bytes count.
    body.resize(2048);
    size_t got = 0;
    // A single Read may deliver less than asked, so reading goes on until the buffer is full, the
    // body ends or it fails. A failure keeps what has arrived, as the status is the real error
    // here.
    while (got < body.size()) {
      ReadResult rr = r.Read(body.data() + got, body.size() - got);
      got += rr.n;
      if (rr.eof || rr.err) break;
    }
    // Drops the unused zero bytes of the buffer, which would otherwise count as part of the
    // server's text.
    body.resize(got);
  }
  std::string text = StatusCodeText(r.status(), ServerText(r.content_type(), body)) + suffix;
  IgnoreError(r.Close(), "closing a response only ends its transfer");
  return Error::New(std::move(text), ErrorKind::kStatus, static_cast<int>(r.status()));
}

// ---- dynamic client ----

class HttpDynamicClient : public DynamicClient {
 public:
  explicit HttpDynamicClient(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}

  Result<std::unique_ptr<UnstructuredList>> List(const Context& ctx,
                                                 const GroupVersionResource& gvr,
                                                 const std::string& ns, Writer& spool,
                                                 ItemConsumer* consumer) override {
    // An empty namespace is valid and leaves the namespace part out of the path, which lists
    // across all namespaces or a cluster-scoped resource.
    if (!ns.empty()) {
      auto problems = PathSegmentProblems(ns);
      if (!problems.empty()) {
        return Error::New("invalid namespace " + Quote(ns) + ": " + BracketedList(problems));
      }
    }
    // The core group has no name and lives under /api, all others under /apis: deployments of
    // apps/v1 in namespace web become /apis/apps/v1/namespaces/web/deployments.
    std::string path = gvr.group.empty() ? "/api" : "/apis/" + PathEscape(gvr.group);
    path += "/" + PathEscape(gvr.version);
    if (!ns.empty()) path += "/namespaces/" + PathEscape(ns);
    path += "/" + PathEscape(gvr.resource);
    auto resp = GetWithRetries(ctx, *http_, path, "application/json", nullptr);
    if (!resp.ok()) return resp.error();
    HttpResponse& r = *resp.value();
    if (!Is2xx(r.status())) return FailedAnswer(r, true, "");
    // Reads straight from the response into the spool and the consumer, so the response has to
    // stay open until this returns.
    auto list = UnstructuredList::Read(r, spool, consumer);
    IgnoreError(r.Close(), "the body has been read whole, or is not wanted");
    return list;
  }

 private:
  std::shared_ptr<HttpClient> http_;
};

// ---- discovery ----

class HttpDiscoveryClient : public discoveryClient {
 public:
  explicit HttpDiscoveryClient(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}

  ServerResources ServerGroupsAndResources(const Context& ctx) override {
    ServerResources out;
    // A discovery that lost only some group/versions is tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Each round starts from an empty result, so the second replaces the first and no list
      // appears twice. A failed index leaves partial_ false and is not tried again.
      out = Once(ctx);
      if (!out.err || !partial_) break;
    }
    return out;
  }

 private:
  // The body at `path`, or a failure; `not_found` is set on 404.
  Error Fetch(const Context& ctx, const std::string& path, const std::string& accept,
              std::string* body, bool* aggregated, bool* not_found) {
    *not_found = false;
    auto resp = GetWithRetries(ctx, *http_, path, accept, nullptr);
    if (!resp.ok()) return resp.error();
    HttpResponse& r = *resp.value();
    // A 404 is reported through the flag and not as an error, because its meaning depends on the
    // caller: an absent index is fine, an absent group/version mostly is not.
    if (r.status() == 404) {
      *not_found = true;
      IgnoreError(r.Close(), "closing a response only ends its transfer");
      return Error();
    }
    if (!Is2xx(r.status())) return FailedAnswer(r, true, "");
    if (Error e = r.ReadAll(body, kMaxDiscoveryBody)) return e;
    // Callers that want only the legacy form pass null here.
    if (aggregated) *aggregated = IsAggregatedDiscovery(r.content_type());
    IgnoreError(r.Close(), "the body has been read whole");
    return Error();
  }

  // One legacy group/version document.
  void Legacy(const Context& ctx, const std::string& path, const std::string& gv, bool core,
              ServerResources* out, std::map<std::string, std::string>* failed) {
    std::string body;
    bool not_found = false;
    // A failure is noted under its group/version and goes no further, so that the remaining
    // documents are still fetched.
    if (Error e = Fetch(ctx, path, "application/json", &body, nullptr, &not_found)) {
      (*failed)[gv] = e.message();
      return;
    }
    if (not_found) {
      // A missing core version is passed over in silence, while a version of a named group that
      // its index announced counts as lost.
      if (!core) (*failed)[gv] = "the server could not find the requested resource";
      return;
    }
    auto list = ParseLegacyResourceList(body, path, gv);
    if (!list.ok()) {
      (*failed)[gv] = list.error().message();
      return;
    }
    out->lists.push_back(std::move(list).value());
  }

  // The index at /api or /apis, aggregated or legacy.
  Error Index(const Context& ctx, const std::string& path, ServerResources* out,
              std::map<std::string, std::string>* failed) {
    std::string body;
    bool aggregated = false, not_found = false;
    if (Error e = Fetch(ctx, path, kAggregatedDiscoveryAccept, &body, &aggregated, &not_found)) {
      // Without the index nothing is known about what was lost, so this ends the whole discovery,
      // unlike a failure of a single document.
      return e;
    }
    // A server without this root simply adds no lists.
    if (not_found) return Error();
    if (aggregated) return ParseAggregatedDiscovery(body, path, out, failed);
    bool core = path == "/api";
    auto index = core ? ParseLegacyAPIVersions(body, path) : ParseLegacyAPIGroupList(body, path);
    if (!index.ok()) return index.error();
    for (const std::string& gv : index->groupVersions) {
      // The group/version doubles as the path below the root: "v1" is read from /api/v1 and
      // "apps/v1" from /apis/apps/v1.
      Legacy(ctx, path + "/" + gv, gv, core, out, failed);
    }
    return Error();
  }

  ServerResources Once(const Context& ctx) {
    ServerResources out;
    partial_ = false;
    std::map<std::string, std::string> failed;
    for (const char* path : {"/api", "/apis"}) {
      // Both roots write into the same result and the same failure map. If /apis fails, the lists
      // found under /api stay in the result beside the error.
      if (Error e = Index(ctx, path, &out, &failed)) {
        out.err = e;
        return out;
      }
    }
    if (!failed.empty()) {
      std::string text = "unable to retrieve the complete list of server APIs: ";
      bool first = true;
      for (const auto& [gv, why] : failed) {  // std::map: sorted
        if (!first) text += ", ";
        first = false;
        text += gv + ": " + why;
      }
      out.err = Error::New(text);
      // Tells ServerGroupsAndResources that both indexes were read and only some group/versions
      // are missing, the one case worth a second round.
      partial_ = true;
    }
    return out;
  }

  std::shared_ptr<HttpClient> http_;
  // Set anew by each Once and read right after it, so it describes the latest round only.
  bool partial_ = false;
};

// ---- REST client for logs ----

class HttpRestClient : public RestClient {
 public:
  // A rate or burst of zero or less falls back to 5 requests per second and a burst of 10. For a
  // negative rate the bucket is still built with these values but never used, as paced_ is false.
  HttpRestClient(const RestConfig& cfg, std::shared_ptr<HttpClient> http)
      : http_(std::move(http)),
        bucket_(cfg.qps > 0 ? cfg.qps : 5.0, cfg.burst > 0 ? cfg.burst : 10),
        paced_(cfg.qps >= 0) {
    std::string api = cfg.apiPath.empty() ? "/api" : cfg.apiPath;
    std::string version = cfg.groupVersionVersion.empty() ? "v1" : cfg.groupVersionVersion;
    // The defaults give "/api/v1"; with "/apis", group "apps" and version "v1" it is
    // "/apis/apps/v1".
    prefix_ = api + "/" +
              (cfg.groupVersionGroup.empty() ? version : cfg.groupVersionGroup + "/" + version);
  }

  Result<std::unique_ptr<ReadCloser>> StreamPodLog(const Context& ctx, const std::string& ns,
                                                   const std::string& pod,
                                                   const std::string& container) override {
    if (!ns.empty()) {
      auto problems = PathSegmentProblems(ns);
      if (!problems.empty()) {
        return Error::New("invalid namespace " + Quote(ns) + ": " + BracketedList(problems));
      }
    }
    // An empty name passes PathSegmentProblems, so it needs its own check; it would otherwise
    // yield the path "/pods//log".
    if (pod.empty()) return Error::New("resource name may not be empty");
    auto problems = PathSegmentProblems(pod);
    if (!problems.empty()) {
      return Error::New("invalid resource name " + Quote(pod) + ": " + BracketedList(problems));
    }
    std::string path = prefix_;
    if (!ns.empty()) path += "/namespaces/" + PathEscape(ns);
    // The container goes into the query and not into a path segment, so escaping is enough and the
    // segment rules do not apply.
    path +=
        "/pods/" + PathEscape(pod) + "/log?container=" + QueryEscape(container) + "&follow=false";
    // A null bucket makes GetWithRetries skip pacing.
    auto resp =
        GetWithRetries(ctx, *http_, path, "application/json, */*", paced_ ? &bucket_ : nullptr);
    if (!resp.ok()) return resp.error();
    HttpResponse& r = *resp.value();
    // The body is not decoded as a Status object here; the message comes from the status code and
    // the start of the body, with the pod named at the end.
    if (!Is2xx(r.status())) return FailedAnswer(r, false, " (get pods " + pod + ")");
    // The response itself becomes the stream: nothing of the log has been read yet, and the caller
    // now owns it and closes it.
    return std::unique_ptr<ReadCloser>(std::move(resp.value()));
  }

 private:
  std::shared_ptr<HttpClient> http_;
  TokenBucket bucket_;
  bool paced_;  // a negative rate turns pacing off
  std::string prefix_;
};

}  // namespace

// The bucket starts full, so the first `burst` calls pass without waiting. An empty clock or sleep
// function is replaced by the real one.
TokenBucket::TokenBucket(double qps, int burst, Clock clock, Sleep sleep)
    : qps_(qps), burst_(burst), tokens_(burst), clock_(std::move(clock)), sleep_(std::move(sleep)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!sleep_) {
    sleep_ = [](const Context& ctx, std::chrono::nanoseconds d) {
      // Cut short by a cancellation: the request after it then fails at once.
      IgnoreError(ctx.Sleep(d), "the next request reports the cancellation");
    };
  }
  // Read only after the default clock is in place, since calling an empty function would throw.
  last_ = clock_();
}

// Takes one token, sleeping if less than a whole one is there. It changes the count and the time
// without a lock, so one bucket serves one caller at a time.
void TokenBucket::Take(const Context& ctx) {
  auto now = clock_();
  // Tokens accrue with the time since the last call, up to the burst: at 5 per second, 0.4 seconds
  // add 2. Fractions are kept, so frequent calls lose nothing to rounding.
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
  last_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return;
  }
  // The time until the missing part has accrued: with 0.25 tokens at 5 per second, 0.75 / 5 = 0.15
  // seconds.
  auto wait = std::chrono::duration<double>((1 - tokens_) / qps_);
  sleep_(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
  // The token that accrued while waiting is spent at once.
  last_ = clock_();
  tokens_ = 0;
}

// Returns the reasons why a name cannot stand as one segment of a URL path, or an empty list if it
// can. The dot names are matched whole, so "a..b" passes; a name with both a slash and a percent
// sign gets two reasons.
std::vector<std::string> PathSegmentProblems(const std::string& name) {
  std::vector<std::string> out;
  if (name == "." || name == "..") {
    out.push_back("may not be '" + name + "'");
    return out;
  }
  if (name.find('/') != std::string::npos) out.push_back("may not contain '/'");
  if (name.find('%') != std::string::npos) out.push_back("may not contain '%'");
  return out;
}

bool IsAggregatedDiscovery(const std::string& content_type) {
  std::vector<std::string> parts;
  for (std::string_view piece : Split(content_type, ';')) parts.emplace_back(piece);
  auto trim_lower = [](const std::string& text, bool lower) {
    std::string s = TrimSpace(text);
    return lower ? AsciiLower(s) : s;
  };
  // Parameters may follow in any order, so the media type is compared on its own, without regard
  // to case.
  if (parts.empty() || trim_lower(parts[0], true) != "application/json") return false;
  std::map<std::string, std::string> params;
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t eq = parts[i].find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim_lower(parts[i].substr(eq + 1), false);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      // A value may be quoted, as in v="v2"; the quotes are not part of it.
      value = value.substr(1, value.size() - 2);
    }
    // Parameter names are lowercased but values keep their case, since "APIGroupDiscoveryList" is
    // compared exactly.
    params[trim_lower(parts[i].substr(0, eq), true)] = value;
  }
  // Looking up an absent parameter gives an empty string, which matches none of these, so plain
  // "application/json" is taken as legacy discovery.
  return params["g"] == "apidiscovery.k8s.io" &&
         (params["v"] == "v2" || params["v"] == "v2beta1") &&
         params["as"] == "APIGroupDiscoveryList";
}

std::shared_ptr<DynamicClient> MakeDynamicClient(std::shared_ptr<HttpClient> http) {
  return std::make_shared<HttpDynamicClient>(std::move(http));
}
std::unique_ptr<discoveryClient> MakeDiscoveryClient(std::shared_ptr<HttpClient> http) {
  return std::make_unique<HttpDiscoveryClient>(std::move(http));
}
std::unique_ptr<RestClient> MakeRestClient(const RestConfig& cfg,
                                           std::shared_ptr<HttpClient> http) {
  return std::make_unique<HttpRestClient>(cfg, std::move(http));
}

// ---- discovery documents ----

namespace {

Error DecodeDiscovery(std::string_view body, const std::string& path, rapidjson::Document* doc) {
  return ParseJsonObject(body, doc, "error decoding the discovery response from " + path);
}

// Gives null both for a missing member and for one of another type, so callers pass over either
// alike. The pointer leads into the document and is valid only while that lives.
const rapidjson::Value* Arr(const rapidjson::Value& v, const char* key) {
  const rapidjson::Value* member = JsonMember(&v, key);
  return member != nullptr && member->IsArray() ? member : nullptr;
}

bool HasKind(const rapidjson::Value& v) {
  const rapidjson::Value* kind = JsonMember(&v, "responseKind");
  return kind != nullptr && kind->IsObject();
}

}  // namespace

// Adds one list per fresh group/version to `out` and notes stale ones in `failed`. Both may
// already hold entries from the other root and are only added to.
Error ParseAggregatedDiscovery(std::string_view body, const std::string& path, ServerResources* out,
                               std::map<std::string, std::string>* failed) {
  rapidjson::Document doc;
  if (Error e = DecodeDiscovery(body, path, &doc)) return e;
  const rapidjson::Value* items = Arr(doc, "items");
  if (!items) return Error();
  for (const auto& group : items->GetArray()) {
    std::string name = JsonText(JsonMember(JsonMember(&group, "metadata"), "name"));
    const rapidjson::Value* versions = Arr(group, "versions");
    if (!versions) continue;
    for (const auto& v : versions->GetArray()) {
      std::string version = JsonString(v, "version");
      // The core group has an empty name, so its group/version is "v1" and not "/v1".
      std::string gv = name.empty() ? version : name + "/" + version;
      // The server could not refresh this version, so its resources may be out of date; it is
      // counted as lost, which also leads to the second round.
      if (JsonString(v, "freshness") == "Stale") {
        (*failed)[gv] = "stale GroupVersion discovery: " + gv;
        continue;
      }
      APIResourceList list;
      list.groupVersion = gv;
      if (const rapidjson::Value* resources = Arr(v, "resources")) {
        for (const auto& res : resources->GetArray()) {
          std::string rname = JsonString(res, "resource");
          // An entry without a responseKind object is not listed itself, but its subresources
          // below are still looked at.
          if (HasKind(res)) list.resources.push_back(rname);
          if (const rapidjson::Value* subs = Arr(res, "subresources")) {
            for (const auto& sub : subs->GetArray()) {
              // Joined as "pods/log", the same form that the legacy documents use for their names.
              if (HasKind(sub))
                list.resources.push_back(rname + "/" + JsonString(sub, "subresource"));
            }
          }
        }
      }
      // Added even when no resource was found, so the group/version itself is still known.
      out->lists.push_back(std::move(list));
    }
  }
  return Error();
}

Result<LegacyDiscoveryIndex> ParseLegacyAPIVersions(std::string_view body,
                                                    const std::string& path) {
  rapidjson::Document doc;
  if (Error e = DecodeDiscovery(body, path, &doc)) return e;
  LegacyDiscoveryIndex index;
  if (const rapidjson::Value* versions = Arr(doc, "versions")) {
    for (const auto& v : versions->GetArray()) {
      if (!v.IsString()) continue;
      index.groupVersions.push_back(v.GetString());
    }
  }
  return index;
}

Result<LegacyDiscoveryIndex> ParseLegacyAPIGroupList(std::string_view body,
                                                     const std::string& path) {
  rapidjson::Document doc;
  if (Error e = DecodeDiscovery(body, path, &doc)) return e;
  LegacyDiscoveryIndex index;
  if (const rapidjson::Value* groups = Arr(doc, "groups")) {
    for (const auto& g : groups->GetArray()) {
      std::string name = JsonString(g, "name");
      const rapidjson::Value* versions = Arr(g, "versions");
      if (!versions) continue;
      for (const auto& v : versions->GetArray()) {
        std::string gv = JsonString(v, "groupVersion");
        // Falls back to the group's name and the bare version: "apps" and "v1" give "apps/v1".
        if (gv.empty()) gv = name + "/" + JsonString(v, "version");
        index.groupVersions.push_back(gv);
      }
    }
  }
  return index;
}

Result<APIResourceList> ParseLegacyResourceList(std::string_view body, const std::string& path,
                                                const std::string& groupVersion) {
  rapidjson::Document doc;
  if (Error e = DecodeDiscovery(body, path, &doc)) return e;
  APIResourceList list;
  // Taken from the index that led here, not from the body, so the list carries the same key under
  // which a failure would have been noted.
  list.groupVersion = groupVersion;
  if (const rapidjson::Value* resources = Arr(doc, "resources")) {
    // Subresources need no extra step, as this form lists them flat, with names such as
    // "pods/log".
    for (const auto& res : resources->GetArray()) list.resources.push_back(JsonString(res, "name"));
  }
  return list;
}

}  // namespace meshgather
