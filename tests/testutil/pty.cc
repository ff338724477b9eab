/*
 * Opens pseudo-terminal pairs, runs a program on one and turns the bytes it drew into lines. Start
 * gives the child the terminal side and keeps only the window side in the parent. Output is read
 * only while WaitFor or Wait runs, both through ReadSome, which appends to one growing buffer.
 * Screen works on any byte string and needs no process.
 */
#include "testutil/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace meshgather::testing {

PseudoTerminal::PseudoTerminal(unsigned short columns, unsigned short rows) {
  // O_NOCTTY keeps the calling process from taking the pair as its controlling terminal, and
  // O_CLOEXEC keeps it out of programs started later. The terminal side can be opened only after
  // the unlock below.
  window_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (window_ < 0 || grantpt(window_) != 0 || unlockpt(window_) != 0) abort();
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = columns;
  if (ioctl(window_, TIOCSWINSZ, &size) != 0) abort();
  terminal_ = open(ptsname(window_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0) abort();
}

PseudoTerminal::~PseudoTerminal() {
  CloseTerminal();
  close(window_);
}

void PseudoTerminal::CloseTerminal() {
  if (terminal_ >= 0) close(terminal_);
  terminal_ = -1;
}

std::unique_ptr<PtyProcess> PtyProcess::Start(const std::vector<std::string>& argv,
                                              const RunOptions& opts) {
  auto pty = std::make_unique<PseudoTerminal>(200, 50);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    // Taking a controlling terminal needs a session leader that has none, so setsid comes before
    // TIOCSCTTY.
    setsid();
    const int terminal = pty->terminal();
    if (ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
    // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive the exec while the
    // original descriptor closes.
    dup2(terminal, 0);
    dup2(terminal, 1);
    dup2(terminal, 2);
    ExecInChild(argv, opts);
  }
  // While the parent held its own copy, reading the window would not end when the child left, and
  // Wait would run to its deadline.
  pty->CloseTerminal();
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->pty_ = std::move(pty);
  p->pid_ = pid;
  return p;
}

PtyProcess::~PtyProcess() {
  // Wait sets `pid_` to -1 once it has reaped the child. The check matters: kill with -1 would
  // signal every process the caller may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void PtyProcess::Send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(pty_->window(), text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool PtyProcess::ReadSome(int ms) {
  pollfd fd{pty_->window(), POLLIN, 0};
  // A timeout is not the end of the output, so it returns true and the caller goes on until its
  // own deadline.
  if (poll(&fd, 1, ms) <= 0) return true;
  char buf[65536];
  ssize_t n = read(pty_->window(), buf, sizeof buf);
  if (n <= 0) return false;  // EIO: every process left the terminal
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool PtyProcess::WaitFor(const std::string& text, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    // The search restarts at `seen_` after each read, so a text split over two reads is found. A
    // match moves `seen_` just past it: with "ok ok" buffered, the first wait for "ok" sets 2 and
    // the second sets 5.
    size_t at = output_.find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() >= end || !ReadSome(50)) return false;
  }
}

int PtyProcess::Wait(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end && ReadSome(50)) {
  }
  int status = 0;
  // A program can leave the terminal and still be running, so the end of its output does not stand
  // for its exit. The same deadline covers both loops.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) return -1;  // the destructor kills it
    ReadSome(50);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      col = 0;
    } else if (c == '\r') {
      // Only the column moves; the text stays until overwritten, so "abc\rX" shows as "Xbc".
      col = 0;
    } else if (c == '\b') {
      if (col > 0) --col;
    } else if (c == '\x1b') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
        // Parameters are skipped up to the final byte, in the range 0x40 to 0x7e. ESC [ 3 1 m
        // therefore vanishes whole, and a sequence cut off by the end of the input is dropped.
        size_t j = i + 2;
        while (j < bytes.size() && (bytes[j] < 0x40 || bytes[j] > 0x7e)) ++j;
        if (j < bytes.size() && bytes[j] == 'K') line.resize(std::min(line.size(), col));
        i = j;
      } else {
        ++i;  // a two-byte sequence such as ESC =
      }
    } else if (c == '\a') {
    } else {
      if (col < line.size()) {
        line[col] = c;
      } else {
        line.append(col - line.size(), ' ');
        line += c;
      }
      ++col;
    }
  }
  lines.push_back(line);
  return lines;
}

}  // namespace meshgather::testing
