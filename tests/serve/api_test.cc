// The API answers in-process, over a small bundle.
#include "serve/api.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reader/archive_maker.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using ::testing::HasSubstr;

// Builds one item of a pod list, flush left so that items can be joined under `items:`. `labels`
// goes in as a YAML flow map such as `{app: web}`. The two containers and one init container are
// the same in each pod; the log and table tests count on their names.
std::string Pod(const std::string& name, const std::string& labels) {
  return "- apiVersion: v1\n  kind: Pod\n  metadata:\n    labels: " + labels +
         "\n    name: " + name +
         "\n    namespace: mesh\n  spec:\n    containers:\n    - name: c\n    - name: d\n"
         "    initContainers:\n    - name: i\n";
}

// Three lines carry a stamp, one of them in brackets, and two do not. The missing final line feed
// checks that an unfinished line still counts as a line and comes back unchanged.
const char kLog[] =
    "2026-12-18T08:00:00.000Z first\n"
    "continued without a stamp\n"
    "2026-12-18T09:30:00.000Z second\n"
    "[2026-12-18T09:59:00.000Z] third\n"
    "last line without a line feed";

// The index is loaded once and shared by the tests, which only read it.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testing::TempDir();
    std::string data = tmp_->path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    std::string bundle = tmp_->path() + "/b.tar.gz";
    // web-2 has no `tier` label, which lets the selector cases tell a missing key from a different
    // value.
    std::string pods = "apiVersion: v1\nitems:\n" + Pod("web-1", "{app: web, tier: front}") +
                       Pod("web-2", "{app: web}") + Pod("db-1", "{app: db, tier: back}") +
                       "kind: List\n";
    // Only container c of web-1 gets a log, so asking for d or i takes the not-collected path. The
    // `logs` record at 10:00 sets the collection time from which `sinceSeconds` counts back.
    ASSERT_TRUE(testing::MakeArchive(
        bundle,
        {{"k8s_resources/core/v1/namespaces/mesh/pods.yaml", pods},
         {"k8s_resources/networking.istio.io/v1/virtualservices.yaml",
          "apiVersion: v1\nitems:\n- apiVersion: networking.istio.io/v1\n  kind: VirtualService\n"
          "  metadata:\n    name: vs\n    namespace: other\nkind: List\n"},
         {"pod_logs/mesh/web-1/c.log", kLog},
         {"logs", "time=2026-12-18T10:00:00.000Z level=INFO msg=\"Completed collection\"\n"}}));
    std::vector<std::string> notes;
    Result<std::unique_ptr<BundleIndex>> loaded = BundleIndex::Load(bundle, data, &notes);
    ASSERT_OK(loaded);
    // The static pointer takes over ownership here; TearDownTestSuite deletes it.
    index_ = loaded->release();
  }
  static void TearDownTestSuite() {
    // The index goes before the temporary folder, because the data path it was given lies inside
    // that folder.
    delete index_;
    delete tmp_;
  }

  struct Answer {
    int status;
    std::string type;
    std::string body;
  };

  // Sends one request through a new Api and flattens the reply. The defaults make an authorized
  // JSON GET, so a test names only what it varies. An empty `token` still sends the `Bearer `
  // prefix.
  Answer Call(const std::string& path, std::multimap<std::string, std::string> query = {},
              const std::string& accept = "application/json", const std::string& method = "GET",
              const std::string& token = "secret") {
    Api api(*index_, "secret", "b");
    ApiRequest req{method, path, std::move(query), accept, "Bearer " + token};
    ApiReply r = api.Handle(req);
    Answer a{r.status, r.content_type, r.body};
    // A reply may hand over its body through a callback. It is called until it returns false, each
    // time with the same string, so tests see one body either way.
    if (r.stream) {
      while (r.stream(&a.body)) {
      }
    }
    return a;
  }

  static testing::TempDir* tmp_;
  static BundleIndex* index_;
};
testing::TempDir* ApiTest::tmp_;
BundleIndex* ApiTest::index_;

// A wrong token and an empty one are both refused, even for `/version`.
TEST_F(ApiTest, EveryRequestNeedsTheToken) {
  EXPECT_EQ(Call("/version", {}, "", "GET", "wrong").status, 401);
  EXPECT_EQ(Call("/api/v1/pods", {}, "", "GET", "").status, 401);
  Answer v = Call("/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_THAT(v.body, HasSubstr("\"gitVersion\":\"v1.32.0+bundle.cluster.version.not.recorded\""));
}

TEST_F(ApiTest, DiscoveryIsAggregatedOnlyWhenAskedFor) {
  // The Accept list puts aggregated discovery first and plain JSON second. The reply's content
  // type shows which one was chosen; the default Accept of Call gets the older list form.
  const std::string kAgg =
      "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json";
  Answer agg = Call("/apis", {}, kAgg);
  EXPECT_EQ(agg.type, "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  EXPECT_THAT(agg.body, HasSubstr("\"resource\":\"virtualservices\""));
  EXPECT_THAT(agg.body, HasSubstr("\"shortNames\":[\"vs\"]"));
  // Pods belong to the core group, which is served under `/api`, so they must not show up under
  // `/apis`.
  EXPECT_THAT(agg.body, Not(HasSubstr("\"resource\":\"pods\"")));
  Answer core = Call("/api", {}, kAgg);
  EXPECT_THAT(core.body, HasSubstr("\"subresource\":\"log\""));
  Answer legacy = Call("/apis");
  EXPECT_EQ(legacy.type, "application/json");
  EXPECT_THAT(legacy.body, HasSubstr("\"kind\":\"APIGroupList\""));
  EXPECT_THAT(Call("/api/v1").body, HasSubstr("{\"name\":\"pods/log\""));
  // The bundle has no type of this group, so the group version itself is unknown.
  EXPECT_EQ(Call("/apis/apps/v1").status, 404);
}

// Both selectors are sent in each case, so an empty one must select everything. `notin` also
// matches items without the key: web-2 has no tier, yet `tier notin (front)` returns it along with
// db-1.
TEST_F(ApiTest, SelectorsPickItems) {
  struct Case {
    const char* label;
    const char* field;
    const char* names;  // names in the answer, in order
  } cases[] = {
      {"app=web", "", "web-1 web-2"},
      {"app==web,tier", "", "web-1"},
      {"app!=web", "", "db-1"},
      {"tier in (front, back)", "", "web-1 db-1"},
      {"tier notin (front)", "", "web-2 db-1"},
      {"!tier", "", "web-2"},
      {"", "metadata.name=db-1", "db-1"},
      {"", "metadata.name!=db-1,metadata.namespace=mesh", "web-1 web-2"},
      {"app=web", "metadata.name=db-1", ""},
  };
  for (const Case& c : cases) {
    Answer a = Call("/api/v1/namespaces/mesh/pods",
                    {{"labelSelector", c.label}, {"fieldSelector", c.field}});
    ASSERT_EQ(a.status, 200) << a.body;
    std::string names;
    // The names are cut out of the raw JSON. `"name":"` is 8 characters long, so a value starts at
    // `at + 8` and runs to the next quote: 5 characters for web-1.
    for (size_t at = a.body.find("\"name\":\""); at != std::string::npos;
         at = a.body.find("\"name\":\"", at + 1)) {
      std::string name = a.body.substr(at + 8, a.body.find('"', at + 8) - at - 8);
      // Containers have a `name` too. The filter works because no pod is called c, d or i.
      if (name == "c" || name == "d" || name == "i") continue;  // containers
      names += (names.empty() ? "" : " ") + name;
    }
    EXPECT_EQ(names, c.names) << c.label << " / " << c.field;
  }
  // A set without parentheses and a field without an operator are malformed; they must give an
  // error, not an empty list.
  EXPECT_EQ(Call("/api/v1/pods", {{"labelSelector", "a in b"}}).status, 400);
  EXPECT_EQ(Call("/api/v1/pods", {{"fieldSelector", "spec"}}).status, 400);
}

TEST_F(ApiTest, LogOptions) {
  const std::string path = "/api/v1/namespaces/mesh/pods/web-1/log";
  // With status 200 `body` is the exact log, otherwise a part of the error text. Time is applied
  // before the tail: `sinceTime` 09:00 leaves the last three lines, and `tailLines` 1 then keeps
  // the final one. An unstamped line follows the stamped line before it, so a `sinceTime` after
  // the last stamp gives an empty log.
  struct Case {
    std::multimap<std::string, std::string> query;
    int status;
    std::string body;
  } cases[] = {
      {{{"container", "c"}}, 200, kLog},
      {{{"container", "c"}, {"tailLines", "2"}},
       200,
       "[2026-12-18T09:59:00.000Z] third\nlast line without a line feed"},
      {{{"container", "c"}, {"tailLines", "0"}}, 200, ""},
      {{{"container", "c"}, {"limitBytes", "5"}}, 200, "2026-"},
      // 45 minutes before the collection (10:00): from 09:15 on.
      {{{"container", "c"}, {"sinceSeconds", "2700"}},
       200,
       std::string(kLog).substr(std::string(kLog).find("2026-12-18T09:30"))},
      {{{"container", "c"}, {"sinceTime", "2026-12-18T09:00:00Z"}, {"tailLines", "1"}},
       200,
       "last line without a line feed"},
      {{{"container", "c"}, {"sinceTime", "2026-12-18T09:00:00Z"}},
       200,
       std::string(kLog).substr(std::string(kLog).find("2026-12-18T09:30"))},
      {{{"container", "c"}, {"sinceTime", "2026-12-19T00:00:00Z"}}, 200, ""},
      {{{"container", "c"}, {"tailLines", "-1"}}, 400, "tailLines"},
      {{{"container", "c"}, {"sinceTime", "yesterday"}}, 400, "sinceTime"},
      {{{"container", "c"}, {"previous", "true"}}, 400, "previous terminated container \\\"c\\\""},
      {{},
       400,
       "a container name must be specified for pod web-1, choose one of: [c d] or one of the init "
       "containers: [i]"},
      {{{"container", "x"}}, 400, "container x is not valid for pod web-1"},
      {{{"container", "d"}},
       404,
       "the log of container \\\"d\\\" in pod \\\"web-1\\\" was not collected (the run log records "
       "no reason)"},
      {{{"container", "i"}}, 404, "not of its init or ephemeral containers"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the others.
  for (const Case& c : cases) {
    Answer a = Call(path, c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_THAT(a.body, HasSubstr(c.body));
    }
  }
  EXPECT_EQ(Call("/api/v1/namespaces/mesh/pods/nope/log").status, 404);
}

TEST_F(ApiTest, MissingThingsAndRefusals) {
  // Pods were collected for namespace mesh only, so another namespace is a 404. The virtual
  // services file spans namespaces, so an empty namespace x is a true answer: 200 with no items. A
  // watch is a GET as well, but is refused by its query parameter.
  struct Case {
    std::string method, path;
    std::multimap<std::string, std::string> query;
    int status;
    // Quotes inside a message are written `\\\"` because the body is JSON, where they arrive
    // escaped.
    const char* text;
  } cases[] = {
      {"GET",
       "/api/v1/namespaces/default/pods",
       {},
       404,
       "pods of namespace \\\"default\\\" are not in this bundle: it holds the pods of namespace "
       "mesh only"},
      {"GET", "/api/v1/namespaces/mesh/pods/nope", {}, 404, "pods \\\"nope\\\" not found"},
      {"GET", "/api/v1/namespaces/mesh/secrets", {}, 404, "this bundle does not hold secrets"},
      {"GET", "/apis/networking.istio.io/v1/namespaces/x/virtualservices", {}, 200, "\"items\":[]"},
      {"GET",
       "/api/v1/namespaces/mesh/events",
       {{"fieldSelector", "involvedObject.name=web-1"}},
       200,
       "\"kind\":\"EventList\""},
      {"DELETE",
       "/api/v1/namespaces/mesh/pods/web-1",
       {},
       405,
       "delete is not supported on resources of kind \\\"pods\\\": this bundle is read-only"},
      {"PATCH",
       "/apis/networking.istio.io/v1/namespaces/other/virtualservices/vs",
       {},
       405,
       "patch is not supported on resources of kind \\\"virtualservices.networking.istio.io\\\""},
      {"POST", "/api/v1/namespaces", {}, 405, "create is not supported"},
      {"PUT", "/api/v1/namespaces/mesh/pods/web-1", {}, 405, "update is not supported"},
      {"GET",
       "/api/v1/namespaces/mesh/pods/web-1/exec",
       {{"command", "ls"}},
       405,
       "exec is not supported"},
      {"POST",
       "/api/v1/namespaces/mesh/pods/web-1/portforward",
       {},
       405,
       "portforward is not supported"},
      {"GET", "/api/v1/namespaces/mesh/pods", {{"watch", "true"}}, 405, "watch is not supported"},
      {"GET", "/openapi/v2", {}, 404, "the server could not find the requested resource"},
  };
  for (const Case& c : cases) {
    Answer a = Call(c.path, c.query, "application/json", c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.text)) << c.method << " " << c.path;
  }
}

TEST_F(ApiTest, TablesWhenAskedFor) {
  // Table v1 comes first, then v1beta1, then plain JSON; the reply must name the first.
  const std::string kTable =
      "application/json;as=Table;v=v1;g=meta.k8s.io,application/"
      "json;as=Table;v=v1beta1;g=meta.k8s.io,application/json";
  Answer t = Call("/apis/networking.istio.io/v1/virtualservices", {}, kTable);
  EXPECT_EQ(t.type, "application/json;as=Table;v=v1;g=meta.k8s.io");
  EXPECT_THAT(
      t.body,
      HasSubstr(
          "\"columnDefinitions\":[{\"name\":\"Name\",\"type\":\"string\",\"format\":\"name\""));
  EXPECT_THAT(t.body, HasSubstr("{\"name\":\"Age\",\"type\":\"date\""));
  // The virtual service has no creation timestamp, so its age cannot be worked out and reads
  // `<unknown>`.
  EXPECT_THAT(t.body, HasSubstr("\"rows\":[{\"cells\":[\"vs\",\"<unknown>\"],\"object\":{\"kind\":"
                                "\"PartialObjectMetadata\""));
  // A single object is a table of one row. `0/2` counts c and d but not the init container, and
  // neither is ready because the pod has no status. `None` leaves the object out of the row.
  Answer one = Call("/api/v1/namespaces/mesh/pods/web-2", {{"includeObject", "None"}}, kTable);
  EXPECT_THAT(
      one.body,
      HasSubstr("\"rows\":[{\"cells\":[\"web-2\",\"0/2\",\"\",\"0\",\"<unknown>\",\"<none>\""));
  EXPECT_THAT(one.body, Not(HasSubstr("\"object\"")));
  // An `includeObject` value that is not known is refused instead of falling back to a default.
  EXPECT_EQ(Call("/api/v1/pods", {{"includeObject", "All"}}, kTable).status, 400);
}

}  // namespace
}  // namespace meshgather
