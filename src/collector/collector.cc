// The collector and its collection run.

#include "collector/collector.h"

#include "base/process.h"

namespace meshgather {

std::unique_ptr<MeshgatherCollector> NewMeshgatherCollector(
    const std::string& kubeconfigPath, std::shared_ptr<RestConfig> config,
    std::shared_ptr<HttpClient> httpClient, std::shared_ptr<DynamicClient> dynamicClient,
    const std::string& istioNamespace, std::shared_ptr<FileSystem> fs,
    std::shared_ptr<LogHandlerInterface> rootHandler) {
  auto c = std::make_unique<MeshgatherCollector>();

  auto handler = std::make_shared<LogHandler>();
  // A null root handler leaves the buffer as the log's one destination, so the bundle still gets
  // its log.
  if (rootHandler) handler->Add("root", std::move(rootHandler));
  c->logBuf = std::make_shared<Buffer>();
  // The text handler writes into the buffer; both belong to the collector.
  handler->Add("buf", NewTextHandler(c->logBuf.get()));
  c->logger = std::make_unique<Logger>(handler);

  // The logger has to exist by now, because these helpers report an unset or unparsable variable
  // through it. Collect resets the buffer before its first line, so what they log here reaches the
  // root handler but not the bundle's `logs` entry.
  c->ambientEnabled = getEnvEnabledOrDefault("AMBIENT_ENABLED", *c->logger, false);
  c->multiClusterEnabled = getEnvEnabledOrDefault("MULTIPLE_CLUSTERS_ENABLED", *c->logger, false);
  // The istioctl step compares this with "primary" exactly. With multi-cluster on, another value
  // leaves out both proxy-status and remote-clusters.
  c->clusterProfile = getEnvValueOrDefault("CLUSTER_PROFILE", *c->logger, "primary");

  c->kubeconfigPath = kubeconfigPath;
  c->config = std::move(config);
  c->httpClient = std::move(httpClient);
  c->dynamicClient = std::move(dynamicClient);
  c->istioNamespace = istioNamespace;
  c->fs = std::move(fs);
  c->errCnt = 0;
  c->exec = NewOsProcessRunner();
  return c;
}

// The count decides what Collect returns, so a problem that should not fail the run, such as a
// non-zero exit of istioctl analyze, goes to the logger directly instead.
void MeshgatherCollector::addError(std::string message, LogAttrs attrs) {
  logger->LogError(std::move(message), std::move(attrs));
  ++errCnt;
}

void MeshgatherCollector::ShowStep(const std::string& name) {
  if (progress) progress->Step(name);
}

void MeshgatherCollector::ShowItem(const std::string& name, int64_t number, int64_t total) {
  if (progress) progress->Item(name, number, total);
}

Error MeshgatherCollector::Collect(const Context& ctx, const std::string& bundlePath,
                                   const std::vector<std::string>& proxyConfigs, bool skipAnalyze,
                                   const std::vector<std::string>& ztunnelConfigs) {
  // Both are per run: a second Collect on the same collector starts with no failures and an empty
  // log.
  errCnt = 0;
  logBuf->Reset();

  logger->LogInfo(
      "The multi-cluster configuration",
      {{"multi-cluster enabled", multiClusterEnabled}, {"cluster profile", clusterProfile}});
  logger->LogInfo("Starting collection", {{"path", bundlePath}});

  Result<std::unique_ptr<TarWriter>> opened = NewTarWriter(*fs, bundlePath);
  if (!opened.ok()) return Error::Wrap("error creating tarball", opened.error());
  TarWriter& archive = **opened;

  // Runs one step and counts its failure. Once `ctx` is cancelled the steps
  // still to come are skipped: the bundle is completed at once with what
  // was gathered.
  auto step = [&](const char* name, const char* message, const std::function<Error()>& fn) {
    // Checked only between steps; a step already running has to watch `ctx` itself, which is why
    // each one is handed it.
    if (ctx.Cancelled()) return;
    ShowStep(name);
    // This adds to what the step counted itself: one command that exits non-zero, followed by a
    // failed archive write, makes errCnt 2. The next step still runs.
    if (Error err = fn()) addError(message, {{"err", err}});
  };
  step("istioctl", "Error running istioctl commands",
       [&] { return runIstioctlCommands(ctx, archive, skipAnalyze); });
  step("resources", "Error collecting Kubernetes resources",
       [&] { return collectK8sResources(ctx, archive); });
  step("pod logs", "Error collecting Pod logs", [&] { return collectPodLogs(ctx, archive); });
  if (!proxyConfigs.empty()) {
    step("proxy configs", "Error collecting proxy configs",
         [&] { return collectConfigs(ctx, archive, "proxy-config", proxyConfigs); });
  }
  if (!ztunnelConfigs.empty()) {
    step("ztunnel configs", "Error collecting ztunnel configs",
         [&] { return collectZtunnelConfigs(ctx, archive, ztunnelConfigs); });
  }
  // Counting the interruption makes the run return an error even when every step that ran had
  // succeeded.
  if (ctx.Cancelled()) {
    addError("Collection interrupted", {{"signal", SignalName(ctx.Signal())}});
  }

  // Called directly and not through `step`, which would skip it after a cancellation although the
  // bundle is still written.
  ShowStep("writing the bundle");
  logger->LogInfo("Completed collection", {{"path", bundlePath}});
  // Has to come before the buffer is copied below, so that the bundle's own log carries the
  // warning.
  if (errCnt > 0) logger->LogError("Some errors occurred and bundle may be incomplete as a result");

  // The run's own log goes in last.
  if (!logBuf->data().empty()) {
    IgnoreError(archive.WriteBytes("logs", logBuf->data()),
                "the bundle stands without its own log; a broken archive fails the close below");
  }

  Error result;
  if (errCnt > 0) result = Error::New("errors occurred");
  if (Error err = archive.Close()) {
    // The `logs` entry is already written, so this line can reach only the root handler.
    logger->LogError("Error when closing tarball", {{"err", err}});
    // The archive could not be completed (a full disk, a failed flush), so
    // there is no bundle: that is the run's outcome, whatever was counted.
    result = Error::Wrap("error closing tarball", err);
  }
  return result;
}

}  // namespace meshgather
