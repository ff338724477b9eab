// Private to redact/. The rules that find secrets in a piece of text, and
// the test of key names that say they hold one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace meshgather::redact {

// Every rule, in the order the report lists them.
enum class Rule {
  kPemPrivateKey,
  kAuthorization,
  kBearer,
  kBasic,
  kJwt,
  kUrlPassword,
  kSecretPair,
  kAwsAccessKeyId,
  kAwsSecretKey,
  kCookie,
  kConfigMapData,
  kEnvValue,
  kIp,
  kEmail,
  kPattern,
};
inline constexpr int kRuleCount = static_cast<int>(Rule::kPattern) + 1;

// The rule's name in the report ("jwt", "configmap-data", ...).
const char* RuleName(Rule rule);

// A secret found in a text: bytes [begin, end) to be replaced.
struct Span {
  size_t begin;
  size_t end;
  Rule rule;
};

// Whether a key name says that its value is a secret: one of its words
// (split at "_", "-", ".", "/", spaces and lower-to-upper case changes) is
// or ends in password, passwd, passphrase, secret, token, credential(s),
// apikey, key(s), signature, or holds one of these run together
// ("clientsecret"), unless the last word names something about the secret
// rather than the secret itself (secretName, TOKEN_PATH, keyFile,
// token-audience, ...).
bool SensitiveKeyName(std::string_view key);

// Whether the value of a sensitive key is worth replacing: not empty,
// not a marker, not a null or boolean word, not already masked.
bool SecretValue(std::string_view value);

struct RuleOptions {
  bool ip = false;
  bool email = false;
  std::vector<std::string> patterns;  // PCRE2 syntax
};

// The rules of one run, with the user's patterns compiled.
class Rules {
 public:
  // Fails when a pattern does not compile (the message names it and the
  // place of the fault).
  static Result<std::unique_ptr<Rules>> New(const RuleOptions& options);
  ~Rules();

  // Appends the secrets found in `text` (one line, or one piece of a very
  // long line) to `spans`, sorted by position, without overlaps and never
  // touching a marker already in the text. A PEM private key block is found
  // here only when it begins and ends in `text`; see PemBegin.
  void Find(std::string_view text, std::vector<Span>* spans) const;

 private:
  Rules() = default;
  struct Compiled;
  RuleOptions options_;
  std::vector<std::unique_ptr<Compiled>> patterns_;
};

// Where a PEM private key block's "-----BEGIN ... PRIVATE KEY-----" line
// starts in `text`, when the block does not end in `text` too; npos if none.
size_t PemBeginWithoutEnd(std::string_view text);
// Where the "-----END ... PRIVATE KEY-----" text ends in `text`, or npos.
size_t PemEnd(std::string_view text);
// Whether a line may belong to the body of a PEM block: base64 text,
// "Name: value" headers, or nothing, around white space.
bool PemBodyLine(std::string_view line);

}  // namespace meshgather::redact
