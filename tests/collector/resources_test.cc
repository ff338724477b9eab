/*
 * Checks how the cluster's resource lists are chosen, fetched and put into the archive as YAML,
 * with no API server involved. Small tests pin down the parsing of group versions, the set built
 * from a discovery answer and the meshResources table. The larger ones run collectK8sResources
 * whole: a replaced newDiscoveryClient says what is installed, ListsByType answers the list calls,
 * and a fake archive and a recording log handler keep the results. Discovery has to be replaced
 * before the step runs, and the replacement held in a variable until it ends.
 */
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collector/collector.h"
#include "collector/fakes.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using testing::AttrTexts;
using testing::FakeTarWriter;
using testing::RecordingHandler;

using testing::ScopedSeam;

// Gives the stored answer as it is, so a test can hand over groups and an error together, as a
// server with one broken API group does.
class FakeDiscovery : public discoveryClient {
 public:
  explicit FakeDiscovery(ServerResources r) : r_(std::move(r)) {}
  ServerResources ServerGroupsAndResources(const Context&) override { return r_; }

 private:
  ServerResources r_;
};

using DiscoveryFactory = std::function<Result<std::unique_ptr<discoveryClient>>(
    const RestConfig&, std::shared_ptr<HttpClient>)>;

DiscoveryFactory Serving(ServerResources r) {
  // The lambda copies r, and each client gets a copy in turn, so the factory can be called more
  // than once and does not depend on the caller's value.
  return [r](const RestConfig&,
             std::shared_ptr<HttpClient>) -> Result<std::unique_ptr<discoveryClient>> {
    return std::unique_ptr<discoveryClient>(new FakeDiscovery(r));
  };
}

// Lists keyed by the type's text form; unknown types give an empty list.
class ListsByType : public DynamicClient {
 public:
  Result<std::unique_ptr<UnstructuredList>> List(const Context&, const GroupVersionResource& gvr,
                                                 const std::string& ns, Writer& spool,
                                                 ItemConsumer* consumer) override {
    // Noted before the answer is looked up, so failed lists count as calls too. Core types have an
    // empty group, as in "/v1, Resource=pods ns=istio-system".
    calls.push_back(gvr.String() + " ns=" + ns);
    auto it = answers.find(gvr.String());
    if (it == answers.end()) {
      return testing::ReadList(R"({"apiVersion":"v1","kind":"List","metadata":{},"items":[]})",
                               spool, consumer);
    }
    if (it->second.err) return it->second.err;
    return testing::ReadList(it->second.json, spool, consumer);
  }
  struct Answer {
    std::string json;
    Error err;
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;
};

const APIResourceList kCore = {"v1", {"pods", "pods/log", "configmaps", "services", "namespaces"}};

// Without a slash the whole text is the version. One slash splits group from version and either
// side may be empty, so "g/" gives group "g" and version "". A second slash is an error.
TEST(ParseGroupVersion, Forms) {
  struct Case {
    std::string in, group, version;
  };
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"/", "", ""},
                                         {"v1", "", "v1"},
                                         {"networking.istio.io/v1", "networking.istio.io", "v1"},
                                         {"/v1", "", "v1"},
                                         {"g/", "g", ""}}) {
    auto gv = parseGroupVersion(c.in);
    ASSERT_TRUE(gv.ok()) << c.in;
    EXPECT_EQ(gv->group, c.group) << c.in;
    EXPECT_EQ(gv->version, c.version) << c.in;
  }
  auto bad = parseGroupVersion("a/b/c");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unexpected GroupVersion string: a/b/c");
}

// Each name is joined with the group and version of its list: 5 core names and 1 gateway name make
// 6 triples. Names are taken as they stand, so "pods/log" is an entry of its own and not a second
// "pods".
TEST(ListInstalledResources, ExactTriplesIncludingSubresources) {
  ScopedSeam d(newDiscoveryClient,
               Serving({{kCore, {"gateway.networking.k8s.io/v1beta1", {"gateways"}}}, Error()}));
  auto got = listInstalledResources(Context(), RestConfig{}, nullptr);
  ASSERT_OK(got);
  EXPECT_EQ(got.value(),
            (InstalledResources{{"", "v1", "pods"},
                                {"", "v1", "pods/log"},
                                {"", "v1", "configmaps"},
                                {"", "v1", "services"},
                                {"", "v1", "namespaces"},
                                {"gateway.networking.k8s.io", "v1beta1", "gateways"}}));
}

// Three ways to fail: no client, an incomplete answer, and a group version that does not parse.
// Each block has its own seam, so one replacement does not reach the next block.
TEST(ListInstalledResources, Failures) {
  {
    ScopedSeam d(newDiscoveryClient,
                 [](const RestConfig&,
                    std::shared_ptr<HttpClient>) -> Result<std::unique_ptr<discoveryClient>> {
                   return Error::New("no config");
                 });
    auto got = listInstalledResources(Context(), RestConfig{}, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "error when creating discovery client: no config");
  }
  {
    // A partial answer is not used at all.
    ScopedSeam d(newDiscoveryClient,
                 Serving({{kCore},
                          Error::New("unable to retrieve the complete list of server APIs: "
                                     "metrics.k8s.io/v1beta1: the server is currently unable")}));
    auto got = listInstalledResources(Context(), RestConfig{}, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "error when listing the API resources: unable to retrieve the complete list of "
              "server APIs: metrics.k8s.io/v1beta1: the server is currently unable");
  }
  {
    // The valid kCore comes first, yet the call returns an error and not the triples built so far.
    ScopedSeam d(newDiscoveryClient, Serving({{kCore, {"a/b/c", {"x"}}}, Error()}));
    auto got = listInstalledResources(Context(), RestConfig{}, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "error when parsing the GV from a/b/c: unexpected GroupVersion string: a/b/c");
  }
}

TEST(MeshResources, TwentyTwoDistinctTypes) {
  // A set drops repeats, so equal sizes prove the table has none. Counts further down rest on 22
  // as well: 26 = 4 + 22 and 17 = 22 - 5.
  std::set<GroupVersionResource> distinct(meshResources.begin(), meshResources.end());
  EXPECT_EQ(meshResources.size(), 22u);
  EXPECT_EQ(distinct.size(), 22u);
  // gateways and inferencepools each occur under two groups, so a name alone does not identify a
  // type.
  for (const GroupVersionResource& g :
       {GroupVersionResource{"networking.istio.io", "v1", "gateways"},
        GroupVersionResource{"gateway.networking.k8s.io", "v1", "gateways"},
        GroupVersionResource{"inference.networking.k8s.io", "v1", "inferencepools"},
        GroupVersionResource{"inference.networking.x-k8s.io", "v1alpha2", "inferencepools"},
        GroupVersionResource{"networking.istio.io", "v1alpha3", "envoyfilters"}}) {
    EXPECT_EQ(distinct.count(g), 1u) << g.String();
  }
}

class CollectK8sResourcesTest : public ::testing::Test {
 protected:
  // The fixture keeps its own pointers to the handler, lists and file system, so a test can steer
  // or read them once the collector has them. httpClient is not set, as the fakes use none.
  void SetUp() override {
    handler_ = std::make_shared<RecordingHandler>();
    collector_.logger = std::make_unique<Logger>(handler_);
    collector_.config = std::make_shared<RestConfig>();
    collector_.dynamicClient = lists_;
    collector_.istioNamespace = "istio-system";
    collector_.fs = fs_;
  }

  // The server serves the core types plus `extra`.
  ScopedSeam<DiscoveryFactory> Serve(std::vector<APIResourceList> extra) {
    std::vector<APIResourceList> all = {kCore};
    all.insert(all.end(), extra.begin(), extra.end());
    // The caller has to keep the returned seam in a variable. As a discarded temporary it would be
    // destroyed at once, before Run() calls the factory.
    return ScopedSeam<DiscoveryFactory>(newDiscoveryClient, Serving({all, Error()}));
  }

  Error Run() { return collector_.collectK8sResources(Context{}, archive_); }

  std::vector<std::vector<std::string>> Logged(const std::string& message) const {
    std::vector<std::vector<std::string>> out;
    for (const LogRecord& r : handler_->records) {
      if (r.message == message) out.push_back(AttrTexts(r));
    }
    return out;
  }

  std::shared_ptr<RecordingHandler> handler_;
  std::shared_ptr<ListsByType> lists_ = std::make_shared<ListsByType>();
  FakeTarWriter archive_;
  std::shared_ptr<testing::FailingFileSystem> fs_ = std::make_shared<testing::FailingFileSystem>();
  MeshgatherCollector collector_;
};

TEST_F(CollectK8sResourcesTest, ClusterWithoutMeshTypesWritesTheFourFixedLists) {
  auto serve = Serve({});
  lists_->answers["/v1, Resource=pods"] = {
      R"({"apiVersion":"v1","kind":"PodList","metadata":{"resourceVersion":"1"},"items":[]})",
      Error()};
  ASSERT_OK(Run());

  EXPECT_EQ(archive_.Names(), (std::vector<std::string>{
                                  "k8s_resources/core/v1/namespaces/istio-system/pods.yaml",
                                  "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml",
                                  "k8s_resources/core/v1/namespaces/istio-system/services.yaml",
                                  "k8s_resources/core/v1/namespaces.yaml"}));
  // Keys come out in alphabetical order, not in that of the JSON, and "1" keeps its quotes so that
  // it reads back as a string and not a number.
  EXPECT_EQ(*archive_.Content("k8s_resources/core/v1/namespaces/istio-system/pods.yaml"),
            "apiVersion: v1\nitems: []\nkind: PodList\nmetadata:\n  resourceVersion: \"1\"\n");
  // Namespaces belong to the whole cluster, so that call has an empty namespace and its archive
  // path has no namespaces/istio-system part.
  EXPECT_EQ(lists_->calls,
            (std::vector<std::string>{
                "/v1, Resource=pods ns=istio-system", "/v1, Resource=configmaps ns=istio-system",
                "/v1, Resource=services ns=istio-system", "/v1, Resource=namespaces ns="}));
  auto collecting = Logged("Collecting resource list");
  // Logged for types that are not installed too: 4 fixed + 22 from the table = 26, though just 4
  // lists were fetched.
  ASSERT_EQ(collecting.size(), 26u);
  EXPECT_EQ(collecting[0],
            (std::vector<std::string>{"GVR=/v1, Resource=pods", "namespace=istio-system"}));
  EXPECT_EQ(collecting[3],
            (std::vector<std::string>{"GVR=/v1, Resource=namespaces", "namespace="}));
  auto missing = Logged("Resource is not installed in the cluster");
  ASSERT_EQ(missing.size(), 22u);
  EXPECT_EQ(missing[0].size(), 1u);
  EXPECT_EQ(collector_.errCnt, 0);
  EXPECT_EQ(handler_->Count("Error getting resource list"), 0);
}

TEST_F(CollectK8sResourcesTest, OnlyTheTableVersionCountsAndSameNamesStaySeparate) {
  auto serve = Serve({{"networking.istio.io/v1", {"gateways", "virtualservices"}},
                      {"gateway.networking.k8s.io/v1", {"gateways"}},
                      {"gateway.networking.k8s.io/v1beta1", {"httproutes"}},  // table says v1
                      {"inference.networking.k8s.io/v1", {"inferencepools"}},
                      {"inference.networking.x-k8s.io/v1alpha2", {"inferencepools"}}});
  ASSERT_OK(Run());
  std::vector<std::string> names = archive_.Names();
  // Skips the four fixed entries, which come first. A set leaves the order of the mesh types open.
  std::set<std::string> got(names.begin() + 4, names.end());
  EXPECT_EQ(got, (std::set<std::string>{
                     "k8s_resources/networking.istio.io/v1/gateways.yaml",
                     "k8s_resources/networking.istio.io/v1/virtualservices.yaml",
                     "k8s_resources/gateway.networking.k8s.io/v1/gateways.yaml",
                     "k8s_resources/inference.networking.k8s.io/v1/inferencepools.yaml",
                     "k8s_resources/inference.networking.x-k8s.io/v1alpha2/inferencepools.yaml"}));
  // The table has 22 types and 5 of them are served in the right version. v1beta1 httproutes do
  // not count, so 22 - 5 = 17 are reported missing.
  EXPECT_EQ(Logged("Resource is not installed in the cluster").size(), 17u);
  for (const std::string& call : lists_->calls) {
    EXPECT_EQ(call.find("httproutes"), std::string::npos);
  }
}

// Discovery asks over the run's HTTP client: it makes none of its own.
TEST_F(CollectK8sResourcesTest, DiscoveryUsesTheRunsHttpClient) {
  RestConfig cfg;
  cfg.host = "https://127.0.0.1:1";
  cfg.insecure = true;
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  collector_.httpClient = http.value();
  std::vector<std::shared_ptr<HttpClient>> given;
  DiscoveryFactory serve = Serving({{kCore}, Error()});
  ScopedSeam d(newDiscoveryClient, [&](const RestConfig& c, std::shared_ptr<HttpClient> client) {
    given.push_back(client);
    return serve(c, client);
  });
  EXPECT_OK(Run());
  ASSERT_EQ(given.size(), 1u);
  // Compares pointers: it must be the same client object, not one with equal settings.
  EXPECT_EQ(given[0], http.value());
}

// kCore arrives along with the error and is still not used. The error is returned to the caller,
// so errCnt, which counts failures the step gets past, stays 0.
TEST_F(CollectK8sResourcesTest, DiscoveryFailureEndsTheStepBeforeAnyList) {
  ScopedSeam d(newDiscoveryClient, Serving({{kCore}, Error::New("unable to retrieve")}));
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "error when listing the API resources: unable to retrieve");
  EXPECT_TRUE(archive_.entries.empty());
  EXPECT_TRUE(lists_->calls.empty());
  EXPECT_TRUE(handler_->records.empty());
  EXPECT_EQ(collector_.errCnt, 0);
}

// Neither failure ends the step: pods cannot be listed, services cannot be converted, each adds 1
// to errCnt, and configmaps and namespaces are still written.
TEST_F(CollectK8sResourcesTest, ListAndConversionFailuresAreCountedAndTheStepGoesOn) {
  auto serve = Serve({});
  lists_->answers["/v1, Resource=pods"] = {"", Error::New("pods are forbidden")};
  // A string that is not UTF-8 cannot be written as YAML.
  lists_->answers["/v1, Resource=services"] = {
      "{\"apiVersion\":\"v1\",\"kind\":\"ServiceList\",\"items\":[{\"a\":\"\xff\"}]}", Error()};
  ASSERT_OK(Run());
  EXPECT_EQ(collector_.errCnt, 2);
  EXPECT_EQ(Logged("Error getting resource list"),
            (std::vector<std::vector<std::string>>{
                {"GVR=/v1, Resource=pods", "namespace=istio-system", "err=pods are forbidden"}}));
  EXPECT_EQ(Logged("Error marshalling resource list"),
            (std::vector<std::vector<std::string>>{
                {"GVR=/v1, Resource=services", "namespace=istio-system",
                 "err=error marshaling into JSON: invalid UTF-8 in string"}}));
  EXPECT_EQ(archive_.Names(), (std::vector<std::string>{
                                  "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml",
                                  "k8s_resources/core/v1/namespaces.yaml"}));
}

// A failed archive write is returned, unlike a failed list. configmaps is the second of the fixed
// lists, so pods is already written, 2 lists were fetched, and services, namespaces and
// destinationrules are not asked for.
TEST_F(CollectK8sResourcesTest, ArchiveFailureEndsTheStep) {
  auto serve = Serve({{"networking.istio.io/v1", {"destinationrules"}}});
  archive_.fail_on = "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml";
  Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "error adding resource to tarball "
            "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml: archive write "
            "failed: k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml");
  EXPECT_EQ(archive_.Names(),
            (std::vector<std::string>{"k8s_resources/core/v1/namespaces/istio-system/pods.yaml"}));
  EXPECT_EQ(lists_->calls.size(), 2u);
  EXPECT_EQ(collector_.errCnt, 0);
}

// Each entry holds the list's YAML exactly as the golden files give it (the
// dump writes whatever list the server sends for a type).
TEST_F(CollectK8sResourcesTest, EachListIsWrittenAsItsYaml) {
  auto serve = Serve({});
  const std::string golden = std::string(MG_SOURCE_DIR) + "/tests/collector/testdata/yaml/";
  // The namespaces list is fetched whatever mesh types are installed, so it can carry the
  // virtualservices sample without serving any of them.
  lists_->answers["/v1, Resource=namespaces"] = {
      testing::ReadFileOrDie(golden + "virtualservices.json"), Error()};
  ASSERT_OK(Run());
  EXPECT_EQ(*archive_.Content("k8s_resources/core/v1/namespaces.yaml"),
            testing::ReadFileOrDie(golden + "virtualservices.yaml"));
}

}  // namespace
}  // namespace meshgather
