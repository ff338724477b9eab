#include "cluster/auth/oidc.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <tuple>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/api/api_clients.h"
#include "cluster/transport/curl_setup.h"
#include "cluster/transport/http_client.h"
#include "cluster/kubeconfig/kubeconfig_update.h"
#include "cluster/transport/url.h"
#include "cluster/transport/proxy.h"
#include "cluster/transport/system_roots.h"

namespace meshgather {
namespace {

constexpr char kIssuerUrl[] = "idp-issuer-url";
constexpr char kClientId[] = "client-id";
constexpr char kClientSecret[] = "client-secret";
constexpr char kCaFile[] = "idp-certificate-authority";
constexpr char kCaData[] = "idp-certificate-authority-data";
constexpr char kIdToken[] = "id-token";
constexpr char kRefreshToken[] = "refresh-token";

// How long before its expiry an id-token is no longer used.
constexpr auto kExpiryDelta = std::chrono::seconds(10);
// The most of an issuer's answer that is read.
constexpr size_t kMaxBody = 1 << 20;

enum AuthStyle { kStyleUnknown = 0, kStyleHeader = 1, kStyleParams = 2 };

std::string Get(const AuthProviderConfig& cfg, const char* key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? "" : it->second;
}

// An application/x-www-form-urlencoded body, keys in order.
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// Parses a form body (as Go's url.ParseQuery; the first value of a key wins).
std::map<std::string, std::string> FormDecode(std::string_view body) {
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  for (std::string_view pair : Split(body, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

struct IdpAnswer {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string contentType;
  std::string body;
};

size_t OnBody(char* p, size_t size, size_t n, void* out_ptr) {
  auto* out = static_cast<IdpAnswer*>(out_ptr);
  size_t len = size * n;
  if (out->body.size() + len > kMaxBody) {
    out->body.append(p, kMaxBody - out->body.size());
    return 0;  // stop reading: the rest is not looked at
  }
  out->body.append(p, len);
  return len;
}

size_t OnHeader(char* p, size_t size, size_t n, void* out_ptr) {
  auto* out = static_cast<IdpAnswer*>(out_ptr);
  size_t len = size * n;
  std::string line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    out->statusText = sp == std::string::npos ? "" : line.substr(sp + 1);
    out->contentType.clear();
  } else if (line.size() > 13 && curl_strnequal(line.c_str(), "content-type:", 13)) {
    out->contentType = TrimSpace(line.substr(13));
  }
  return len;
}

// One request to the issuer. `method` is "Get" or "Post" (as failures name
// it); `post_body` is sent as a form when the method is "Post".
Result<IdpAnswer> IdpRequest(const std::string& idp_ca, const std::string& method, const std::string& url,
                             const std::string& authorization, const std::string& post_body) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return Error::New("cannot initialise libcurl");
  // Trust and route as for the API server: the issuer's CA, else the system
  // roots as Go finds them; the environment's proxy by Go's rules.
  std::string ca = idp_ca;
  if (ca.empty()) {
    auto roots = SystemRootsPem();
    if (!roots.ok()) {
      return Error::New(method + " \"" + RedactUrl(url, "***") + "\": tls: failed to verify certificate: " +
                        roots.error().message());
    }
    ca = std::move(roots.value());
  }
  UrlParts target = SplitUrl(url);
  std::string scheme = target.scheme.empty() ? "https" : AsciiLower(target.scheme);
  auto proxy = ProxyFromEnvironment(ProxyEnvironment::Current(), scheme, target.host, target.port);
  if (!proxy.ok()) return Error::New(method + " \"" + RedactUrl(url, "***") + "\": " + proxy.error().message());
  const std::string proxy_url = proxy.value() ? proxy.value()->CurlUrl() : "";
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Error::New("cannot set up an HTTP transfer");
  IdpAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  if (!authorization.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  headers = curl_slist_append(headers, ("User-Agent: " + UserAgent()).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
  // Only these authorities, for the issuer and for an https:// proxy.
  TrustOnly(easy, ca, true);
  RouteThrough(easy, proxy_url);
  if (method == "Post") {
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body.c_str());
  }
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (rc == CURLE_WRITE_ERROR && answer.body.size() == kMaxBody) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error::New(method + " \"" + RedactUrl(url, "***") + "\": " + reason);
  }
  if (answer.statusText.empty() || answer.statusText.find_first_not_of("0123456789") == std::string::npos) {
    answer.statusText = std::to_string(answer.status);
  }
  return answer;
}

bool IsPem(const std::string& data) {
  return data.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

// Unpadded base64url, as JWT segments are written.
bool DecodeRawUrlBase64(std::string_view in, std::string* out, size_t* bad_at) {
  std::string std_alphabet;
  std_alphabet.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!std::isalnum(static_cast<unsigned char>(c))) {
      *bad_at = i;
      return false;
    }
    std_alphabet += c;
  }
  if (in.size() % 4 == 1) {
    *bad_at = in.size() - 1;
    return false;
  }
  if (!DecodeBase64(std_alphabet, out)) {
    *bad_at = 0;
    return false;
  }
  return true;
}

std::string JsonString(const rapidjson::Value& obj, const char* key, bool* is_string = nullptr) {
  auto it = obj.FindMember(key);
  bool ok = it != obj.MemberEnd() && it->value.IsString();
  if (is_string) *is_string = ok;
  return ok ? std::string(it->value.GetString(), it->value.GetStringLength()) : "";
}

struct TokenAnswer {
  std::string accessToken;
  std::string refreshToken;
  std::string idToken;
  bool hasIdToken = false;
};

// The token endpoint's answer, read as golang.org/x/oauth2 reads it.
Result<TokenAnswer> ParseTokenAnswer(const IdpAnswer& a) {
  bool failure = a.status < 200 || a.status > 299;
  std::string ctype = AsciiLower(a.contentType.substr(0, a.contentType.find(';')));
  while (!ctype.empty() && ctype.back() == ' ') ctype.pop_back();
  std::string code, description, uri;
  TokenAnswer t;
  if (ctype == "application/x-www-form-urlencoded" || ctype == "text/plain") {
    auto vals = FormDecode(a.body);
    code = vals["error"];
    description = vals["error_description"];
    uri = vals["error_uri"];
    t.accessToken = vals["access_token"];
    t.refreshToken = vals["refresh_token"];
    t.idToken = vals["id_token"];
    t.hasIdToken = !t.idToken.empty();
  } else {
    rapidjson::Document doc;
    doc.Parse(a.body.data(), a.body.size());
    if (doc.HasParseError() || !doc.IsObject()) {
      if (failure) {
        // The answer's body is not shown: an issuer may echo what it was sent.
        return Error::New("oauth2: cannot fetch token: " + a.statusText);
      }
      return Error::New(std::string("oauth2: cannot parse json: ") +
                        (doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError())
                                             : "not an object"));
    }
    code = JsonString(doc, "error");
    description = JsonString(doc, "error_description");
    uri = JsonString(doc, "error_uri");
    t.accessToken = JsonString(doc, "access_token");
    t.refreshToken = JsonString(doc, "refresh_token");
    t.idToken = JsonString(doc, "id_token", &t.hasIdToken);
  }
  if (!code.empty()) {
    std::string text = "oauth2: " + Quote(code);
    if (!description.empty()) text += " " + Quote(description);
    if (!uri.empty()) text += " " + Quote(uri);
    return Error::New(text);
  }
  if (failure) return Error::New("oauth2: cannot fetch token: " + a.statusText);
  if (t.accessToken.empty()) return Error::New("oauth2: server response missing access_token");
  return t;
}

}  // namespace

Result<bool> IdTokenValid(const std::string& id_token) {
  size_t d1 = id_token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : id_token.find('.', d1 + 1);
  if (d2 == std::string::npos || id_token.find('.', d2 + 1) != std::string::npos) {
    return Error::New("ID Token is not a valid JWT");
  }
  std::string payload;
  size_t bad_at = 0;
  if (!DecodeRawUrlBase64(std::string_view(id_token).substr(d1 + 1, d2 - d1 - 1), &payload, &bad_at)) {
    return Error::New("illegal base64 data at input byte " + std::to_string(bad_at));
  }
  rapidjson::Document claims;
  claims.Parse(payload.data(), payload.size());
  if (claims.HasParseError() || !claims.IsObject()) {
    return Error::New(std::string("parsing claims: ") +
                      (claims.HasParseError() ? rapidjson::GetParseError_En(claims.GetParseError())
                                              : "not a JSON object"));
  }
  auto exp = claims.FindMember("exp");
  if (exp == claims.MemberEnd() || exp->value.IsNull()) return false;  // no expiry: expired
  if (!exp->value.IsNumber()) return Error::New("parsing claims: exp is not a number");
  double value = exp->value.IsInt64() ? static_cast<double>(exp->value.GetInt64()) : std::trunc(exp->value.GetDouble());
  auto now = std::chrono::system_clock::now() + kExpiryDelta;
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return now_s < value;
}

Result<std::shared_ptr<OidcAuthProvider>> OidcAuthProvider::Create(AuthProviderConfig config,
                                                                   AuthProviderPersister persist,
                                                                   AuthProviderLoader load) {
  if (Get(config, kIssuerUrl).empty()) return Error::New("Must provide idp-issuer-url");
  if (Get(config, kClientId).empty()) return Error::New("Must provide client-id");
  std::shared_ptr<OidcAuthProvider> p(new OidcAuthProvider());
  std::string data = Get(config, kCaData);
  if (!data.empty()) {
    if (!DecodeBase64(data, &p->ca_)) return Error::New("illegal base64 data in idp-certificate-authority-data");
  } else if (std::string file = Get(config, kCaFile); !file.empty()) {
    if (Error e = ReadWholeFile(file, &p->ca_)) return e;
  }
  if ((!data.empty() || !Get(config, kCaFile).empty()) && !IsPem(p->ca_)) {
    return Error::New("unable to load root certificates: unable to parse bytes as PEM block");
  }
  p->cfg_ = std::move(config);
  p->persist_ = std::move(persist);
  p->load_ = std::move(load);
  return p;
}

Result<std::string> OidcAuthProvider::TokenEndpoint() {
  std::string issuer = Get(cfg_, kIssuerUrl);
  if (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  auto answer = IdpRequest(ca_, "Get", issuer + "/.well-known/openid-configuration", "", "");
  if (!answer.ok()) return answer.error();
  const IdpAnswer& a = answer.value();
  if (a.status != 200) {
    std::string body = a.body;
    if (body.size() > 80) body = body.substr(0, 80) + "...";
    return Error::New("oidc: failed to query metadata endpoint " + a.statusText + ": " + Quote(body));
  }
  rapidjson::Document doc;
  doc.Parse(a.body.data(), a.body.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    return Error::New(std::string("oidc: failed to decode provider discovery object: ") +
                      (doc.HasParseError() ? rapidjson::GetParseError_En(doc.GetParseError())
                                           : "not a JSON object"));
  }
  std::string url = JsonString(doc, "token_endpoint");
  if (url.empty()) return Error::New("oidc: discovery object doesn't contain a token_endpoint");
  return url;
}

Result<std::string> OidcAuthProvider::Refresh(const std::string& token_url, std::string* refresh_token) {
  const std::string client_id = Get(cfg_, kClientId);
  const std::string client_secret = Get(cfg_, kClientSecret);
  std::map<std::string, std::string> form{{"grant_type", "refresh_token"},
                                          {"refresh_token", *refresh_token}};
  // Client credentials go as HTTP Basic first; when the issuer refuses
  // that, once more in the form body. The style that worked is kept.
  auto attempt = [&](int style) -> Result<TokenAnswer> {
    std::string authorization;
    auto values = form;
    if (style == kStyleHeader) {
      authorization = "Basic " + EncodeBase64(QueryEscape(client_id) + ":" + QueryEscape(client_secret));
    } else {
      if (!client_id.empty()) values["client_id"] = client_id;
      if (!client_secret.empty()) values["client_secret"] = client_secret;
    }
    auto answer = IdpRequest(ca_, "Post", token_url, authorization, FormEncode(values));
    if (!answer.ok()) return answer.error();
    return ParseTokenAnswer(answer.value());
  };
  int style = auth_style_ == kStyleUnknown ? kStyleHeader : auth_style_;
  auto token = attempt(style);
  if (!token.ok() && auth_style_ == kStyleUnknown) {
    style = kStyleParams;
    token = attempt(style);
  }
  if (!token.ok()) return Error::Wrap("failed to refresh token", token.error());
  auth_style_ = style;
  if (!token->hasIdToken || token->idToken.empty()) {
    return Error::New(
        "token response did not contain an id_token, either the scope \"openid\" wasn't requested "
        "upon login, or the provider doesn't support id_tokens as part of the refresh response");
  }
  if (!token->refreshToken.empty()) *refresh_token = token->refreshToken;
  return token->idToken;
}

Result<std::string> OidcAuthProvider::IdToken() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id_token = Get(cfg_, kIdToken);
  if (!id_token.empty()) {
    auto valid = IdTokenValid(id_token);
    if (!valid.ok()) return valid.error();
    if (valid.value()) return id_token;
  }
  // istioctl and kubectl refresh the same kubeconfig: when one of them did
  // since it was read, its tokens are used (an issuer that rotates refresh
  // tokens refuses the one read before).
  AuthProviderConfig stored;
  if (load_ && load_(&stored)) {
    std::string stored_id = Get(stored, kIdToken);
    std::string stored_refresh = Get(stored, kRefreshToken);
    if (!stored_refresh.empty()) cfg_[kRefreshToken] = stored_refresh;
    if (!stored_id.empty() && stored_id != id_token) {
      auto valid = IdTokenValid(stored_id);
      if (valid.ok() && valid.value()) {
        cfg_[kIdToken] = stored_id;
        return stored_id;
      }
    }
  }
  std::string refresh_token = Get(cfg_, kRefreshToken);
  if (refresh_token.empty()) {
    return Error::New("No valid id-token, and cannot refresh without refresh-token");
  }
  auto token_url = TokenEndpoint();
  if (!token_url.ok()) return token_url.error();
  std::string new_refresh = refresh_token;
  auto new_id = Refresh(token_url.value(), &new_refresh);
  if (!new_id.ok()) return new_id.error();
  AuthProviderConfig updated = cfg_;
  updated[kIdToken] = new_id.value();
  if (new_refresh != refresh_token) updated[kRefreshToken] = new_refresh;
  if (persist_) {
    if (Error e = persist_(updated)) return Error::Wrap("could not persist new tokens", e);
  }
  cfg_ = std::move(updated);
  return new_id.value();
}

Result<std::shared_ptr<OidcAuthProvider>> OidcProviderFor(const RestConfig& cfg) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<OidcAuthProvider>>
      providers;
  const auto& ap = cfg.authProviderConfig;
  auto key = std::make_tuple(cfg.host, Get(ap, kIssuerUrl), Get(ap, kClientId));
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = providers.find(key); it != providers.end()) return it->second;
  std::string file = cfg.authProviderFile;
  std::string user = cfg.authInfoName;
  AuthProviderPersister persist;
  AuthProviderLoader load;
  if (!file.empty()) {
    persist = [file, user](const AuthProviderConfig& updated) {
      return UpdateAuthProviderConfig(file, user, updated);
    };
    load = [file, user](AuthProviderConfig* out) { return ReadAuthProviderConfig(file, user, out); };
  }
  auto made = OidcAuthProvider::Create(ap, std::move(persist), std::move(load));
  if (!made.ok()) return made.error();
  providers.emplace(key, made.value());
  return made.value();
}

}  // namespace meshgather
