// Progress of a collection run, and the one-line status that shows it below
// the log lines when standard error is a terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/io.h"

namespace meshgather {

// What the collector tells about its progress.
class Progress {
 public:
  virtual ~Progress() = default;
  // The step now running, such as "pod logs".
  virtual void Step(const std::string& name) = 0;
  // The part of the step now running, such as the istioctl command
  // "analyze" or a resource type, as the `number`th (from 1) of the step's
  // `total` parts.
  virtual void Item(const std::string& name, int64_t number, int64_t total) = 0;
  // Pods and containers whose logs are done, out of their totals.
  virtual void Pods(int64_t done, int64_t total) = 0;
  virtual void Containers(int64_t done, int64_t total) = 0;
};

// A status line on a terminal, below the log lines: the step and the part
// of it that runs with its number out of the total, how long that part (or
// the step, without parts) has run, the pods and containers done out of
// their totals, the bytes received and the rate over the last seconds, as
//   istioctl analyze (3/3) for 42s | 0 B received | 0 B/s
//   pod logs for 1m05s | pods 12/80 | containers 25/160 | 1.2 GiB received | 35.4 MiB/s
// so a part that stalls shows as its time grows while nothing arrives. It is drawn as "\r" + text +
// ESC [ K, cut to the terminal's width, and cleared ("\r" ESC [ K) before each log line, so the log
// lines on the terminal are exactly the lines written. It is redrawn at most once per interval, by
// a thread of its own.
class StatusLine : public Writer, public Progress {
 public:
  // True when `fd` is a terminal that can return the cursor and erase a
  // line: TERM set and not "dumb".
  static bool Wanted(int fd);

  // Draws on `dest`, the terminal with descriptor `fd` (asked for its
  // width); `bytes` tells the bytes received so far. With a zero
  // `interval` no thread redraws: only Tick() does (for tests).
  StatusLine(Writer* dest, int fd, std::function<uint64_t()> bytes,
             std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  ~StatusLine() override;  // Stop()
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // A log line: the status is cleared, the line written, and the status
  // drawn below it again unless it was drawn less than an interval ago
  // (the thread draws it then). One write to `dest`.
  Error Write(std::string_view line) override;

  void Step(const std::string& name) override;
  void Item(const std::string& name, int64_t number, int64_t total) override;
  void Pods(int64_t done, int64_t total) override;
  void Containers(int64_t done, int64_t total) override;

  // Draws the status now.
  void Tick();
  // Clears the status for good and stops the thread; later lines pass
  // through unchanged. Idempotent.
  void Stop();

  // The status text as it would be drawn now, uncut.
  std::string Text();

 private:
  std::string TextLocked(std::chrono::steady_clock::time_point now);
  std::string DrawLocked(std::chrono::steady_clock::time_point now);

  Writer* dest_;
  int fd_;
  std::function<uint64_t()> bytes_;
  std::chrono::milliseconds interval_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  bool shown_ = false;  // on the terminal now
  bool drawn_ = false;  // ever drawn
  std::chrono::steady_clock::time_point last_draw_{};
  std::string step_;
  std::string item_;                               // empty: the step has no parts
  std::pair<int64_t, int64_t> item_number_{0, 0};  // number, total
  std::chrono::steady_clock::time_point since_{};  // the step or part began
  std::pair<int64_t, int64_t> pods_{0, -1};        // done, total (-1: not known)
  std::pair<int64_t, int64_t> containers_{0, -1};
  // (time, bytes) of the last few seconds, for the rate.
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;
  std::thread ticker_;
};

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string FormatBytes(double bytes);

// "0s", "59s", "1m00s", "59m59s", "1h00m", "26h03m": whole seconds, cut.
std::string FormatElapsed(std::chrono::steady_clock::duration elapsed);

}  // namespace meshgather
