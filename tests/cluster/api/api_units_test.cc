// Pieces of the API clients that need no server: failure texts, list
// decoding, discovery content types, path checks, pacing, the factories.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "cluster/api/api_clients.h"
#include "cluster/client.h"
#include "cluster/transport/http_client.h"
#include "cluster/transport/url.h"
#include "testutil/env.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/status.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

// Three kinds of answer are covered. Some statuses have a fixed text that ignores what the server
// said, 403, 406 and 415 can pass the server's own words through, and the 500, 502, 418 and 302
// rows are composed. For 406 an empty or "unknown" server text falls back to the fixed sentence,
// while "only yaml" is kept. The 500 row also shows that the quoted text is escaped, so a newline
// in it comes out as backslash and n.
TEST(StatusCodeText, Table) {
  struct Case {
    long status;
    std::string server_text;
    std::string want;
  };
  const Case cases[] = {
      {400, "x", "the server rejected our request for an unknown reason"},
      {401, "x", "the server has asked for the client to provide credentials"},
      {403, "forbidden by policy", "forbidden by policy"},
      {404, "x", "the server could not find the requested resource"},
      {405, "x", "the server does not allow this method on the requested resource"},
      {406, "", "the server was unable to respond with a content type that the client supports"},
      {406, "unknown",
       "the server was unable to respond with a content type that the client supports"},
      {406, "only yaml", "only yaml"},
      {409, "x", "the server reported a conflict"},
      {415, "bad type", "bad type"},
      {422, "x", "the server rejected our request due to an error in our request"},
      {429, "x", "the server has received too many requests and has asked us to try again later"},
      {503, "x", "the server is currently unable to handle the request"},
      {504, "x",
       "the server was unable to return a response in the time allotted, but may still be "
       "processing the request"},
      {500, "boom \"quoted\"\n",
       "an error on the server (\"boom \\\"quoted\\\"\\n\") has prevented the request from "
       "succeeding"},
      {502, "unknown",
       "an error on the server (\"unknown\") has prevented the request from succeeding"},
      {418, "x",
       "the server responded with the status code 418 but did not return more information"},
      {302, "x",
       "the server responded with the status code 302 but did not return more information"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
    // status tells which row failed.
    EXPECT_EQ(StatusCodeText(c.status, c.server_text), c.want) << c.status;
  }
}

// A missing content type counts as text, and the type is matched without regard to case or to
// parameters such as charset.
TEST(ServerText, ContentTypeAndCut) {
  EXPECT_EQ(ServerText("", "  hello \n"), "hello");
  EXPECT_EQ(ServerText("text/plain; charset=utf-8", "\tmsg\t"), "msg");
  EXPECT_EQ(ServerText("TEXT/html", "x"), "x");
  // A body that is not text is replaced by "unknown", the same word StatusCodeText treats as no
  // answer for a 406.
  EXPECT_EQ(ServerText("application/json", "{\"a\":1}"), "unknown");
  // Cut first, then trimmed: the text ends where the 2048 bytes end.
  std::string body = std::string(2040, ' ') + std::string(20, 'a');
  // The cut at 2048 bytes leaves 2040 spaces and 8 of the 20 letters, and trimming then drops the
  // spaces. Trimming first would let all 20 letters through.
  EXPECT_EQ(ServerText("text/plain", body), std::string(8, 'a'));
}

TEST(DecodeStatusMessage, OnlyFailureStatuses) {
  std::string msg;
  EXPECT_TRUE(DecodeStatusMessage(
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods is forbidden: User \"x\" cannot list resource \"pods\"","code":403})",
      &msg));
  EXPECT_EQ(msg, "pods is forbidden: User \"x\" cannot list resource \"pods\"");
  // The refusals each break a different condition: a Status that is not a Failure, an object of
  // another kind, and a body that is not JSON.
  EXPECT_FALSE(DecodeStatusMessage(R"({"kind":"Status","status":"Success"})", &msg));
  EXPECT_FALSE(DecodeStatusMessage(R"({"kind":"PodList"})", &msg));
  EXPECT_FALSE(DecodeStatusMessage("<html>", &msg));
}

// -1 means that the answer asks for no usable delay. It must stay distinct from 0, which is a
// valid header value and asks for a retry without waiting.
TEST(RetryAfterSeconds, OnlyRetryableAnswersWithWholeSeconds) {
  EXPECT_EQ(RetryAfterSeconds(429, "2"), 2);
  EXPECT_EQ(RetryAfterSeconds(503, "0"), 0);
  EXPECT_EQ(RetryAfterSeconds(500, "1"), 1);
  EXPECT_EQ(RetryAfterSeconds(404, "1"), -1);
  EXPECT_EQ(RetryAfterSeconds(503, ""), -1);
  // Fractions and the HTTP date form are not converted or rounded; both give -1.
  EXPECT_EQ(RetryAfterSeconds(503, "1.5"), -1);
  EXPECT_EQ(RetryAfterSeconds(503, "Wed, 21 Oct 2015 07:28:00 GMT"), -1);
}

// The media type and the g, v and as parameters must all fit. Order, blanks after the semicolons
// and an extra charset do not matter, and of the versions tried here v2 and v2beta1 are accepted
// but v1 is not.
TEST(IsAggregatedDiscovery, ParametersInAnyOrder) {
  EXPECT_TRUE(IsAggregatedDiscovery(
      "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList"));
  EXPECT_TRUE(
      IsAggregatedDiscovery("application/json; as=APIGroupDiscoveryList; charset=utf-8; v=v2beta1; "
                            "g=apidiscovery.k8s.io"));
  EXPECT_FALSE(IsAggregatedDiscovery("application/json"));
  EXPECT_FALSE(IsAggregatedDiscovery(
      "application/json;g=apidiscovery.k8s.io;v=v1;as=APIGroupDiscoveryList"));
  EXPECT_FALSE(IsAggregatedDiscovery(
      "application/yaml;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList"));
}

// Discovery bodies from a broken server: values of the wrong type are
// passed over (a group or resource that is not an object used to be read as
// one), a body that is not a JSON object is an error naming the path.
TEST(DiscoveryDocuments, WrongShapesArePassedOver) {
  ServerResources out;
  std::map<std::string, std::string> failed;
  // The numbers, string and null among the items, resources and subresources vanish. Metadata of
  // the wrong type does not drop its group: the name reads as empty, so the version is listed as
  // plain "v1", like the core group. The entry 2 in the versions of g.io likewise yields an empty
  // version, hence "g.io/".
  Error err = ParseAggregatedDiscovery(
      R"({"items":[1,"x",null,{"metadata":5,"versions":[{"version":"v1","resources":[7,
          {"resource":"pods","responseKind":{},"subresources":[3,{"subresource":"log","responseKind":{}}]}]}]},
        {"metadata":{"name":"g.io"},"versions":[2,{"version":"v1","freshness":"Stale"}]}]})",
      "/apis", &out, &failed);
  ASSERT_OK(err);
  // This has to be an ASSERT, since the lines below index the two lists.
  ASSERT_EQ(out.lists.size(), 2u);
  EXPECT_EQ(out.lists[0].groupVersion, "v1");
  EXPECT_EQ(out.lists[0].resources, (std::vector<std::string>{"pods", "pods/log"}));
  EXPECT_EQ(out.lists[1].groupVersion, "g.io/");
  // A version marked Stale is reported in the failed map under its group and version and gets no
  // entry in the lists.
  EXPECT_EQ(failed["g.io/v1"], "stale GroupVersion discovery: g.io/v1");

  // A version without groupVersion is built from the group name and its version, so "v2" becomes
  // "a.io/v2". The entry 3 has neither and becomes "a.io/", while the group that is a bare 1 is
  // skipped.
  auto index = ParseLegacyAPIGroupList(
      R"({"groups":[1,{"name":"a.io","versions":[{"groupVersion":"a.io/v1"},{"version":"v2"},3]}]})",
      "/apis");
  ASSERT_OK(index);
  EXPECT_EQ(index->groupVersions, (std::vector<std::string>{"a.io/v1", "a.io/v2", "a.io/"}));
  // Here entries that are not strings are dropped, unlike the version objects above, which keep a
  // place with an empty version.
  auto versions = ParseLegacyAPIVersions(R"({"versions":["v1",2,null]})", "/api");
  ASSERT_OK(versions);
  EXPECT_EQ(versions->groupVersions, std::vector<std::string>{"v1"});
  // The entry 4 keeps its place in the list as an empty name.
  auto list = ParseLegacyResourceList(R"({"resources":[{"name":"pods"},4]})", "/api/v1", "v1");
  ASSERT_OK(list);
  EXPECT_EQ(list->resources, (std::vector<std::string>{"pods", ""}));

  // The last body starts with a valid object, so the parser has to consume the whole input and not
  // stop at the closing brace.
  for (const char* bad : {"", "<html>", "[]", "{\"items\":[]} trailing"}) {
    ServerResources none;
    Error e = ParseAggregatedDiscovery(bad, "/apis", &none, &failed);
    // Finding the text at position 0 makes this a prefix check; the parser's own detail after it
    // is left open.
    EXPECT_EQ(e.message().rfind("error decoding the discovery response from /apis: ", 0), 0u)
        << bad << ": " << e.message();
    auto r = ParseLegacyResourceList(bad, "/apis/x/v1", "x/v1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().message().rfind("error decoding the discovery response from /apis/x/v1: ", 0),
        0u);
  }
}

TEST(PathElements, RefusedBeforeAnyRequest) {
  // A client over an address nobody listens on: a request that were sent
  // would fail with a transport error, not with these texts.
  RestConfig cfg;
  cfg.host = "https://127.0.0.1:1";
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  // Both clients share one HTTP client, so the log path and the list path are checked against the
  // same unreachable address.
  auto rest = MakeRestClient(cfg, http.value());
  auto dyn = MakeDynamicClient(http.value());
  struct Case {
    std::string ns, pod, want;
  };
  // A name holding several forbidden characters gets all complaints in one bracket, separated by a
  // space. The percent sign is refused as such, so "a%2f" fails as a namespace without being
  // decoded to a slash first.
  const Case cases[] = {
      {"ns", "", "resource name may not be empty"},
      {"ns", "..", "invalid resource name \"..\": [may not be '..']"},
      {"ns", ".", "invalid resource name \".\": [may not be '.']"},
      {"ns", "a/b%c", "invalid resource name \"a/b%c\": [may not contain '/' may not contain '%']"},
      {"..", "p", "invalid namespace \"..\": [may not be '..']"},
      {"a%2f", "p", "invalid namespace \"a%2f\": [may not contain '%']"},
  };
  for (const Case& c : cases) {
    auto r = rest->StreamPodLog(Context{}, c.ns, c.pod, "c");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Listing applies the namespace rule as well. Only the start of the text is compared, because
  // the reason differs with each value.
  for (const char* ns : {".", "..", "a/b", "x%y"}) {
    auto r = testing::ListWhole(*dyn, {"", "v1", "pods"}, ns);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("invalid namespace ", 0), 0u) << r.error().message();
  }
}

TEST(Escaping, PathAndQuery) {
  EXPECT_EQ(QueryEscape("istio-proxy"), "istio-proxy");
  // In a query a space becomes a plus and the slash is escaped; the accented letter is escaped
  // byte by byte from its two UTF-8 bytes.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // In a path element a space must be %20, since a plus would stand for itself there, and the
  // colon stays as it is.
  EXPECT_EQ(PathEscape("a b:c"), "a%20b:c");
}

TEST(TokenBucket, BurstThenPaced) {
  auto now = std::chrono::steady_clock::time_point{};
  std::chrono::nanoseconds slept{0};
  // Five tokens a second with a burst of ten, on a clock that only the test moves. The fake sleep
  // must advance now as well as add to slept, or the bucket would see no time pass while it waits.
  TokenBucket bucket(
      5, 10, [&] { return now; },
      [&](const Context&, std::chrono::nanoseconds d) {
        slept += d;
        now += d;
      });
  const Context ctx;
  for (int i = 0; i < 10; ++i) bucket.Take(ctx);
  EXPECT_EQ(slept.count(), 0);
  // The eleventh call finds the burst spent and waits for one token, 1/5 of a second. The
  // tolerance allows for rounding to nanoseconds.
  bucket.Take(ctx);
  EXPECT_NEAR(std::chrono::duration<double>(slept).count(), 0.2, 1e-6);
  now += std::chrono::seconds(1);  // five tokens accrue
  auto before = slept;
  // The five accrued tokens are used without a sleep, and the sixth call has to wait again. Had
  // the bucket refilled to its full burst, that call would pass at once.
  for (int i = 0; i < 5; ++i) bucket.Take(ctx);
  EXPECT_EQ(slept, before);
  bucket.Take(ctx);
  EXPECT_GT(slept, before);
}

// The pacing sleep of the log client wakes when the call's context is
// cancelled: by its own Canceller, or by the interruption of the run's.
TEST(TokenBucket, PacingSleepWakesOnCancellation) {
  struct Case {
    const char* why;
    std::function<Context()> context;
    std::function<void()> cancel;
  };
  // The interruption belongs to the process, not to this test. Clearing it in a destructor also
  // covers an early exit, so that later tests do not start with a cancelled ProcessContext.
  struct Clear {
    ~Clear() { ClearInterrupt(); }
  } clear;
  Canceller own;
  const Case cases[] = {
      {"own canceller", [&own] { return own.context(); }, [&own] { own.Cancel(SIGINT); }},
      {"interrupted run", [] { return ProcessContext(); }, [] { Interrupt(SIGTERM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TokenBucket bucket(0.1, 1);  // after the first request, one every ten seconds
    const Context ctx = c.context();
    // The first call uses up the burst of one, so the second must sleep for about ten seconds
    // unless it is woken.
    bucket.Take(ctx);
    // Cancelling from another thread after 100 ms gives the second Take time to be asleep already.
    // The thread refers to c, so it is joined before the row ends.
    std::thread later([&c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    bucket.Take(ctx);
    later.join();
    // Two seconds leaves ample room over the 100 ms delay on a slow machine, yet stays far below
    // the ten seconds of an uninterrupted wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(ctx.Cancelled());
  }
}

// Saves and restores the factories and environment a test changes.
class FactoryTest : public ::testing::Test {
 protected:
  // Both variables are unset for the test, so that a run inside a pod behaves like one outside.
  testing::ScopedEnv env_{
      {{"KUBERNETES_SERVICE_HOST", std::nullopt}, {"KUBERNETES_SERVICE_PORT", std::nullopt}}};

  // Tests assign lambdas straight to these factories, often capturing locals by reference. The
  // seams put the saved factories back when the fixture is destroyed, and saved() hands one back
  // in the middle of a test.
  testing::ScopedSeam<decltype(loadInClusterConfig)> in_cluster_{loadInClusterConfig};
  testing::ScopedSeam<decltype(newDeferredLoadingClientConfig)> deferred_{
      newDeferredLoadingClientConfig};
  testing::ScopedSeam<decltype(newHTTPClient)> http_{newHTTPClient};
  testing::ScopedSeam<decltype(newDynamicClient)> dynamic_{newDynamicClient};
};

TEST_F(FactoryTest, InClusterFirstThenKubeconfig) {
  int kubeconfig_calls = 0;
  std::string explicit_path = "unset";
  // Stands in for a loaded kubeconfig by returning the result it was built with.
  class Fixed : public ClientConfig {
   public:
    explicit Fixed(Result<std::shared_ptr<RestConfig>> r) : r_(std::move(r)) {}
    Result<std::shared_ptr<RestConfig>> RestConfigOrError() override { return r_; }

   private:
    Result<std::shared_ptr<RestConfig>> r_;
  };
  auto kube = std::make_shared<RestConfig>();
  kube->host = "https://kube:1";
  // Counts the calls and records the path, so the test can tell whether the kubeconfig was
  // consulted at all and with which file.
  newDeferredLoadingClientConfig = [&](const ClientConfigLoadingRules& rules,
                                       const ConfigOverrides&) {
    ++kubeconfig_calls;
    explicit_path = rules.ExplicitPath;
    return std::make_unique<Fixed>(kube);
  };
  auto pod = std::make_shared<RestConfig>();
  pod->host = "https://pod:1";
  loadInClusterConfig = [&]() -> Result<std::shared_ptr<RestConfig>> { return pod; };
  // The in-cluster configuration wins even when a path is given, and the kubeconfig loader is not
  // called.
  EXPECT_EQ(k8sRestConfig("/missing")->get()->host, "https://pod:1");
  EXPECT_EQ(kubeconfig_calls, 0);

  loadInClusterConfig = []() -> Result<std::shared_ptr<RestConfig>> {
    // The kind that permits the fallback sits on the cause, not on the outer error, so
    // k8sRestConfig has to look through the wrapping to recognise it.
    return Error::WithCause("wrapped", Error::New("not here", ErrorKind::kNotInCluster));
  };
  EXPECT_EQ(k8sRestConfig("")->get()->host, "https://kube:1");
  EXPECT_EQ(explicit_path, "");
  EXPECT_EQ(k8sRestConfig("/some/file")->get()->host, "https://kube:1");
  EXPECT_EQ(explicit_path, "/some/file");

  // An error without the kNotInCluster kind ends the search: the unreadable token is reported
  // instead of being hidden by a kubeconfig that might point at another cluster.
  loadInClusterConfig = []() -> Result<std::shared_ptr<RestConfig>> {
    return Error::New(
        "open /var/run/secrets/kubernetes.io/serviceaccount/token: permission denied");
  };
  // The two fallbacks above raised the count, so it restarts at zero for the check at the end.
  kubeconfig_calls = 0;
  auto clients = k8sClients("");
  ASSERT_FALSE(clients.ok());
  EXPECT_EQ(clients.error().message(),
            "error resolving kubeconfig: open "
            "/var/run/secrets/kubernetes.io/serviceaccount/token: permission denied");
  EXPECT_EQ(kubeconfig_calls, 0);
}

TEST_F(FactoryTest, ClientErrorsAreWrapped) {
  auto cfg = std::make_shared<RestConfig>();
  cfg->host = "https://127.0.0.1:1";
  loadInClusterConfig = [&]() -> Result<std::shared_ptr<RestConfig>> { return cfg; };
  newHTTPClient = [](const RestConfig&) -> Result<std::shared_ptr<HttpClient>> {
    return Error::New("no http");
  };
  EXPECT_EQ(k8sClients("").error().message(), "error creating Kubernetes HTTP client: no http");
  // The real HTTP factory has to be back before the dynamic one is replaced, or k8sClients would
  // stop at the earlier error again.
  newHTTPClient = http_.saved();
  newDynamicClient = [](const RestConfig&,
                        std::shared_ptr<HttpClient>) -> Result<std::shared_ptr<DynamicClient>> {
    return Error::New("no dynamic");
  };
  EXPECT_EQ(k8sClients("").error().message(),
            "error creating Kubernetes dynamic client: no dynamic");
  newDynamicClient = dynamic_.saved();
  auto ok = k8sClients("");
  ASSERT_OK(ok);
  // This compares pointers: the result holds the very configuration object that was resolved.
  // Creation succeeds with nobody listening at the address, so it needs no connection.
  EXPECT_EQ(ok.value().config, cfg);
  EXPECT_TRUE(ok.value().httpClient && ok.value().dynamicClient);
}

TEST(HttpClientCreate, RefusedSettings) {
  struct Case {
    const char* name;
    std::function<void(RestConfig&)> set;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"gcp", [](RestConfig& c) { c.authProviderName = "gcp"; },
       "The gcp auth plugin has been removed."},
      {"azure", [](RestConfig& c) { c.authProviderName = "azure"; },
       "The azure auth plugin has been removed."},
      {"other provider", [](RestConfig& c) { c.authProviderName = "openstack"; },
       "auth provider \"openstack\" is not supported"},
      {"oidc without issuer", [](RestConfig& c) { c.authProviderName = "oidc"; },
       "Must provide idp-issuer-url"},
      {"exec version",
       [](RestConfig& c) {
         // The version is checked when the client is created, before any plugin would have to run.
         c.hasExec = true;
         c.exec.apiVersion = "client.authentication.k8s.io/v1alpha1";
       },
       "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\""},
      {"insecure with CA",
       [](RestConfig& c) {
         // The CA data is not a certificate, yet the error names the combination with the insecure
         // flag.
         c.insecure = true;
         c.caData = "x";
       },
       "specifying a root certificates file with the insecure flag is not allowed"},
      {"missing CA file", [](RestConfig& c) { c.caFile = "/nonexistent/ca"; },
       "open /nonexistent/ca: no such file or directory"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh configuration, so a setting from one cannot cause the refusal
    // expected of the next.
    RestConfig cfg;
    cfg.host = "https://h:1";
    c.set(cfg);
    auto r = newHTTPClient(cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace meshgather
