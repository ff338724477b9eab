// The HTTP client's own failures, without a server: the verb of each
// failure is the request's method, and a cancelled call sends nothing.
#include "cluster/transport/http_client.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

constexpr char kUrl[] = "https://127.0.0.1:1/token";

TEST(HttpClientSend, FailuresNameTheVerbOfTheMethod) {
  auto client = HttpClient::ForUrls("not used: nothing is sent", 1024);
  ASSERT_OK(client);
  Canceller cancelled;
  cancelled.Cancel(SIGINT);
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"GET", {}, std::string("Get \"") + kUrl + "\": interrupted"},
      {"POST", {}, std::string("Post \"") + kUrl + "\": interrupted"},
      {"POST",
       {"X-Bad: a\r\nX-Injected: b"},
       std::string("Post \"") + kUrl + "\": invalid characters in a request header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HttpRequest req;
    req.method = c.method;
    req.url = kUrl;
    req.headers = c.headers;
    req.body = "grant_type=refresh_token";
    auto answer = client.value()->Send(cancelled.context(), req);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.want);
  }
}

}  // namespace
}  // namespace meshgather
