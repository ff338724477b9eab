// The mesh's own diagnostics through istioctl, and the proxy and ztunnel
// configuration dumps.

#include <algorithm>

#include "base/path.h"
#include "collector/collector.h"
#include "collector/spool.h"

namespace meshgather {
namespace {

constexpr char kNoProxies[] = "no proxies found (checked ";

Error CouldNotRun(const Error& cause) { return Error::Wrap("istioctl could not run", cause); }

// A name from the command line as one part of an entry name: its ".."
// elements never climb above the part's own directory, so the entry stays
// inside the bundle whatever the name holds.
std::string Contained(const std::string& name) { return CleanPath("/" + name).substr(1); }

// The output of one run on its way into a spool file: counted, and
// searched for the "no proxies found" text across the pieces it comes in.
class OutputSpool : public Writer {
 public:
  explicit OutputSpool(std::unique_ptr<File> file) : file_(std::move(file)) {}

  Error Write(std::string_view data) override {
    if (!no_proxies_) Scan(data);
    if (Error e = file_->Write(data)) return e;
    size_ += static_cast<int64_t>(data.size());
    return Error();
  }

  File& file() { return *file_; }
  std::unique_ptr<File> Take() { return std::move(file_); }
  int64_t size() const { return size_; }
  bool no_proxies() const { return no_proxies_; }

 private:
  void Scan(std::string_view data) {
    static constexpr std::string_view kNeedle = kNoProxies;
    std::string joined = tail_;
    joined.append(data.substr(0, std::min(data.size(), kNeedle.size() - 1)));
    if (joined.find(kNeedle) != std::string::npos || data.find(kNeedle) != std::string_view::npos) {
      no_proxies_ = true;
      return;
    }
    tail_ += data.substr(data.size() > kNeedle.size() ? data.size() - kNeedle.size() : 0);
    if (tail_.size() > kNeedle.size() - 1) tail_.erase(0, tail_.size() - (kNeedle.size() - 1));
  }

  std::unique_ptr<File> file_;
  int64_t size_ = 0;
  bool no_proxies_ = false;
  std::string tail_;  // the last bytes seen, fewer than the text's length
};

}  // namespace

Error MeshgatherCollector::runIstioctlCommand(const Context& ctx,
                                              const std::vector<std::string>& words,
                                              Writer& output) {
  std::vector<std::string> args = {"--istioNamespace", istioNamespace};
  if (!kubeconfigPath.empty()) {
    args.push_back("--kubeconfig");
    args.push_back(kubeconfigPath);
  }
  args.insert(args.end(), words.begin(), words.end());
  logger->LogInfo("Running istioctl", {{"command", args}});
  return exec->Run(ctx, "istioctl", args, output);
}

namespace {

// Copies a failed analysis (`output`, from its start) into
// "istioctl-analyze<digits>" in the working directory and returns the
// file's name. The file stays behind unless writing it failed.
Result<std::string> WriteAnalyzeSpill(FileSystem& fs, Logger& logger, File& output) {
  Result<std::unique_ptr<File>> created = fs.CreateTemp(".", "istioctl-analyze");
  if (!created.ok()) return created.error();
  File& file = **created;
  std::string name = file.Name();
  Error err = output.SeekStart();
  std::string buf(64 * 1024, '\0');
  while (!err) {
    ReadResult r = output.Read(buf.data(), buf.size());
    if (r.n > 0) err = file.Write(std::string_view(buf.data(), r.n));
    if (!err) err = r.err;
    if (r.eof) break;
  }
  if (err) {
    IgnoreError(file.Close(), "the copy failed already");
  } else {
    err = file.Close();  // a written file may fail only now
  }
  if (err) {
    if (Error e = fs.Remove(name)) {
      IgnoreError(e, "the log line names the file, which the user can remove");
      logger.LogError("Failed to remove temporary file", {{"name", name}});
    }
    return err;
  }
  return name;
}

}  // namespace

Error MeshgatherCollector::runIstioctlCommands(const Context& ctx, TarWriter& archive,
                                               bool skipAnalyze) {
  const bool primary = clusterProfile == "primary";
  std::vector<std::vector<std::string>> commands = {{"version"}};
  if (!multiClusterEnabled || primary) commands.push_back({"proxy-status"});
  if (multiClusterEnabled && primary) commands.push_back({"remote-clusters"});

  const int64_t total = static_cast<int64_t>(commands.size()) + (skipAnalyze ? 0 : 1);
  int64_t number = 0;

  // Each command's output goes to a spool file and from there into its
  // entry, whatever its size.
  for (const std::vector<std::string>& words : commands) {
    ShowItem(words[0], ++number, total);
    std::string entry = JoinPath({"istioctl", words[0]}) + ".txt";
    OutputSpool out(NewSpool(*fs, *logger, "istioctlOutput-"));
    if (Error err = runIstioctlCommand(ctx, words, out)) {
      if (out.no_proxies()) {
        logger->LogInfo("No proxies found in the mesh, skipping command 'istioctl proxy-status'");
        continue;
      }
      if (err.kind() != ErrorKind::kExit) return CouldNotRun(err);
      addError("Error executing istioctl", {{"command", words}, {"err", err}, {"output", entry}});
    }
    int64_t size = out.size();
    if (Error err = WriteSpooled(archive, entry, out.Take(), size)) return err;
  }

  if (skipAnalyze) return Error();

  ShowItem("analyze", ++number, total);
  OutputSpool out(NewSpool(*fs, *logger, "istioctlOutput-"));
  if (Error err = runIstioctlCommand(ctx, {"analyze", "--all-namespaces"}, out)) {
    if (err.kind() != ErrorKind::kExit) return CouldNotRun(err);
    std::string details;
    Result<std::string> spilled = WriteAnalyzeSpill(*fs, *logger, out.file());
    if (spilled.ok()) {
      details = *spilled;
    } else {
      logger->LogError("Failed to write istioctl analyze output to temporary file",
                       {{"err", spilled.error()}});
    }
    logger->LogError("Istioctl analyze returned error, you should check your configuration first!",
                     {{"details", details}});
  }
  int64_t size = out.size();
  return WriteSpooled(archive, JoinPath({"istioctl", "analyze"}) + ".txt", out.Take(), size);
}

Error MeshgatherCollector::collectConfigs(const Context& ctx, TarWriter& archive,
                                          const std::string& kind,
                                          const std::vector<std::string>& names) {
  int64_t number = 0;
  for (const std::string& name : names) {
    ShowItem(name, ++number, static_cast<int64_t>(names.size()));
    std::vector<std::string> words = {kind, "all", "-o", "json", name};
    OutputSpool out(NewSpool(*fs, *logger, "istioctlOutput-"));
    Error err = runIstioctlCommand(ctx, words, out);
    std::string base = JoinPath({"istioctl", kind, Contained(name)});
    std::string entry;
    if (err) {
      if (err.kind() != ErrorKind::kExit) return CouldNotRun(err);
      entry = base + ".txt";
      addError("Error executing istioctl", {{"command", words}, {"err", err}, {"output", entry}});
    } else {
      entry = base + ".json";
    }
    int64_t size = out.size();
    if (Error werr = WriteSpooled(archive, entry, out.Take(), size)) return werr;
  }
  return Error();
}

Error MeshgatherCollector::collectZtunnelConfigs(const Context& ctx, TarWriter& archive,
                                                 const std::vector<std::string>& names) {
  if (ambientEnabled) return collectConfigs(ctx, archive, "ztunnel-config", names);
  logger->LogInfo("The ambient mode is not enabled, skip collecting the ztunnel configs");
  return Error();
}

}  // namespace meshgather
