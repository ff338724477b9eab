// The pod log step over any pod list body: the list is parsed as the
// dynamic client would, and every pod and container of it is walked with
// short fake log streams, the real file system in a private working
// directory and a recording archive. Never a crash; every entry name stays
// inside the archive; nothing of the step is left on disk.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../tests/collector/fakes.h"
#include "cluster/api/api_clients.h"
#include "collector/collector.h"

namespace {

using meshgather::testing::FakeTarWriter;
using meshgather::testing::StringStream;
using meshgather::testing::TestCollector;

// Log streams as the real client opens them: path elements checked first.
class ShortLogs : public meshgather::RestClient {
 public:
  meshgather::Result<std::unique_ptr<meshgather::ReadCloser>> StreamPodLog(
      const meshgather::Context&, const std::string& ns, const std::string& pod,
      const std::string& container) override {
    if (pod.empty()) return meshgather::Error::New("resource name may not be empty");
    if (!meshgather::PathSegmentProblems(pod).empty() ||
        (!ns.empty() && !meshgather::PathSegmentProblems(ns).empty())) {
      return meshgather::Error::New("invalid resource name");
    }
    if (container.size() % 5 == 4) return meshgather::Error::New("the server is unavailable");
    std::optional<size_t> fail_after;
    if (container.size() % 7 == 6) fail_after = 3;
    return std::unique_ptr<meshgather::ReadCloser>(
        new StringStream(ns + "/" + pod + "/" + container + "\n", fail_after, &open_streams));
  }
  int open_streams = 0;
};

bool Inside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

bool EmptyDir(const char* path) {
  DIR* d = opendir(path);
  if (!d) return false;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n == 0;
}

struct Sandbox {
  Sandbox() {
    char tmpl[] = "/tmp/podlist_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    if (chdir(tmpl) != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox sandbox;
  std::string body(reinterpret_cast<const char*>(data), size);
  if (!meshgather::UnstructuredList::Parse(body).ok()) return 0;

  TestCollector t;
  t.dynamic->lists["pods"] = {body, meshgather::Error()};
  auto logs = std::make_shared<ShortLogs>();
  auto saved = meshgather::newRESTClient;
  meshgather::newRESTClient = [&](const meshgather::RestConfig&,
                                  std::shared_ptr<meshgather::HttpClient>)
      -> meshgather::Result<std::unique_ptr<meshgather::RestClient>> {
    class Forward : public meshgather::RestClient {
     public:
      explicit Forward(ShortLogs* to) : to_(to) {}
      meshgather::Result<std::unique_ptr<meshgather::ReadCloser>> StreamPodLog(
          const meshgather::Context& ctx, const std::string& ns, const std::string& pod,
          const std::string& container) override {
        return to_->StreamPodLog(ctx, ns, pod, container);
      }

     private:
      ShortLogs* to_;
    };
    return std::unique_ptr<meshgather::RestClient>(new Forward(logs.get()));
  };
  FakeTarWriter archive;
  meshgather::Context ctx;
  meshgather::Error err = t.c->collectPodLogs(ctx, archive);
  meshgather::newRESTClient = saved;

  if (err && err.message().empty()) abort();
  for (const auto& [name, content] : archive.entries) {
    if (!Inside(name)) abort();
    if (name.rfind("pod_logs/", 0) != 0) abort();
  }
  if (logs->open_streams != 0) abort();
  if (!EmptyDir(".")) abort();
  return 0;
}
