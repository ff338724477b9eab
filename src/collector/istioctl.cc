// The mesh's own diagnostics through istioctl, and the proxy and ztunnel
// configuration dumps.

#include "base/path.h"
#include "collector/collector.h"

namespace meshgather {
namespace {

constexpr char kNoProxies[] = "no proxies found (checked ";

Error CouldNotRun(const Error& cause) { return Error::Wrap("istioctl could not run", cause); }

// A name from the command line as one part of an entry name: its ".."
// elements never climb above the part's own directory, so the entry stays
// inside the bundle whatever the name holds.
std::string Contained(const std::string& name) { return CleanPath("/" + name).substr(1); }

}  // namespace

CommandResult MeshgatherCollector::runIstioctlCommand(const Context& ctx,
                                                      const std::vector<std::string>& words) {
  std::vector<std::string> args = {"--istioNamespace", istioNamespace};
  if (!kubeconfigPath.empty()) {
    args.push_back("--kubeconfig");
    args.push_back(kubeconfigPath);
  }
  args.insert(args.end(), words.begin(), words.end());
  logger->LogInfo("Running istioctl", {{"command", args}});
  return exec->Run(ctx, "istioctl", args);
}

namespace {

// Copies a failed analysis into "istioctl-analyze<digits>" in the working
// directory and returns the file's name. The file stays behind unless
// writing it failed.
Result<std::string> WriteAnalyzeSpill(FileSystem& fs, Logger& logger, const std::string& output) {
  Result<std::unique_ptr<File>> created = fs.CreateTemp(".", "istioctl-analyze");
  if (!created.ok()) return created.error();
  File& file = **created;
  std::string name = file.Name();
  if (Error err = file.Write(output)) {
    if (fs.Remove(name)) logger.LogError("Failed to remove temporary file", {{"name", name}});
    (void)file.Close();
    return err;
  }
  (void)file.Close();
  return name;
}

}  // namespace

Error MeshgatherCollector::runIstioctlCommands(const Context& ctx, TarWriter& archive,
                                               bool skipAnalyze) {
  const bool primary = clusterProfile == "primary";
  std::vector<std::vector<std::string>> commands = {{"version"}};
  if (!multiClusterEnabled || primary) commands.push_back({"proxy-status"});
  if (multiClusterEnabled && primary) commands.push_back({"remote-clusters"});

  for (const std::vector<std::string>& words : commands) {
    std::string entry = JoinPath({"istioctl", words[0]}) + ".txt";
    CommandResult res = runIstioctlCommand(ctx, words);
    if (res.err) {
      if (res.output.find(kNoProxies) != std::string::npos) {
        logger->LogInfo("No proxies found in the mesh, skipping command 'istioctl proxy-status'");
        continue;
      }
      if (res.err.kind() != ErrorKind::kExit) return CouldNotRun(res.err);
      addError("Error executing istioctl",
               {{"command", words}, {"err", res.err}, {"output", entry}});
    }
    if (Error err = archive.WriteBytes(entry, res.output)) return err;
  }

  if (skipAnalyze) return Error();

  CommandResult res = runIstioctlCommand(ctx, {"analyze", "--all-namespaces"});
  if (res.err) {
    if (res.err.kind() != ErrorKind::kExit) return CouldNotRun(res.err);
    std::string details;
    Result<std::string> spilled = WriteAnalyzeSpill(*fs, *logger, res.output);
    if (spilled.ok()) {
      details = *spilled;
    } else {
      logger->LogError("Failed to write istioctl analyze output to temporary file",
                    {{"err", spilled.error()}});
    }
    logger->LogError("Istioctl analyze returned error, you should check your configuration first!",
                  {{"details", details}});
  }
  return archive.WriteBytes(JoinPath({"istioctl", "analyze"}) + ".txt", res.output);
}

Error MeshgatherCollector::collectConfigs(const Context& ctx, TarWriter& archive,
                                          const std::string& kind,
                                          const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::vector<std::string> words = {kind, "all", "-o", "json", name};
    CommandResult res = runIstioctlCommand(ctx, words);
    std::string base = JoinPath({"istioctl", kind, Contained(name)});
    std::string entry;
    if (res.err) {
      if (res.err.kind() != ErrorKind::kExit) return CouldNotRun(res.err);
      entry = base + ".txt";
      addError("Error executing istioctl",
               {{"command", words}, {"err", res.err}, {"output", entry}});
    } else {
      entry = base + ".json";
    }
    if (Error err = archive.WriteBytes(entry, res.output)) return err;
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
