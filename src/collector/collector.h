// The collector: what a collection run works through, and its steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/gvr.h"
#include "base/result.h"
#include "bundle/tar_writer.h"
#include "cluster/client.h"
#include "collector/exec.h"
#include "logging/log.h"
#include "logging/status_line.h"

namespace meshgather {

class MeshgatherCollector {
 public:
  // Opens the bundle at `bundlePath`, runs the steps, writes `logs` and
  // closes the bundle, which publishes it under `bundlePath` (NewTarWriter).
  // Returns "errors occurred" when any failure was counted; the archive's
  // failure wrapped as "error creating tarball: " and its text when the
  // bundle cannot be opened, or as "error closing tarball: " when it cannot
  // be completed (then no bundle exists). Once `ctx` is cancelled (the
  // run's context by a signal: base/interrupt.h) the steps still to come are
  // skipped and the interruption is counted with the signal's name.
  Error Collect(const Context& ctx, const std::string& bundlePath,
                const std::vector<std::string>& proxyConfigs, bool skipAnalyze,
                const std::vector<std::string>& ztunnelConfigs);

  // Tells `progress` (if any) the step now running, and the part of it
  // (an istioctl command, a resource type) with its number out of the total.
  void ShowStep(const std::string& name);
  void ShowItem(const std::string& name, int64_t number, int64_t total);

  // Logs `message` at ERROR with `attrs` and counts one failure.
  void addError(std::string message, LogAttrs attrs = {});

  // istioctl diagnostics and configuration dumps.
  // Runs istioctl with the global flags and `words`, its combined output
  // going to `output`; returns the runner's error unchanged.
  Error runIstioctlCommand(const Context& ctx, const std::vector<std::string>& words,
                           Writer& output);
  Error runIstioctlCommands(const Context& ctx, TarWriter& archive, bool skipAnalyze);
  Error collectConfigs(const Context& ctx, TarWriter& archive, const std::string& kind,
                       const std::vector<std::string>& names);
  Error collectZtunnelConfigs(const Context& ctx, TarWriter& archive,
                              const std::vector<std::string>& names);
  // Resource dump.
  Error collectK8sResources(const Context& ctx, TarWriter& archive);
  // Pod logs.
  Error collectPodLogs(const Context& ctx, TarWriter& archive);

  std::string kubeconfigPath;
  std::shared_ptr<RestConfig> config;
  std::shared_ptr<HttpClient> httpClient;
  std::shared_ptr<DynamicClient> dynamicClient;
  std::string istioNamespace;
  std::shared_ptr<FileSystem> fs;
  std::unique_ptr<Logger> logger;
  std::shared_ptr<Buffer> logBuf;
  int64_t errCnt = 0;
  std::shared_ptr<ProcessRunner> exec;
  bool multiClusterEnabled = false;
  std::string clusterProfile;
  bool ambientEnabled = false;
  // Told the step and the pod log counts as the run goes; none by default.
  std::shared_ptr<Progress> progress;
};

// Makes the collector: the "root" and "buf" log composition and the three
// environment settings. Never fails.
std::unique_ptr<MeshgatherCollector> NewMeshgatherCollector(
    const std::string& kubeconfigPath, std::shared_ptr<RestConfig> config,
    std::shared_ptr<HttpClient> httpClient, std::shared_ptr<DynamicClient> dynamicClient,
    const std::string& istioNamespace, std::shared_ptr<FileSystem> fs,
    std::shared_ptr<LogHandlerInterface> rootHandler);

// Environment settings.
std::string getEnvValueOrDefault(const std::string& key, Logger& logger,
                                 const std::string& defaultValue);
bool getEnvEnabledOrDefault(const std::string& key, Logger& logger, bool defaultValue);

// One list to dump.
struct resourceToCollect {
  GroupVersionResource gvr;
  std::string namespace_;  // empty: all namespaces
};

// The mesh, gateway and inference resource types (22 rows).
extern const std::vector<GroupVersionResource> meshResources;

using InstalledResources = std::set<GroupVersionResource>;

// Replaceable operations of the collection steps.
// The resource types the API server serves, discovered under the context
// over the given HTTP client (the run's).
extern std::function<Result<InstalledResources>(const Context&, const RestConfig&,
                                                std::shared_ptr<HttpClient>)>
    listInstalledResources;
struct GroupVersion {
  std::string group;
  std::string version;
};
extern std::function<Result<GroupVersion>(const std::string&)> parseGroupVersion;
// (The resource dump's marshalYAML, which makes the converter of each list,
// is declared with it in collector/list_yaml.h.)
extern std::function<Result<std::string>(const std::string& dir, const std::string& prefix)>
    makeTempDir;

}  // namespace meshgather
