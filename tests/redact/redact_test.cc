// The redact verb over whole bundles: a fixture bundle with planted secrets
// in every kind of entry comes out with none left and every near-miss as it
// was, in the same format and order; the output is the same on every run,
// redacting it again changes nothing, `meshgather-view serve` and kubectl
// read it, and no way out (an existing file, the input named as the output,
// an interruption, a damaged input) leaves anything under the output's name
// or a .partial file.
// ctest: slow RedactBinaryTest
#include "redact/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/interrupt.h"
#include "bundle/tar_writer.h"
#include "reader/yaml_items.h"
#include "testutil/bundle_reader.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"

namespace meshgather {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kTime = 1700000000;

const char kJwt[] =
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

struct FixtureEntry {
  std::string name, data;
};

// Secrets planted in the fixture; none may be in the output.
const std::vector<std::string>& Secrets() {
  static const std::vector<std::string> s = {"hunter2",
                                             "MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5",
                                             "Zx9Qw8Er7Ty6",
                                             kJwt,
                                             "0a1b2c3d4e5f6a7b8c9d",
                                             "p%40ssw0rd",
                                             "ya29.a0AfH6SMBx",
                                             "AKIAIOSFODNN7EXAMPLE",
                                             "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                             "abc123def",
                                             "YWRtaW46czNjcjN0",
                                             "MIIEvQIBADANBgkqhkiG9w0B"};
  return s;
}

// Near-misses in the fixture; all must be in the output as they were.
const std::vector<std::string>& NearMisses() {
  static const std::vector<std::string> s = {
      "uid: 8a7b6c5d-1234-4e5f-9a8b-7c6d5e4f3a2b",
      "resourceVersion: \"12345\"",
      "proxyv2@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "\"version_text\": \"2024-01-01T00:00:00Z/5e9d8e1f0b2f4b0b6a9c3e2d1f0a9b8c7d6e5f4a\"",
      "eyJmb28iOiJiYXIifQ.eyJ4IjoxfQ.c2ln",
      "creationTimestamp: \"2024-01-01T00:00:00Z\"",
      "secretName: istio-ca-secret",
      "-----BEGIN CERTIFICATE-----\n      "
      "MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n",
      "value: istiod",
      "peer 10.1.2.3 user ops@example.com",
  };
  return s;
}

std::vector<FixtureEntry> Fixture() {
  return {
      {"istioctl/version.txt", "client version: 1.24.0\ncontrol plane version: 1.24.0\n"},
      {"istioctl/proxy-config/istio-ingressgateway-5f9d.istio-system.json",
       "{\n \"configs\": [\n  {\n   \"version_text\": "
       "\"2024-01-01T00:00:00Z/5e9d8e1f0b2f4b0b6a9c3e2d1f0a9b8c7d6e5f4a\",\n"
       "   \"tls_certificate\": {\"private_key\": {\"inline_string\": \"-----BEGIN PRIVATE "
       "KEY-----\\n"
       "MIIEvQIBADANBgkqhkiG9w0B\\n-----END PRIVATE KEY-----\\n\"}},\n"
       "   \"AwsSecretAccessKey\": \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"\n  }\n ]\n}\n"},
      {"k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml",
       "apiVersion: v1\nitems:\n- apiVersion: v1\n  data:\n    DB_PASSWORD: hunter2\n"
       "    apiKey: Zx9Qw8Er7Ty6\n    secretName: istio-ca-secret\n    tls.key: |\n"
       "      -----BEGIN EC PRIVATE KEY-----\n      MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5\n"
       "      -----END EC PRIVATE KEY-----\n    root-cert.pem: |\n      -----BEGIN "
       "CERTIFICATE-----\n"
       "      MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n"
       "      -----END CERTIFICATE-----\n  kind: ConfigMap\n  metadata:\n    annotations:\n"
       "      kubectl.kubernetes.io/last-applied-configuration: |\n"
       "        "
       "{\"apiVersion\":\"v1\",\"data\":{\"DB_PASSWORD\":\"hunter2\"},\"kind\":\"ConfigMap\","
       "\"metadata\":{\"name\":\"istio\",\"namespace\":\"istio-system\"}}\n"
       "    creationTimestamp: \"2024-01-01T00:00:00Z\"\n    name: istio\n    namespace: "
       "istio-system\n"
       "    resourceVersion: \"12345\"\n    uid: 8a7b6c5d-1234-4e5f-9a8b-7c6d5e4f3a2b\n"
       "kind: ConfigMapList\nmetadata:\n  resourceVersion: \"9\"\n"},
      {"k8s_resources/core/v1/namespaces/istio-system/pods.yaml",
       "apiVersion: v1\nitems:\n- apiVersion: v1\n  kind: Pod\n  metadata:\n    annotations:\n"
       "      example.com/token: " +
           std::string(kJwt) +
           "\n    name: istiod-1\n"
           "    namespace: istio-system\n  spec:\n    containers:\n    - env:\n"
           "      - name: PILOT_CERT_PROVIDER\n        value: istiod\n      - name: DB_PASSWORD\n"
           "        value: hunter2\n      image: "
           "docker.io/istio/proxyv2@sha256:0123456789abcdef0123456789abcdef"
           "0123456789abcdef0123456789abcdef\n      name: discovery\nkind: PodList\nmetadata:\n"
           "  resourceVersion: \"10\"\n"},
      {"pod_logs/istio-system/istiod-1/discovery.log",
       "2024-01-01T00:00:00.000Z info ads Push debounce stable[12] 3\n"
       "2024-01-01T00:00:01.000Z info authorization: Bearer 0a1b2c3d4e5f6a7b8c9d\n"
       "[2024-01-01T00:00:02.000Z] \"GET /cb?access_token=ya29.a0AfH6SMBx HTTP/1.1\" 200 "
       "cookie=\"session=abc123def\" peer 10.1.2.3 user ops@example.com\n"
       "clone https://deploy:p%40ssw0rd@git.example.com/r.git key AKIAIOSFODNN7EXAMPLE\n"
       "upstream sent Basic YWRtaW46czNjcjN0\n"
       "-----BEGIN RSA PRIVATE KEY-----\nMHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5\n"
       "-----END RSA PRIVATE KEY-----\nnot a JWT: eyJmb28iOiJiYXIifQ.eyJ4IjoxfQ.c2ln\n"},
      {"logs", "time=2024-01-01T00:00:00.000Z level=INFO msg=\"Collecting support bundle\"\n"},
  };
}

void WriteFixture(const std::string& path, const std::vector<FixtureEntry>& entries) {
  testing::ScopedSeam clock(
      tarNow, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kTime)); });
  auto fs = NewOsFileSystem();
  auto tar = NewTarWriter(*fs, path);
  ASSERT_TRUE(tar.ok()) << tar.error().message();
  for (const FixtureEntry& e : entries) ASSERT_FALSE(tar.value()->WriteBytes(e.name, e.data));
  ASSERT_FALSE(tar.value()->Close());
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Redact(RedactOptions o) {
  Outcome r;
  StringWriter out(&r.out), err(&r.err);
  r.status = RedactMain(o, out, err);
  return r;
}

RedactOptions Options(const std::string& in, const std::string& out) {
  RedactOptions o;
  o.bundle = in;
  o.output = out;
  return o;
}

std::vector<std::string> DirFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RedactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = dir_.path() + "/istio_bundle_2024-01-01T00-00-00.tar.gz";
    WriteFixture(in_, Fixture());
    input_bytes_ = testing::ReadFileOrDie(in_);
  }
  void TearDown() override {
    // the input is never changed
    EXPECT_EQ(testing::ReadFileOrDie(in_), input_bytes_);
  }
  testing::TempDir dir_;
  std::string in_;
  std::string input_bytes_;
};

TEST_F(RedactTest, NoSecretLeftNoNearMissTouchedSameEntriesAndTimes) {
  const std::string out = DefaultRedactedPath(in_);
  EXPECT_EQ(out, dir_.path() + "/istio_bundle_2024-01-01T00-00-00.redacted.tar.gz");
  RedactOptions o = Options(in_, "");
  o.report = dir_.path() + "/report.json";
  Outcome r = Redact(o);
  ASSERT_EQ(r.status, 0) << r.err;
  auto entries = testing::ReadBundle(out);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<FixtureEntry> fixture = Fixture();
  ASSERT_EQ(entries->size(), fixture.size());
  std::string all;
  for (size_t i = 0; i < fixture.size(); ++i) {
    const testing::BundleEntry& e = (*entries)[i];
    EXPECT_EQ(e.name, fixture[i].name);
    EXPECT_EQ(e.mtime, kTime) << e.name;
    EXPECT_EQ(e.mode, 0644) << e.name;
    all += e.data;
  }
  for (const std::string& s : Secrets()) EXPECT_THAT(all, Not(HasSubstr(s)));
  for (const std::string& s : NearMisses()) EXPECT_THAT(all, HasSubstr(s));
  // entries without secrets are byte for byte the same
  EXPECT_EQ((*entries)[0].data, fixture[0].data);
  EXPECT_EQ((*entries)[5].data, fixture[5].data);
  // the resource lists still read as lists
  for (int i : {2, 3}) {
    StringReader yaml((*entries)[i].data);
    int items = 0;
    EXPECT_FALSE(ForEachListItem(yaml, [&](rapidjson::Document&) {
      ++items;
      return Error();
    }));
    EXPECT_EQ(items, 1);
  }
  // the report: per entry and rule, with lines, never a secret
  EXPECT_THAT(r.out, HasSubstr("pod_logs/istio-system/istiod-1/discovery.log\n"));
  EXPECT_THAT(r.out, HasSubstr("  configmap-data    4  lines 5, 6, 8, 19\n"));
  EXPECT_THAT(r.out, HasSubstr("  env-value         1  line 16\n"));
  EXPECT_THAT(r.out, HasSubstr("in 4 of 6 entries; wrote " + out + "\n"));
  std::string json = testing::ReadFileOrDie(o.report);
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  ASSERT_TRUE(doc.IsObject()) << json;
  EXPECT_EQ(doc["entries"].GetInt(), 6);
  EXPECT_EQ(doc["redacted"].Size(), 4u);
  for (const std::string& s : Secrets()) {
    EXPECT_THAT(r.out + json, Not(HasSubstr(s)));
  }
  // GNU tar and gzip read it
  testing::ProcessOutput t = testing::RunBinary({"tar", "-tzf", out});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "istioctl/version.txt\n"
            "istioctl/proxy-config/istio-ingressgateway-5f9d.istio-system.json\n"
            "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml\n"
            "k8s_resources/core/v1/namespaces/istio-system/pods.yaml\n"
            "pod_logs/istio-system/istiod-1/discovery.log\nlogs\n");
}

TEST_F(RedactTest, DeterministicAndIdempotent) {
  const std::string a = dir_.path() + "/a.tar.gz", b = dir_.path() + "/b.tar.gz",
                    c = dir_.path() + "/c.tar.gz";
  ASSERT_EQ(Redact(Options(in_, a)).status, 0);
  ASSERT_EQ(Redact(Options(in_, b)).status, 0);
  EXPECT_EQ(testing::ReadFileOrDie(a), testing::ReadFileOrDie(b));
  Outcome again = Redact(Options(a, c));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("replaced 0 secrets in 0 of 6 entries"));
  EXPECT_EQ(testing::ReadFileOrDie(a), testing::ReadFileOrDie(c));
  // the opt-in rules add to what the default ones replace
  RedactOptions o = Options(in_, dir_.path() + "/d.tar.gz");
  o.ip = o.email = true;
  ASSERT_EQ(Redact(o).status, 0);
  std::string log =
      testing::ReadBundleEntry(o.output, "pod_logs/istio-system/istiod-1/discovery.log");
  EXPECT_THAT(log, Not(HasSubstr("10.1.2.3")));
  EXPECT_THAT(log, Not(HasSubstr("ops@example.com")));
}

TEST_F(RedactTest, RefusesToWriteOverTheInputOrAnyFile) {
  const std::string base = fs::path(in_).filename().string();
  fs::create_directory(dir_.path() + "/sub");
  fs::create_hard_link(in_, dir_.path() + "/hard.tar.gz");
  fs::create_symlink(in_, dir_.path() + "/link.tar.gz");
  testing::WriteFileOrDie(dir_.path() + "/other.tar.gz", "keep me");
  struct Case {
    std::string output;
    std::string err;
  } cases[] = {
      {in_, "refusing to write over the input bundle"},
      {dir_.path() + "/sub/../" + base, "refusing to write over the input bundle"},
      {dir_.path() + "/hard.tar.gz", "refusing to write over the input bundle"},
      {dir_.path() + "/link.tar.gz", "refusing to write over the input bundle"},
      {dir_.path() + "/other.tar.gz", "file exists"},
  };
  std::vector<std::string> before = DirFiles(dir_.path());
  for (const Case& c : cases) {
    Outcome r = Redact(Options(in_, c.output));
    EXPECT_EQ(r.status, 1) << c.output;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.output;
    EXPECT_EQ(r.out, "");
  }
  // the input named as OUT.partial would be emptied by the writer
  fs::create_hard_link(in_, dir_.path() + "/x.tar.gz.partial");
  Outcome r = Redact(Options(in_, dir_.path() + "/x.tar.gz"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("refusing to write over the input bundle"));
  fs::remove(dir_.path() + "/x.tar.gz.partial");
  EXPECT_EQ(DirFiles(dir_.path()), before);
  EXPECT_EQ(testing::ReadFileOrDie(dir_.path() + "/other.tar.gz"), "keep me");

  // the report named as the output does not destroy the copy
  RedactOptions same = Options(in_, dir_.path() + "/z.tar.gz");
  same.report = same.output;
  r = Redact(same);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("refusing to write the report over the redacted bundle"));
  EXPECT_TRUE(testing::ReadBundle(same.output).ok());
  fs::remove(same.output);

  RedactOptions bad = Options(in_, dir_.path() + "/y.tar.gz");
  bad.patterns = {"a(b"};
  EXPECT_EQ(Redact(bad).status, 2);
}

TEST_F(RedactTest, InterruptedOrFailedLeavesNothing) {
  const std::string out = dir_.path() + "/out.tar.gz";
  std::vector<std::string> before = DirFiles(dir_.path());
  Interrupt(SIGINT);
  Outcome r = Redact(Options(in_, out));
  ClearInterrupt();
  EXPECT_EQ(r.status, 130);
  EXPECT_THAT(r.err, HasSubstr("interrupted; nothing written"));
  EXPECT_EQ(DirFiles(dir_.path()), before);

  // a damaged input: entries that were whole, then an error; nothing kept
  const std::string cut = dir_.path() + "/cut.tar.gz";
  testing::WriteFileOrDie(cut, input_bytes_.substr(0, input_bytes_.size() - 40));
  before = DirFiles(dir_.path());
  r = Redact(Options(cut, out));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("meshgather-view redact: "));
  EXPECT_EQ(DirFiles(dir_.path()), before);
}

// `meshgather-view serve` opens the copy, and kubectl reads the redacted
// config maps from it.
TEST(RedactBinaryTest, ServeAnswersFromTheCopy) {
  testing::TempDir dir;
  const std::string in = dir.path() + "/in.tar.gz", out = dir.path() + "/out.tar.gz";
  WriteFixture(in, Fixture());
  ASSERT_EQ(Redact(Options(in, out)).status, 0);
  const std::string tmp = dir.path() + "/tmp";
  fs::create_directory(tmp);
  testing::RunOptions opts;
  opts.env["TMPDIR"] = tmp;
  std::string yaml;
  const std::string bin = std::string(MG_BINARY_DIR) + "/meshgather-view";
  testing::ProcessOutput served = testing::RunBinary({bin, "serve", out}, opts, [&](pid_t pid) {
    std::string kubeconfig;
    for (int i = 0; i < 3000 && kubeconfig.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(tmp)) {
        if (fs::exists(e.path() / "kubeconfig")) kubeconfig = (e.path() / "kubeconfig").string();
      }
      if (kubeconfig.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // the server answers once the file is complete and the archive read
    for (int i = 0; i < 100 && yaml.empty(); ++i) {
      testing::ProcessOutput k =
          testing::RunBinary({"kubectl", "--kubeconfig", kubeconfig, "get", "configmaps", "-n",
                              "istio-system", "-o", "yaml"});
      if (k.status == 0)
        yaml = k.out;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGINT);
  });
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_THAT(yaml, HasSubstr("    DB_PASSWORD: '***REDACTED:"));
  EXPECT_THAT(yaml, HasSubstr("    secretName: istio-ca-secret\n"));
  EXPECT_THAT(yaml, Not(HasSubstr("hunter2")));
}

// `meshgather-view report` and `summary` read the copy whole: a page and a
// JSON document of its facts, with the markers where the secrets were and
// none of the secrets.
TEST(RedactBinaryTest, ReportAndSummaryReadTheCopy) {
  testing::TempDir dir;
  const std::string in = dir.path() + "/in.tar.gz", out = dir.path() + "/out.tar.gz";
  WriteFixture(in, Fixture());
  ASSERT_EQ(Redact(Options(in, out)).status, 0);
  const std::string bin = std::string(MG_BINARY_DIR) + "/meshgather-view";
  const std::string page = dir.path() + "/page.html";
  testing::ProcessOutput report = testing::RunBinary({bin, "report", "-o", page, out});
  ASSERT_EQ(report.status, 0) << report.err;
  const std::string html = testing::ReadFileOrDie(page);
  EXPECT_THAT(html, HasSubstr("istio-system"));
  EXPECT_THAT(html, Not(HasSubstr("the archive could not be read")));
  testing::ProcessOutput summary = testing::RunBinary({bin, "summary", "--json", out});
  ASSERT_EQ(summary.status, 0) << summary.err;
  rapidjson::Document facts;
  EXPECT_FALSE(facts.Parse(summary.out.c_str()).HasParseError()) << summary.out;
  for (const std::string& secret : Secrets()) {
    EXPECT_THAT(html, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(summary.out, Not(HasSubstr(secret))) << secret;
  }
}

// The program, stopped by SIGTERM while it writes a bundle with a large
// log: it exits with 143 and leaves neither OUT nor OUT.partial nor a spool.
TEST(RedactBinaryTest, SigtermMidRunLeavesNothing) {
  testing::TempDir dir;
  const std::string in = dir.path() + "/big.tar.gz", out = dir.path() + "/out.tar.gz";
  std::string block;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    block += "2024-01-01T00:00:00Z info request id=" + std::to_string(x) + " password=p" +
             std::to_string(x % 1000003) + "\n";
  }
  std::string log;
  log.reserve(64 << 20);
  while (log.size() < (64u << 20)) log += block;
  WriteFixture(in, {{"pod_logs/ns/p/c.log", log}, {"logs", "x\n"}});
  log.clear();
  log.shrink_to_fit();
  std::vector<std::string> before = DirFiles(dir.path());
  const std::string bin = std::string(MG_BINARY_DIR) + "/meshgather-view";
  testing::ProcessOutput r = testing::RunBinary({bin, "redact", in, "-o", out}, {}, [&](pid_t pid) {
    // once the spool or the partial file exists, the run is under way
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(out + ".partial")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGTERM);
  });
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_THAT(r.err, HasSubstr("interrupted; nothing written"));
  EXPECT_EQ(DirFiles(dir.path()), before);
}

}  // namespace
}  // namespace meshgather
