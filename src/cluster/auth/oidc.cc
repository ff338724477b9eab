/*
 * Supplies the bearer token for users of an OpenID Connect issuer. Current asks IdToken, which
 * goes from the cheapest source to the dearest: the token in cfg_, then the stored one, then a
 * refresh that looks up the token endpoint and posts the refresh token there. New tokens go to the
 * store, if there is one, before they replace cfg_. IdToken holds mu_ throughout, and
 * TokenEndpoint, Refresh and Ask rely on that, as they use the shared client, configuration and
 * authentication style without locking.
 */
#include "cluster/auth/oidc.h"

#include <chrono>
#include <cmath>
#include <tuple>

#include <rapidjson/document.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/transport/http_client.h"
#include "cluster/transport/system_roots.h"
#include "cluster/transport/url.h"

namespace meshgather {
namespace {

// Keys of the auth-provider config. A refresh rewrites only the values of id-token and
// refresh-token; the others are just read.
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

// The values auth_style_ takes. It stays kStyleUnknown until a token request has succeeded.
enum AuthStyle { kStyleUnknown = 0, kStyleHeader = 1, kStyleParams = 2 };

// A missing key and an empty value give the same result, so callers need only test for empty.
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
  std::map<std::string, std::string> out;
  for (std::string_view pair : Split(body, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without '=' eq is npos, and substr(0, npos) takes the whole pair as the key, with an empty
    // value.
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    // emplace leaves an existing entry alone, which is what makes the first value win: "a=1&a=2"
    // gives a = "1".
    out.emplace(std::move(key), std::move(value));
  }
  return out;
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
  // Four characters carry three bytes, and a remainder of two or three carries one or two more. A
  // remainder of one holds just 6 bits, less than a byte, so lengths such as 5 or 9 cannot be
  // right. The text goes on without padding, so DecodeBase64 has to accept that.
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

// What Refresh needs from an answer. Strings that the answer lacks are left empty.
struct TokenAnswer {
  std::string accessToken;
  std::string refreshToken;
  std::string idToken;
  bool hasIdToken = false;
};

// The token endpoint's answer, read as golang.org/x/oauth2 reads it.
Result<TokenAnswer> ParseTokenAnswer(const HttpAnswer& a) {
  bool failure = a.status < 200 || a.status > 299;
  // Parameters are cut off first, so "text/plain; charset=utf-8" is compared as "text/plain".
  std::string ctype = AsciiLower(a.contentType.substr(0, a.contentType.find(';')));
  while (!ctype.empty() && ctype.back() == ' ') ctype.pop_back();
  std::string code, description, uri;
  TokenAnswer t;
  if (ctype == "application/x-www-form-urlencoded" || ctype == "text/plain") {
    // operator[] adds an empty string for a key the body lacks, so absent fields need no check of
    // their own.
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
    if (Error e = ParseJsonObject(a.body, &doc, "oauth2: cannot parse json", "not an object")) {
      // The answer's body is not shown: an issuer may echo what it was sent.
      if (failure) return Error::New("oauth2: cannot fetch token: " + a.statusText);
      return e;
    }
    code = JsonString(doc, "error");
    description = JsonString(doc, "error_description");
    uri = JsonString(doc, "error_uri");
    t.accessToken = JsonString(doc, "access_token");
    t.refreshToken = JsonString(doc, "refresh_token");
    t.idToken = JsonString(doc, "id_token", &t.hasIdToken);
  }
  // The error code is looked at before the status: a 200 answer carrying one still fails, and a
  // 400 answer carrying one is reported by its code rather than by the bare status.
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

// Only the middle segment is decoded, and only its "exp" claim decides the result. False means
// that the token has run out and a refresh is in order; an error means that it could not be read.
Result<bool> IdTokenValid(const std::string& id_token) {
  size_t d1 = id_token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : id_token.find('.', d1 + 1);
  // Exactly two dots are required. For "a.b.c" d1 is 1 and d2 is 3, so the payload is the one
  // character at index 2.
  if (d2 == std::string::npos || id_token.find('.', d2 + 1) != std::string::npos) {
    return Error::New("ID Token is not a valid JWT");
  }
  std::string payload;
  size_t bad_at = 0;
  if (!DecodeRawUrlBase64(std::string_view(id_token).substr(d1 + 1, d2 - d1 - 1), &payload,
                          &bad_at)) {
    return Error::New("illegal base64 data at input byte " + std::to_string(bad_at));
  }
  rapidjson::Document claims;
  if (Error e = ParseJsonObject(payload, &claims, "parsing claims")) return e;
  const rapidjson::Value* exp = JsonMember(&claims, "exp");
  if (exp == nullptr || exp->IsNull()) return false;  // no expiry: expired
  if (!exp->IsNumber()) return Error::New("parsing claims: exp is not a number");
  // A fractional expiry is cut to whole seconds: 1000.9 counts as 1000.
  double value =
      exp->IsInt64() ? static_cast<double>(exp->GetInt64()) : std::trunc(exp->GetDouble());
  // The margin is added to the present time. With exp at 1000, a clock at 989 gives 999 < 1000 and
  // the token is valid; at 990 it gives 1000 < 1000, which is false.
  auto now = std::chrono::system_clock::now() + kExpiryDelta;
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return now_s < value;
}

Result<std::shared_ptr<OidcAuthProvider>> OidcAuthProvider::Create(AuthProviderConfig config,
                                                                   AuthProviderPersister persist,
                                                                   AuthProviderLoader load) {
  if (Get(config, kIssuerUrl).empty()) return Error::New("Must provide idp-issuer-url");
  if (Get(config, kClientId).empty()) return Error::New("Must provide client-id");
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<OidcAuthProvider> p(new OidcAuthProvider());
  // Inline data wins: when it is set, the file is not read, even if the data fails to decode.
  std::string data = Get(config, kCaData);
  if (!data.empty()) {
    if (!DecodeBase64(data, &p->ca_))
      return Error::New("illegal base64 data in idp-certificate-authority-data");
  } else if (std::string file = Get(config, kCaFile); !file.empty()) {
    if (Error e = ReadWholeFile(file, &p->ca_)) return e;
  }
  // An empty ca_ stands for the system roots. The check therefore runs only when an authority was
  // configured, and a configured one without a certificate is an error instead of a silent change
  // to other roots.
  if ((!data.empty() || !Get(config, kCaFile).empty()) && !HasPemCertificate(p->ca_)) {
    return Error::New("unable to load root certificates: unable to parse bytes as PEM block");
  }
  // config is moved from here, so its values have to be read above this line.
  p->cfg_ = std::move(config);
  p->persist_ = std::move(persist);
  p->load_ = std::move(load);
  return p;
}

// The client is made at the first request and kept for later ones. If making it fails, issuer_
// stays empty and the next request tries again.
Result<HttpAnswer> OidcAuthProvider::Ask(const Context& ctx, const HttpRequest& req) {
  if (!issuer_) {
    auto made = HttpClient::ForUrls(ca_, kMaxBody);
    if (!made.ok()) return made.error();
    issuer_ = made.value();
  }
  return issuer_->Send(ctx, req);
}

// Reads the issuer's discovery document. The result is not kept, so each refresh that gets this
// far asks for it again.
Result<std::string> OidcAuthProvider::TokenEndpoint(const Context& ctx) {
  std::string issuer = Get(cfg_, kIssuerUrl);
  // One trailing slash is dropped, as the path added below begins with its own.
  if (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  HttpRequest req;
  req.url = issuer + "/.well-known/openid-configuration";
  auto answer = Ask(ctx, req);
  if (!answer.ok()) return answer.error();
  const HttpAnswer& a = answer.value();
  if (a.status != 200) {
    std::string body = a.body;
    // Only the first 80 bytes of the body are quoted, to keep an HTML error page from flooding the
    // message.
    if (body.size() > 80) body = body.substr(0, 80) + "...";
    return Error::New("oidc: failed to query metadata endpoint " + a.statusText + ": " +
                      Quote(body));
  }
  rapidjson::Document doc;
  if (Error e = ParseJsonObject(a.body, &doc, "oidc: failed to decode provider discovery object"))
    return e;
  std::string url = JsonString(doc, "token_endpoint");
  if (url.empty()) return Error::New("oidc: discovery object doesn't contain a token_endpoint");
  return url;
}

// Trades the refresh token for a new id-token. refresh_token is both input and output: it is
// overwritten only on success, and only when the issuer sent a replacement.
Result<std::string> OidcAuthProvider::Refresh(const Context& ctx, const std::string& token_url,
                                              std::string* refresh_token) {
  const std::string client_id = Get(cfg_, kClientId);
  const std::string client_secret = Get(cfg_, kClientSecret);
  std::map<std::string, std::string> form{{"grant_type", "refresh_token"},
                                          {"refresh_token", *refresh_token}};
  // Client credentials go as HTTP Basic first; when the issuer refuses
  // that, once more in the form body. The style that worked is kept.
  auto attempt = [&](int style) -> Result<TokenAnswer> {
    std::string authorization;
    // Each attempt works on its own copy, so the client parameters that one adds do not end up in
    // form.
    auto values = form;
    if (style == kStyleHeader) {
      // Both parts are escaped before they are joined, so a ':' inside the client id is not taken
      // for the separator.
      authorization =
          "Basic " + EncodeBase64(QueryEscape(client_id) + ":" + QueryEscape(client_secret));
    } else {
      if (!client_id.empty()) values["client_id"] = client_id;
      if (!client_secret.empty()) values["client_secret"] = client_secret;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = token_url;
    if (!authorization.empty()) req.headers.push_back("Authorization: " + authorization);
    req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    req.body = FormEncode(values);
    auto answer = Ask(ctx, req);
    if (!answer.ok()) return answer.error();
    return ParseTokenAnswer(answer.value());
  };
  int style = auth_style_ == kStyleUnknown ? kStyleHeader : auth_style_;
  auto token = attempt(style);
  // While the style is unknown, any failure but an interruption leads to the second attempt, not
  // just a refusal of the credentials. If that fails as well, its error is the one reported. Once
  // a style is known there is a single attempt.
  if (!token.ok() && auth_style_ == kStyleUnknown && !token.error().Is(ErrorKind::kInterrupted)) {
    IgnoreError(token.error(), "the issuer is asked again, the client's credentials as parameters");
    style = kStyleParams;
    token = attempt(style);
  }
  if (!token.ok()) return Error::Wrap("failed to refresh token", token.error());
  // Set before the id-token is checked: the issuer accepted the credentials this way, even if its
  // answer turns out to lack an id-token.
  auth_style_ = style;
  if (!token->hasIdToken || token->idToken.empty()) {
    return Error::New(
        "token response did not contain an id_token, either the scope \"openid\" wasn't requested "
        "upon login, or the provider doesn't support id_tokens as part of the refresh response");
  }
  if (!token->refreshToken.empty()) *refresh_token = token->refreshToken;
  return token->idToken;
}

Result<std::string> OidcAuthProvider::IdToken(const Context& ctx) {
  // Held across the network calls. Callers that arrive during a refresh wait for it and then find
  // the new token in cfg_, so one expiry does not start several refreshes.
  std::lock_guard<std::mutex> lock(mu_);
  std::string id_token = Get(cfg_, kIdToken);
  if (!id_token.empty()) {
    auto valid = IdTokenValid(id_token);
    // A configured token that cannot be read ends the call here. Unlike an unreadable stored token
    // further down, it does not lead to a refresh.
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
    // Taken over even if the stored id-token proves useless, because the refresh below should use
    // the newest refresh token.
    if (!stored_refresh.empty()) cfg_[kRefreshToken] = stored_refresh;
    // An id-token equal to ours was already found expired above, so it is not checked again.
    if (!stored_id.empty() && stored_id != id_token) {
      auto valid = IdTokenValid(stored_id);
      if (!valid.ok()) {
        IgnoreError(valid.error(), "a stored token that cannot be read is refreshed as expired");
      } else if (valid.value()) {
        cfg_[kIdToken] = stored_id;
        return stored_id;
      }
    }
  }
  std::string refresh_token = Get(cfg_, kRefreshToken);
  if (refresh_token.empty()) {
    return Error::New("No valid id-token, and cannot refresh without refresh-token");
  }
  // Tested only after the store was read, so a provider whose own refresh failed can still pick up
  // tokens that another program stored later.
  if (refresh_failure_) return refresh_failure_;
  // A failure is kept, unless the cancellation was the call's.
  auto keep = [this](const Error& failure) {
    if (!failure.Is(ErrorKind::kInterrupted)) refresh_failure_ = failure;
    return failure;
  };
  auto token_url = TokenEndpoint(ctx);
  if (!token_url.ok()) return keep(token_url.error());
  std::string new_refresh = refresh_token;
  auto new_id = Refresh(ctx, token_url.value(), &new_refresh);
  if (!new_id.ok()) return keep(new_id.error());
  // Changes go into a copy. If persisting fails, cfg_ still holds the old tokens.
  AuthProviderConfig updated = cfg_;
  updated[kIdToken] = new_id.value();
  if (new_refresh != refresh_token) updated[kRefreshToken] = new_refresh;
  if (persist_) {
    if (Error e = persist_(updated)) {
      // Kept directly, without the test for an interruption that keep makes.
      refresh_failure_ = Error::Wrap("could not persist new tokens", e);
      return refresh_failure_;
    }
  }
  cfg_ = std::move(updated);
  return new_id.value();
}

Result<Credentials> OidcAuthProvider::Current(const Context& ctx) {
  auto token = IdToken(ctx);
  if (!token.ok()) return token.error();
  Credentials c;
  c.authorization = "Bearer " + token.value();
  return c;
}

Result<std::shared_ptr<OidcAuthProvider>> OidcProviderFor(const RestConfig& cfg,
                                                          AuthProviderPersister persist,
                                                          AuthProviderLoader load) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, std::string>,
                  std::shared_ptr<OidcAuthProvider>>
      providers;
  const auto& ap = cfg.authProviderConfig;
  auto key = std::make_tuple(cfg.host, Get(ap, kIssuerUrl), Get(ap, kClientId));
  // Held while the provider is made, so two threads with the same key cannot each make one. A
  // failed Create adds nothing to the map, and the next call tries again.
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = providers.find(key); it != providers.end()) return it->second;
  auto made = OidcAuthProvider::Create(ap, std::move(persist), std::move(load));
  if (!made.ok()) return made.error();
  providers.emplace(key, made.value());
  return made.value();
}

}  // namespace meshgather
