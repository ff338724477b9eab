// End to end: what the cluster and istioctl decide the size of goes through
// spool files. A list whose top-level fields come in any order gives the
// same entry, a list cut or bombed part way gives none, large istioctl
// outputs reach their entries byte for byte, and no spool file is left.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/bundle_reader.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const fs::path kGolden = fs::path(MG_SOURCE_DIR) / "tests" / "collector" / "testdata" / "yaml";
const char kVirtualServices[] = "k8s_resources/networking.istio.io/v1/virtualservices.yaml";
const char kDestinationRules[] = "k8s_resources/networking.istio.io/v1/destinationrules.yaml";
const char kConfigMaps[] = "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StreamsTest : public ::testing::Test {
 protected:
  // Runs meshgather in a fresh work directory; returns its output.
  ProcessOutput Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {MeshgatherBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = work_.path();
    opts.env = MeshgatherTestEnv(sim_->kubeconfig(), home_.path());
    return RunBinary(argv, opts);
  }
  // The entries of the one bundle; nothing else is left in the directory.
  std::vector<BundleEntry> Entries() {
    std::vector<std::string> left;
    std::string bundle;
    for (auto& e : fs::directory_iterator(work_.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind("istio_bundle_", 0) == 0) {
        bundle = e.path();
      } else if (name.rfind("istioctl-analyze", 0) != 0) {
        left.push_back(name);
      }
    }
    EXPECT_THAT(left, IsEmpty());
    auto read = ReadBundle(bundle);
    EXPECT_TRUE(read.ok()) << read.error().message();
    return read.ok() ? std::move(read).value() : std::vector<BundleEntry>{};
  }

  TempDir mesh_;
  TempDir work_;
  TempDir home_;
  FakeIstioctl istioctl_;
  std::unique_ptr<SimServer> sim_;
};

// The golden list as the server sends it, and the same list with its
// fields the other way round (items first, without their own type, then the
// list's kind and apiVersion, which the items take), give the golden YAML
// text.
TEST_F(StreamsTest, ListFieldsInAnyOrderGiveTheSameEntry) {
  std::string json = Slurp(kGolden / "virtualservices.json");
  size_t items = json.find("\"items\"");
  ASSERT_NE(items, std::string::npos);
  // The golden body is {<own fields>,"items":[...]}: move items to the front.
  std::string own = json.substr(1, items - 1);
  while (!own.empty() &&
         (own.back() == ',' || std::isspace(static_cast<unsigned char>(own.back())))) {
    own.pop_back();
  }
  std::string rest = json.substr(items, json.rfind('}') - items);
  // ... and leave the items without their type, which they then take from
  // the list's fields that follow them.
  rest = std::regex_replace(
      rest,
      std::regex(R"re("apiVersion": "networking.istio.io/v1",\s*"kind": "VirtualService",)re"), "");
  ASSERT_EQ(rest.find("\"kind\": \"VirtualService\""), std::string::npos);
  WriteFileOrDie(mesh_.path() + "/reordered.json", "{" + rest + "," + own + "}\n");
  WriteFileOrDie(mesh_.path() + "/mesh.json",
                 R"({"base": "small", "rawLists": {
                      "networking.istio.io/v1/virtualservices": ")" +
                     (kGolden / "virtualservices.json").string() + R"(",
                      "networking.istio.io/v1/destinationrules": "reordered.json"}})");
  sim_ = SimServer::Start({mesh_.path() + "/mesh.json", {}});
  ASSERT_NE(sim_, nullptr);
  ProcessOutput r = Run({"-skip-analyze"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<BundleEntry> entries = Entries();
  const std::string want = Slurp(kGolden / "virtualservices.yaml");
  ASSERT_NE(FindEntry(entries, kVirtualServices), nullptr);
  ASSERT_NE(FindEntry(entries, kDestinationRules), nullptr);
  EXPECT_EQ(FindEntry(entries, kVirtualServices)->data, want);
  EXPECT_EQ(FindEntry(entries, kDestinationRules)->data, want);
}

// A large list cut part way, and a small gzip answer that inflates to 64 MiB
// of NUL bytes: no entry, one counted error naming the list each, no spool
// left behind; the other lists and steps are unharmed.
TEST_F(StreamsTest, ListsFailingPartWayWriteNoEntry) {
  {
    std::ofstream out(mesh_.path() + "/big.json", std::ios::binary);
    out << R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"9"},"items":[)";
    const std::string blob(4096, 'x');
    for (int i = 0; i < 2000; ++i) {
      out << (i ? "," : "") << R"({"metadata":{"name":"cm-)" << i << R"("},"data":{"k":")" << blob
          << R"("}})";
    }
    out << "]}";
  }
  WriteFileOrDie(mesh_.path() + "/mesh.json",
                 R"({"base": "empty", "gzipThreshold": null,
                     "rawLists": {"core/v1/namespaces/istio-system/configmaps": "big.json"}})");
  sim_ = SimServer::Start({mesh_.path() + "/mesh.json", {}});
  ASSERT_NE(sim_, nullptr);
  const std::string gvr = "GVR=\"/v1, Resource=configmaps\" namespace=istio-system";
  struct Case {
    const char* what;
    std::string faults;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"cut after 6 MB", R"([{"path": "/configmaps$", "cut_after_bytes": 6000000}])", "err="},
      {"gzip bomb", R"([{"path": "/configmaps$", "gzip_zeros": 67108864}])",
       "err=\"error decoding the list response: The document is empty. (at offset 0)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->SetFaults(c.faults);
    for (auto& e : fs::directory_iterator(work_.path())) fs::remove_all(e.path());
    ProcessOutput r = Run({"-skip-analyze"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<BundleEntry> entries = Entries();
    EXPECT_EQ(FindEntry(entries, kConfigMaps), nullptr);
    EXPECT_NE(FindEntry(entries, "k8s_resources/core/v1/namespaces/istio-system/services.yaml"),
              nullptr);
    const BundleEntry* logs = FindEntry(entries, "logs");
    ASSERT_NE(logs, nullptr);
    EXPECT_THAT(logs->data,
                HasSubstr("level=ERROR msg=\"Error getting resource list\" " + gvr + " " + c.err));
    int errors = 0;
    for (const std::string& line : Lines(logs->data))
      errors += line.find("level=ERROR") != std::string::npos;
    EXPECT_EQ(errors, 2);  // the list's error and the closing line
  }
  // Whole, the list is written in full.
  sim_->SetFaults("[]");
  for (auto& e : fs::directory_iterator(work_.path())) fs::remove_all(e.path());
  EXPECT_EQ(Run({"-skip-analyze"}).status, 0);
  std::vector<BundleEntry> entries = Entries();
  ASSERT_NE(FindEntry(entries, kConfigMaps), nullptr);
  EXPECT_GT(FindEntry(entries, kConfigMaps)->data.size(), 2000u * 4096);
}

// Large istioctl outputs reach their entries byte for byte: a proxy
// configuration dump and a failing analysis, whose copy in the working
// directory is the same bytes.
TEST_F(StreamsTest, LargeIstioctlOutputsReachTheirEntries) {
  sim_ = SimServer::Start({"empty", {}});
  ASSERT_NE(sim_, nullptr);
  istioctl_.SetScript(R"({"proxy-config": {"bytes": 8000000},
                          "analyze": {"bytes": 4000000, "bytes_stream": "stderr", "exit": 79}})");
  ProcessOutput r = Run({"-proxy-config", "p.ns"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<BundleEntry> entries = Entries();
  const BundleEntry* dump = FindEntry(entries, "istioctl/proxy-config/p.ns.json");
  const BundleEntry* analyze = FindEntry(entries, "istioctl/analyze.txt");
  ASSERT_NE(dump, nullptr);
  ASSERT_NE(analyze, nullptr);
  EXPECT_EQ(dump->data.size(), 8000000u);
  EXPECT_EQ(analyze->data.size(), 4000000u);
  std::vector<std::string> spills;
  for (auto& e : fs::directory_iterator(work_.path())) {
    if (e.path().filename().string().rfind("istioctl-analyze", 0) == 0) spills.push_back(e.path());
  }
  ASSERT_EQ(spills.size(), 1u);
  EXPECT_TRUE(Slurp(spills[0]) == analyze->data);
}

}  // namespace
}  // namespace meshgather::testing
