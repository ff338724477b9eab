// Archive throughput: one large log-like entry written through
// WriteFromReader, beside `gzip -6` compressing the same bytes in the same
// run, and the writer's peak memory.
//
//   tar_bench [--size-mib=N] [--out=PATH]
//
// The entry's bytes cycle through a 2 MiB pool of generated log lines, so
// the generator costs the same (next to nothing) on both sides and no
// buffer grows with the size.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fs.h"
#include "bundle/tar_writer.h"

namespace {

constexpr size_t kPoolSize = 2 << 20;

std::string MakePool() {
  static const char* kLevels[] = {"info", "info", "info", "warn", "debug", "error"};
  static const char* kPaths[] = {"/api/v1/namespaces/default/pods", "/healthz/ready",
                                 "/productpage", "/reviews/0", "/ratings/7",
                                 "/details/1", "/stats/prometheus"};
  static const char* kUpstreams[] = {"outbound|9080||reviews.default.svc.cluster.local",
                                     "inbound|9080||", "outbound|443||istiod.istio-system.svc",
                                     "PassthroughCluster"};
  std::string pool;
  pool.reserve(kPoolSize + 512);
  uint64_t x = 88172645463325252ull;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int64_t ms = 0;
  char line[512];
  while (pool.size() < kPoolSize) {
    ms += static_cast<int64_t>(rnd() % 40);
    int n = std::snprintf(
        line, sizeof line,
        "2025-03-07T14:%02d:%02d.%03dZ\t%s\tenvoy http\t[C%" PRIu64 "][S%" PRIu64
        "] \"GET %s HTTP/1.1\" %d - via_upstream - \"-\" 0 %" PRIu64 " %" PRIu64 " %" PRIu64
        " \"10.244.%" PRIu64 ".%" PRIu64 "\" \"Mozilla/5.0\" \"%08" PRIx64 "-%04" PRIx64
        "-4%03" PRIx64 "\" \"%s\"\n",
        static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
        static_cast<int>(ms % 1000), kLevels[rnd() % 6], rnd() % 5000, rnd() % 100000,
        kPaths[rnd() % 7], (rnd() % 10) ? 200 : 503, rnd() % 20000, rnd() % 300, rnd() % 300,
        rnd() % 256, rnd() % 256, rnd() & 0xffffffff, rnd() & 0xffff, rnd() & 0xfff,
        kUpstreams[rnd() % 4]);
    pool.append(line, static_cast<size_t>(n));
  }
  pool.resize(kPoolSize);
  return pool;
}

// Delivers `size` bytes cycling through the pool.
class LogReader : public meshgather::Reader {
 public:
  LogReader(const std::string& pool, int64_t size) : pool_(pool), left_(size) {}
  meshgather::ReadResult Read(char* buf, size_t len) override {
    meshgather::ReadResult r;
    size_t n = std::min<size_t>(len, static_cast<size_t>(left_));
    n = std::min(n, pool_.size() - pos_);
    std::memcpy(buf, pool_.data() + pos_, n);
    pos_ = (pos_ + n) % pool_.size();
    left_ -= static_cast<int64_t>(n);
    r.n = n;
    r.eof = left_ == 0;
    return r;
  }

 private:
  const std::string& pool_;
  size_t pos_ = 0;
  int64_t left_;
};

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  std::string out = "/dev/null";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--size-mib=", 0) == 0) {
      size_mib = std::atoll(a.c_str() + 11);
    } else if (a.rfind("--out=", 0) == 0) {
      out = a.substr(6);
    } else {
      std::fprintf(stderr, "usage: %s [--size-mib=N] [--out=PATH]\n", argv[0]);
      return 2;
    }
  }
  const int64_t size = size_mib << 20;
  const std::string pool = MakePool();

  // The archive writer.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  double t0 = Now();
  auto fs = meshgather::NewOsFileSystem();
  auto w = meshgather::NewTarWriter(*fs, out);
  if (!w.ok()) {
    std::fprintf(stderr, "open: %s\n", w.error().message().c_str());
    return 1;
  }
  LogReader reader(pool, size);
  if (auto e = w.value()->WriteFromReader("pod_logs/istio-system/istiod/discovery.log", reader, size)) {
    std::fprintf(stderr, "write: %s\n", e.message().c_str());
    return 1;
  }
  if (auto e = w.value()->Close()) {
    std::fprintf(stderr, "close: %s\n", e.message().c_str());
    return 1;
  }
  double tar_wall = Now() - t0;
  getrusage(RUSAGE_SELF, &after);
  double tar_cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) -
                   Seconds(before.ru_utime) - Seconds(before.ru_stime);
  long peak_kib = after.ru_maxrss;

  // gzip -6 on the same bytes.
  rusage cbefore{}, cafter{};
  getrusage(RUSAGE_CHILDREN, &cbefore);
  t0 = Now();
  FILE* gz = popen("gzip -6 > /dev/null", "w");
  if (!gz) {
    std::perror("popen");
    return 1;
  }
  LogReader again(pool, size);
  char buf[4096];
  while (true) {
    auto r = again.Read(buf, sizeof buf);
    if (r.n > 0 && std::fwrite(buf, 1, r.n, gz) != r.n) {
      std::perror("fwrite");
      return 1;
    }
    if (r.eof) break;
  }
  if (pclose(gz) != 0) {
    std::fprintf(stderr, "gzip failed\n");
    return 1;
  }
  double gzip_wall = Now() - t0;
  getrusage(RUSAGE_CHILDREN, &cafter);
  double gzip_cpu = Seconds(cafter.ru_utime) + Seconds(cafter.ru_stime) -
                    Seconds(cbefore.ru_utime) - Seconds(cbefore.ru_stime);

  const double mib = static_cast<double>(size_mib);
  std::printf("entry size:              %" PRId64 " MiB (log-like text)\n", size_mib);
  std::printf("archive writer:          %.2f s wall, %.2f s cpu, %.1f MiB/s wall, %.1f MiB/s cpu\n",
              tar_wall, tar_cpu, mib / tar_wall, mib / tar_cpu);
  std::printf("gzip -6:                 %.2f s wall, %.2f s cpu, %.1f MiB/s wall, %.1f MiB/s cpu\n",
              gzip_wall, gzip_cpu, mib / gzip_wall, mib / gzip_cpu);
  std::printf("throughput vs gzip -6:   %.3f (wall), %.3f (cpu)   target >= 0.95\n",
              gzip_wall / tar_wall, gzip_cpu / tar_cpu);
  std::printf("peak RSS (writer run):   %.1f MiB   target < 16 MiB\n", peak_kib / 1024.0);
  return 0;
}
