/*
 * Copies a bundle entry by entry through the redaction rules into a new archive, then reports the
 * replacements. RedactMain settles the rules and the path checks before it creates any output.
 * Each entry then goes from the prefetching stream through RedactEntry into an EntrySpool, and
 * from there to the tar writer. The spool is needed because a tar header gives the size ahead of
 * the bytes, and redaction changes the size. The entry's time reaches the writer through the
 * shared tarNow, which has to be set before the entry is handed over.
 */
#include "redact/redact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/scoped.h"
#include "bundle/tar_writer.h"
#include "reader/bundle.h"
#include "redact/prefetch.h"
#include "redact/redactor.h"
#include "redact/report.h"
#include "redact/rules.h"
#include "redact/tagger.h"

namespace meshgather {

using redact::EntryContext;
using redact::EntryReport;
using redact::Report;

namespace {

// An entry's redacted bytes until they are complete: in memory up to 1 MiB,
// then in a file of the output's folder whose name is removed at once (no
// way out leaves it behind).
class EntrySpool : public Writer {
 public:
  EntrySpool(FileSystem& fs, std::string dir) : fs_(fs), dir_(std::move(dir)) {}

  Error Write(std::string_view data) override {
    size_ += static_cast<int64_t>(data.size());
    // With 1000000 bytes held, 50000 more exceed 1048576 and move the entry to a file; exactly
    // 1048576 stay in memory. Once there is a file, all later writes go to it.
    if (file_ == nullptr && mem_.size() + data.size() <= kInMemory) {
      mem_.append(data);
      return Error();
    }
    if (file_ == nullptr) {
      auto f = fs_.CreateTemp(dir_, ".meshgather-redact-");
      if (!f.ok()) return Error::Wrap("making a spool file", f.error());
      file_ = std::move(f).value();
      if (Error e = fs_.Remove(file_->Name())) return e;
      // What was held in memory comes first, or the entry's bytes would be out of order.
      if (Error e = file_->Write(mem_)) return e;
      mem_.clear();
      mem_.shrink_to_fit();
    }
    return file_->Write(data);
  }

  // Adds the entry to the archive.
  Error Hand(TarWriter& tar, const std::string& name) {
    if (file_ == nullptr) return tar.WriteBytes(name, mem_);
    // Writing left the position at the end. The file is then given away to the tar writer, so the
    // spool is finished after this.
    if (Error e = file_->SeekStart()) return e;
    std::unique_ptr<ReadCloser> f = std::move(file_);
    return tar.WriteFromFile(name, std::move(f), size_);
  }

 private:
  static constexpr size_t kInMemory = 1 << 20;
  FileSystem& fs_;
  std::string dir_;
  std::string mem_;
  std::unique_ptr<File> file_;
  int64_t size_ = 0;
};

void Say(Writer& w, const std::string& text) {
  IgnoreError(w.Write(text), "nowhere else to tell the user");
}

// Compares device and inode, so another spelling, a symbolic link or a hard link to the same file
// is recognised. A path that cannot be examined, such as a missing one, counts as different.
bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "a/b.tar.gz" gives "a", "b.tar.gz" gives "." and "/b.tar.gz" gives "/".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteReportFile(const std::string& path, const std::string& json) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error::FromErrno("open", path, errno);
  if (Error e = WriteAll(fd.get(), json, path)) return e;
  // Closed by hand because close can report a late write error; release keeps UniqueFd from
  // closing the descriptor again.
  if (::close(fd.release()) != 0) return Error::FromErrno("close", path, errno);
  return Error();
}

}  // namespace

std::string DefaultRedactedPath(const std::string& bundle) {
  std::string base = bundle;
  for (const char* suffix : {".tar.gz", ".tgz"}) {
    std::string s = suffix;
    // The name must be longer than the suffix, so a file called just ".tgz" keeps its name and
    // becomes ".tgz.redacted.tar.gz".
    if (base.size() > s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0) {
      base.resize(base.size() - s.size());
      break;
    }
  }
  return base + ".redacted.tar.gz";
}

int RedactMain(const RedactOptions& options, Writer& out, Writer& err) {
  const std::string prog = "meshgather-view redact: ";
  auto fail = [&](const Error& e) {
    // Any error that shows up after an interrupt is reported as the interrupt. SIGINT is 2, giving
    // status 130, which is also the answer when no signal number is known.
    if (e.Is(ErrorKind::kInterrupted) || Interrupted()) {
      Say(err, prog + "interrupted; nothing written\n");
      return 128 + (InterruptSignal() != 0 ? InterruptSignal() : 2);
    }
    Say(err, prog + e.message() + "\n");
    return 1;
  };
  const std::string output =
      options.output.empty() ? DefaultRedactedPath(options.bundle) : options.output;
  redact::RuleOptions rule_options;
  rule_options.ip = options.ip;
  rule_options.email = options.email;
  rule_options.patterns = options.patterns;
  auto rules = redact::Rules::New(rule_options);
  if (!rules.ok()) {
    Say(err, prog + rules.error().message() + "\n");
    return 2;
  }

  struct stat input;
  if (::stat(options.bundle.c_str(), &input) != 0) {
    return fail(Error::FromErrno("open", options.bundle, errno));
  }
  const std::string partial = output + kPartialSuffix;
  // Checked before anything is created, since opening one of these for writing could destroy the
  // input.
  for (const std::string& p : {output, partial, options.report}) {
    if (!p.empty() && SameFile(input, p)) {
      return fail(Error::New("refusing to write over the input bundle " + options.bundle + " (" +
                             p + " is the same file)"));
    }
  }

  auto key = redact::KeyOfFile(options.bundle);
  if (!key.ok()) return fail(key.error());
  redact::Tagger tagger(key.value());

  auto opened = BundleStream::Open(options.bundle);
  if (!opened.ok()) return fail(opened.error());
  // Decompressing the input goes on beside the redaction.
  auto stream = std::make_unique<redact::PrefetchStream>(std::move(opened).value());

  // Declared ahead of the tar writer and the spools, which use it and so must be destroyed first.
  std::unique_ptr<FileSystem> fs = NewOsFileSystem();
  // Every entry keeps the time it has in the input.
  auto saved_clock = tarNow;
  // tarNow outlives this call, so the old clock is put back on every return.
  ScopeExit restore_clock([&] { tarNow = saved_clock; });
  auto made = NewTarWriter(*fs, output);
  if (!made.ok()) return fail(made.error());
  std::unique_ptr<TarWriter> tar = std::move(made).value();
  RemoveOnAbort(partial);
  ScopeExit keep([&] { KeepOnAbort(partial); });

  Report report;
  report.input = options.bundle;
  report.output = output;
  const std::string dir = DirOf(output);
  while (true) {
    if (Interrupted()) return fail(InterruptedError());
    auto next = stream->Next();
    if (!next.ok()) return fail(Error::Wrap("reading " + options.bundle, next.error()));
    const BundleEntry* entry = next.value();
    if (entry == nullptr) break;
    EntryPath path = ParseEntryPath(entry->name);
    EntryContext ctx;
    ctx.yaml = path.kind == EntryKind::kResourceList;
    ctx.plural = path.plural;
    EntryReport er;
    er.name = entry->name;
    // A new spool per entry: nothing of an entry enters the archive unless its redaction
    // succeeded.
    EntrySpool spool(*fs, dir);
    if (Error e = redact::RedactEntry(*stream, spool, ctx, *rules.value(), tagger, &er)) {
      if (e.Is(ErrorKind::kInterrupted)) return fail(e);
      return fail(Error::Wrap("redacting " + entry->name, e));
    }
    // Copied by value because the clock stays installed after this turn of the loop, when the
    // stream has reused `entry` for the next one.
    const int64_t mtime = entry->mtime;
    tarNow = [mtime] { return std::chrono::system_clock::time_point(std::chrono::seconds(mtime)); };
    if (Error e = spool.Hand(*tar, entry->name)) return fail(e);
    ++report.entries;
    // `entries` counts the untouched ones too; only those with replacements are listed.
    if (er.Total() > 0) report.redacted.push_back(std::move(er));
  }
  // The stream fills its notes when Next returns nullptr, so they can be read only after the loop.
  for (const std::string& note : stream->notes()) Say(err, prog + "skipped " + note + "\n");
  // The last chance to stop before Close completes the archive.
  if (Interrupted()) return fail(InterruptedError());
  if (Error e = tar->Close()) return fail(Error::Wrap("writing " + output, e));
  tar.reset();
  if (!options.report.empty()) {
    struct stat written;
    Error e;
    // The output did not exist during the earlier checks, so a report path leading to it can be
    // noticed only now. Opening it would truncate the new bundle.
    if (::stat(output.c_str(), &written) == 0 && SameFile(written, options.report)) {
      e = Error::New("refusing to write the report over the redacted bundle " + output);
    } else {
      e = WriteReportFile(options.report, redact::ReportJson(report));
    }
    if (e) {
      // The bundle stays in place and the text report is still printed, though the status is 1.
      Say(err, prog + "the bundle is written, but not the report: " + e.message() + "\n");
      Say(out, redact::ReportText(report));
      return 1;
    }
  }
  Say(out, redact::ReportText(report));
  return 0;
}

}  // namespace meshgather
