// Pod log collection: every container of every pod in the mesh namespace,
// streamed from the API server through a spool file into the bundle.

#include <fcntl.h>

#include <utility>

#include "base/interrupt.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/scoped.h"
#include "collector/collector.h"
#include "collector/spool.h"

namespace meshgather {

std::function<Result<std::string>(const std::string& dir, const std::string& prefix)> makeTempDir =
    MakeTempDirOs;

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;

// Copies `src` to `dst` to its end; returns the number of bytes copied.
Result<int64_t> Copy(Reader& src, Writer& dst) {
  std::string buf(kCopyBufferSize, '\0');
  int64_t count = 0;
  while (true) {
    ReadResult r = src.Read(buf.data(), buf.size());
    if (r.n > 0) {
      if (Error err = dst.Write(std::string_view(buf.data(), r.n))) return err;
      count += static_cast<int64_t>(r.n);
    }
    if (r.err) return r.err;
    if (r.eof) return count;
  }
}

struct PodLogStep {
  const Context& ctx;
  TarWriter& archive;
  RestClient& logs;
  FileSystem& fs;
  Logger& logger;
  const std::string& ns;
  const std::string& dir;
  bool handed_over = false;     // a log went to the archive
  bool archive_failed = false;  // the archive refused a log
  Progress* progress = nullptr;

  Error CollectContainer(const std::string& pod, const rapidjson::Value& container) {
    const rapidjson::Value* name_value = JsonMember(&container, "name");
    if (name_value == nullptr || !name_value->IsString()) {
      return Error::New("unexpected container object");
    }
    std::string name = JsonText(name_value);
    // The name becomes part of an entry path: one that could climb out of
    // the pod's folder (no valid container name can) is refused.
    if (name.find('/') != std::string::npos) {
      return Error::New("invalid container name " + Quote(name) + " in pod " + Quote(pod) +
                        ": may not contain '/'");
    }

    Result<std::unique_ptr<ReadCloser>> opened = logs.StreamPodLog(ctx, ns, pod, name);
    if (!opened.ok()) {
      return Error::WithCause("error getting logs for pod " + pod + " container " + name + ": " +
                                  opened.error().message(),
                              opened.error());
    }
    ReadCloser& stream = **opened;
    ScopeExit close_stream(
        [&] { IgnoreError(stream.Close(), "closing a response only ends its transfer"); });

    std::string spool_path = JoinPath({dir, pod});
    Result<std::unique_ptr<File>> created = fs.Create(spool_path);
    if (!created.ok()) {
      return Error::Wrap("failed to create temporary file to hold Pod logs", created.error());
    }
    File& spool = **created;
    ScopeExit drop_spool([&] {
      IgnoreError(spool.Close(), "the file is removed next");
      if (fs.Remove(spool_path)) {
        logger.LogError("Failed to remove temporary file", {{"name", spool_path}});
      }
    });

    Result<int64_t> copied = Copy(stream, spool);
    if (!copied.ok()) return copied.error();
    // The archive reads the log through a descriptor of its own and may
    // compress it in the background while the next log downloads; the
    // spool file is closed and removed here as usual (what the archive
    // still reads stays readable through its descriptor).
    Result<std::unique_ptr<File>> reader = fs.OpenFile(spool_path, O_RDONLY | O_NOFOLLOW, 0);
    if (!reader.ok()) return reader.error();
    Error err = archive.WriteFromFile(JoinPath({"pod_logs", ns, pod, name + ".log"}),
                                      std::move(reader).value(), *copied);
    if (err) {
      archive_failed = true;
    } else {
      handed_over = true;
    }
    return err;
  }

  // The pods of `list`, read one at a time from `spool`; with a progress
  // line, read once more before, to count the containers.
  Error CollectPods(const UnstructuredList& list, File& spool) {
    int64_t pods_done = 0, containers_done = 0, containers_total = 0;
    const int64_t pods_total = static_cast<int64_t>(list.ItemCount(0));
    if (progress != nullptr) {
      if (Error e = spool.SeekStart()) return e;
      Error counted = list.ForEachItem(spool, 0, [&](rapidjson::Value& pod) {
        const rapidjson::Value* containers = JsonMember(JsonMember(&pod, "spec"), "containers");
        if (containers != nullptr && containers->IsArray()) containers_total += containers->Size();
        return Error();
      });
      if (counted) return counted;
    }
    auto show = [&] {
      if (progress == nullptr) return;
      progress->Pods(pods_done, pods_total);
      progress->Containers(containers_done, containers_total);
    };
    show();
    if (Error e = spool.SeekStart()) return e;
    return list.ForEachItem(spool, 0, [&](rapidjson::Value& pod) {
      std::string pod_name = JsonText(JsonMember(JsonMember(&pod, "metadata"), "name"));
      logger.LogInfo("Collecting logs", {{"pod", pod_name}});
      const rapidjson::Value* containers = JsonMember(JsonMember(&pod, "spec"), "containers");
      if (containers == nullptr || !containers->IsArray()) {
        return Error::New("unexpected Pod object");
      }
      for (const rapidjson::Value& container : containers->GetArray()) {
        if (Error err = CollectContainer(pod_name, container)) return err;
        ++containers_done;
        show();
      }
      ++pods_done;
      show();
      return Error();
    });
  }
};

}  // namespace

Error MeshgatherCollector::collectPodLogs(const Context& ctx, TarWriter& archive) {
  // The list goes through a spool file and its pods are read back one at a
  // time, so a namespace of many pods costs no more memory than one of few.
  std::unique_ptr<File> spool = NewSpool(*fs, *logger, "podList-");
  Result<std::unique_ptr<UnstructuredList>> pods =
      dynamicClient->List(ctx, GroupVersionResource{"", "v1", "pods"}, istioNamespace, *spool);
  if (!pods.ok()) return Error::Wrap("error getting Pods", pods.error());

  RestConfig log_config = config ? *config : RestConfig{};
  log_config.apiPath = "/api";
  log_config.groupVersionGroup = "";
  log_config.groupVersionVersion = "v1";
  Result<std::unique_ptr<RestClient>> rest = newRESTClient(log_config, httpClient);
  if (!rest.ok()) return Error::Wrap("error when creating Kubernetes REST client", rest.error());

  Result<std::string> made = makeTempDir(".", "podLogs-");
  if (!made.ok()) {
    return Error::Wrap("failed to create temporary directory to hold Pod logs", made.error());
  }
  const std::string dir = *made;
  RemoveOnAbort(dir);
  ScopeExit remove_dir([&] {
    if (Error e = fs->RemoveAll(dir)) {
      IgnoreError(e, "the log line names the directory, which the user can remove");
      logger->LogError("Failed to remove temporary directory", {{"name", dir}});
    }
    KeepOnAbort(dir);
  });

  PodLogStep step{ctx, archive, **rest, *fs, *logger, istioNamespace, dir};
  step.progress = progress.get();
  Error err = step.CollectPods(**pods, *spool);
  // Wait for the logs still being compressed. Their failure came before
  // whatever the step did after handing them over, so it is the step's
  // error, unless the archive has already returned one.
  Error written = archive.Flush();
  if (written && step.handed_over && !step.archive_failed) return written;
  return err;
}

}  // namespace meshgather
