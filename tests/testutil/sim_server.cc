#include "testutil/sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/strings.h"
#include "testutil/run_binary.h"

extern char** environ;

namespace meshgather::testing {
namespace {

// Writes `content` to `path` through a temporary file and a rename, so a
// reader sees either the old or the new content (and a new inode).
void WriteAtomic(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The temporary file sits beside the target because a rename only works within one file system.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "cannot write " << tmp << ": " << std::strerror(errno);
    return;
  }
  size_t off = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `off`; an interrupted call
  // is repeated without moving it.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    ADD_FAILURE() << "cannot rename " << tmp << ": " << std::strerror(errno);
}

// Builds the null-terminated array that exec expects. The pointers aim into the strings of `v`, so
// `v` must outlive the result and stay unchanged while it is in use.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor from 3 up in a freshly forked child.
void CloseFromThree() {
#ifdef SYS_close_range
  // Closes the whole range in one call; when the kernel refuses it, the loop below does the same
  // one by one.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  // sysconf gives -1 when there is no fixed limit, and 1024 is used then.
  long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// Debian's interpreter when present: it starts much faster than shims that
// version managers put first on PATH.
std::string Python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

std::string SimServer::ScriptPath() {
  return std::string(MG_SOURCE_DIR) + "/tests/sim/apiserver.py";
}

std::string SimServer::IstioctlPath() { return std::string(MG_SOURCE_DIR) + "/tests/sim/istioctl"; }

std::unique_ptr<SimServer> SimServer::Start(const SimOptions& opts) {
  // From here on an early return runs the destructor, which cleans up whatever `dir_` and `pid_`
  // hold by then.
  std::unique_ptr<SimServer> s(new SimServer());
  s->dir_ = NewTempDir("mg-sim-");
  if (s->dir_.empty()) {
    ADD_FAILURE() << "cannot make a state directory: " << std::strerror(errno);
    return nullptr;
  }
  s->args_ = {"--mesh", opts.mesh};
  s->args_.insert(s->args_.end(), opts.extraArgs.begin(), opts.extraArgs.end());

  // Certificates are made once per machine and user and then copied, which
  // saves most of the start-up time.
  const char* tmp = std::getenv("TMPDIR");
  // The user id keeps users who share a temporary directory apart: user 1000 without TMPDIR gets
  // /tmp/mg-sim-cert-cache-1000.
  std::string cache =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/mg-sim-cert-cache-" + std::to_string(::getuid());
  std::vector<std::string> argv = {
      Python(), ScriptPath(), "--state-dir", s->dir_, "--exit-with-parent", "--cert-cache", cache};
  argv.insert(argv.end(), s->args_.begin(), s->args_.end());
  // The argument array and the log path are made before the fork, since allocating memory in the
  // child is not async-signal-safe.
  std::vector<char*> cargv = CStrings(argv);
  std::string logPath = s->dir_ + "/server.log";

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. The server itself
    // watches for this process going away (--exit-with-parent).
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Must follow the dup2 calls, because it closes `in` and `out` themselves along with
    // everything inherited.
    CloseFromThree();
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  // Set before the wait below, so that the destructor stops the child if it never becomes ready.
  s->pid_ = pid;

  const std::string ready = s->dir_ + "/ready";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    struct stat st;
    if (::stat(ready.c_str(), &st) == 0) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child and its pid may be reused, so the destructor must not
      // signal it.
      s->pid_ = -1;
      ADD_FAILURE() << "simulated API server exited early (status " << status << "):\n"
                    << ReadFileOrEmpty(logPath);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "simulated API server not ready after 30 s:\n" << ReadFileOrEmpty(logPath);
      return nullptr;  // the destructor stops it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s->url_ = TrimSpace(ReadFileOrEmpty(s->dir_ + "/url"));
  return s;
}

SimServer::~SimServer() {
  // `pid_` is -1 when no child is left to stop; passing that to kill would signal every process
  // this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // With WNOHANG, 0 means still running; the pid (now reaped) or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Setting MG_KEEP_SIM_DIR to any value, even an empty one, keeps the directory for inspection.
  // Removal errors land in `ec` and are ignored, as a destructor must not throw.
  if (!dir_.empty() && std::getenv("MG_KEEP_SIM_DIR") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string SimServer::ca_file() const { return dir_ + "/ca.crt"; }
std::string SimServer::wrong_ca_file() const { return dir_ + "/wrong-ca.crt"; }
// Reads the file on each call, so it follows SetToken.
std::string SimServer::token() const { return TrimSpace(ReadFileOrEmpty(dir_ + "/token")); }
std::string SimServer::client_cert_file() const { return dir_ + "/client.crt"; }
std::string SimServer::client_key_file() const { return dir_ + "/client.key"; }
std::string SimServer::wrong_client_cert_file() const { return dir_ + "/wrong-client.crt"; }
std::string SimServer::wrong_client_key_file() const { return dir_ + "/wrong-client.key"; }
std::string SimServer::kubeconfig() const { return dir_ + "/kubeconfig"; }
std::string SimServer::kubeconfig_cert() const { return dir_ + "/kubeconfig-cert"; }

void SimServer::SetFaults(const std::string& jsonArray) const {
  WriteAtomic(dir_ + "/faults.json", jsonArray);
}

void SimServer::SetToken(const std::string& token) const {
  WriteAtomic(dir_ + "/token", token + "\n", 0600);
}

void SimServer::SetBasicAuth(const std::string& userColonPassword) const {
  WriteAtomic(dir_ + "/basic", userColonPassword + "\n", 0600);
}

std::vector<std::string> SimServer::Requests() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileOrEmpty(dir_ + "/requests.log"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::pair<double, std::string>> SimServer::TimedRequests() const {
  std::vector<std::pair<double, std::string>> out;
  std::istringstream in(ReadFileOrEmpty(dir_ + "/requests-timed.log"));
  std::string line;
  while (std::getline(in, line)) {
    // Cuts at the first space only: "12.5 GET /api 200 token" becomes 12.5 and "GET /api 200
    // token". A line without a space is skipped.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.emplace_back(std::strtod(line.substr(0, sp).c_str(), nullptr), line.substr(sp + 1));
  }
  return out;
}

std::vector<std::string> SimServer::GzipAnswers() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileOrEmpty(dir_ + "/gzip.log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void SimServer::ClearRequests() const {
  // Truncate in place: the server keeps the files open in append mode.
  for (const char* name : {"/requests.log", "/requests-timed.log", "/gzip.log"})
    if (::truncate((dir_ + name).c_str(), 0) != 0)
      ADD_FAILURE() << "cannot truncate " << name << ": " << std::strerror(errno);
}

std::string SimServer::ContainerLog(const std::string& ns, const std::string& pod,
                                    const std::string& container) const {
  std::vector<std::string> argv = {Python(), ScriptPath()};
  // Repeats the arguments the server was started with, so that the script builds the same mesh.
  argv.insert(argv.end(), args_.begin(), args_.end());
  argv.push_back("--print-log");
  argv.push_back(ns + "/" + pod + "/" + container);
  RunResult r = RunCommand(argv);
  if (r.exit_code() != 0) {
    ADD_FAILURE() << "--print-log failed: " << r.err;
    return "";
  }
  return r.out;
}

// ---------------------------------------------------------------------------

FakeIstioctl::FakeIstioctl(const std::string& scriptJson) {
  dir_ = NewTempDir("mg-istioctl-");
  if (dir_.empty()) {
    ADD_FAILURE() << "cannot make a directory for the istioctl stand-in";
    return;
  }
  std::string bin = dir_ + "/bin";
  ::mkdir(bin.c_str(), 0755);
  if (::symlink(SimServer::IstioctlPath().c_str(), (bin + "/istioctl").c_str()) != 0)
    ADD_FAILURE() << "cannot link the istioctl stand-in: " << std::strerror(errno);
  log_ = dir_ + "/calls.log";
  script_ = dir_ + "/script.json";
  const char* path = std::getenv("PATH");
  // Without a PATH, `bin` stands alone with no colon after it, since an empty PATH entry means the
  // current directory.
  env_.Set("PATH", bin + (path ? std::string(":") + path : std::string()));
  env_.Set("FAKE_ISTIOCTL_LOG", log_);
  SetScript(scriptJson);
}

FakeIstioctl::~FakeIstioctl() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void FakeIstioctl::SetScript(const std::string& scriptJson) {
  // Only the variable is removed; the file of an earlier script may stay, but nothing points to
  // it.
  if (scriptJson.empty()) {
    env_.Set("FAKE_ISTIOCTL_SCRIPT", std::nullopt);
    return;
  }
  WriteAtomic(script_, scriptJson);
  env_.Set("FAKE_ISTIOCTL_SCRIPT", script_);
}

std::vector<std::vector<std::string>> FakeIstioctl::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadFileOrEmpty(log_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    rapidjson::Document doc;
    // Each line holds one call as a JSON array: ["version","--short"] gives two arguments. A bad
    // line fails the test but the rest is still read, and a non-string element becomes "" so that
    // later arguments keep their positions.
    doc.Parse(line.c_str(), line.size());
    if (doc.HasParseError() || !doc.IsArray()) {
      ADD_FAILURE() << "bad istioctl call record: " << line;
      continue;
    }
    std::vector<std::string> args;
    for (const auto& v : doc.GetArray())
      args.emplace_back(v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : "");
    calls.push_back(std::move(args));
  }
  return calls;
}

// ---------------------------------------------------------------------------

int RunResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
// On Linux the initial status of -1, left when no child could be started, counts as neither exited
// nor signalled: exit_code() is -1 and term_signal() is 0.
int RunResult::term_signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

RunResult RunCommand(const std::vector<std::string>& argvIn,
                     const std::vector<std::string>& extraEnv) {
  RunResult r;
  std::vector<std::string> argv = argvIn;
  std::vector<char*> cargv = CStrings(argv);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Compares whole names, so an extra "TMPDIR=/t" replaces an inherited TMPDIR but leaves
    // TMPDIR2 alone. The child thus sees no inherited value beside the new one.
    for (const auto& x : extraEnv)
      if (x.substr(0, x.find('=')) == name) overridden = true;
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> cenv = CStrings(env);

  int outp[2], errp[2];
  // The copies that dup2 makes in the child do not carry close-on-exec, so descriptors 1 and 2
  // survive the exec while the originals do not.
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    CloseFromThree();
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  // Both pipes are drained together, because a child blocked on one full pipe would never finish
  // the other. The parent's write ends are closed by now; otherwise end of file would never come.
  struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can arrive with data still buffered, so it leads to a read, and only a read of 0
      // bytes or a real error ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream keeps its slot and `fds` and
        // `sinks` stay in step.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reached after both streams end, so a descendant that still holds one open delays the return
  // even if the child has exited.
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace meshgather::testing
