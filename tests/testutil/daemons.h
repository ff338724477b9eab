// Test support: real third-party servers from Debian run on loopback
// addresses in front of (or beside) the simulated API server: nghttpx as an
// HTTP/2 reverse proxy, tinyproxy as an HTTP forward proxy, stunnel in front
// of it for an https:// proxy, and danted as a SOCKS5 proxy.
//
// Each is a child process that dies with the test process; its output goes
// to a log file in its own temporary directory. When the program is not
// installed, Start* returns nullptr and sets *why (tests skip with it).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace meshgather::testing {

class SimServer;

class Daemon {
 public:
  // Runs `argv` in `dir` and waits (up to 20 s) until 127.0.0.1:`port`
  // accepts connections. On failure records a gtest failure with the log
  // and returns nullptr.
  static std::unique_ptr<Daemon> Start(const std::string& name, std::vector<std::string> argv,
                                       const std::string& dir, int port);
  // Stops it (SIGTERM, SIGKILL after 5 s).
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // Sends `sig` to the process (e.g. SIGQUIT for a graceful nghttpx stop).
  void Signal(int sig) const;
  // Waits up to `seconds` for the process to end; true when it did.
  bool WaitExit(int seconds);
  // What the program wrote to its log so far.
  std::string Log() const;

 private:
  Daemon() = default;
  std::string name_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

// A daemon with its own temporary directory (configuration, logs), removed
// on destruction.
struct LoopbackServer {
  std::string dir;
  std::string url;  // how clients name it, e.g. "https://127.0.0.1:PORT"
  std::unique_ptr<Daemon> daemon;
  ~LoopbackServer();
};

struct Http2ProxyOptions {
  // Streams one client connection may carry before nghttpx ends it with
  // GOAWAY (0: unlimited).
  int maxRequestsPerConnection = 0;
};

// nghttpx with a TLS frontend that offers h2 (and http/1.1), using the
// simulated server's own certificate (so the server's CA verifies it), and
// the simulated server as its TLS backend. `url` is the new server address.
std::unique_ptr<LoopbackServer> StartHttp2Proxy(const SimServer& sim, const Http2ProxyOptions& opts,
                                                std::string* why);

// tinyproxy: an HTTP forward proxy (CONNECT to any port) on loopback,
// optionally demanding basic auth "user:password". `url` is
// "http://127.0.0.1:PORT" (without credentials).
std::unique_ptr<LoopbackServer> StartHttpProxy(const std::string& userColonPassword,
                                               std::string* why);

// stunnel in front of `plain` (an HTTP proxy): TLS with `certFile`/`keyFile`.
// `url` is "https://127.0.0.1:PORT".
std::unique_ptr<LoopbackServer> StartTlsFront(const LoopbackServer& plain,
                                              const std::string& certFile,
                                              const std::string& keyFile, std::string* why);

// danted: a SOCKS5 proxy on loopback without authentication that connects
// to loopback addresses only. `url` is "socks5://127.0.0.1:PORT".
std::unique_ptr<LoopbackServer> StartSocksProxy(std::string* why);

}  // namespace meshgather::testing
