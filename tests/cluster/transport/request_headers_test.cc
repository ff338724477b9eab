// What goes on the wire: the request line and headers, seen by a minimal
// plain-HTTP listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/version.h"
#include "cluster/api/api_clients.h"
#include "cluster/client.h"
#include "cluster/transport/http_client.h"
#include "testutil/status.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

// Answers every request with one empty list and keeps the request heads.
class HeadRecorder {
 public:
  HeadRecorder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeadRecorder() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      std::string body = R"({"kind":"PodList","apiVersion":"v1","items":[]})";
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      ssize_t ignored = write(c, resp.data(), resp.size());
      (void)ignored;
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

bool HasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(RequestHeaders, IdentityImpersonationAndCredentials) {
  HeadRecorder server;
  RestConfig cfg;
  cfg.host = server.url() + "/prefix/";
  cfg.username = "admin";
  cfg.password = "s3cret";
  cfg.impersonateUser = "alice";
  cfg.impersonateUid = "1234";
  cfg.impersonateGroups = {"devs", "ops"};
  cfg.impersonateExtra = {{"scopes", {"view", "edit"}}, {"odd key/x", {"v"}}};
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  auto list =
      testing::ListWhole(*MakeDynamicClient(http.value()), {"apps", "v1", "deployments"}, "ns 1");
  ASSERT_OK(list);
  EXPECT_TRUE(
      MakeRestClient(cfg, http.value())->StreamPodLog(Context{}, "ns", "pod a", "c&d=e").ok());
  MakeDiscoveryClient(http.value())->ServerGroupsAndResources(Context());

  auto heads = server.heads();
  ASSERT_GE(heads.size(), 3u);
  const std::string& head = heads[0];
  EXPECT_EQ(head.rfind("GET /prefix/apis/apps/v1/namespaces/ns%201/deployments HTTP/1.1\r\n", 0),
            0u)
      << head;
  EXPECT_TRUE(HasLine(head, "Accept: application/json")) << head;
  EXPECT_NE(head.find(std::string("\r\nUser-Agent: meshgather/") + kVersion + " (linux/"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find(") kubernetes/unknown\r\n"), std::string::npos) << head;
  EXPECT_TRUE(HasLine(head, "Authorization: Basic YWRtaW46czNjcmV0")) << head;
  EXPECT_TRUE(HasLine(head, "Impersonate-User: alice")) << head;
  EXPECT_TRUE(HasLine(head, "Impersonate-Uid: 1234")) << head;
  EXPECT_TRUE(HasLine(head, "Impersonate-Group: devs")) << head;
  EXPECT_TRUE(HasLine(head, "Impersonate-Group: ops")) << head;
  EXPECT_TRUE(HasLine(head, "Impersonate-Extra-scopes: view")) << head;
  EXPECT_TRUE(HasLine(head, "Impersonate-Extra-scopes: edit")) << head;
  EXPECT_TRUE(HasLine(head, "Impersonate-Extra-odd%20key%2Fx: v")) << head;

  EXPECT_EQ(
      heads[1].rfind(
          "GET /prefix/api/v1/namespaces/ns/pods/pod%20a/log?container=c%26d%3De&follow=false "
          "HTTP/1.1\r\n",
          0),
      0u)
      << heads[1];
  EXPECT_TRUE(HasLine(heads[1], "Accept: application/json, */*")) << heads[1];
  EXPECT_EQ(heads[2].rfind("GET /prefix/api HTTP/1.1\r\n", 0), 0u) << heads[2];
  EXPECT_TRUE(HasLine(heads[2], std::string("Accept: ") + kAggregatedDiscoveryAccept)) << heads[2];
}

TEST(RequestHeaders, ProxyUrlCarriesTheRequest) {
  HeadRecorder proxy;
  RestConfig cfg;
  cfg.host = "http://api.invalid:8080";
  cfg.proxyUrl = proxy.url();
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  auto list = testing::ListWhole(*MakeDynamicClient(http.value()), {"", "v1", "pods"}, "");
  ASSERT_OK(list);
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0].rfind("GET http://api.invalid:8080/api/v1/pods HTTP/1.1\r\n", 0), 0u)
      << proxy.heads()[0];
}

TEST(RequestHeaders, LineBreaksInHeaderValuesAreRefused) {
  HeadRecorder server;
  RestConfig cfg;
  cfg.host = server.url();
  cfg.bearerToken = "abc\r\nX-Injected: 1";
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  auto list = testing::ListWhole(*MakeDynamicClient(http.value()), {"", "v1", "pods"}, "");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().find("abc"), std::string::npos) << list.error().message();
  cfg.bearerToken.clear();
  cfg.impersonateUser = "bob\nX-Injected: 1";
  http = newHTTPClient(cfg);
  ASSERT_OK(http);
  EXPECT_FALSE(testing::ListWhole(*MakeDynamicClient(http.value()), {"", "v1", "pods"}, "").ok());
  EXPECT_TRUE(server.heads().empty());
}

}  // namespace
}  // namespace meshgather
