/*
 * Keeps one progress line below a terminal's log output by overwriting it in place. Callers store
 * the step, item and counts, log lines pass through Write, and a thread redraws once the last draw
 * is an interval old. All of this meets under mu_, which is also held while writing to the
 * destination, so a status and a log line cannot mix. TextLocked and DrawLocked rely on their
 * caller holding mu_.
 */
#include "logging/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/environment.h"

namespace meshgather {

namespace {

constexpr char kClear[] = "\r\x1b[K";
// The rate is taken over about this long.
constexpr auto kRateWindow = std::chrono::seconds(3);

}  // namespace

bool StatusLine::Wanted(int fd) {
  const std::string term = GetEnv("TERM");
  return isatty(fd) == 1 && !term.empty() && term != "dumb";
}

StatusLine::StatusLine(Writer* dest, int fd, std::function<uint64_t()> bytes,
                       std::chrono::milliseconds interval)
    : dest_(dest), fd_(fd), bytes_(std::move(bytes)), interval_(interval) {
  if (interval_.count() > 0) {
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      auto wait = interval_;
      while (!stopped_) {
        // Sleeping releases mu_, so setters and Write can run meanwhile. An early wake does no
        // harm, since the checks below decide anew whether to draw.
        wake_.wait_for(lock, wait);
        const auto now = std::chrono::steady_clock::now();
        wait = interval_;
        if (stopped_ || step_.empty()) continue;
        // A log line may have drawn it less than an interval ago: wait for
        // the rest of that interval.
        if (drawn_ && now - last_draw_ < interval_) {
          // With an interval of 250 ms and a draw 100 ms ago, this sleeps 150 ms. The cast cuts
          // fractions, so without the lower bound a remainder under 1 ms would become zero and
          // spin.
          wait = std::max(
              std::chrono::duration_cast<std::chrono::milliseconds>(interval_ - (now - last_draw_)),
              std::chrono::milliseconds(1));
          continue;
        }
        std::string out = DrawLocked(now);
        IgnoreError(dest_->Write(out), "the status is drawn again shortly");
      }
    });
  }
}

StatusLine::~StatusLine() { Stop(); }

std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes 1.5 KiB. The unit stops at TiB, so larger amounts just get a longer number.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  }
  return buf;
}

std::string FormatElapsed(std::chrono::steady_clock::duration elapsed) {
  const int64_t seconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char buf[48];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return buf;
}

std::string StatusLine::TextLocked(std::chrono::steady_clock::time_point now) {
  // Runs with mu_ held, so the callback must not call back into this object.
  const uint64_t bytes = bytes_ ? bytes_() : 0;
  // The front is dropped only while the sample after it is also 3 s old, which keeps the measured
  // span from falling below the window. With samples at 0, 1, 3.2 and 4.1 s, the one at 0 goes and
  // the rate covers 3.1 s.
  samples_.emplace_back(now, bytes);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();

  std::string text = step_;
  if (!item_.empty()) {
    text += " " + item_ + " (" + std::to_string(item_number_.first) + "/" +
            std::to_string(item_number_.second) + ")";
  }
  text += " for " + FormatElapsed(now - since_);
  auto count = [&](const char* what, const std::pair<int64_t, int64_t>& c) {
    if (c.second < 0) return;
    text +=
        std::string(" | ") + what + " " + std::to_string(c.first) + "/" + std::to_string(c.second);
  };
  count("pods", pods_);
  count("containers", containers_);
  text += " | " + FormatBytes(static_cast<double>(bytes)) + " received";
  const double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
  // On the first call the front is the sample just added and the span is zero, so this also
  // prevents a division by zero.
  if (seconds >= 0.5) {
    text +=
        " | " + FormatBytes(static_cast<double>(bytes - samples_.front().second) / seconds) + "/s";
  }
  return text;
}

std::string StatusLine::Text() {
  std::lock_guard<std::mutex> lock(mu_);
  return TextLocked(std::chrono::steady_clock::now());
}

std::string StatusLine::DrawLocked(std::chrono::steady_clock::time_point now) {
  std::string text = TextLocked(now);
  // A line as wide as the terminal would wrap, and "\r" would then return
  // to the wrapped part only.
  struct winsize size {};
  size_t columns = 80;
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  // At 80 columns at most 79 bytes remain. columns is at least 1 here, so the subtraction cannot
  // wrap.
  if (text.size() >= columns) text.resize(columns - 1);
  shown_ = true;
  drawn_ = true;
  last_draw_ = now;
  return "\r" + text + "\x1b[K";
}

// The line should end in a line feed: a status drawn after it starts with a carriage return and
// would overwrite an unfinished line.
Error StatusLine::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return dest_->Write(line);
  std::string out;
  if (shown_) out = kClear;
  shown_ = false;
  out.append(line);
  const auto now = std::chrono::steady_clock::now();
  if (!step_.empty() && (!drawn_ || now - last_draw_ >= interval_)) out += DrawLocked(now);
  return dest_->Write(out);
}

void StatusLine::Tick() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || step_.empty()) return;
  IgnoreError(dest_->Write(DrawLocked(std::chrono::steady_clock::now())),
              "the status is drawn again shortly");
}

void StatusLine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (shown_) IgnoreError(dest_->Write(kClear), "nothing else to clear it with");
      shown_ = false;
    }
  }
  wake_.notify_all();
  // mu_ is released by now, because the thread must take it again to leave its wait and see
  // stopped_; joining under the lock would hang.
  if (ticker_.joinable()) ticker_.join();
}

void StatusLine::Step(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  // Setters only store, and the change shows at the next draw. Pod and container counts carry over
  // from the step before.
  step_ = name;
  item_.clear();
  since_ = std::chrono::steady_clock::now();
}

void StatusLine::Item(const std::string& name, int64_t number, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  item_ = name;
  item_number_ = {number, total};
  since_ = std::chrono::steady_clock::now();
}

void StatusLine::Pods(int64_t done, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  pods_ = {done, total};
}

void StatusLine::Containers(int64_t done, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  containers_ = {done, total};
}

}  // namespace meshgather
