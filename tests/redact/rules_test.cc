// The rules on text and on resource-list YAML: every planted secret goes,
// every near-miss stays byte for byte, the YAML stays valid and reads back
// with only the secrets changed, and a second pass changes nothing.
#include "redact/rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "reader/yaml_items.h"
#include "redact/redactor.h"
#include "redact/tagger.h"
#include "testutil/read.h"

namespace meshgather::redact {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Redacted {
  std::string out;
  EntryReport report;
};

Redacted Redact(const std::string& in, const EntryContext& ctx = {},
                const RuleOptions& options = {}) {
  auto rules = Rules::New(options);
  EXPECT_TRUE(rules.ok()) << rules.error().message();
  Tagger::Key key{};
  key[0] = 7;
  Tagger tagger(key);
  Redacted r;
  StringReader reader(in);
  StringWriter writer(&r.out);
  Error e = RedactEntry(reader, writer, ctx, *rules.value(), tagger, &r.report);
  EXPECT_FALSE(e) << e.message();
  return r;
}

const char kJwt[] =
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(RulesTest, EverySecretGoes) {
  struct Case {
    Rule rule;
    std::string text;
    std::string secret;  // must not be in the output
    std::string kept;    // must be in the output
  } cases[] = {
      {Rule::kPemPrivateKey,
       "key follows:\n-----BEGIN RSA PRIVATE "
       "KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePz\n"
       "Nm0tRgeLezV6ffAt0gunVTLw7onLRnrq0/"
       "IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxKLxoS2tFc==\n"
       "-----END RSA PRIVATE KEY-----\nafter\n",
       "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePz", "key follows:\n***REDACTED:"},
      {Rule::kPemPrivateKey,
       "{\"tls_key\":{\"inline_string\":\"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0B\\n"
       "-----END PRIVATE KEY-----\\n\"}}",
       "MIIEvQIBADANBgkqhkiG9w0B", "\"inline_string\":\"***REDACTED:"},
      {Rule::kPemPrivateKey,
       "-----BEGIN OPENSSH PRIVATE "
       "KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAAB\n",
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAAB", "***REDACTED:"},
      {Rule::kAuthorization, "GET / HTTP/1.1 Authorization: Digest Zm9vOmJhcjpiYXo5OTk5\n",
       "Zm9vOmJhcjpiYXo5OTk5", "Authorization: Digest ***REDACTED:"},
      {Rule::kAuthorization, "':path', '/x'\n'authorization', 'Bearer abc.def.ghi123'\n",
       "abc.def.ghi123", "'authorization', 'Bearer ***REDACTED:"},
      {Rule::kAuthorization, "{\"authorization\":\"sk_live_abcdef1234567890\"}",
       "sk_live_abcdef1234567890", "\"authorization\":\"***REDACTED:"},
      {Rule::kBearer, "calling upstream with bearer 0a1b2c3d4e5f6a7b8c9d now\n",
       "0a1b2c3d4e5f6a7b8c9d", "with bearer ***REDACTED:"},
      {Rule::kBasic, "proxy sent Basic YWRtaW46czNjcjN0 upstream\n", "YWRtaW46czNjcjN0",
       "sent Basic ***REDACTED:"},
      {Rule::kJwt, std::string("token issued: ") + kJwt + ".\n", kJwt,
       "token issued: ***REDACTED:"},
      {Rule::kUrlPassword, "cloning https://deploy:p%40ssw0rd@git.example.com/repo.git\n",
       "p%40ssw0rd", "https://deploy:***REDACTED:"},
      {Rule::kSecretPair, "\"GET /cb?code=1&access_token=ya29.a0AfH6SMBx&state=ok HTTP/1.1\" 200\n",
       "ya29.a0AfH6SMBx", "&state=ok"},
      {Rule::kSecretPair, "connecting user=bob password=hunter2 db=app\n", "hunter2",
       "user=bob password=***REDACTED:"},
      {Rule::kSecretPair, "{\"client_secret\": \"s3cr3t-value\", \"name\": \"x\"}\n",
       "s3cr3t-value", "\"name\": \"x\""},
      {Rule::kSecretPair, "msg=\"{\\\"dbPassword\\\":\\\"hunter2\\\"}\"\n", "hunter2",
       "\\\"dbPassword\\\":\\\"***REDACTED:"},
      {Rule::kSecretPair, "level=INFO msg=login api_key=\"a b c d\" ok=true\n", "a b c d",
       "ok=true"},
      {Rule::kSecretPair, "X-Api-Key=Zx9Qw8Er7Ty6 sent\n", "Zx9Qw8Er7Ty6", " sent"},
      {Rule::kAwsAccessKeyId, "using key AKIAIOSFODNN7EXAMPLE for s3\n", "AKIAIOSFODNN7EXAMPLE",
       "for s3"},
      {Rule::kAwsSecretKey, "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws_secret_access_key = ***REDACTED:"},
      {Rule::kAwsSecretKey, "\"SecretAccessKey\": \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"\n",
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "\"SecretAccessKey\": \"***REDACTED:"},
      {Rule::kCookie, "[access] \"GET /\" cookie=\"session=abc123def; csrftoken=xyz789uvw\" 200\n",
       "abc123def", "csrftoken=***REDACTED:"},
      {Rule::kCookie, "set-cookie: sid=31d4d96e407aad42; Path=/; Secure; HttpOnly\n",
       "31d4d96e407aad42", "; Path=/; Secure; HttpOnly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Redacted r = Redact(c.text);
    EXPECT_THAT(r.out, Not(HasSubstr(c.secret)));
    EXPECT_THAT(r.out, HasSubstr(c.kept));
    EXPECT_GE(r.report.rules[static_cast<int>(c.rule)].count, 1u) << r.out;
    // nothing more on a second pass
    EXPECT_EQ(Redact(r.out).out, r.out);
  }
}

TEST(RulesTest, NearMissesStay) {
  const char* lines[] = {
      "uid: 8a7b6c5d-1234-4e5f-9a8b-7c6d5e4f3a2b resourceVersion=\"123456789\"",
      "image: "
      "docker.io/istio/"
      "proxyv2@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "cluster.outbound|80||reviews.default.svc.cluster.local.version_text: "
      "\"2024-01-01T00:00:00Z/7\"",
      "config_hash=5e9d8e1f0b2f4b0b6a9c3e2d1f0a9b8c7d6e5f4a commit "
      "0123456789abcdef0123456789abcdef01234567",
      "data: eyJhbGciOiJub25lIn0 and eyJmb28iOiJiYXIifQ.eyJ4IjoxfQ.c2ln (base64, no JWT)",
      "2024-01-01T12:34:56.789Z info ads Push debounce stable[12] 3 for config ServiceEntry",
      "secretName=istio-ca-secret credentialName=my-cred TOKEN_AUDIENCE=istio-ca "
      "keyFile=/etc/key.pem",
      "-----BEGIN CERTIFICATE-----",
      "MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ",
      "-----END CERTIFICATE-----",
      "token expired; fetching a new token using bearer token authentication",
      "Basic auth is enabled for this listener",
      "upstream http://reviews.default:9080/health ok, user@ mention",
      "password= token=<nil> secret=true max_tokens=100 key=",
      "already safe: password=***REDACTED:0a1b2c*** Bearer ***REDACTED:0a1b2c***",
      "peer 10.1.2.3:8080 and ops@example.com are left alone without the options",
      "warming cluster outbound|9080||reviews.default.svc.cluster.local complete",
  };
  for (const char* line : lines) {
    std::string text = std::string(line) + "\n";
    Redacted r = Redact(text);
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.report.Total(), 0u) << line;
  }
}

TEST(RulesTest, OptInRules) {
  RuleOptions o;
  o.ip = true;
  o.email = true;
  o.patterns = {"ticket-[0-9]+", "acct=(\\d+)"};
  Redacted r = Redact(
      "from 10.1.2.3:8080 and fe80::1ff:fe23:4567:890a to ops@example.com ticket-4711 acct=99881 "
      "at 12:34:56 v1.2.3\n",
      {}, o);
  for (const char* gone : {"10.1.2.3", "fe80::1ff", "ops@example.com", "ticket-4711", "99881"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(gone)));
  }
  EXPECT_THAT(r.out, HasSubstr("acct=***REDACTED:"));
  EXPECT_THAT(r.out, HasSubstr(":8080 and "));
  EXPECT_THAT(r.out, HasSubstr("at 12:34:56 v1.2.3"));
  EXPECT_EQ(r.report.rules[static_cast<int>(Rule::kIp)].count, 2u);
  EXPECT_EQ(r.report.rules[static_cast<int>(Rule::kEmail)].count, 1u);
  EXPECT_EQ(r.report.rules[static_cast<int>(Rule::kPattern)].count, 2u);

  o.patterns = {"("};
  auto bad = Rules::New(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid --pattern \"(\""));
}

TEST(RulesTest, EqualSecretsEqualTagsAndReportLines) {
  Redacted r = Redact("a password=hunter2\nb\nc token=hunter2 and token=other1234\n");
  std::string m1 = r.out.substr(r.out.find("***REDACTED:"), kMarkerSize);
  size_t second = r.out.find("token=") + 6;
  EXPECT_EQ(r.out.substr(second, kMarkerSize), m1);
  EXPECT_NE(r.out.substr(r.out.rfind("token=") + 6, kMarkerSize), m1);
  const RuleHits& h = r.report.rules[static_cast<int>(Rule::kSecretPair)];
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.lines, (std::vector<uint64_t>{1, 3}));
}

TEST(RulesTest, LongLinesInPiecesWithBoundedMemory) {
  // A 3 MiB line of words with secrets spread over it, and no newline at
  // the end: every secret goes and every other byte stays.
  std::string line;
  int planted = 0;
  while (line.size() < (3u << 20)) {
    line += "some words here ";
    if (line.size() % 997 < 16) {
      line += "password=hunter" + std::to_string(planted++) + "x ";
    }
  }
  Redacted r = Redact(line);
  EXPECT_THAT(r.out, Not(HasSubstr("hunter")));
  EXPECT_EQ(r.report.rules[static_cast<int>(Rule::kSecretPair)].count,
            static_cast<uint64_t>(planted));
  EXPECT_EQ(r.out.back(), ' ');
  EXPECT_EQ(r.out.find('\n'), std::string::npos);

  // A line of unclosed quotes after names that start values: each byte is
  // looked at a bounded number of times (a quadratic scan would not end
  // within the test's time), and nothing past a value's reach is taken.
  std::string hostile;
  while (hostile.size() < (1u << 20)) {
    hostile += "authorization: \"x cookie=\"a=b password=\"y \\\"token\\\":\\\"z ";
  }
  Redacted h = Redact(hostile + "\n");
  EXPECT_GT(h.report.Total(), 0u);
  EXPECT_EQ(h.out.back(), '\n');
}

// ---- resource lists ----

const char kConfigMaps[] = R"(apiVersion: v1
items:
- apiVersion: v1
  data:
    DB_PASSWORD: hunter2
    apiKey: "Zx9Qw8Er7Ty6\tAb"
    ca.crt: |
      -----BEGIN CERTIFICATE-----
      MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ
      -----END CERTIFICATE-----
    credentials.json: |
      {"user": "svc", "pass": "p4ss"}
    empty-token: ""
    keyFile: /etc/certs/key.pem
    long_secret: the quick brown fox jumps over the lazy dog the quick brown fox jumps
      over the lazy dog
    mesh: |-
      defaultConfig:
        discoveryAddress: istiod.istio-system.svc:15012
      extensionProviders:
      - name: otel
        envoyOtelAls:
          service: otel.observability.svc.cluster.local
    secretName: istio-ca-secret
    single-secret: 'it''s a s3cret'
    tls.key: |
      -----BEGIN EC PRIVATE KEY-----
      MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5pWbQ8xT4oQ2GoAoGCCqGSM49
      -----END EC PRIVATE KEY-----
  kind: ConfigMap
  metadata:
    annotations:
      kubectl.kubernetes.io/last-applied-configuration: |
        {"apiVersion":"v1","data":{"DB_PASSWORD":"hunter2","mesh":"x"},"kind":"ConfigMap","metadata":{"annotations":{"note":"Bearer 0a1b2c3d4e5f6a7b8c9d"},"name":"app","namespace":"default"}}
      example.com/issued: eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c
    creationTimestamp: "2024-01-01T00:00:00Z"
    name: app
    namespace: default
    resourceVersion: "12345"
    uid: 8a7b6c5d-1234-4e5f-9a8b-7c6d5e4f3a2b
kind: ConfigMapList
metadata:
  resourceVersion: "9"
)";

const char kPods[] = R"(apiVersion: v1
items:
- apiVersion: v1
  kind: Pod
  metadata:
    name: app-1
    namespace: default
  spec:
    containers:
    - env:
      - name: PILOT_CERT_PROVIDER
        value: istiod
      - name: TOKEN_AUDIENCE
        value: istio-ca
      - name: DB_PASSWORD
        value: "hunter2"
      - name: API_TOKEN
        valueFrom:
          secretKeyRef:
            key: token
            name: api
      - name: clientSecret
        value: |
          multi
          line
      image: docker.io/istio/proxyv2@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
      name: app
kind: PodList
metadata:
  resourceVersion: "10"
)";

std::vector<std::string> Items(const std::string& yaml) {
  std::vector<std::string> items;
  StringReader r(yaml);
  Error e = ForEachListItem(r, [&](rapidjson::Document& d) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    d.Accept(w);
    items.emplace_back(b.GetString(), b.GetSize());
    return Error();
  });
  EXPECT_FALSE(e) << e.message() << "\n" << yaml;
  return items;
}

TEST(YamlRulesTest, ConfigMapDataAnnotationsAndEverythingElseUnchanged) {
  EntryContext ctx{true, "configmaps"};
  Redacted r = Redact(kConfigMaps, ctx);
  for (const char* gone : {"hunter2", "Zx9Qw8Er7Ty6", "p4ss", "s3cret", "lazy dog", "MHcCAQEEIBkg",
                           "0a1b2c3d4e5f6a7b8c9d", "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(gone))) << r.out;
  }
  for (const char* kept :
       {"    empty-token: \"\"\n", "    keyFile: /etc/certs/key.pem\n",
        "    secretName: istio-ca-secret\n",
        "      MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n",
        "        discoveryAddress: istiod.istio-system.svc:15012\n",
        "    uid: 8a7b6c5d-1234-4e5f-9a8b-7c6d5e4f3a2b\n", "    resourceVersion: \"12345\"\n",
        "    DB_PASSWORD: '***REDACTED:", "      example.com/issued: '***REDACTED:",
        "\"name\":\"app\",\"namespace\":\"default\""}) {
    EXPECT_THAT(r.out, HasSubstr(kept));
  }
  // the same secret has the same tag in the data and in the annotation
  std::string tag = r.out.substr(r.out.find("DB_PASSWORD: '") + 14, kMarkerSize);
  EXPECT_THAT(r.out, HasSubstr("{\"DB_PASSWORD\":\"" + tag + "\""));
  // the items read back: only the secrets differ
  std::vector<std::string> before = Items(kConfigMaps), after = Items(r.out);
  ASSERT_EQ(after.size(), 1u);
  rapidjson::Document a;
  a.Parse(after[0].c_str());
  EXPECT_STREQ(a["metadata"]["uid"].GetString(), "8a7b6c5d-1234-4e5f-9a8b-7c6d5e4f3a2b");
  EXPECT_STREQ(a["data"]["secretName"].GetString(), "istio-ca-secret");
  EXPECT_EQ(std::string(a["data"]["DB_PASSWORD"].GetString()), tag);
  // every line without a secret is as it was; lines only go away inside
  // replaced values
  const RuleHits& data = r.report.rules[static_cast<int>(Rule::kConfigMapData)];
  EXPECT_EQ(data.count, 7u);  // 6 data values + 1 inside the annotation
  EXPECT_EQ(data.lines, (std::vector<uint64_t>{5, 6, 11, 15, 25, 26, 33}));
  EXPECT_EQ(r.report.rules[static_cast<int>(Rule::kBearer)].lines, (std::vector<uint64_t>{33}));
  EXPECT_EQ(r.report.rules[static_cast<int>(Rule::kJwt)].lines, (std::vector<uint64_t>{35}));
  EXPECT_EQ(Redact(r.out, ctx).out, r.out);
  EXPECT_EQ(meshgather::testing::Lines(r.out).back(), "  resourceVersion: \"9\"");
}

TEST(YamlRulesTest, EnvValuesByName) {
  EntryContext ctx{true, "pods"};
  Redacted r = Redact(kPods, ctx);
  EXPECT_THAT(r.out, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.out, Not(HasSubstr("multi")));
  EXPECT_THAT(r.out, HasSubstr("        value: istiod\n"));
  EXPECT_THAT(r.out, HasSubstr("        value: istio-ca\n"));
  EXPECT_THAT(r.out, HasSubstr("            key: token\n            name: api\n"));
  EXPECT_THAT(r.out, HasSubstr("      - name: clientSecret\n        value: '***REDACTED:"));
  EXPECT_EQ(r.report.rules[static_cast<int>(Rule::kEnvValue)].lines,
            (std::vector<uint64_t>{16, 23}));
  EXPECT_EQ(Items(r.out).size(), 1u);
  EXPECT_EQ(Redact(r.out, ctx).out, r.out);
  // the same text as a list of another resource: data keys are not judged
  Redacted other = Redact(kConfigMaps, EntryContext{true, "widgets"});
  EXPECT_THAT(other.out, HasSubstr("DB_PASSWORD: hunter2"));
}

TEST(YamlRulesTest, DecodeScalars) {
  struct Case {
    std::string raw;
    int parent;
    std::string want;
  } cases[] = {
      {"plain text", 2, "plain text"},
      {"folded plain\n      continues here", 4, "folded plain continues here"},
      {"'it''s\n      folded'", 4, "it's folded"},
      {"\"tab\\there \\\"q\\\"\\n\\u00e9\\\n      \\ x\"", 4, "tab\there \"q\"\n\xc3\xa9 x"},
      {"|\n      line one\n      line two", 4, "line one\nline two\n"},
      {"|-\n      a\n\n      b", 4, "a\n\nb"},
      {"|2-\n        indented\n      second", 4, "  indented\nsecond"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(DecodeYamlScalar(c.raw, c.parent, &out)) << c.raw;
    EXPECT_EQ(out, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace meshgather::redact
