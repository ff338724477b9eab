/*
 * Runs the report and summary commands. Each gathers the bundle's facts, checks for a signal, then
 * renders them as a page, JSON or terminal text. Failures on the way go through Fail, whose result
 * is the exit status. A page bound for a file is built under a temporary name and renamed once
 * complete, so its final path does not show a half-written page.
 */
#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/environment.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/scoped.h"
#include "report/gather.h"
#include "report/render.h"

namespace meshgather {
namespace {

// Says why on `err`; 128 + the signal when a signal stopped the work.
int Fail(Writer& err, const std::string& verb, const Error& e) {
  IgnoreError(err.Write("meshgather-view: " + verb + ": " + e.message() + "\n"),
              "nowhere left to report to");
  // SIGINT, signal 2, gives 130; an error of another kind gives 1 even if a signal has arrived.
  return e.Is(ErrorKind::kInterrupted) && InterruptSignal() != 0 ? 128 + InterruptSignal() : 1;
}

// A Writer over a descriptor.
class FdOut : public Writer {
 public:
  FdOut(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Write(std::string_view data) override { return WriteAll(fd_, data, name_); }

 private:
  int fd_;
  std::string name_;
};

Error WritePage(const report::Facts& facts, const std::string& path) {
  std::string partial = path + ".partial";
  // O_EXCL refuses a name that already exists, so two runs cannot write into the same partial
  // file.
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) {
    int e = errno;
    Error err = Error::FromErrno("open", partial, e);
    if (e == EEXIST) {
      err = Error::Wrap(
          "another report is being written there, or an earlier one was cut off "
          "(remove the file to go on)",
          err);
    }
    return err;
  }
  // Registered only after the open succeeded, since before that the partial file may belong to
  // another run.
  RemoveOnAbort(partial);
  bool keep = false;
  ScopeExit cleanup([&] {
    KeepOnAbort(partial);
    if (!keep) ::unlink(partial.c_str());
  });
  FdOut out(fd.get(), partial);
  if (Error e = report::WriteHtml(facts, out)) return e;
  // Synced before the rename, so the final name is not given to data that a crash could still
  // lose.
  if (::fsync(fd.get()) != 0) return Error::FromErrno("sync", partial, errno);
  if (::close(fd.release()) != 0) return Error::FromErrno("close", partial, errno);
  if (Interrupted()) return InterruptedError();
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    return Error::FromErrno("rename " + partial, path, errno);
  }
  // The partial name is gone after the rename; unlinking it now could remove a file another run
  // has just created there.
  keep = true;
  return Error();
}

}  // namespace

std::string DefaultReportPath(const std::string& bundle) {
  for (const char* suffix : {".tar.gz", ".tgz"}) {
    std::string s = suffix;
    // The strict comparison keeps a bundle named just .tar.gz from losing its whole name: it gives
    // .tar.gz.html.
    if (bundle.size() > s.size() && bundle.compare(bundle.size() - s.size(), s.size(), s) == 0) {
      return bundle.substr(0, bundle.size() - s.size()) + ".html";
    }
  }
  return bundle + ".html";
}

int ReportMain(const ReportOptions& opts, Writer& out, Writer& err) {
  Result<report::Facts> facts = report::GatherFacts(opts.bundle);
  if (!facts.ok()) return Fail(err, "report", facts.error());
  if (Interrupted()) return Fail(err, "report", InterruptedError());
  // The page goes to `out` without the closing message, which would otherwise end up in the HTML.
  if (opts.output == "-") {
    if (Error e = report::WriteHtml(*facts, out)) return Fail(err, "report", e);
    return 0;
  }
  std::string path = opts.output.empty() ? DefaultReportPath(opts.bundle) : opts.output;
  if (Error e = WritePage(*facts, path)) return Fail(err, "report", e);
  if (Error e = out.Write("Report written to: " + path + "\n")) return Fail(err, "report", e);
  return 0;
}

int SummaryMain(const SummaryOptions& opts, Writer& out, Writer& err, bool terminal) {
  Result<report::Facts> facts = report::GatherFacts(opts.bundle);
  if (!facts.ok()) return Fail(err, "summary", facts.error());
  if (Interrupted()) return Fail(err, "summary", InterruptedError());
  Error e;
  if (opts.json) {
    e = report::WriteJson(*facts, out);
  } else {
    bool color = terminal && GetEnv("NO_COLOR").empty() && GetEnv("TERM") != "dumb";
    e = report::WriteText(*facts, color, out);
  }
  if (e) return Fail(err, "summary", e);
  return 0;
}

}  // namespace meshgather
