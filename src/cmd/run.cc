// The collection mode: wires the clients, the file system, the log and the
// collector together, names the bundle and prints the report.

#include <ctime>

#include "base/path.h"
#include "cluster/client.h"
#include "cmd/cmd.h"
#include "collector/collector.h"
#include "logging/log.h"
#include "logging/status_line.h"

namespace meshgather {

namespace {

// The collection log's standard-error destination. Never destroyed, so it
// outlives every handler that writes to it.
Writer* StandardErrorForLog() {
  static Writer* writer = NewFdWriter(2).release();
  return writer;
}

void PrintReport(const std::string& bundlePath) {
  Print("Support bundle collected in: " + bundlePath + "\n");
  if (podName.empty()) return;
  const std::string stars(30, '*');
  Print(stars + "\n");
  Print("Download the bundle with: kubectl cp " + podNamespace + "/" + podName + ":" +
        bundlePath + " " + bundlePath + "\n");
  Print("Delete the bundle from the container with: kubectl -n " + podNamespace +
        " exec " + podName + " -- rm " + bundlePath + "\n");
  Print("Delete all bundles from the output dir with: kubectl -n " + podNamespace +
        " exec " + podName + " -- meshgather -cleanup\n");
  Print(stars + "\n");
}

}  // namespace

std::function<std::shared_ptr<FileSystem>()> newFileSystem = [] {
  return std::shared_ptr<FileSystem>(NewOsFileSystem());
};

std::function<std::unique_ptr<MeshgatherCollector>(
    const std::string&, std::shared_ptr<RestConfig>, std::shared_ptr<HttpClient>,
    std::shared_ptr<DynamicClient>, const std::string&, std::shared_ptr<FileSystem>,
    std::shared_ptr<LogHandlerInterface>)>
    newCollector = NewMeshgatherCollector;

std::string BundleName(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  return std::string("istio_bundle_") + stamp + ".tar.gz";
}

Error run(const Context& ctx) {
  Result<K8sClients> clients = k8sClients(kubeconfigFlag);
  if (!clients.ok()) return clients.error();

  std::shared_ptr<FileSystem> fs = newFileSystem();
  // On a terminal a status line under the log lines shows the progress;
  // anywhere else standard error gets the log lines alone.
  std::shared_ptr<StatusLine> status;
  Writer* log_dest = StandardErrorForLog();
  if (StatusLine::Wanted(2)) {
    status = std::make_shared<StatusLine>(log_dest, 2, HttpBytesReceived);
    log_dest = status.get();
  }
  std::shared_ptr<LogHandlerInterface> handler = NewTextHandler(log_dest);
  std::unique_ptr<MeshgatherCollector> collector =
      newCollector(kubeconfigFlag, clients->config, clients->httpClient,
                   clients->dynamicClient, namespaceFlag, fs, handler);
  collector->progress = status;

  const std::string bundlePath = JoinPath({dirFlag, BundleName(time(nullptr))});
  Error err = collector->Collect(ctx, bundlePath, proxyConfigFlag.values(),
                                 skipAnalyzeFlag, ztunnelConfigFlag.values());
  if (status) status->Stop();
  if (err) return err;
  PrintReport(bundlePath);
  return Error();
}

}  // namespace meshgather
