// The collection mode: wires the clients, the file system, the log and the
// collector together, names the bundle and prints the report.

#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/quote.h"
#include "bundle/tar_writer.h"
#include "cluster/client.h"
#include "cmd/cmd.h"
#include "cmd/options.h"
#include "collector/collector.h"
#include "logging/log.h"
#include "logging/status_line.h"

namespace meshgather {

namespace {

// The collection log's standard-error destination. Never destroyed, so it
// outlives every handler that writes to it.
Writer* StandardErrorForLog() {
  static Writer* writer = new FdWriter(2);
  return writer;
}

void PrintReport(const std::string& bundlePath) {
  Print("Support bundle collected in: " + bundlePath + "\n");
  if (podName.empty()) return;
  const std::string stars(30, '*');
  Print(stars + "\n");
  Print("Download the bundle with: kubectl cp " + podNamespace + "/" + podName + ":" + bundlePath +
        " " + bundlePath + "\n");
  Print("Delete the bundle from the container with: kubectl -n " + podNamespace + " exec " +
        podName + " -- rm " + bundlePath + "\n");
  // The cleanup reads the default directory unless told another; the
  // directory as the bundle path has it (cleaned), quoted for the shell the
  // user pastes the line into.
  const std::string dir = CleanPath(dirFlag);
  const bool default_dir = dir == CleanPath(FindOption("dir")->defaultValue);
  const std::string dirOption = default_dir ? "" : " -dir " + ShellQuote(dir);
  Print("Delete all bundles from the output dir with: kubectl -n " + podNamespace + " exec " +
        podName + " -- meshgather -cleanup" + dirOption + "\n");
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

namespace {

// Whether NameFree's failure means that something has the name.
bool Taken(const Error& e) { return e.Is(ErrorKind::kExist) || e.code() == ELOOP; }

}  // namespace

std::function<time_t()> bundleTime = [] { return time(nullptr); };

Result<BundleReservation> ReserveBundlePath(FileSystem& fs, const std::string& dir, time_t t) {
  // Enough for many runs started together; past it something else fills
  // the directory.
  constexpr int kSeconds = 1000;
  for (int i = 0; i < kSeconds; ++i) {
    const std::string path = JoinPath({dir, BundleName(t + i)});
    const std::string partial = path + kPartialSuffix;
    if (Error e = NameFree(fs, path)) {
      if (Taken(e)) continue;
      return BundleReservation{path, nullptr};
    }
    auto made = fs.OpenFile(partial, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!made.ok()) {
      if (made.error().Is(ErrorKind::kExist)) continue;  // another run's, or a killed one's
      return BundleReservation{path, nullptr};
    }
    std::unique_ptr<File> hold = std::move(made).value();
    // A cleanup that listed the file before it was locked takes it away.
    if (Error e = hold->TryLock(); e.Is(ErrorKind::kBusy) || e.Is(ErrorKind::kNotExist)) continue;
    // A run that finished within this second has published the name after
    // its own reservation was gone.
    if (Error e = NameFree(fs, path)) {
      IgnoreError(fs.Remove(partial), "a leftover is removed by -cleanup");
      continue;
    }
    return BundleReservation{path, std::move(hold)};
  }
  return Error::New("no free bundle name in " + Quote(dir.empty() ? "." : dir) + " for " +
                    std::to_string(kSeconds) + " seconds from " + BundleName(t));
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
      newCollector(kubeconfigFlag, clients->config, clients->httpClient, clients->dynamicClient,
                   namespaceFlag, fs, handler);
  collector->progress = status;

  Result<BundleReservation> reserved = ReserveBundlePath(*fs, dirFlag, bundleTime());
  if (!reserved.ok()) return reserved.error();
  const std::string bundlePath = reserved->path;
  const std::string partial = bundlePath + kPartialSuffix;
  // A second signal removes the unfinished bundle. The spool files need no
  // such registration (they are unlinked as soon as they are made); the pod
  // log step registers its directory itself.
  RemoveOnAbort(partial);
  Error err = collector->Collect(ctx, bundlePath, proxyConfigFlag.values(), skipAnalyzeFlag,
                                 ztunnelConfigFlag.values());
  if (status) status->Stop();
  KeepOnAbort(partial);
  if (err) {
    // Gone already unless the archive never took the reservation over (the
    // bundle's name was taken meanwhile). A ".partial" of this name made
    // by another run after this one published is doomed anyway.
    IgnoreError(fs->Remove(partial), "a leftover is removed by -cleanup");
    return err;
  }
  // Published: the name is the bundle's, and a cleanup may take it.
  reserved->hold.reset();
  PrintReport(bundlePath);
  return Error();
}

}  // namespace meshgather
