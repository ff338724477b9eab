/*
 * Finds secrets in a piece of text and reports them as byte spans, each with the rule that took
 * it; nothing is replaced here. A left-to-right scanner cuts out words, judges them by shape
 * (token, key id, address) or by name (header, scheme, key), and hands over to a method that reads
 * what follows. User patterns, compiled beforehand by Rules::New, then run over the same text with
 * PCRE2. Both put raw spans, which may overlap, into one list; Rules::Find sorts it, lets the
 * earliest start win and drops spans that touch an existing marker. Separate functions recognise
 * PEM blocks, also one that starts in a text without ending there.
 */
#include "redact/rules.h"

// Has to stand before pcre2.h is included: the header maps the unsuffixed pcre2_ names to the
// 8-bit library by this value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <pcre2.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/strings.h"
#include "redact/tagger.h"

namespace meshgather::redact {

namespace {

// Indexed by the value of Rule, so the order must be that of the enum. An entry left out would
// shift the names after it and leave a null pointer at the end, because the array size is fixed by
// kRuleCount.
constexpr const char* kRuleNames[kRuleCount] = {
    "pem-private-key",
    "authorization",
    "bearer",
    "basic-auth",
    "jwt",
    "url-password",
    "secret-pair",
    "aws-access-key-id",
    "aws-secret-key",
    "cookie",
    "configmap-data",
    "env-value",
    "ip",
    "email",
    "pattern",
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsUpperOrDigit(unsigned char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c); }
// True when `w` is an address of the family `af` (AF_INET or AF_INET6) in
// the text inet_pton reads.
bool IsAddress(int af, std::string_view w) {
  char text[INET6_ADDRSTRLEN];
  // inet_pton wants a terminated string and a string_view has no terminator, so the word is
  // copied. INET6_ADDRSTRLEN counts the terminator too; this test keeps both the copy and the
  // added zero inside the buffer.
  if (w.size() >= sizeof text) return false;
  std::memcpy(text, w.data(), w.size());
  text[w.size()] = 0;
  // Sized for the larger family; an IPv4 result fills only the first four bytes.
  unsigned char addr[sizeof(struct in6_addr)];
  return inet_pton(af, text, addr) == 1;
}
// Characters of the words the scanner looks at: names, tokens, base64url.
constexpr std::array<bool, 256> kWordChars = [] {
  // '/', '+' and '=' are not in the table, so they end a word. Methods that read a credential use
  // a wider set, such as IsTokenChar.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  }
  return t;
}();
inline bool IsWordChar(unsigned char c) { return kWordChars[c]; }
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that end an unquoted value of key=value text.
bool EndsValue(unsigned char c) {
  // The backslash is in the set so that a value inside escaped JSON text stops before the closing
  // \" and the escape stays whole.
  return IsSpace(c) || c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' || c == ')' ||
         c == ']' || c == '}' || c == '<' || c == '>' || c == '\\' || c == '|';
}

bool IsBase64UrlChar(unsigned char c) { return IsAlnum(c) || c == '-' || c == '_'; }
bool IsTokenChar(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
         c == '=';
}

// Takes both base64 alphabets, with or without padding. Each character adds 6 bits, and a byte is
// written whenever 8 or more are waiting: "eyJ" gives 30, 50, 9, which is 0x7b, 0x22 and two bits
// left over, that is {" and the start of a third byte. On failure `out` may hold a partial result.
bool DecodeBase64Url(std::string_view in, std::string* out) {
  static const std::array<int16_t, 256> table = [] {
    std::array<int16_t, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int16_t>(i);
    t['-'] = 62;
    t['+'] = 62;
    t['_'] = 63;
    t['/'] = 63;
    return t;
  }();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Four characters make three bytes; a single one left over carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v < 0) return false;
    // Old bits run off the top of `acc`; that does no harm, as only the lowest `bits` bits are
    // still to be written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

// A JWT (or JWE): three (five) base64url parts, the first a JSON object
// with "alg".
bool IsJwt(std::string_view word) {
  // "eyJ" is how base64 of {" followed by a letter begins, so this cheap test spares most words
  // the decoding and the JSON parse below.
  if (word.size() < 10 || word.substr(0, 3) != "eyJ") return false;
  size_t parts = 1;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '.') {
      // Dots are counted, not the text between them, so an empty part is accepted, as in a JWE
      // whose encrypted key part is empty.
      ++parts;
    } else if (!IsBase64UrlChar(word[i])) {
      return false;
    }
  }
  if (parts != 3 && parts != 5) return false;
  std::string header;
  if (!DecodeBase64Url(word.substr(0, word.find('.')), &header)) return false;
  rapidjson::Document doc;
  doc.Parse(header.data(), header.size());
  // The order matters: HasMember may be called only on an object, so a parse error and other JSON
  // types must be ruled out first.
  return !doc.HasParseError() && doc.IsObject() && doc.HasMember("alg");
}

bool IsAwsKeyId(std::string_view word) {
  static constexpr std::string_view kPrefixes[] = {"AKIA", "ASIA", "AGPA", "AIDA", "AROA",
                                                   "AIPA", "ANPA", "ANVA", "ABIA", "ACCA"};
  if (word.size() != 20) return false;
  bool prefixed = false;
  for (std::string_view p : kPrefixes) prefixed = prefixed || word.substr(0, 4) == p;
  if (!prefixed) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return IsUpperOrDigit(c); });
}

bool IsCookieAttribute(std::string_view name) {
  static constexpr std::string_view kAttributes[] = {
      "path",     "domain",  "expires", "max-age",  "samesite",   "secure",
      "httponly", "version", "comment", "priority", "partitioned"};
  for (std::string_view a : kAttributes) {
    if (EqualFold(name, a)) return true;
  }
  return false;
}

// How far a quoted value is looked for: a longer one is not taken for a
// value, so that a line of many unclosed quotes costs no more than a scan.
constexpr size_t kMaxQuoted = 64 * 1024;

// The end of a quoted text that starts after its opening `quote` at `pos`
// (a backslash escapes the next character); npos when it does not end.

size_t QuotedEnd(std::string_view text, size_t pos, char quote) {
  // Callers differ in what they do with npos: KeyValue gives the value up, while Authorization and
  // Cookie take the text up to the same limit as the secret.
  size_t end = std::min(text.size(), pos + kMaxQuoted);
  for (size_t i = pos; i < end; ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The next escaped quote (\") from `pos`, looked for as far as QuotedEnd.
size_t EscapedQuoteEnd(std::string_view text, size_t pos) {
  // The cut is made from the front of the text, so the position found is valid in `text` itself.
  // Both characters of the pair must lie before the limit.
  size_t q = text.substr(0, std::min(text.size(), pos + kMaxQuoted)).find("\\\"", pos);
  return q;
}

// The words of a key name, lower case.
std::vector<std::string> KeyWords(std::string_view key) {
  // "secretName" gives secret, name; "TOKEN_PATH" gives token, path. A run of capitals is not
  // split: "APIKey" becomes the one word apikey, which SensitiveKeyName knows in that form.
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (!IsAlnum(static_cast<unsigned char>(c))) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // Leaves `cur` empty for certain; after the move its content is unspecified.
      cur.clear();
      continue;
    }
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && key[i - 1] >= 'a' && key[i - 1] <= 'z' && !cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    cur.push_back(Lower(c));
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

const char* RuleName(Rule rule) { return kRuleNames[static_cast<int>(rule)]; }

bool SensitiveKeyName(std::string_view key) {
  static constexpr std::string_view kInside[] = {
      "password", "passwd", "passphrase", "secret", "token", "credential", "apikey", "signature"};
  static constexpr std::string_view kQualifiers[] = {
      "name",    "names",    "path",      "paths",    "file",      "filename",  "files",
      "dir",     "url",      "uri",       "endpoint", "ref",       "refs",      "type",
      "kind",    "audience", "audiences", "ttl",      "lifetime",  "expiry",    "expiration",
      "expires", "length",   "size",      "count",    "provider",  "format",    "version",
      "mount",   "id",       "ids",       "policy",   "enabled",   "required",  "mode",
      "header",  "selector", "source",    "usage",    "namespace", "algorithm", "duration"};
  // Most words say nothing of the kind: a look at their letters first.
  {
    char low[96];
    // Bounds the copy into the stack buffer; a longer name counts as not sensitive.
    if (key.size() > sizeof low) return false;
    for (size_t i = 0; i < key.size(); ++i) low[i] = Lower(key[i]);
    std::string_view l(low, key.size());
    // Each entry of kInside and each ending tested at the bottom contains one of these stems. A
    // new entry there without a stem here would never be reached.
    if (l.find("pass") == std::string_view::npos && l.find("pwd") == std::string_view::npos &&
        l.find("secret") == std::string_view::npos && l.find("token") == std::string_view::npos &&
        l.find("key") == std::string_view::npos && l.find("credential") == std::string_view::npos &&
        l.find("sig") == std::string_view::npos)
      return false;
  }
  std::vector<std::string> words = KeyWords(key);
  if (words.empty()) return false;
  const std::string& last = words.back();
  for (std::string_view q : kQualifiers) {
    // The last word decides before any sensitive word is looked for: "token_id" ends in id and is
    // refused, while "id_token" goes on and matches token. A name that consists of the qualifier
    // alone is not refused by these tests.
    if (words.size() > 1 && last == q) return false;
    // run together: "secretname", "keyfile"
    if (words.size() == 1 && last.size() > q.size() && last.ends_with(q)) return false;
  }
  for (const std::string& w : words) {
    for (std::string_view s : kInside) {
      // Searches inside the word, so plurals and joined names such as "tokens" or "clientsecret"
      // match as well.
      if (w.find(s) != std::string::npos) return true;
    }
    if (w.ends_with("key") || w.ends_with("keys") || w == "pwd" || w == "sig") return true;
  }
  return false;
}

bool SecretValue(std::string_view v) {
  if (v.empty()) return false;
  // A marker anywhere in the value rules it out, so text that was redacted before is not taken as
  // a secret again.
  if (v.find(kMarkerHead) != std::string_view::npos) return false;
  // Rules out values made only of punctuation, such as "***".
  if (!std::any_of(v.begin(), v.end(), [](char c) { return IsAlnum(c); })) return false;
  static constexpr std::string_view kPlain[] = {
      "true", "false", "null", "nil", "<nil>", "none", "[redacted]", "<redacted>", "redacted"};
  for (std::string_view p : kPlain) {
    if (EqualFold(v, p)) return false;
  }
  return true;
}

// Owns the PCRE2 objects of one pattern. When compilation fails, New returns with all three
// pointers still null, which is why the destructor tests each.
struct Rules::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  // Whether the pattern has a capture group; if so, Find replaces the first group instead of the
  // whole match.
  bool group = false;
  ~Compiled() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

// Defined here and not in the header because destroying the unique_ptrs needs the complete
// Compiled type.
Rules::~Rules() = default;

Result<std::unique_ptr<Rules>> Rules::New(const RuleOptions& options) {
  std::unique_ptr<Rules> rules(new Rules());
  rules->options_ = options;
  for (const std::string& p : options.patterns) {
    auto c = std::make_unique<Compiled>();
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a match run over text that is not valid UTF-8; with PCRE2_UTF
    // alone pcre2_match would return an error for the whole text.
    c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                            PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (c->code == nullptr) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(code, msg, sizeof msg);
      return Error::New("invalid --pattern \"" + p + "\" at offset " + std::to_string(offset) +
                        ": " + reinterpret_cast<const char*>(msg));
    }
    // Compiled to machine code where the platform allows; either way the
    // match and depth limits bound the work of a pattern that backtracks.
    pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE);
    uint32_t groups = 0;
    pcre2_pattern_info(c->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    c->group = groups > 0;
    c->data = pcre2_match_data_create_from_pattern(c->code, nullptr);
    c->context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c->context, 1000000);
    pcre2_set_depth_limit(c->context, 10000);
    rules->patterns_.push_back(std::move(c));
  }
  return rules;
}

// 11 is the length of "-----BEGIN ", and the label is what stands between it and the next five
// dashes. "RSA PRIVATE KEY" and "OPENSSH PRIVATE KEY" both contain the words looked for;
// "CERTIFICATE" does not and is passed over. The end is looked for only after the label.
size_t PemBeginWithoutEnd(std::string_view text) {
  size_t pos = 0;
  while ((pos = text.find("-----BEGIN ", pos)) != std::string_view::npos) {
    size_t close = text.find("-----", pos + 11);
    if (close == std::string_view::npos) return std::string_view::npos;
    std::string_view label = text.substr(pos + 11, close - pos - 11);
    if (label.find("PRIVATE KEY") != std::string_view::npos && label.size() < 64) {
      return PemEnd(text.substr(close)) == std::string_view::npos ? pos : std::string_view::npos;
    }
    // Goes on at the dashes, not behind them, since they may themselves open the next "-----BEGIN
    // ".
    pos = close;
  }
  return std::string_view::npos;
}

// 9 is the length of "-----END ". The result is the position just after the closing dashes,
// counted from the start of `text`, so a caller that passes a substring has to add its offset. End
// lines of other kinds, such as certificates, are passed over.
size_t PemEnd(std::string_view text) {
  size_t pos = text.find("-----END ");
  while (pos != std::string_view::npos) {
    size_t close = text.find("-----", pos + 9);
    if (close == std::string_view::npos) return std::string_view::npos;
    std::string_view label = text.substr(pos + 9, close - pos - 9);
    if (label.find("PRIVATE KEY") != std::string_view::npos && label.size() < 64) return close + 5;
    pos = text.find("-----END ", close);
  }
  return std::string_view::npos;
}

// A yes means only "may": an ordinary word or a line like "name: web" passes too, so the answer is
// of use only once a block is known to be open.
bool PemBodyLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  line.remove_prefix(i);
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  if (line.empty()) return true;
  size_t colon = line.find(": ");
  // A header name has 1 to 19 characters: in "Proc-Type: 4,ENCRYPTED" the colon is at 9. What
  // follows the colon is not checked. With the colon further on, the base64 test below fails on
  // it.
  if (colon != std::string_view::npos && colon > 0 && colon < 20) {
    return std::all_of(line.begin(), line.begin() + static_cast<long>(colon),
                       [](char c) { return IsAlnum(c) || c == '-'; });
  }
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return IsAlnum(c) || c == '+' || c == '/' || c == '='; });
}

namespace {

// One pass over a text: each rule adds the spans it finds.
class Scan {
 public:
  // Keeps a view of the text and a reference to the options, so both must outlive the object.
  // Spans are appended to `out` unsorted and possibly overlapping.
  Scan(std::string_view text, const RuleOptions& options, std::vector<Span>* out)
      : t_(text), options_(options), out_(out) {}

  void Run() {
    FindPems();
    size_t i = 0;
    const size_t n = t_.size();
    // FindPems has moved skip_to_ to the end of the last block; without this reset the scan would
    // jump over all text in front of it. Finds inside a block are dropped later by Rules::Find,
    // because the block starts earlier or, at the same start, was added first.
    skip_to_ = 0;
    while (i < n) {
      // what a rule took is not looked at again: each byte is scanned once
      if (i < skip_to_) i = skip_to_;
      if (i >= n) break;
      unsigned char c = t_[i];
      if (!IsWordChar(c)) {
        // These tests do not move `i` themselves; a span they add moves it through skip_to_ on the
        // next round.
        if (c == ':' && i + 2 < n && t_[i + 1] == '/' && t_[i + 2] == '/') UrlPassword(i + 3);
        if (c == '@' && options_.email) Email(i);
        if (c == ':' && options_.ip) Ipv6(i);
        ++i;
        continue;
      }
      size_t start = i;
      while (i < n && IsWordChar(t_[i])) ++i;
      Word(start, i);
    }
  }

 private:
  void Add(size_t b, size_t e, Rule r) {
    // An empty span would replace nothing, so it is dropped here and callers need not check.
    if (e <= b) return;
    out_->push_back(Span{b, e, r});
    skip_to_ = std::max(skip_to_, e);
  }

  void FindPems() {
    size_t pos = 0;
    while ((pos = t_.find("-----BEGIN ", pos)) != std::string_view::npos) {
      size_t close = t_.find("-----", pos + 11);
      if (close == std::string_view::npos) return;
      std::string_view label = t_.substr(pos + 11, close - pos - 11);
      if (label.find("PRIVATE KEY") == std::string_view::npos || label.size() >= 64) {
        pos = close;
        continue;
      }
      size_t end = PemEnd(t_.substr(close));
      // No private key end follows, so no later block in this text can be complete either.
      // PemBeginWithoutEnd reports the open one.
      if (end == std::string_view::npos) return;
      // PemEnd counted from `close`, hence the sum.
      Add(pos, close + end, Rule::kPemPrivateKey);
      pos = close + end;
    }
  }

  size_t SkipSpaces(size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t')) ++i;
    return i;
  }

  // The word [b, e) was found; `e` is the first character after it.
  void Word(size_t b, size_t e) {
    // The order of the tests settles which rule is reported. The word that comes first also wins
    // over what follows it: in "token=eyJ..." KeyValue takes the value as a secret pair, and the
    // scan resumes behind it without seeing the JWT.
    std::string_view word = t_.substr(b, e - b);
    // A token at the end of a sentence keeps its dot outside.
    std::string_view token = word;
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    const size_t te = b + token.size();
    if (token.empty()) return;
    char first = token[0];
    if (first == 'e' && IsJwt(token)) {
      Add(b, te, Rule::kJwt);
      return;
    }
    if (first == 'A' && IsAwsKeyId(token)) {
      Add(b, te, Rule::kAwsAccessKeyId);
      return;
    }
    // No return here: a word that starts with a digit may still be a key name.
    if (options_.ip && IsDigit(first)) Ipv4(b, te);
    // Names are compared without the trailing dots, but the methods get `e`, the end of the full
    // word, so that they read on from the right character.
    if (EqualFold(token, "authorization") || EqualFold(token, "proxy-authorization")) {
      Authorization(e);
      return;
    }
    if (EqualFold(token, "bearer")) {
      Scheme(e, Rule::kBearer);
      return;
    }
    if (EqualFold(token, "basic")) {
      Scheme(e, Rule::kBasic);
      return;
    }
    if (EqualFold(token, "cookie") || EqualFold(token, "set-cookie")) {
      Cookie(e);
      return;
    }
    KeyValue(b, e, word);
  }

  // After "authorization": separators and an opening quote, an optional
  // scheme word, then the credential.
  void Authorization(size_t i) {
    const size_t n = t_.size();
    char quote = 0;
    // the key's closing quote (JSON "authorization": or 'authorization',)
    if (i < n && (t_[i] == '"' || t_[i] == '\''))
      ++i;
    else if (i + 1 < n && t_[i] == '\\' && t_[i + 1] == '"')
      i += 2;
    i = SkipSpaces(i);
    // Without a separator the word is plain prose, as in "authorization failed", and nothing is
    // taken.
    if (i >= n || (t_[i] != ':' && t_[i] != '=' && t_[i] != ',')) return;
    i = SkipSpaces(i + 1);
    if (i < n && (t_[i] == '"' || t_[i] == '\'')) {
      quote = t_[i++];
    } else if (i + 1 < n && t_[i] == '\\' && t_[i + 1] == '"') {
      // A backslash stands for an escaped quote, \", which has a search function of its own.
      quote = '\\';
      i += 2;
    }
    size_t s = i;
    size_t w = i;
    while (w < n && IsAlnum(t_[w])) ++w;
    // Only a known scheme followed by a space is stepped over: "Bearer abc123" leaves "abc123" as
    // the span and keeps the scheme readable. Anything else counts as part of the credential.
    if (w > s && w < n && t_[w] == ' ') {
      std::string_view scheme = t_.substr(s, w - s);
      if (EqualFold(scheme, "bearer") || EqualFold(scheme, "basic") ||
          EqualFold(scheme, "digest") || EqualFold(scheme, "negotiate") ||
          EqualFold(scheme, "token") || EqualFold(scheme, "ntlm") || EqualFold(scheme, "hoba") ||
          EqualFold(scheme, "mutual") || EqualFold(scheme, "aws4")) {
        s = SkipSpaces(w);
      }
    }
    size_t e = s;
    if (quote == '\\') {
      size_t q = EscapedQuoteEnd(t_, s);
      // With no closing quote the credential may have been cut off with the text, so everything up
      // to the limit is taken.
      e = q == std::string_view::npos ? std::min(n, s + kMaxQuoted) : q;
    } else if (quote != 0) {
      size_t q = QuotedEnd(t_, s, quote);
      e = q == std::string_view::npos ? std::min(n, s + kMaxQuoted) : q;
    } else {
      while (e < n && !IsSpace(t_[e]) && t_[e] != ',' && t_[e] != ';' && t_[e] != '"' &&
             t_[e] != '\'')
        ++e;
    }
    if (SecretValue(t_.substr(s, e - s))) Add(s, e, Rule::kAuthorization);
  }

  // After "Bearer" or "Basic": spaces, then the credential.
  void Scheme(size_t i, Rule rule) {
    const size_t n = t_.size();
    if (i >= n || t_[i] != ' ') return;
    i = SkipSpaces(i);
    size_t e = i;
    while (e < n && IsTokenChar(t_[e])) ++e;
    std::string_view cred = t_.substr(i, e - i);
    while (!cred.empty() && cred.back() == '.') cred.remove_suffix(1);
    // Short words after "bearer" or "basic" are more likely prose than a credential.
    if (cred.size() < 8) return;
    if (rule == Rule::kBearer) {
      bool digit = std::any_of(cred.begin(), cred.end(), [](char c) { return IsDigit(c); });
      // "Bearer authentication" has 14 letters and no digit, so it stays. A digit, or a length of
      // 16 or more, makes it a token.
      if (!digit && cred.size() < 16) return;
    } else {
      std::string plain;
      // Basic credentials are base64 of user:password. "dXNlcjpwYXNz" decodes to "user:pass" and
      // is taken; a word that does not decode, or has no colon once decoded, is left alone.
      if (!DecodeBase64Url(cred, &plain) || plain.find(':') == std::string::npos) return;
      if (!std::all_of(plain.begin(), plain.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20; }))
        return;
    }
    Add(i, i + cred.size(), rule);
  }

  // After "Cookie" or "Set-Cookie": separators, then name=value pairs whose
  // values are replaced (the attributes of Set-Cookie stay).
  void Cookie(size_t i) {
    const size_t n = t_.size();
    if (i < n && (t_[i] == '"' || t_[i] == '\'')) ++i;
    i = SkipSpaces(i);
    if (i >= n || (t_[i] != ':' && t_[i] != '=' && t_[i] != ',')) return;
    i = SkipSpaces(i + 1);
    char quote = 0;
    if (i < n && (t_[i] == '"' || t_[i] == '\'')) quote = t_[i++];
    size_t end = n;
    if (quote != 0) {
      size_t q = QuotedEnd(t_, i, quote);
      end = q != std::string_view::npos ? q : std::min(n, i + kMaxQuoted);
    } else {
      // unquoted: up to the next white space that is not after a ";"
      size_t e = i;
      while (e < n) {
        // In "sid=abc; theme=x GET" the space after ";" is passed, and the one after "x" ends the
        // header.
        if (IsSpace(t_[e]) && !(e > i && t_[e - 1] == ';')) break;
        ++e;
      }
      end = e;
    }
    size_t p = i;
    while (p < end) {
      size_t semi = t_.find(';', p);
      if (semi == std::string_view::npos || semi > end) semi = end;
      size_t a = SkipSpaces(p);
      size_t eq = t_.find('=', a);
      // Only the first "=" divides name and value, so padding as in "sid=YWJj==" stays with the
      // value. The "=" must lie before the ";" or it belongs to a later pair.
      if (eq != std::string_view::npos && eq < semi) {
        std::string_view name = t_.substr(a, eq - a);
        size_t vb = eq + 1, ve = semi;
        while (ve > vb && IsSpace(t_[ve - 1])) --ve;
        if (!IsCookieAttribute(name) && SecretValue(t_.substr(vb, ve - vb))) {
          Add(vb, ve, Rule::kCookie);
        }
      } else if (p == i && semi > a && SecretValue(t_.substr(a, semi - a))) {
        size_t ve = semi;
        while (ve > a && IsSpace(t_[ve - 1])) --ve;
        Add(a, ve, Rule::kCookie);
      }
      p = semi + 1;
    }
  }

  // A word that may be a key: key=value, "key": "value", 'key': 'value',
  // \"key\":\"value\", and the AWS secret key after its name.
  void KeyValue(size_t b, size_t e, std::string_view word) {
    const size_t n = t_.size();
    if (e >= n) return;
    char c = t_[e];
    bool quoted_key = false;
    size_t i = e;
    char kq = 0;
    // The quote before the word must be the same as the one after it, otherwise the word is only
    // part of a quoted text.
    if (b > 0 && (t_[b - 1] == '"' || t_[b - 1] == '\'') && (c == t_[b - 1])) {
      quoted_key = true;
      kq = c;
      i = e + 1;
    } else if (b > 1 && t_[b - 1] == '"' && t_[b - 2] == '\\' && c == '\\' && e + 1 < n &&
               t_[e + 1] == '"') {
      quoted_key = true;
      kq = '\\';
      i = e + 2;
    }
    if (!quoted_key && c != '=' && c != ' ' && c != ':') return;
    if (c == ' ') {
      // only "key = value" and the AWS "key: value" have a space here
      size_t k = SkipSpaces(e);
      if (k >= n || (t_[k] != '=' && t_[k] != ':')) return;
    }
    if (!SensitiveKeyName(word)) return;
    std::string lower = AsciiLower(word);
    bool aws = false;
    // True for names such as "aws_secret_access_key" and "secretAccessKey". It admits the unquoted
    // "key: value" form and the separate rule below.
    aws = lower.find("secret") != std::string::npos &&
          (lower.find("aws") != std::string::npos || lower.find("access") != std::string::npos);
    size_t j = SkipSpaces(i);
    const bool spaced = j > i;  // "key = value" has spaces on both sides
    if (j >= n) return;
    char sep = t_[j];
    if (quoted_key) {
      if (sep != ':' && sep != '=') return;
    } else if (sep == ':') {
      // key: value is a secret only for AWS keys
      if (!aws) return;
    } else if (sep != '=') {
      return;
    }
    if (sep == '=' && j + 1 < n && t_[j + 1] == '=') return;  // a comparison
    // Spaces after "=" are skipped only when there were some before it. In "TOKEN= cmd" the value
    // is therefore empty and "cmd" is not taken for it.
    j = (spaced || quoted_key || sep == ':') ? SkipSpaces(j + 1) : j + 1;
    if (j >= n) return;
    size_t vb = j, ve;
    if (kq == '\\' || (t_[j] == '\\' && j + 1 < n && t_[j + 1] == '"')) {
      // A key in escaped quotes needs a value in escaped quotes; numbers and objects in such text
      // are left.
      if (!(t_[j] == '\\' && j + 1 < n && t_[j + 1] == '"')) return;
      vb = j + 2;
      size_t q = EscapedQuoteEnd(t_, vb);
      if (q == std::string_view::npos) return;
      ve = q;
    } else if (t_[j] == '"' || t_[j] == '\'') {
      vb = j + 1;
      size_t q = QuotedEnd(t_, vb, t_[j]);
      if (q == std::string_view::npos) return;
      ve = q;
    } else {
      if (quoted_key && !aws) return;  // a JSON number, boolean or object
      ve = j;
      while (ve < n && !EndsValue(t_[ve])) ++ve;
    }
    std::string_view value = t_.substr(vb, ve - vb);
    if (!SecretValue(value)) return;
    // a small number is a setting (max_tokens=100), not a secret
    if (value.size() < 8 &&
        std::all_of(value.begin(), value.end(), [](char ch) { return IsDigit(ch); }))
      return;
    // The shape of an AWS secret key: exactly 40 characters. With "=" or a quoted key, another
    // shape is still reported as a secret pair; an unquoted "key: value" is then dropped.
    bool aws_secret = aws && value.size() == 40 &&
                      std::all_of(value.begin(), value.end(),
                                  [](char ch) { return IsAlnum(ch) || ch == '/' || ch == '+'; });
    if (sep == ':' && !quoted_key && !aws_secret) return;
    Add(vb, ve, aws_secret ? Rule::kAwsSecretKey : Rule::kSecretPair);
  }

  // After "://": user:password@ before the host.
  void UrlPassword(size_t i) {
    const size_t n = t_.size();
    size_t colon = std::string_view::npos;
    for (size_t k = i; k < n; ++k) {
      char c = t_[k];
      if (c == '@') {
        if (colon != std::string_view::npos && SecretValue(t_.substr(colon + 1, k - colon - 1))) {
          Add(colon + 1, k, Rule::kUrlPassword);
        }
        return;
      }
      if (c == ':' && colon == std::string_view::npos) colon = k;
      if (c == '/' || c == '?' || c == '#' || IsSpace(c) || c == '"' || c == '\'' || c == '<' ||
          c == '>' || c == '\\')
        return;
    }
  }

  void Ipv4(size_t b, size_t e) {
    std::string_view w = t_.substr(b, e - b);
    if (b > 0 && (IsAlnum(t_[b - 1]) || t_[b - 1] == ':')) return;
    if (IsAddress(AF_INET, w)) Add(b, e, Rule::kIp);
  }

  // At a ":": an IPv6 address around it (at least two colons).
  void Ipv6(size_t at) {
    // The run around an earlier colon has been judged already. Without this, a long run of colons
    // would be read again from each of them.
    if (at < last_ipv6_end_) return;
    auto v6 = [](char c) { return IsAlnum(c) || c == ':' || c == '.'; };
    size_t b = at;
    while (b > 0 && v6(t_[b - 1])) --b;
    size_t e = at;
    while (e < t_.size() && v6(t_[e])) ++e;
    last_ipv6_end_ = e;
    while (e > b && t_[e - 1] == '.') --e;
    std::string_view w = t_.substr(b, e - b);
    // 45 is the longest IPv6 text. Asking for two colons leaves out times like "12:30" and ports.
    if (w.size() < 3 || w.size() > 45 || std::count(w.begin(), w.end(), ':') < 2) return;
    if (!std::any_of(w.begin(), w.end(), [](char c) { return IsAlnum(c); })) return;
    if (IsAddress(AF_INET6, w)) Add(b, e, Rule::kIp);
  }

  // Reads backwards from the "@", so the span can begin in text the scan has passed and overlap an
  // earlier find, for instance a URL password. Rules::Find settles that.
  void Email(size_t at) {
    auto local = [](char c) {
      return IsAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
    };
    size_t b = at;
    while (b > 0 && local(t_[b - 1])) --b;
    size_t e = at + 1;
    size_t last_dot = std::string_view::npos;
    while (e < t_.size() && (IsAlnum(t_[e]) || t_[e] == '-' || t_[e] == '.')) {
      if (t_[e] == '.') last_dot = e;
      ++e;
    }
    while (e > at + 1 && t_[e - 1] == '.') --e;
    if (b == at || last_dot == std::string_view::npos || last_dot + 1 >= e) return;
    std::string_view tld = t_.substr(last_dot + 1, e - last_dot - 1);
    if (tld.size() < 2 || !std::all_of(tld.begin(), tld.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
      return;
    Add(b, e, Rule::kEmail);
  }

  std::string_view t_;
  const RuleOptions& options_;
  std::vector<Span>* out_;
  size_t last_ipv6_end_ = 0;
  size_t skip_to_ = 0;
};

}  // namespace

void Rules::Find(std::string_view text, std::vector<Span>* spans) const {
  // One list per thread, so its memory is kept from call to call; it has to be emptied first.
  thread_local std::vector<Span> found;
  found.clear();
  Scan(text, options_, &found).Run();
  for (const auto& c : patterns_) {
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
      int rc = pcre2_match(c->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                           0, c->data, c->context);
      // Besides "no match" this covers a limit from New being reached; either way the pattern is
      // done with this text and its earlier finds stay.
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(c->data);
      size_t b = ov[0], e = ov[1];
      // With the pattern "pin=(\d+)" only the digits are replaced. If the first group took no part
      // in the match, the whole match is used.
      if (c->group && rc > 1 && ov[2] != PCRE2_UNSET) {
        b = ov[2];
        e = ov[3];
      }
      if (e > b) found.push_back(Span{b, e, Rule::kPattern});
      // After an empty match the search moves on by one byte; otherwise it would find the same
      // place without end.
      start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
    }
  }
  if (found.empty()) return;
  // Markers already in the text are never touched.
  std::vector<std::pair<size_t, size_t>> markers;
  for (size_t p = text.find(kMarkerHead); p != std::string_view::npos;
       p = text.find(kMarkerHead, p + 1)) {
    // The head alone is not enough: only a place that MarkerAt accepts is protected, over its full
    // fixed size.
    if (MarkerAt(text, p)) markers.emplace_back(p, p + kMarkerSize);
  }
  // Stable, so among spans with the same start the one found first stays first: PEM blocks, then
  // the scanner's finds, then the patterns in their order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Span& a, const Span& b) { return a.begin < b.begin; });
  size_t covered = 0;
  bool any = false;
  for (const Span& s : found) {
    // A block at [0, 200) suppresses a find at [40, 60); a span starting at 200 is kept, since
    // ends are exclusive.
    if (any && s.begin < covered) continue;
    bool on_marker = false;
    for (const auto& m : markers) on_marker = on_marker || (s.begin < m.second && m.first < s.end);
    // Skipped before `covered` is set, so a dropped span does not block a later one that overlaps
    // it.
    if (on_marker) continue;
    spans->push_back(s);
    covered = s.end;
    any = true;
  }
}

}  // namespace meshgather::redact
