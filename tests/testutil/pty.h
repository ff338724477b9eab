// Pseudo-terminals: one to hand to code under test as its terminal, a
// program run on one as an operator runs it in a terminal window, and a
// small screen model to read back what was drawn there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testutil/run_binary.h"

namespace meshgather::testing {

// A new pseudo-terminal of `columns` columns and `rows` rows, closed on
// destruction. Aborts when it cannot make one.
class PseudoTerminal {
 public:
  explicit PseudoTerminal(unsigned short columns, unsigned short rows = 24);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal side, as a program holds its terminal: what is written
  // there is read from window(), what is written to window() is typed on
  // it. It is nobody's controlling terminal. -1 after CloseTerminal().
  int terminal() const { return terminal_; }
  // The window side. Close-on-exec.
  int window() const { return window_; }
  // Lets go of the terminal side once a child holds it, so that reading
  // window() ends (EIO) when the child and its children have left it.
  void CloseTerminal();

 private:
  int window_ = -1;
  int terminal_ = -1;
};

class PtyProcess {
 public:
  // Starts `argv` (searched on PATH) in a new session whose controlling
  // terminal is a new pseudo-terminal of 200 columns, on its standard
  // input, output and error. Aborts when it cannot.
  static std::unique_ptr<PtyProcess> Start(const std::vector<std::string>& argv,
                                           const RunOptions& opts = {});
  ~PtyProcess();  // kills the program if it still runs

  // Types `text` into the terminal.
  void Send(const std::string& text);
  // Reads what the program draws until `text` appears after everything
  // read by earlier calls, or `seconds` pass; true when it appeared.
  bool WaitFor(const std::string& text, double seconds);
  // Reads to the end and waits for the program; its exit status (128 +
  // signal when killed), or -1 when it ran past `seconds` (it is killed).
  int Wait(double seconds);
  // Every byte the program wrote to the terminal so far.
  const std::string& output() const { return output_; }

 private:
  PtyProcess() = default;
  // Reads what is there within `ms` milliseconds; false at the end.
  bool ReadSome(int ms);
  std::unique_ptr<PseudoTerminal> pty_;
  pid_t pid_ = -1;
  std::string output_;
  size_t seen_ = 0;
};

// What a terminal shows after `bytes`, as lines: "\n" ends a line, "\r"
// returns to its start, ESC [ K erases to its end, backspace steps back;
// other escape sequences are dropped. The last element is the line the
// cursor is on (empty when the output ended with a line feed).
std::vector<std::string> Screen(const std::string& bytes);

}  // namespace meshgather::testing
