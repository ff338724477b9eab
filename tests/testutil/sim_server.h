// Test support: a simulated Kubernetes API server (tests/sim/apiserver.py)
// run as a child process, and a scripted stand-in for the mesh's command-line
// tool put first on PATH. See tests/sim/README.md for the mesh contents, the
// state files and the fault rules.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testutil/env.h"

namespace meshgather::testing {

struct SimOptions {
  // "small" (demo mesh), "empty" (core types only), "gen" or a JSON file path.
  std::string mesh = "small";
  // More command-line arguments, e.g. {"--pods", "100", "--log-bytes", "1048576"},
  // {"--expired-cert"} or {"--no-aggregated-discovery"}.
  std::vector<std::string> extraArgs;
};

class SimServer {
 public:
  // Starts the server with a fresh temporary state directory and waits (up to
  // 30 s) until it is ready. On failure records a gtest failure (with the
  // server's own output) and returns nullptr.
  static std::unique_ptr<SimServer> Start(const SimOptions& opts = {});
  // Stops the server (SIGTERM, then SIGKILL after 10 s) and removes the
  // state directory.
  ~SimServer();

  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  const std::string& url() const { return url_; }  // https://127.0.0.1:PORT
  const std::string& dir() const { return dir_; }  // the state directory
  pid_t pid() const { return pid_; }

  std::string ca_file() const;           // CA that signed the server and client certs
  std::string wrong_ca_file() const;     // an unrelated CA
  std::string token() const;             // current bearer token (file content, trimmed)
  std::string client_cert_file() const;  // CN=sim-user, O=system:masters
  std::string client_key_file() const;
  std::string wrong_client_cert_file() const;  // signed by the unrelated CA
  std::string wrong_client_key_file() const;
  std::string kubeconfig() const;       // token kubeconfig path
  std::string kubeconfig_cert() const;  // client-certificate kubeconfig path

  // Replaces the fault rules (a JSON array, see README.md); takes effect for
  // the next request. SetFaults("[]") clears them.
  void SetFaults(const std::string& jsonArray) const;
  // Replaces the accepted bearer token (rotation); the old one stops working.
  void SetToken(const std::string& token) const;
  // Accepts basic auth "user:password" from now on ("" disables it).
  void SetBasicAuth(const std::string& userColonPassword) const;

  // Lines of the request log: "METHOD PATH[?QUERY] STATUS AUTHKIND", where
  // STATUS is the HTTP status or "drop" and AUTHKIND is token|cert|basic|none.
  std::vector<std::string> Requests() const;
  // The same lines with the time (seconds since the epoch) each answer
  // started, for pacing and retry-delay checks.
  std::vector<std::pair<double, std::string>> TimedRequests() const;
  // One line per answer sent gzip-compressed: "PATH[?QUERY] BYTES WIREBYTES"
  // (the size before and after compression).
  std::vector<std::string> GzipAnswers() const;
  // Empties both request logs and the gzip log.
  void ClearRequests() const;

  // The exact log the server sends for a container of this server's mesh
  // (runs the script with --print-log; an empty string on failure).
  std::string ContainerLog(const std::string& ns, const std::string& pod,
                           const std::string& container) const;

  // Absolute path of tests/sim/apiserver.py.
  static std::string ScriptPath();
  // Absolute path of the istioctl stand-in.
  static std::string IstioctlPath();

 private:
  SimServer() = default;
  std::string dir_;
  std::string url_;
  pid_t pid_ = -1;
  std::vector<std::string> args_;  // mesh arguments, reused by ContainerLog
};

// Puts the istioctl stand-in first on PATH (through a temporary directory
// holding only a link to it) and points FAKE_ISTIOCTL_LOG at a fresh log file.
// With a non-empty `scriptJson` (an object mapping a subcommand such as
// "version" or "proxy-config" to {"stdout", "stderr", "exit", "signal",
// "bytes", ...}) FAKE_ISTIOCTL_SCRIPT is set too. Restores PATH and both
// variables on destruction. Not thread-safe (it changes the environment).
class FakeIstioctl {
 public:
  explicit FakeIstioctl(const std::string& scriptJson = "");
  ~FakeIstioctl();

  FakeIstioctl(const FakeIstioctl&) = delete;
  FakeIstioctl& operator=(const FakeIstioctl&) = delete;

  // Replaces the script (an empty string removes it: default outputs).
  void SetScript(const std::string& scriptJson);
  // One argument vector per invocation (program name excluded), in call order.
  std::vector<std::vector<std::string>> Calls() const;
  const std::string& dir() const { return dir_; }
  const std::string& log_file() const { return log_; }

 private:
  std::string dir_;
  std::string log_;
  std::string script_;
  // The stand-in runs as a child of the tool (or of the built binary a test
  // starts), so these go into the process's own environment.
  ScopedEnv env_{ScopedEnv::kProcess};
};

// Runs `argv` (argv[0] looked up on PATH) with extra environment entries
// ("NAME=value"), stdin from /dev/null; returns stdout and stderr separately
// and the raw wait status. Used to drive kubectl and the stand-ins in tests.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;          // as from waitpid
  int exit_code() const;    // -1 when killed by a signal
  int term_signal() const;  // 0 when exited normally
};
RunResult RunCommand(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extraEnv = {});

}  // namespace meshgather::testing
