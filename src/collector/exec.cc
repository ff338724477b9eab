// The operating system's process runner: posix_spawn with a resolved path,
// standard input from /dev/null, standard output and error into one pipe
// that the parent drains while the child runs.

#include "collector/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace meshgather {
namespace {

constexpr std::string_view kNotFound = "executable file not found in $PATH";

Error StartFailure() { return Error::New(std::string(kNotFound), ErrorKind::kStart); }

// A regular file with at least one execute bit.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Resolves `program` on PATH. A name holding a slash is used as it is. An
// empty PATH entry stands for the working directory; relative entries are
// kept relative. Returns the empty string when nothing matches.
std::string LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return IsExecutableFile(program) ? program : std::string();
  }
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr || *path_env == '\0') return std::string();
  std::string_view path(path_env);
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::string();
}

// The conventional lower-case name of a signal, as exit errors show it.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A close-on-exec copy of `fd` numbered 3 or above, so that the child's
// descriptor set-up (0, 1, 2) can never clobber it.
int AboveStdio(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ok_ = posix_spawnattr_setsigmask(&attr_, &empty) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttrs() { posix_spawnattr_destroy(&attr_); }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  bool Setup(int out_fd) {
    return ok_ &&
           posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, out_fd, 2) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class OsProcessRunner : public ProcessRunner {
 public:
  CommandResult Run(const Context&, const std::string& program,
                    const std::vector<std::string>& args) override {
    CommandResult result;
    std::string path = LookPath(program);
    if (path.empty()) {
      result.err = StartFailure();
      return result;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.err = Error::New("pipe: " + ErrnoText(errno));
      return result;
    }
    Fd read_end(AboveStdio(fds[0]));
    Fd write_end(AboveStdio(fds[1]));
    if (read_end.get() < 0 || write_end.get() < 0) {
      result.err = Error::New("pipe: " + ErrnoText(errno));
      return result;
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    SpawnAttrs attrs;
    FileActions actions;
    if (!attrs.ok() || !actions.Setup(write_end.get())) {
      result.err = Error::New("cannot prepare child process");
      return result;
    }
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), actions.get(), attrs.get(), argv.data(), environ);
    write_end.Reset();
    if (rc != 0) {
      // Found, but the system refused to run it (no permission, bad format).
      result.err = StartFailure();
      return result;
    }

    Error read_err = Drain(read_end.get(), &result.output);
    read_end.Reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        result.err = Error::FromErrno("wait", path, errno);
        return result;
      }
    }
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      if (code != 0) {
        result.err = Error::New("exit status " + std::to_string(code), ErrorKind::kExit, code);
      }
    } else if (WIFSIGNALED(status)) {
      result.err = Error::New("signal: " + SignalName(WTERMSIG(status)), ErrorKind::kExit, -1);
    }
    if (!result.err && read_err) result.err = read_err;
    return result;
  }

 private:
  // Reads `fd` to its end into `out`.
  static Error Drain(int fd, std::string* out) {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return Error();
      } else if (errno != EINTR) {
        return Error::New("read output: " + ErrnoText(errno));
      }
    }
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> NewOsProcessRunner() {
  return std::make_unique<OsProcessRunner>();
}

}  // namespace meshgather
