// The command line and entry of meshgather: start-up values, option parsing,
// the choice of mode (version, cleanup, collection) and the exit status.
//
// Everything here is program-wide and runs on one thread. The option values
// are set by the parser before any mode runs and only read afterwards. The
// replaceable operations (`exitProcess`, `newFileSystem`, `newCollector`) and
// values (`stdoutWriter`, `osInterface`) are seams for tests.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

class MeshgatherCollector;
class HttpClient;
class DynamicClient;
class LogHandlerInterface;
struct RestConfig;

// --- Start-up values ---

// POD_NAMESPACE and POD_NAME as read at start-up; empty when unset.
extern std::string podNamespace;
extern std::string podName;
// Where every line for the user goes; standard output from start-up on.
// Not owned; whoever replaces it keeps the writer alive while it is set.
extern Writer* stdoutWriter;
// Writes `text` to stdoutWriter. A failed write is let go: the user has no
// other channel to be told on.
void Print(const std::string& text);
// The version of this build.
extern const std::string buildVersion;

// --- Option values ---

// The value of a repeatable option: every occurrence appends its value
// unchanged.
class arrayValues {
 public:
  // Appends `value`; never fails.
  Error Set(const std::string& value);
  // "[" + the values joined with single spaces + "]"; "[]" when empty.
  std::string String() const;

  const std::vector<std::string>& values() const { return values_; }
  void clear() { values_.clear(); }

 private:
  std::vector<std::string> values_;
};

extern std::string kubeconfigFlag;     // -kubeconfig, default ""
extern std::string namespaceFlag;      // -namespace, default "istio-system"
extern std::string dirFlag;            // -dir, default "."
extern arrayValues proxyConfigFlag;    // -proxy-config, repeatable
extern arrayValues ztunnelConfigFlag;  // -ztunnel-config, repeatable
extern bool skipAnalyzeFlag;           // -skip-analyze

// --- Option parsing ---
//
// The options themselves (name, kind, help, default, where the value goes,
// what it completes as) are one table, cmd/options.h.

// What parsing a command line came to.
enum class ParseStatus {
  kOk,     // parsed; the switches below hold
  kHelp,   // -h or -help: print the help text, exit 0
  kError,  // malformed: print `message`, a line feed and the help text, exit 2
};

struct ParseOutcome {
  ParseStatus status = ParseStatus::kOk;
  bool cleanup = false;
  bool version = false;
  std::string message;  // set for kError, without line feed
  // kOk: an argument that is no option, or "--", ended the options (the
  // arguments from there on are ignored).
  bool ended = false;
  // kError "flag needs an argument": the option (without dashes) that the
  // last argument named.
  std::string missingValueOf;
};

// Resets every option value to its default and parses `args` (the program's
// own name first, then its arguments), filling the option values as it goes.
// Never ends the process and never writes anything.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// The help text for a program invoked as `program`, every line ended.
std::string HelpText(std::string_view program);

struct Switches {
  bool cleanup = false;
  bool version = false;
  // The status parsing ended the process with (0 for help, 2 for a
  // malformed command line), -1 otherwise. Seen only when a replaced
  // `exitProcess` returns; the caller then stops.
  int exitStatus = -1;
};

// ParseCommandLine, then for help or a malformed command line writes the
// help (after the error message) to standard error and ends the process
// through `exitProcess` with status 0 or 2.
Switches parseArgs(const std::vector<std::string>& args);

// --- Modes ---

// Ends the process with the given status; replaceable so the entry point can
// run inside a test (a replacement may return).
extern std::function<void(int)> exitProcess;

// The entry point: parses `argv`, runs the chosen mode, prints its outcome on
// `stdoutWriter` and calls `exitProcess` with 0, 1 or 2. Returns the status
// for when `exitProcess` returns.
int MeshgatherMain(int argc, char** argv);

// The collection mode: connects, collects the bundle into `dirFlag` and
// prints the report. Returns the first failure unchanged, printing nothing.
// Once `ctx` is cancelled (the entry point gives it ProcessContext(), which
// the first signal cancels) the collection completes its bundle with what
// it has and the run fails with "errors occurred".
Error run(const Context& ctx);

// The file system the collection writes through; default: the OS.
extern std::function<std::shared_ptr<FileSystem>()> newFileSystem;
// Makes the collector from, in order: the kubeconfig path, the connection
// settings, the HTTP client, the dynamic client, the mesh namespace, the file
// system and the root log handler. Default: NewMeshgatherCollector.
extern std::function<std::unique_ptr<MeshgatherCollector>(
    const std::string&, std::shared_ptr<RestConfig>, std::shared_ptr<HttpClient>,
    std::shared_ptr<DynamicClient>, const std::string&, std::shared_ptr<FileSystem>,
    std::shared_ptr<LogHandlerInterface>)>
    newCollector;

// "istio_bundle_YYYY-MM-DDTHH-MM-SS.tar.gz" for the local time `t`.
std::string BundleName(time_t t);

// The clock that names the bundle; replaceable for tests.
extern std::function<time_t()> bundleTime;

// A bundle path and the hold on its ".partial" file.
struct BundleReservation {
  std::string path;
  // The ".partial" file, open and locked (File::TryLock) for as long as it
  // is held, so that a cleanup leaves it alone; null when the path is not
  // reserved. Held until the run ends, past the archive's own close.
  std::unique_ptr<File> hold;
};

// Reserves the bundle path of the first second from `t` on whose name is
// free in `dir`: neither the bundle nor its ".partial" file exists. The
// reservation is the ".partial" file, made exclusively (so two runs never
// share one), empty and locked; the archive writer takes it over. A
// ".partial" that a cleanup takes away before it is locked is given up for
// the next second. Where files cannot be locked the reservation stands
// without the lock. When the directory cannot take a file at all, the first
// second's path comes back unreserved, so that the archive's own open
// reports why.
Result<BundleReservation> ReserveBundlePath(FileSystem& fs, const std::string& dir, time_t t);

// --- Cleanup ---

// The file type of a directory entry, of the entry itself (a symbolic link
// is a symbolic link).
enum class FileType {
  kRegular,
  kDirectory,
  kSymlink,
  kNamedPipe,
  kSocket,
  kDevice,
  kCharDevice,
  kIrregular,
};

struct DirEntry {
  std::string name;  // the last path element
  FileType type = FileType::kIrregular;
};

// The operating-system calls of the cleanup.
class OSInterface {
 public:
  virtual ~OSInterface() = default;
  // The entries of `dir` without "." and "..", in ascending byte order of
  // name. Failures read "open <dir>: <reason>".
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& dir) = 0;
  // Removes one file (or empty directory). Failures read
  // "remove <path>: <reason>"; kind kBusy when the file is locked by a
  // running collection (then nothing is removed).
  virtual Error Remove(const std::string& path) = 0;
};

// OSInterface over the operating system; its Remove is RemoveUnlessLocked
// (base/fs.h).
class osWrapper : public OSInterface {
 public:
  Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override;
  Error Remove(const std::string& path) override;
};

// The OSInterface the cleanup calls; an osWrapper from start-up on.
extern std::shared_ptr<OSInterface> osInterface;

// The cleanup mode: removes the regular files in `dirFlag` whose names start
// with "istio_bundle_", in name order, stopping at the first failure. A file
// that Remove finds locked (kBusy: the bundle of a collection still running)
// is left, silently.
Error runCleanup(const Context& ctx);

}  // namespace meshgather
