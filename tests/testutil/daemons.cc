/*
 * Runs real proxy programs as child processes for tests. Each Start* function finds its binary,
 * then hands Launch a callback that turns a directory and a port into a command line, writing a
 * configuration file first where the program needs one. Launch picks a free port and calls
 * Daemon::Start, which forks, execs and polls the port until it accepts. The resulting
 * LoopbackServer owns both process and directory, and its destruction stops the first before
 * removing the second.
 */
#include "testutil/daemons.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

std::string NewDir(const char* prefix) {
  std::string dir = NewTempDir(prefix);
  // Daemons that drop privileges still need to reach their configuration.
  if (!dir.empty()) ::chmod(dir.c_str(), 0755);
  return dir;
}

// One connection attempt, closed at once. Daemon::Start uses it as the readiness probe, so a
// daemon may log such empty connections before the first real client.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first of `names` found in the usual program directories, or "".
std::string FindProgram(std::initializer_list<const char*> names) {
  // Directories are the outer loop, so an earlier directory wins over an earlier name. PATH is not
  // consulted.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    for (const char* n : names) {
      std::string p = std::string(dir) + "/" + n;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

// Starts `argv` as a daemon listening on a fresh port that `make_argv`
// writes into its command line or configuration; retries with another port
// when the chosen one was taken in between.
std::unique_ptr<LoopbackServer> Launch(
    const std::string& name, const char* prefix,
    const std::function<std::vector<std::string>(const std::string& dir, int port)>& make_argv,
    const std::string& scheme) {
  auto s = std::make_unique<LoopbackServer>();
  s->dir = NewDir(prefix);
  if (s->dir.empty()) {
    ADD_FAILURE() << "cannot make a directory for " << name;
    return nullptr;
  }
  // Each attempt calls `make_argv` again with a new port, so a configuration file in the shared
  // directory is rewritten to match. After three failures the null return also destroys `s` and
  // with it the directory. The caller's `why` stays untouched in that case, which sets it apart
  // from a program that is not installed.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreeLoopbackPort();
    s->daemon = Daemon::Start(name, make_argv(s->dir, port), s->dir, port);
    if (s->daemon) {
      s->url = scheme + "://127.0.0.1:" + std::to_string(port);
      return s;
    }
  }
  return nullptr;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes the kernel choose a free one at bind; getsockname then writes
  // the choice back into `a`. The socket is closed before returning so that the daemon can bind
  // the port, which leaves a short gap where another process may take it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot find a free port: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<Daemon> Daemon::Start(const std::string& name, std::vector<std::string> argv,
                                      const std::string& dir, int port) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->name_ = name;
  d->port_ = port;
  d->log_ = dir + "/" + name + ".out";
  // Pointers into the strings of `argv`, ended by the null that execv requires. They are built
  // before the fork and stay valid in the child's copy of memory.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Taken before the fork so the child can compare. If the test process died before prctl took
  // effect, no death signal would come, but getppid would already differ and the child exits.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Dies with the test process, whatever way that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(d->log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The log is opened before chdir, so a relative `dir` still resolves against the test's
    // working directory. Exit code 127 covers each setup failure as well as a failed execv, and
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (in < 0 || out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  d->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Accepts(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has reaped the child, so its pid may be reused. Clearing it keeps the destructor
      // from signalling an unrelated process.
      d->pid_ = -1;
      std::string log = d->Log();
      // A port taken in between is retried by the caller.
      if (log.find("ddress already in use") == std::string::npos)
        ADD_FAILURE() << name << " exited early (status " << status << "):\n" << log;
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << name << " not listening after 20 s:\n" << d->Log();
      return nullptr;  // the destructor stops it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return d;
}

// WaitExit reaps the child when SIGTERM is enough. Otherwise SIGKILL cannot be ignored, so the
// blocking waitpid that follows returns and leaves no zombie.
Daemon::~Daemon() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitExit(5)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Daemon::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Polls every 10 ms and reaps the child once it ends. A timeout leaves `pid_` set, so the caller
// may wait or signal again; after success `pid_` is -1, further calls return true at once and
// Signal does nothing.
bool Daemon::WaitExit(int seconds) {
  if (pid_ <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return true;
}

std::string Daemon::Log() const { return ReadFileOrEmpty(log_); }

LoopbackServer::~LoopbackServer() {
  // Members are destroyed only after this body, so the daemon has to be stopped by hand first;
  // otherwise it would still be running while its directory is deleted. Setting MG_KEEP_SIM_DIR to
  // any value, even an empty one, keeps the directory and its logs. The error_code overload keeps
  // a failed removal from throwing out of the destructor.
  daemon.reset();
  if (!dir.empty() && std::getenv("MG_KEEP_SIM_DIR") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::unique_ptr<LoopbackServer> StartHttp2Proxy(const SimServer& sim, const Http2ProxyOptions& opts,
                                                std::string* why) {
  std::string bin = FindProgram({"nghttpx"});
  if (bin.empty()) {
    *why = "nghttpx (package nghttp2-proxy) is not installed";
    return nullptr;
  }
  std::string backend_port = sim.url().substr(sim.url().rfind(':') + 1);
  return Launch(
      "nghttpx", "mg-h2-",
      [&](const std::string& dir, int port) {
        // --conf=/dev/null: the packaged configuration adds a second backend.
        std::vector<std::string> argv = {
            bin, "--conf=/dev/null", "--single-process", "--no-ocsp", "--workers=1",
            "--frontend=127.0.0.1," + std::to_string(port),
            // The simulated server's certificate names 127.0.0.1 and localhost.
            "--backend=127.0.0.1," + backend_port + ";;tls;sni=localhost",
            "--cacert=" + sim.ca_file(), "--errorlog-file=" + dir + "/error.log",
            "--accesslog-file=" + dir + "/access.log",
            "--accesslog-format=$alpn $remote_port $method $path $status"};
        if (opts.maxRequestsPerConnection > 0)
          argv.push_back("--frontend-max-requests=" +
                         std::to_string(opts.maxRequestsPerConnection));
        // nghttpx takes these as positional arguments, the private key before the certificate.
        argv.push_back(sim.dir() + "/server.key");
        argv.push_back(sim.dir() + "/server.crt");
        return argv;
      },
      "https");
}

std::unique_ptr<LoopbackServer> StartHttpProxy(const std::string& userColonPassword,
                                               std::string* why) {
  std::string bin = FindProgram({"tinyproxy"});
  if (bin.empty()) {
    *why = "tinyproxy is not installed";
    return nullptr;
  }
  return Launch(
      "tinyproxy", "mg-tinyproxy-",
      [&](const std::string& dir, int port) {
        // No ConnectPort line: CONNECT to any port.
        std::string conf = "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nTimeout 600\nLogLevel Connect\nMaxClients 64\n"
                           "Allow 127.0.0.1\nDisableViaHeader Yes\n";
        // Only root can switch users. The daemon then runs as nobody, which is why NewDir opens
        // the directory to other users.
        if (::getuid() == 0) conf += "User nobody\nGroup nogroup\n";
        // "user:secret" becomes the line "BasicAuth user secret". The split is at the first colon,
        // so a password may itself contain colons. An empty string leaves the line out and the
        // proxy asks for no credentials.
        if (!userColonPassword.empty()) {
          size_t colon = userColonPassword.find(':');
          conf += "BasicAuth " + userColonPassword.substr(0, colon) + " " +
                  userColonPassword.substr(colon + 1) + "\n";
        }
        WriteFileOrDie(dir + "/tinyproxy.conf", conf);
        // -d keeps tinyproxy in the foreground. If it forked into the background, the pid held by
        // Daemon would end and Start would report an early exit.
        return std::vector<std::string>{bin, "-d", "-c", dir + "/tinyproxy.conf"};
      },
      "http");
}

std::unique_ptr<LoopbackServer> StartTlsFront(const LoopbackServer& plain,
                                              const std::string& certFile,
                                              const std::string& keyFile, std::string* why) {
  std::string bin = FindProgram({"stunnel4", "stunnel"});
  if (bin.empty()) {
    *why = "stunnel4 is not installed";
    return nullptr;
  }
  std::string target = plain.url.substr(plain.url.find("://") + 3);
  return Launch(
      "stunnel", "mg-stunnel-",
      [&](const std::string& dir, int port) {
        // Lines before [proxy] are global and those after it belong to that one service.
        // Foreground mode keeps the tracked pid alive, and the empty pid setting means no pid file
        // is written.
        WriteFileOrDie(dir + "/stunnel.conf",
                       "foreground = yes\npid =\ndebug = 5\n[proxy]\naccept = 127.0.0.1:" +
                           std::to_string(port) + "\nconnect = " + target + "\ncert = " + certFile +
                           "\nkey = " + keyFile + "\n");
        return std::vector<std::string>{bin, dir + "/stunnel.conf"};
      },
      "https");
}

std::unique_ptr<LoopbackServer> StartSocksProxy(std::string* why) {
  std::string bin = FindProgram({"danted", "sockd"});
  if (bin.empty()) {
    *why = "danted (package dante-server) is not installed";
    return nullptr;
  }
  return Launch(
      "danted", "mg-danted-",
      [&](const std::string& dir, int port) {
        std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                           "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n";
        if (::getuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
        conf +=
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  log: "
            "connect\n}\n";
        WriteFileOrDie(dir + "/danted.conf", conf);
        return std::vector<std::string>{bin,  "-f", dir + "/danted.conf", "-p", dir + "/danted.pid",
                                        "-N", "1"};
      },
      "socks5");
}

}  // namespace meshgather::testing
