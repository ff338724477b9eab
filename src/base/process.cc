// posix_spawn with a resolved path; the parent drains the child's pipes
// while it runs, then waits for it.

#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/environment.h"
#include "base/scoped.h"

extern char** environ;

namespace meshgather {
namespace {

constexpr std::string_view kNotFound = "executable file not found in $PATH";

// A regular file with at least one execute bit.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories carry execute bits too, so the type is tested as well. A bit set for somebody else
  // also counts; whether this process may run the file shows only when it is spawned.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A close-on-exec copy of `fd` numbered 3 or above, so that the child's
// descriptor set-up (0, 1, 2) can never clobber it.
int AboveStdio(int fd) {
  // Takes over `fd`: the caller goes on with the returned number only, which is -1 when no copy
  // could be made.
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// One pipe from the child to us.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;

  Error Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New("pipe: " + ErrnoText(errno));
    int r = AboveStdio(fds[0]);
    int w = AboveStdio(fds[1]);
    // Both ends are stored before the check, so that if only one could be moved it still has an
    // owner.
    read_end.Reset(r);
    write_end.Reset(w);
    if (r < 0 || w < 0) return Error::New("pipe: " + ErrnoText(errno));
    return Error();
  }
};

// The child's signal state and process group. A blocked mask and an ignored SIGPIPE would both
// survive exec, so the mask is emptied and SIGPIPE set back to its default. Check ok() before
// using get().
class SpawnAttrs {
 public:
  explicit SpawnAttrs(bool own_group) {
    inited_ = posix_spawnattr_init(&attr_) == 0;
    if (!inited_) return;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid. The value takes
    // effect only with POSIX_SPAWN_SETPGROUP among the flags.
    ok_ = posix_spawnattr_setsigmask(&attr_, &empty) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setpgroup(&attr_, 0) == 0 && posix_spawnattr_setflags(&attr_, flags) == 0;
  }
  ~SpawnAttrs() {
    if (inited_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool inited_ = false;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // Standard input as `stdin_from`, standard output into `out_fd`, standard
  // error into `err_fd` (-1: ours), every other descriptor closed.
  bool Setup(StdinFrom stdin_from, int out_fd, int err_fd) {
    if (!ok_) return false;
    if (stdin_from == StdinFrom::kNull &&
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) != 0) {
      return false;
    }
    // The actions run in the child in this order. The closing comes last because `out_fd` and
    // `err_fd` are themselves 3 or above and must stay open until they are copied; the copies at 1
    // and 2 are not close-on-exec.
    return posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0 &&
           (err_fd < 0 || posix_spawn_file_actions_adddup2(&actions_, err_fd, 2) == 0) &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Our environment with `sets` applied over it, as "NAME=value" strings.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& sets) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : sets) {
    // The "=" belongs to the match, so setting "A" leaves "AB=2" alone. When `sets` names a
    // variable twice, the later value replaces the earlier one.
    std::string prefix = name + "=";
    bool replaced = false;
    for (std::string& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(prefix + value);
  }
  return env;
}

// The argv or envp array over `strings`, with the closing null that posix_spawn needs. The
// pointers lead into the strings' own buffers, so `strings` must outlive the array and stay
// unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// Where the bytes of one pipe go.
struct Sink {
  int fd;
  std::string* out;
  bool* truncated;
  // The most bytes `out` may hold; 0 means no limit. Ignored when `to` is set.
  size_t limit;
  Writer* to = nullptr;
  Error write_err;

  void Append(const char* data, size_t n) {
    if (to != nullptr) {
      // After the first failed write later chunks are dropped, yet still read, so the child does
      // not block on a full pipe.
      if (!write_err) write_err = to->Write(std::string_view(data, n));
      return;
    }
    if (limit != 0 && out->size() + n > limit) {
      *truncated = true;
      // With a limit of 10 and 8 bytes held, a chunk of 5 is cut to 2. The comparison keeps the
      // unsigned subtraction from wrapping.
      n = out->size() < limit ? limit - out->size() : 0;
    }
    out->append(data, n);
  }
};

// Reads every pipe of `sinks` to its end; stops at once with
// InterruptedError() when `ctx` is cancelled.
Error Drain(const Context& ctx, Sink* sinks, size_t count) {
  char buf[64 * 1024];
  // Room for two sinks and the wake descriptor, so `count` must not exceed 2.
  pollfd fds[3];
  size_t open = count;
  for (size_t i = 0; i < count; ++i) fds[i] = {sinks[i].fd, POLLIN, 0};
  // The poll below has no timeout; this entry lets a cancellation end it while the child is
  // silent.
  fds[count] = {ctx.WakeFd(), POLLIN, 0};
  while (open > 0) {
    if (ctx.Cancelled()) return InterruptedError();
    if (::poll(fds, count + 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::New("poll output: " + ErrnoText(errno));
    }
    for (size_t i = 0; i < count; ++i) {
      // Any event leads to a read, a hang-up without POLLIN included, since only the read tells
      // the end of the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i].Append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // poll skips negative descriptors. The pipe itself stays open here; its owner closes it.
        fds[i].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        return Error::New("read output: " + ErrnoText(errno));
      }
    }
  }
  return Error();
}

// The exit error of wait status `status`, or the empty error for success.
Error ExitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error::New("exit status " + std::to_string(code), ErrorKind::kExit, code);
  }
  if (WIFSIGNALED(status)) {
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
    return Error::New("signal: " + SignalName(WTERMSIG(status)), ErrorKind::kExit, -1);
  }
  return Error();
}

}  // namespace

// A name with a slash is taken as it stands and PATH is not searched. The search uses our own
// PATH, not one set for the child, and returns "" when nothing fits.
std::string LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return IsExecutableFile(program) ? program : std::string();
  }
  const std::string path_env = GetEnv("PATH");
  if (path_env.empty()) return std::string();
  std::string_view path(path_env);
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty element means the current directory: "a::b" tries "a", "." and "b", and a trailing
    // colon adds "." at the end.
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::string();
}

std::string SignalName(int sig) {
  // Above 31 the system's texts ("Real-time signal 2") are not the usual names.
  const char* text = sig >= 1 && sig <= 31 ? ::strsignal(sig) : nullptr;
  // strsignal answers a number it does not know with "Unknown signal N"; such numbers get the
  // plain form.
  if (text == nullptr || std::strncmp(text, "Unknown", 7) == 0) {
    return "signal " + std::to_string(sig);
  }
  std::string name(text);
  // "Killed" reads "killed"; "CPU ..." and "I/O ..." keep their capitals.
  if (name.size() > 1 && std::isupper(static_cast<unsigned char>(name[0])) &&
      std::islower(static_cast<unsigned char>(name[1]))) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  return name;
}

// Kind kStart marks a program that was not found or could not be spawned, kExit one that ran and
// ended badly. Once the spawn has succeeded, the paths below go through waitpid, so the child is
// not left a zombie.
ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec) {
  ProcessResult result;
  if (ctx.Cancelled()) {
    result.err = InterruptedError();
    return result;
  }
  std::string path = LookPath(spec.program);
  if (path.empty()) {
    result.err = Error::New(std::string(kNotFound), ErrorKind::kStart);
    return result;
  }

  Pipe out, err;
  bool capture_err = spec.stderr_to == StderrTo::kCapture;
  if (Error e = out.Open()) return {"", "", false, e};
  if (capture_err) {
    if (Error e = err.Open()) return {"", "", false, e};
  }
  // With kOutput both streams share one pipe, so their bytes arrive in the order they were
  // written.
  int err_fd = spec.stderr_to == StderrTo::kOutput ? out.write_end.get()
               : capture_err                       ? err.write_end.get()
                                                   : -1;

  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  // The child sees its name as the caller gave it; the resolved path goes to posix_spawn only.
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> env = ChildEnvironment(spec.env);
  std::vector<char*> envp = Pointers(env);

  SpawnAttrs attrs(spec.own_process_group);
  FileActions actions;
  if (!attrs.ok() || !actions.Setup(spec.stdin_from, out.write_end.get(), err_fd)) {
    result.err = Error::New("cannot prepare child process");
    return result;
  }
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), actions.get(), attrs.get(), argv.data(), envp.data());
  // Our copies of the write ends must go before the draining, or the pipes would never report
  // their end and Drain would wait forever.
  out.write_end.Reset();
  err.write_end.Reset();
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno.
    result.err = Error::New("fork/exec " + path + ": " + ErrnoText(rc), ErrorKind::kStart, rc);
    return result;
  }

  // The limit applies to each stream separately, but both set the same truncation mark. Only
  // standard output can go to a Writer.
  Sink sinks[2] = {{out.read_end.get(), &result.output, &result.truncated, spec.output_limit,
                    spec.output_to, Error()},
                   {err.read_end.get(), &result.error_output, &result.truncated, spec.output_limit,
                    nullptr, Error()}};
  Error read_err = Drain(ctx, sinks, capture_err ? 2 : 1);
  // Closed before the wait: if draining stopped early, a child still writing gets SIGPIPE instead
  // of blocking on a full pipe while we wait for it.
  out.read_end.Reset();
  err.read_end.Reset();
  if (read_err.Is(ErrorKind::kInterrupted)) {
    // Whatever the child started dies with it when it leads a group; a
    // grandchild outside the group may keep the pipe, but nobody waits on
    // the pipe any more.
    ::kill(spec.own_process_group ? -pid : pid, SIGKILL);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = Error::FromErrno("wait", path, errno);
      return result;
    }
  }
  result.err = ExitError(status);
  // Later lines win: a read failure counts only if the child succeeded, a failed write replaces
  // either, and an interruption replaces all, so our own SIGKILL is not reported as "signal:
  // killed".
  if (!result.err && read_err) result.err = read_err;
  if (sinks[0].write_err) result.err = sinks[0].write_err;
  if (read_err.Is(ErrorKind::kInterrupted)) result.err = read_err;
  return result;
}

}  // namespace meshgather
