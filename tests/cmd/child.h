// Runs a piece of the program in a forked child with its standard output and
// standard error captured, for the ways out that end the process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace meshgather::testing {

struct ChildOutcome {
  int status = -1;  // exit status; 128+signal when killed
  std::string out;
  std::string err;
};

// A child that returns from `body` instead of exiting ends with status 99.
inline ChildOutcome RunInChild(const std::function<void()>& body) {
  char outPath[] = "/tmp/mg_child_out_XXXXXX";
  char errPath[] = "/tmp/mg_child_err_XXXXXX";
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    body();
    std::fflush(nullptr);
    _exit(99);
  }
  ChildOutcome outcome;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  auto slurp = [](const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  outcome.out = slurp(outPath);
  outcome.err = slurp(errPath);
  close(outFd);
  close(errFd);
  unlink(outPath);
  unlink(errPath);
  return outcome;
}

}  // namespace meshgather::testing
