/*
 * Runs programs for tests and captures their output and exit status, and manages the temporary
 * directories and files around them. RunBinary forks, and the child sets up its descriptors before
 * ExecInChild applies the options and replaces the process. The parent drains both pipes to their
 * end and only then reaps the child. There is no time limit, so a program that never finishes
 * blocks the caller.
 */
#include "testutil/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace meshgather::testing {

namespace {

// A cross build's programs (this build tree's executables) run through the
// emulator that runs the tests themselves (MG_EMULATOR, its words separated
// by spaces); this machine's programs run as they are.
std::vector<std::string> WithEmulator(const std::vector<std::string>& argv) {
#ifdef MG_EMULATOR
  // The trailing slash keeps a sibling such as "/b/out2/x" from matching the build directory
  // "/b/out".
  const std::string build = std::string(MG_BINARY_DIR) + "/";
  if (!argv.empty() && argv[0].rfind(build, 0) == 0) {
    std::vector<std::string> emulated;
    std::istringstream words(MG_EMULATOR);
    for (std::string word; words >> word;) emulated.push_back(word);
    emulated.insert(emulated.end(), argv.begin(), argv.end());
    return emulated;
  }
#endif
  return argv;
}

}  // namespace

void ExecInChild(const std::vector<std::string>& argv, const RunOptions& opts) {
  // Runs in the forked child and does not return. Status 126 means the directory could not be
  // entered, 127 that the exec failed. _exit skips the exit handlers and stream buffers inherited
  // from the parent.
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
  // Set before execvp, so a PATH given in the options also decides where the program is looked up.
  for (const auto& [k, v] : opts.env) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
  // The pointers borrow from `argv`, which has to stay alive until the exec. execvp needs the
  // closing null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

ProcessOutput RunBinary(const std::vector<std::string>& argv_in, const RunOptions& opts,
                        const std::function<void(pid_t)>& started) {
  const std::vector<std::string> argv = WithEmulator(argv_in);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // With /dev/null as standard input, a program that reads it sees the end at once instead of
    // waiting on the test's own input.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    ExecInChild(argv, opts);
  }
  // The parent must drop its write ends, or the reads below would never reach the end of either
  // pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Called before any output is read, and the child may not have reached its exec yet. A callback
  // that waits for the program to finish could hang if the output fills a pipe.
  if (started) started(pid);
  ProcessOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[65536];
  // Both pipes are watched together: reading one to its end first could leave the program stuck
  // writing to the other once that was full.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 2 gives 2; death by SIGTERM, signal 15, gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::map<std::string, std::optional<std::string>> MeshgatherTestEnv(const std::string& kubeconfig,
                                                                    const std::string& home) {
  // The nullopt entries unset variables in the child, so values from the machine running the tests
  // do not reach it.
  return {{"KUBECONFIG", kubeconfig},
          {"HOME", home},
          {"POD_NAME", std::nullopt},
          {"POD_NAMESPACE", std::nullopt},
          {"KUBERNETES_SERVICE_HOST", std::nullopt},
          {"KUBERNETES_SERVICE_PORT", std::nullopt},
          {"AMBIENT_ENABLED", std::nullopt},
          {"MULTIPLE_CLUSTERS_ENABLED", std::nullopt},
          {"CLUSTER_PROFILE", std::nullopt}};
}

std::string MeshgatherBinary() { return std::string(MG_BINARY_DIR) + "/meshgather"; }

std::string NewTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, which is why the same
  // string is returned as the name.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

TempDir::TempDir() : path_(NewTempDir("mgtest.")) {
  if (path_.empty()) abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may drop write permission).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory gets its permissions back before the iterator steps into it. Symbolic links
    // are left out because changing permissions follows them and could alter something outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator yields only what lies below `path_`, so the top directory needs its own call.
  // Errors go to `ec`, since a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields "", the same as an empty one; use ReadFileOrDie where the
  // difference matters.
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open is caught here too, because the stream stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace meshgather::testing
