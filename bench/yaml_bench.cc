// Resource dump conversion speed and memory.
//
// Generates a list of realistic objects (pod-like and VirtualService-like
// items) as JSON of the requested size, then measures, each in a fresh
// process so that peak memory is its own:
//   parse    - rapidjson in-situ parse of the JSON alone;
//   convert  - the same parse followed by the conversion to YAML, holding
//              the body, the document and the YAML text as the dump does.
// Times are processor time of the measuring process, the best of five runs
// (the machine is shared). Prints throughput in
// MiB/s of JSON input, the conversion/parse time ratio
// and peak resident memory (ru_maxrss) relative to the JSON size.
//
// Usage: yaml_bench [MiB, default 100]
//        yaml_bench --write FILE MiB   (writes the generated JSON only)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "collector/yaml_emitter.h"

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
// Works as parent and child in one program. Started normally, main generates the JSON into a
// temporary file and RunChild starts the same executable again with a mode and that path; the
// two-argument form leads to Measure, which prints one line of numbers for the parent to read
// back. The parent keeps the best times of the alternating runs, removes the file and prints the
// summary. Parsing in place overwrites the input buffer and leaves the document pointing into it,
// so the buffer must live as long as the document.
constexpr unsigned kParseFlags = rapidjson::kParseInsituFlag | rapidjson::kParseFullPrecisionFlag;

// Passes the length explicitly, so the text needs no scan for its end. The writer puts the bytes
// into its buffer during the call, so temporary strings are fine as arguments.
void KV(JsonWriter& w, const char* k, const std::string& v) {
  w.Key(k);
  w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
}

// Expects an open object and adds one complete "metadata" member to it. `name` must end in a
// five-character suffix, which is cut off again for generateName.
void Metadata(JsonWriter& w, const std::string& name, const std::string& ns, int i,
              const std::string& lastApplied) {
  w.Key("metadata");
  w.StartObject();
  w.Key("annotations");
  w.StartObject();
  // Pods pass an empty string and get no such annotation; VirtualServices pass a JSON text, which
  // is then stored as a string inside the JSON.
  if (!lastApplied.empty()) KV(w, "kubectl.kubernetes.io/last-applied-configuration", lastApplied);
  KV(w, "prometheus.io/path", "/stats/prometheus");
  // A string, not a number: the YAML has to quote it, or it would read back as an integer. The
  // same goes for "true" below.
  KV(w, "prometheus.io/port", "15020");
  KV(w, "prometheus.io/scrape", "true");
  // The inner quotes are escaped again by the writer, so parsing in place has escapes to resolve
  // here.
  KV(w, "sidecar.istio.io/status",
     "{\"initContainers\":[\"istio-init\"],\"containers\":[\"istio-proxy\"],\"volumes\":"
     "[\"workload-socket\",\"istio-envoy\",\"istio-data\",\"istio-podinfo\",\"istio-token\"]}");
  w.EndObject();
  KV(w, "creationTimestamp", "2026-11-02T09:14:51Z");
  // "reviews-v1-7d8c9f10042" becomes "reviews-v1-7d8c9f", and "reviews-1-abcde" becomes
  // "reviews-1-".
  KV(w, "generateName", name.substr(0, name.size() - 5));
  w.Key("labels");
  w.StartObject();
  KV(w, "app", "reviews");
  KV(w, "pod-template-hash", "7d8c9f" + std::to_string(i % 1000));
  KV(w, "security.istio.io/tlsMode", "istio");
  KV(w, "service.istio.io/canonical-name", "reviews");
  KV(w, "service.istio.io/canonical-revision", "v" + std::to_string(i % 3 + 1));
  KV(w, "version", "v" + std::to_string(i % 3 + 1));
  w.EndObject();
  w.Key("managedFields");
  w.StartArray();
  // Two entries of nested, partly empty objects, which give the converter depth with little text
  // and the empty-object case.
  for (int m = 0; m < 2; ++m) {
    w.StartObject();
    KV(w, "apiVersion", "v1");
    KV(w, "fieldsType", "FieldsV1");
    w.Key("fieldsV1");
    w.StartObject();
    w.Key("f:metadata");
    w.StartObject();
    w.Key("f:labels");
    w.StartObject();
    w.Key(".");
    w.StartObject();
    w.EndObject();
    w.Key("f:app");
    w.StartObject();
    w.EndObject();
    w.EndObject();
    w.EndObject();
    w.EndObject();
    KV(w, "manager", m ? "kubelet" : "kube-controller-manager");
    KV(w, "operation", "Update");
    // Only the second entry, the kubelet's, has a subresource, so the two differ in their keys.
    if (m) KV(w, "subresource", "status");
    KV(w, "time", "2026-11-02T09:14:5" + std::to_string(m) + "Z");
    w.EndObject();
  }
  w.EndArray();
  KV(w, "name", name);
  KV(w, "namespace", ns);
  KV(w, "resourceVersion", std::to_string(4812000 + i));
  char uid[64];
  // The index fills the last group as 12 hex digits, so i = 255 ends in 0000000000ff. The result
  // has 36 characters and fits the buffer.
  std::snprintf(uid, sizeof uid, "6f1c2a8e-4b7d-4a51-9a53-%012x", i);
  KV(w, "uid", uid);
  w.EndObject();
}

// Writes one complete array element, so the caller must have the "containers" array open.
void Container(JsonWriter& w, const std::string& name, const std::string& image, int i) {
  w.StartObject();
  w.Key("args");
  w.StartArray();
  for (const char* a : {"proxy", "sidecar", "--domain", "$(POD_NAMESPACE).svc.cluster.local",
                        "--proxyLogLevel=warning", "--log_output_level=default:info"}) {
    w.String(a);
  }
  w.EndArray();
  w.Key("env");
  w.StartArray();
  for (int e = 0; e < 8; ++e) {
    w.StartObject();
    KV(w, "name", "ISTIO_META_ENV_" + std::to_string(e));
    // Odd entries hold the string "true", which needs quoting in YAML; even ones hold plain text.
    KV(w, "value", e % 2 ? "true" : "reviews-v" + std::to_string(i % 3));
    w.EndObject();
  }
  w.EndArray();
  KV(w, "image", image);
  KV(w, "imagePullPolicy", "IfNotPresent");
  KV(w, "name", name);
  w.Key("ports");
  w.StartArray();
  for (int p : {15090, 9080}) {
    w.StartObject();
    w.Key("containerPort");
    w.Int(p);
    KV(w, "name", p == 9080 ? "http" : "http-envoy-prom");
    KV(w, "protocol", "TCP");
    w.EndObject();
  }
  w.EndArray();
  w.Key("readinessProbe");
  w.StartObject();
  w.Key("failureThreshold");
  w.Int(4);
  w.Key("httpGet");
  w.StartObject();
  KV(w, "path", "/healthz/ready");
  w.Key("port");
  w.Int(15021);
  KV(w, "scheme", "HTTP");
  w.EndObject();
  w.Key("periodSeconds");
  w.Int(15);
  w.EndObject();
  w.Key("resources");
  w.StartObject();
  w.Key("limits");
  w.StartObject();
  KV(w, "cpu", "2");
  KV(w, "memory", "1Gi");
  w.EndObject();
  w.Key("requests");
  w.StartObject();
  KV(w, "cpu", "100m");
  KV(w, "memory", "128Mi");
  w.EndObject();
  w.EndObject();
  KV(w, "terminationMessagePath", "/dev/termination-log");
  w.EndObject();
}

// Writes one complete item into the open "items" array. Besides strings it includes integers,
// booleans and nulls, so the converter's scalar cases are all met.
void Pod(JsonWriter& w, int i) {
  w.StartObject();
  KV(w, "apiVersion", "v1");
  KV(w, "kind", "Pod");
  // 10000 + i % 90000 has five digits for every i, which is exactly what Metadata strips: i = 0
  // gives 10000 and i = 95000 gives 15000.
  Metadata(w, "reviews-v1-7d8c9f" + std::to_string(10000 + i % 90000), "bookinfo", i, "");
  w.Key("spec");
  w.StartObject();
  w.Key("containers");
  w.StartArray();
  Container(w, "reviews", "docker.io/istio/examples-bookinfo-reviews-v1:1.20.2", i);
  Container(w, "istio-proxy", "docker.io/istio/proxyv2:1.28.0", i);
  w.EndArray();
  KV(w, "dnsPolicy", "ClusterFirst");
  w.Key("enableServiceLinks");
  w.Bool(true);
  KV(w, "nodeName", "worker-" + std::to_string(i % 7));
  w.Key("priority");
  w.Int(0);
  w.Key("terminationGracePeriodSeconds");
  w.Int(30);
  w.EndObject();
  w.Key("status");
  w.StartObject();
  w.Key("conditions");
  w.StartArray();
  for (const char* t :
       {"PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    w.StartObject();
    w.Key("lastProbeTime");
    // An explicit null, which has to survive as a value and not be dropped with its key.
    w.Null();
    KV(w, "lastTransitionTime", "2026-11-02T09:15:02Z");
    KV(w, "status", "True");
    KV(w, "type", t);
    w.EndObject();
  }
  w.EndArray();
  KV(w, "hostIP", "10.0.0." + std::to_string(i % 250));
  KV(w, "phase", "Running");
  KV(w, "podIP", "10.244." + std::to_string(i % 250) + "." + std::to_string(i % 199));
  KV(w, "qosClass", "Burstable");
  KV(w, "startTime", "2026-11-02T09:14:51Z");
  w.EndObject();
  w.EndObject();
}

// Deeper nesting and shorter strings than Pod, so the two kinds load the emitter differently.
void VirtualService(JsonWriter& w, int i) {
  w.StartObject();
  KV(w, "apiVersion", "networking.istio.io/v1");
  KV(w, "kind", "VirtualService");
  std::string name = "reviews-" + std::to_string(i);
  // Ends in a newline inside the string, so the converter also meets a value with a trailing line
  // break.
  std::string last =
      "{\"apiVersion\":\"networking.istio.io/v1\",\"kind\":\"VirtualService\",\"metadata\":"
      "{\"annotations\":{},\"name\":\"" +
      name +
      "\",\"namespace\":\"bookinfo\"},\"spec\":"
      "{\"hosts\":[\"reviews\"],\"http\":[{\"route\":[{\"destination\":{\"host\":\"reviews\","
      "\"subset\":\"v1\"},\"weight\":75},{\"destination\":{\"host\":\"reviews\",\"subset\":"
      "\"v2\"},\"weight\":25}]}]}}\n";
  // "-abcde" supplies the five-character suffix Metadata expects; the embedded text above keeps
  // the name without it.
  Metadata(w, name + "-abcde", "bookinfo", i, last);
  w.Key("spec");
  w.StartObject();
  w.Key("hosts");
  w.StartArray();
  w.String("reviews");
  w.String("reviews.bookinfo.svc.cluster.local");
  w.EndArray();
  w.Key("http");
  w.StartArray();
  // Three rules with two destinations each; the weights 75 and 25 add up to 100 per rule.
  for (int r = 0; r < 3; ++r) {
    w.StartObject();
    w.Key("match");
    w.StartArray();
    w.StartObject();
    w.Key("headers");
    w.StartObject();
    w.Key("end-user");
    w.StartObject();
    KV(w, "exact", "user-" + std::to_string(r));
    w.EndObject();
    w.EndObject();
    w.EndObject();
    w.EndArray();
    w.Key("retries");
    w.StartObject();
    w.Key("attempts");
    w.Int(3);
    KV(w, "perTryTimeout", "2s");
    w.EndObject();
    w.Key("route");
    w.StartArray();
    for (int d = 0; d < 2; ++d) {
      w.StartObject();
      w.Key("destination");
      w.StartObject();
      KV(w, "host", "reviews");
      KV(w, "subset", "v" + std::to_string(d + 1));
      w.EndObject();
      w.Key("weight");
      w.Int(d ? 25 : 75);
      w.EndObject();
    }
    w.EndArray();
    KV(w, "timeout", "10s");
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
}

// Builds the whole list in memory. This happens in the parent, so it doesn't affect the children's
// peak memory.
std::string Generate(size_t bytes) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  w.StartObject();
  KV(w, "apiVersion", "v1");
  KV(w, "kind", "List");
  w.Key("metadata");
  w.StartObject();
  KV(w, "resourceVersion", "48213");
  w.EndObject();
  w.Key("items");
  w.StartArray();
  // The size is checked between items, so the result passes `bytes` by up to one item plus the
  // closing brackets. The header is already counted, and a tiny request may produce no items at
  // all.
  for (int i = 0; sb.GetSize() < bytes; ++i) {
    // Even indexes become pods and odd ones VirtualServices, so the list starts with a pod and
    // alternates.
    if (i % 2) {
      VirtualService(w, i);
    } else {
      Pod(w, i);
    }
  }
  w.EndArray();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

// Processor time of this process (user and system), so that other load on
// the machine does not count.
double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A high-water mark that never falls, so it can be read at the end and still covers buffers
// already freed. Linux reports it in KiB.
long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string ReadAll(const char* path) {
  // Opened at the end, so tellg gives the file size and the string is allocated once at its final
  // length.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string body(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(body.data(), static_cast<std::streamsize>(body.size()));
  return body;
}

// Child modes print one line: "<seconds parse> <seconds convert> <yaml bytes> <maxrss KiB>".
int Measure(const char* mode, const char* path) {
  // Loaded before the clock starts, so reading the file is not part of the parse time, though the
  // buffer does count toward peak memory.
  std::string body = ReadAll(path);
  double t0 = CpuNow();
  rapidjson::Document doc;
  // Needs a writable, NUL-terminated buffer, which the string provides. body is declared before
  // doc and so outlives the document that points into it.
  doc.ParseInsitu<kParseFlags>(body.data());
  // Taken before the error check, so that only the parse lies between the two readings.
  double t1 = CpuNow();
  if (doc.HasParseError()) {
    std::fprintf(stderr, "parse error\n");
    return 1;
  }
  double convert = 0;
  size_t yamlBytes = 0;
  // Any other mode counts as parse only and prints 0 for both the conversion time and the YAML
  // size.
  if (std::string(mode) == "--convert") {
    // body, doc and the YAML text all exist at this point, which is the combined memory the
    // convert figure is meant to show.
    auto y = meshgather::JSONToYAML(doc);
    double t2 = CpuNow();
    if (!y.ok()) {
      std::fprintf(stderr, "%s\n", y.error().message().c_str());
      return 1;
    }
    // Counts from the end of the parse, so the conversion time excludes parsing.
    convert = t2 - t1;
    yamlBytes = y.value().size();
  }
  // The order and number of fields must match the fscanf in RunChild.
  std::printf("%.6f %.6f %zu %ld\n", t1 - t0, convert, yamlBytes, MaxRssKiB());
  return 0;
}

bool RunChild(const char* self, const char* mode, const std::string& path, double* parse,
              double* convert, size_t* yamlBytes, long* rss) {
  // The shell splits the command at spaces, so neither the program's path nor the file's may
  // contain any.
  std::string cmd = std::string(self) + " " + mode + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  int n = std::fscanf(p, "%lf %lf %zu %ld", parse, convert, yamlBytes, rss);
  // pclose comes first, so the child is waited for even if its line was unreadable. Success takes
  // exit status 0 and all four numbers; on false the outputs may be partly set.
  return pclose(p) == 0 && n == 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write") {  // keep a sample for profiling
    std::ofstream(argv[2], std::ios::binary)
        << Generate(static_cast<size_t>(std::atof(argv[3]) * 1048576));
    return 0;
  }
  // Two arguments always mean a child run, so the size is only ever given as a single argument.
  if (argc == 3) return Measure(argv[1], argv[2]);
  // Fractions work: 0.5 becomes 524288 bytes.
  double mib = argc > 1 ? std::atof(argv[1]) : 100;
  size_t bytes = static_cast<size_t>(mib * 1024 * 1024);
  std::string path;
  {
    // The inner block frees the JSON text before any child starts; from here on the file is the
    // only copy.
    std::string json = Generate(bytes);
    char tmpl[] = "/tmp/yaml_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    path = tmpl;
    // A short write counts as failure, as the children would otherwise measure a truncated
    // document.
    if (write(fd, json.data(), json.size()) != static_cast<ssize_t>(json.size())) return 1;
    close(fd);
  }
  double jsonMiB = 0;
  {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Measured from the file, because Generate overshoots the requested size and the rates should
    // use the real one.
    jsonMiB = static_cast<double>(in.tellg()) / (1024.0 * 1024.0);
  }
  const int kRuns = 5;
  // Larger than any real run, so the first result always replaces it.
  double bestParse = 1e9, bestConvert = 1e9;
  long parseRss = 0, convertRss = 0;
  size_t yamlBytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    double p = 0, c = 0;
    long rss = 0;
    size_t yb = 0;
    if (!RunChild(argv[0], "--parse", path, &p, &c, &yb, &rss)) return 1;
    bestParse = std::min(bestParse, p);
    parseRss = rss;
    if (!RunChild(argv[0], "--convert", path, &p, &c, &yb, &rss)) return 1;
    // The convert child parses too, so its parse time is another sample: the best parse comes from
    // ten runs, the best conversion from five.
    bestParse = std::min(bestParse, p);
    bestConvert = std::min(bestConvert, c);
    // Memory is taken from the last run, not the best one, unlike the times.
    convertRss = rss;
    yamlBytes = yb;
  }
  // Only after the last child, since each of them opens the file by name.
  unlink(path.c_str());
  double yamlMiB = static_cast<double>(yamlBytes) / (1024.0 * 1024.0);
  std::printf("JSON input:          %.1f MiB (YAML output %.1f MiB)\n", jsonMiB, yamlMiB);
  std::printf("parse only (in-situ): %.3f s  %.0f MiB/s\n", bestParse, jsonMiB / bestParse);
  // The ratio compares conversion alone with parsing: 0.50 s against 0.25 s prints 2.00x.
  std::printf("conversion to YAML:  %.3f s  %.0f MiB/s  (%.2fx the parse time, target <= 3x)\n",
              bestConvert, jsonMiB / bestConvert, bestConvert / bestParse);
  // KiB are turned into MiB before comparing with the input: 204800 KiB is 200 MiB, or 2.00x for
  // 100 MiB of JSON.
  std::printf("peak memory, parse only:        %.0f MiB (%.2fx JSON)\n", parseRss / 1024.0,
              parseRss / 1024.0 / jsonMiB);
  std::printf("peak memory, parse + convert:   %.0f MiB (%.2fx JSON, target < 3x)\n",
              convertRss / 1024.0, convertRss / 1024.0 / jsonMiB);
  return 0;
}
