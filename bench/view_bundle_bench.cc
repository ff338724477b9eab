// Makes the benchmark bundle of meshgather-view: a bundle in the collector's
// own format (its YAML writer, its archive writer) with
//   - 5,000 pods of the mesh namespace (k8s_resources/core/v1/namespaces/istio-system/pods.yaml),
//   - a 256 MiB list of config maps (64 KiB of data each),
//   - services, namespaces and a virtual service list,
//   - a 1 KiB log for each pod's istio-proxy container and, last, a 1 GiB
//     log of the last pod's app container, stamped over the two hours before
//     the collection,
//   - the run log, whose last line (2026-12-18T10:00:00.000Z) is the
//     collection time.
// Usage: view_bundle_bench OUT.tar.gz [pods=5000] [list MiB=256] [log MiB=1024]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/fs.h"
#include "bundle/tar_writer.h"
#include "collector/yaml_emitter.h"

namespace {

using meshgather::Error;
using meshgather::ReadResult;

// Builds the archive entry by entry through one tar writer, in the order main lists them. Small
// lists are assembled as JSON text, turned into YAML by ListYaml and written from memory. The
// config map list is too large for that, so it goes through a scratch file in batches, and log
// text is generated by LogReader while the writer pulls it. Names, labels and text derive from
// running indexes, so the same arguments give the same generated input. An error anywhere ends the
// process with status 1, either through Check or inside ListYaml.
constexpr char kNs[] = "istio-system";

// Pad(42, 5) gives "00042". A number wider than `width` is kept whole; the comparison comes first
// because the subtraction is unsigned and would wrap.
std::string Pad(int i, int width) {
  std::string s = std::to_string(i);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

// Returns exactly n bytes of text that depends only on n and the seed. n must be at least 1, as
// the last byte is overwritten at the end.
std::string Words(size_t n, unsigned seed) {
  static const char* words[] = {"mesh",     "proxy",   "route",   "cluster", "listener",
                                "endpoint", "secret",  "traffic", "retry",   "timeout",
                                "upstream", "service", "tls",     "policy"};
  std::string s;
  while (s.size() < n) {
    // Relies on unsigned arithmetic wrapping around. The word and the separator are then picked
    // from different, higher bits of the new value.
    seed = seed * 1103515245 + 12345;
    s += words[(seed >> 16) % 14];
    // Roughly one separator in nine is a newline, so the text has many lines and the YAML writer
    // meets multi-line strings.
    s += (seed >> 8) % 9 == 0 ? '\n' : ' ';
  }
  // The cut can fall inside a word; the newline set next replaces the last byte, so the length
  // stays n.
  s.resize(n);
  s.back() = '\n';
  return s;
}

// The YAML of a list (apiVersion v1, kind List) of the JSON items given.
std::string ListYaml(const std::string& items_json) {
  // The caller supplies the commas between items and no brackets; an empty string gives an empty
  // list.
  std::string json = "{\"apiVersion\":\"v1\",\"items\":[" + items_json +
                     "],\"kind\":\"List\",\"metadata\":{\"resourceVersion\":\"\"}}";
  rapidjson::Document d;
  d.Parse(json.c_str());
  // Malformed items are a mistake in the generators here, so the program stops instead of writing
  // a damaged bundle.
  if (d.HasParseError()) {
    std::fprintf(stderr, "bad JSON\n");
    std::exit(1);
  }
  auto yaml = meshgather::JSONToYAML(d);
  if (!yaml.ok()) {
    std::fprintf(stderr, "%s\n", yaml.error().message().c_str());
    std::exit(1);
  }
  return *yaml;
}

// The items part of a list's YAML ("- ..." lines up to "kind: List").
std::string ItemsPart(const std::string& list_yaml) {
  // 7 is the length of "items:\n". In "apiVersion: v1\nitems:\n- a: 1\nkind: List\n" the part
  // starts at 22 and the marker is found at 28, so 7 bytes are returned: "- a: 1\n".
  size_t from = list_yaml.find("items:\n") + 7;
  // The newline in front ties the match to column 0, so the indented kind of an item can't end the
  // part early. This needs the emitter to write items before kind.
  size_t to = list_yaml.find("\nkind: List", from);
  // The + 1 keeps the final newline, so that parts can be appended to one another directly.
  return list_yaml.substr(from, to + 1 - from);
}

// The name must match the log paths that main builds, which use the same Pad(i, 5).
std::string PodJson(int i, int pods) {
  std::string name = "pod-" + Pad(i, 5);
  // Last octets run from 2 to 251 before the third one steps: pod 249 gets 0 and 251, pod 250 gets
  // 1 and 2, pod 4999 gets 19 and 251.
  std::string ip = "10.244." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
  std::string node = "node-" + std::to_string(i % 40);
  // Only the last pod has the second container, "app", in both its spec and its status; it is the
  // one whose large app.log main writes.
  bool last = i == pods - 1;
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"annotations":{"prometheus.io/port":"15020",)"
         R"("prometheus.io/scrape":"true","sidecar.istio.io/status":"{\"containers\":[\"istio-proxy\"]}"},)"
         R"("creationTimestamp":"2026-12-1)" +
         std::to_string(i % 8) +
         R"(T08:00:00Z","generateName":"pod-",)"
         R"("labels":{"app":"app-)" +
         std::to_string(i % 50) +
         R"(","pod-template-hash":"5f9d8c7b6"},)"
         R"("name":")" +
         name + R"(","namespace":")" + kNs + R"(","resourceVersion":")" + std::to_string(1000 + i) +
         R"(","uid":"00000000-0000-0000-0000-)" + Pad(i, 12) +
         R"("},)"
         R"("spec":{"containers":[{"args":["proxy","sidecar","--domain","$(POD_NAMESPACE).svc.cluster.local"],)"
         R"("image":"docker.io/istio/proxyv2:1.24.2","name":"istio-proxy","ports":[{"containerPort":15090,)"
         R"("name":"http-envoy-prom","protocol":"TCP"}],"resources":{"limits":{"cpu":"2","memory":"1Gi"},)"
         R"("requests":{"cpu":"100m","memory":"128Mi"}}})" +
         (last ? R"(,{"image":"docker.io/example/app:1.0","name":"app"})" : "") +
         R"(],"nodeName":")" + node +
         R"(","restartPolicy":"Always","serviceAccountName":"default"},)"
         R"("status":{"conditions":[{"lastTransitionTime":"2026-12-10T08:00:05Z","status":"True","type":"Ready"}],)"
         R"("containerStatuses":[{"image":"docker.io/istio/proxyv2:1.24.2","name":"istio-proxy","ready":true,)"
         R"("restartCount":)" +
         std::to_string(i % 3) +
         R"(,"started":true,"state":{"running":{"startedAt":"2026-12-10T08:00:03Z"}}})" +
         (last
              ? R"(,{"image":"docker.io/example/app:1.0","name":"app","ready":true,"restartCount":0,"started":true,"state":{"running":{"startedAt":"2026-12-10T08:00:03Z"}}})"
              : "") +
         R"(],"hostIP":"172.18.0.3","phase":"Running","podIP":")" + ip + R"(","podIPs":[{"ip":")" +
         ip + R"("}],"qosClass":"Burstable","startTime":"2026-12-10T08:00:01Z"}})";
}

// A log of `size` bytes of stamped lines, made as it is read.
class LogReader : public meshgather::Reader {
 public:
  explicit LogReader(uint64_t size) : size_(size) {}
  // Fills the buffer across line ends, so a read comes back short only when the log is finished. A
  // size of 0 yields end of data at once, without reaching the division in NextLine.
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    while (r.n < len && given_ < size_) {
      // Also true on the first call, when line_ is still empty.
      if (pos_ >= line_.size()) NextLine();
      // The smallest of three limits: room in the buffer, rest of the line, rest of the log. The
      // last one may cut the final line to hit the exact size.
      size_t n = std::min({len - r.n, line_.size() - pos_, static_cast<size_t>(size_ - given_)});
      std::copy(line_.data() + pos_, line_.data() + pos_ + n, buf + r.n);
      pos_ += n;
      given_ += n;
      r.n += n;
    }
    r.eof = given_ >= size_;
    return r;
  }

 private:
  // The stamp follows the byte offset at which the line starts, so a log of any size spans the
  // same two hours. Halfway through, ms is 3599999 and the stamp reads 08:59:59.999. Offsets only
  // grow, so the stamps never go backwards.
  void NextLine() {
    // 08:00:00 to 09:59:59 over the whole log.
    uint64_t ms =
        static_cast<uint64_t>(static_cast<double>(given_) / static_cast<double>(size_) * 7199999.0);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2026-12-18T%02u:%02u:%02u.%03uZ",
                  static_cast<unsigned>(8 + ms / 3600000), static_cast<unsigned>(ms / 60000 % 60),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
    // Numbers the lines from 1; the service name in the text repeats after 997 lines.
    ++count_;
    line_ = std::string(stamp) + "\tinfo\tads\tPush debounce stable[" + std::to_string(count_) +
            "] 1 for config ServiceEntry/istio-system/svc-" + std::to_string(count_ % 997) +
            ": 100.0ms since last change, 100.0ms since last push, full=true\n";
    pos_ = 0;
  }
  uint64_t size_;
  uint64_t given_ = 0;
  uint64_t count_ = 0;
  std::string line_;
  size_t pos_ = 0;
};

// An Error tests true when it holds a failure, so success falls through silently.
void Check(const Error& e) {
  if (e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: view_bundle_bench OUT.tar.gz [pods] [list MiB] [log MiB]\n");
    return 2;
  }
  std::string out = argv[1];
  int pods = argc > 2 ? std::atoi(argv[2]) : 5000;
  uint64_t list_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  uint64_t log_mib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1024;
  auto fs = meshgather::NewOsFileSystem();
  auto tar = meshgather::NewTarWriter(*fs, out);
  if (!tar.ok()) Check(tar.error());
  // A reference into `tar`, which keeps ownership and must stay alive until the writer is closed.
  auto& w = **tar;
  Check(w.WriteBytes("istioctl/version.txt",
                     "client version: 1.24.2\ncontrol plane version: 1.24.2\n"));

  std::string items;
  // The comma goes in front of every item but the first, which gives ListYaml a valid array body.
  for (int i = 0; i < pods; ++i) items += (i ? "," : "") + PodJson(i, pods);
  Check(w.WriteBytes(std::string("k8s_resources/core/v1/namespaces/") + kNs + "/pods.yaml",
                     ListYaml(items)));

  // The config maps' YAML, made in batches into a scratch file.
  std::string scratch = out + ".configmaps";
  // The entry's size has to be passed along with its reader, so the list is first written out and
  // measured here.
  int64_t scratch_size = 0;
  {
    int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Together with the tail this forms one list around all batches; ItemsPart strips the frame
    // that ListYaml puts around each batch.
    const std::string head = "apiVersion: v1\nitems:\n";
    const std::string tail = "kind: List\nmetadata:\n  resourceVersion: \"\"\n";
    Check(meshgather::WriteAll(fd, head, scratch));
    uint64_t written = 0;
    int n = 0;
    // Checked between batches, so the list may exceed the request by up to one batch. A batch
    // carries 16 times 64 KiB, 1 MiB of text before YAML indentation. With 0 the loop is skipped.
    while (written < list_mib << 20) {
      std::string batch;
      // k restarts for each batch and only places commas; n runs on, giving each config map its
      // own name and text.
      for (int k = 0; k < 16; ++k, ++n) {
        batch += (k ? "," : "") + std::string(R"({"apiVersion":"v1","data":{"mesh.conf":)");
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> jw(sb);
        std::string text = Words(64 * 1024, static_cast<unsigned>(n));
        // The writer adds the quotes and escapes the newlines, which pasting the text into the
        // JSON by hand would not do.
        jw.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        batch += sb.GetString();
        batch +=
            R"(},"kind":"ConfigMap","metadata":{"creationTimestamp":"2026-12-17T10:00:00Z","name":"config-)" +
            Pad(n, 6) + R"(","namespace":")" + kNs + R"("}})";
      }
      std::string part = ItemsPart(ListYaml(batch));
      Check(meshgather::WriteAll(fd, part, scratch));
      written += part.size();
    }
    Check(meshgather::WriteAll(fd, tail, scratch));
    ::close(fd);
    // Must equal the scratch file's length exactly, since it becomes the size given for the entry.
    // Every byte written above is in one of these three terms.
    scratch_size = static_cast<int64_t>(head.size() + written + tail.size());
  }
  {
    // The scratch name is removed while this file may still be open, which POSIX allows; the data
    // goes away with the last descriptor.
    auto f = fs->OpenFile(scratch, O_RDONLY, 0);
    if (!f.ok()) Check(f.error());
    Check(w.WriteFromReader(
        std::string("k8s_resources/core/v1/namespaces/") + kNs + "/configmaps.yaml", **f,
        scratch_size));
    ::unlink(scratch.c_str());
  }
  Check(w.WriteBytes(
      std::string("k8s_resources/core/v1/namespaces/") + kNs + "/services.yaml",
      ListYaml(
          R"({"apiVersion":"v1","kind":"Service","metadata":{"creationTimestamp":"2026-12-10T08:00:00Z","name":"istiod","namespace":"istio-system"},"spec":{"clusterIP":"10.96.0.10","clusterIPs":["10.96.0.10"],"ports":[{"port":15012,"protocol":"TCP"}],"type":"ClusterIP"}})")));
  Check(w.WriteBytes(
      "k8s_resources/core/v1/namespaces.yaml",
      ListYaml(
          R"({"apiVersion":"v1","kind":"Namespace","metadata":{"creationTimestamp":"2026-12-10T08:00:00Z","name":"istio-system"},"status":{"phase":"Active"}})")));
  Check(w.WriteBytes(
      "k8s_resources/networking.istio.io/v1/virtualservices.yaml",
      ListYaml(
          R"({"apiVersion":"networking.istio.io/v1","kind":"VirtualService","metadata":{"creationTimestamp":"2026-12-10T08:00:00Z","name":"reviews","namespace":"bookinfo"},"spec":{"hosts":["reviews"]}})")));
  for (int i = 0; i < pods; ++i) {
    // A reader can't be rewound, so each pod gets a new one, and its size matches the one passed
    // to WriteFromReader.
    LogReader small(1024);
    Check(w.WriteFromReader(
        "pod_logs/" + std::string(kNs) + "/pod-" + Pad(i, 5) + "/istio-proxy.log", small, 1024));
  }
  // Shifting turns MiB into bytes: 1024 becomes 1073741824. The reader holds one line at a time,
  // so the log never sits in memory whole.
  LogReader big(log_mib << 20);
  Check(w.WriteFromReader("pod_logs/" + std::string(kNs) + "/pod-" + Pad(pods - 1, 5) + "/app.log",
                          big, static_cast<int64_t>(log_mib << 20)));
  Check(w.WriteBytes(
      "logs",
      "time=2026-12-18T09:50:00.000Z level=INFO msg=\"Starting collection\" path=bundle.tar.gz\n"
      "time=2026-12-18T10:00:00.000Z level=INFO msg=\"Completed collection\" "
      "path=bundle.tar.gz\n"));
  // Checked like the writes, so a failure while finishing the archive also ends with status 1.
  Check(w.Close());
  return 0;
}
