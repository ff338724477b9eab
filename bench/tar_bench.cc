// Archive throughput: one large log-like entry written through
// WriteFromReader with one and with two compressing threads, beside
// `gzip -6` compressing the same bytes in the same run; each in a child
// process of its own, for its peak memory and CPU time. The compressed
// output is counted, not stored.
//
//   tar_bench [--size-mib=N]
//
// The entry's bytes cycle through a 2 MiB pool of generated log lines, so
// the generator costs the same (next to nothing) on both sides and no
// buffer grows with the size.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "base/fs.h"
#include "bundle/cpus.h"
#include "bundle/tar_writer.h"

namespace {

// Runs three measurements one after another and prints them side by side with the targets they are
// held to. Each goes from main through Writer or Gzip into InChild, which forks, runs the body and
// gets two 64-bit numbers back over a pipe, while wait4 supplies CPU time and peak memory. The
// pool is built once, before the first fork, so the children all read the same text. In the
// archive runs, CountingFs hands the tar writer a file that only updates a byte count and a CRC
// living in the child. A missed target is visible in the printed figures alone and leaves the exit
// status at 0.
constexpr size_t kPoolSize = 2 << 20;

// The seed is fixed, so one build makes the same pool on each run. The rnd() calls among the
// snprintf arguments have no fixed evaluation order, so another compiler may spread the values
// differently.
std::string MakePool() {
  // Three of the six slots are "info", so about half of the lines get that level.
  static const char* kLevels[] = {"info", "info", "info", "warn", "debug", "error"};
  static const char* kPaths[] = {"/api/v1/namespaces/default/pods",
                                 "/healthz/ready",
                                 "/productpage",
                                 "/reviews/0",
                                 "/ratings/7",
                                 "/details/1",
                                 "/stats/prometheus"};
  static const char* kUpstreams[] = {"outbound|9080||reviews.default.svc.cluster.local",
                                     "inbound|9080||", "outbound|443||istiod.istio-system.svc",
                                     "PassthroughCluster"};
  std::string pool;
  // The loop stops at the first line that reaches kPoolSize, so the overshoot is shorter than one
  // 512-byte line buffer and append never has to reallocate.
  pool.reserve(kPoolSize + 512);
  // The state must not be zero, because the shifts and xors below would then return zero forever.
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
    // Lines are 0 to 39 ms apart. The minutes wrap and the hour is fixed: ms = 3725042 gives
    // minute 62 % 60 = 2, second 5 and 042 ms, so 14:02:05.042.
    ms += static_cast<int64_t>(rnd() % 40);
    int n =
        std::snprintf(line, sizeof line,
                      "2025-03-07T14:%02d:%02d.%03dZ\t%s\tenvoy http\t[C%" PRIu64 "][S%" PRIu64
                      "] \"GET %s HTTP/1.1\" %d - via_upstream - \"-\" 0 %" PRIu64 " %" PRIu64
                      " %" PRIu64 " \"10.244.%" PRIu64 ".%" PRIu64 "\" \"Mozilla/5.0\" \"%08" PRIx64
                      "-%04" PRIx64 "-4%03" PRIx64 "\" \"%s\"\n",
                      static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60),
                      static_cast<int>(ms % 1000), kLevels[rnd() % 6], rnd() % 5000, rnd() % 100000,
                      kPaths[rnd() % 7], (rnd() % 10) ? 200 : 503, rnd() % 20000, rnd() % 300,
                      rnd() % 300, rnd() % 256, rnd() % 256, rnd() & 0xffffffff, rnd() & 0xffff,
                      rnd() & 0xfff, kUpstreams[rnd() % 4]);
    // snprintf returns the length without the terminating NUL. It equals the bytes in `line` only
    // while a formatted line fits the buffer, so lengthening the format means checking the 512.
    pool.append(line, static_cast<size_t>(n));
  }
  // Cuts the last line wherever the limit falls. When a reader wraps around, that fragment runs
  // straight into the pool's first line.
  pool.resize(kPoolSize);
  return pool;
}

// Delivers `size` bytes cycling through the pool.
class LogReader : public meshgather::Reader {
 public:
  // Keeps a reference to the pool, which must outlive the reader; `size` is the total to deliver
  // and may be many times the pool's size.
  LogReader(const std::string& pool, int64_t size) : pool_(pool), left_(size) {}
  meshgather::ReadResult Read(char* buf, size_t len) override {
    meshgather::ReadResult r;
    size_t n = std::min<size_t>(len, static_cast<size_t>(left_));
    // A call never crosses the end of the pool, so reads can be short: at position 2097000 of
    // 2097152 a 64 KiB request yields 152 bytes, and the next call starts at 0.
    n = std::min(n, pool_.size() - pos_);
    std::memcpy(buf, pool_.data() + pos_, n);
    pos_ = (pos_ + n) % pool_.size();
    left_ -= static_cast<int64_t>(n);
    r.n = n;
    // End of data is reported together with the last bytes, not by an extra empty read, so a
    // caller must use r.n before it looks at r.eof.
    r.eof = left_ == 0;
    return r;
  }

 private:
  const std::string& pool_;
  size_t pos_ = 0;
  int64_t left_;
};

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// Uses the steady clock, so a change of the system time during a run can't distort the wall time.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A bundle file that counts what reaches it and keeps nothing.
class CountingFile : public meshgather::File {
 public:
  CountingFile(uint64_t* count, uint32_t* crc) : count_(count), crc_(crc) {}
  const std::string& Name() const override { return name_; }
  meshgather::Error SeekStart() override { return {}; }
  meshgather::ReadResult Read(char*, size_t) override { return {0, true, {}}; }
  // Carries the CRC on from the previous call, so the result covers the whole stream however the
  // writer splits it. InChild starts it at 0, which is the value crc32 expects for a new checksum.
  meshgather::Error Write(std::string_view data) override {
    *count_ += data.size();
    *crc_ = static_cast<uint32_t>(
        crc32(*crc_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return {};
  }
  meshgather::Error Close() override { return {}; }

 private:
  uint64_t* count_;
  uint32_t* crc_;
  std::string name_ = "bundle";
};

class CountingFs : public meshgather::FileSystem {
 public:
  CountingFs(uint64_t* count, uint32_t* crc) : count_(count), crc_(crc) {}
  // The flags and mode are ignored. Each successful open makes a new CountingFile on the same two
  // counters, so a second open would add to the totals rather than restart them.
  meshgather::Result<std::unique_ptr<meshgather::File>> OpenFile(const std::string& path, int,
                                                                 mode_t) override {
    // The archive's file is the only one there is.
    if (!path.ends_with(meshgather::kPartialSuffix)) {
      return meshgather::Error::FromErrno("open", path, ENOENT);
    }
    return std::unique_ptr<meshgather::File>(new CountingFile(count_, crc_));
  }
  meshgather::Result<std::unique_ptr<meshgather::File>> Create(const std::string&) override {
    return meshgather::Error::New("unused");
  }
  meshgather::Result<std::unique_ptr<meshgather::File>> CreateTemp(const std::string&,
                                                                   const std::string&) override {
    return meshgather::Error::New("unused");
  }
  meshgather::Error Remove(const std::string&) override { return meshgather::Error::New("unused"); }
  meshgather::Error RemoveAll(const std::string&) override {
    return meshgather::Error::New("unused");
  }
  // Reports success because no data was stored under either name, so there is nothing to move.
  meshgather::Error RenameNoReplace(const std::string&, const std::string&) override {
    return meshgather::Error();
  }

 private:
  uint64_t* count_;
  uint32_t* crc_;
};

// The figures are meaningful only when `ok` is true; a failed run keeps defaults or holds
// leftovers such as -1 cast to an unsigned size.
struct Run {
  double wall = 0;
  double cpu = 0;
  double peak_mib = 0;
  uint64_t bytes = 0;  // compressed
  uint32_t crc = 0;    // CRC-32 of the compressed bytes (archive writer runs only)
  bool ok = false;
};

// Runs `body` in a child process, so that its peak memory and CPU time are
// its own; `body` returns the compressed size or -1 and may set `*crc`.
template <typename F>
Run InChild(F body) {
  Run run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  // Taken before fork, so the wall time includes starting the child and waiting for its exit.
  double t0 = Now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    uint32_t crc = 0;
    int64_t out[2] = {body(&crc), 0};
    // Must follow the initializer above, since `body` fills in crc while it runs.
    out[1] = crc;
    ssize_t w = write(fds[1], out, sizeof out);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(out[0] >= 0 && w == sizeof out ? 0 : 1);
  }
  // The parent has to drop its write end, or the read below would never see end of file if the
  // child died without writing.
  close(fds[1]);
  int64_t in[2] = {-1, 0};
  // Blocks until the child has finished its body. If nothing arrives, in[0] keeps its -1 and the
  // run counts as failed.
  ssize_t r = read(fds[0], in, sizeof in);
  const int64_t n = in[0];
  close(fds[0]);
  int status = 0;
  rusage ru{};
  // On Linux the usage covers the child and the descendants it waited for. For Gzip the CPU time
  // thus includes the shell, gzip and wc, and the peak is that of the largest single process, not
  // a sum.
  wait4(pid, &status, 0, &ru);
  run.wall = Now() - t0;
  run.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  // Linux reports ru_maxrss in KiB, hence the division by 1024 to get MiB.
  run.peak_mib = ru.ru_maxrss / 1024.0;
  run.ok = r == sizeof in && n >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.bytes = static_cast<uint64_t>(n);
  run.crc = static_cast<uint32_t>(in[1]);
  return run;
}

// The archive writer with `threads` compressing threads.
Run Writer(const std::string& pool, int64_t size, int threads) {
  return InChild([&](uint32_t* crc) -> int64_t {
    // Set after the fork, so the change stays in this child and the next run starts from the
    // parent's settings.
    meshgather::tarThreads = [threads] { return threads; };
    // One fixed time, so that every run writes the same tar stream and the
    // compressed bytes can be compared across thread counts.
    meshgather::tarNow = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    };
    uint64_t count = 0;
    // fs and count are declared before the writer and so are destroyed after it.
    CountingFs fs(&count, crc);
    auto w = meshgather::NewTarWriter(fs, "bundle.tar.gz");
    if (!w.ok()) return -1;
    LogReader reader(pool, size);
    if (auto e = w.value()->WriteFromReader("pod_logs/istio-system/istiod/discovery.log", reader,
                                            size)) {
      std::fprintf(stderr, "write: %s\n", e.message().c_str());
      return -1;
    }
    // count is read only after Close, so that bytes written while finishing the archive are
    // included.
    if (auto e = w.value()->Close()) {
      std::fprintf(stderr, "close: %s\n", e.message().c_str());
      return -1;
    }
    return static_cast<int64_t>(count);
  });
}

// gzip -6 on the same bytes, its output counted by wc.
Run Gzip(const std::string& pool, int64_t size) {
  // The CRC argument is left unused, so the gzip run reports 0 there and main compares only its
  // size.
  return InChild([&](uint32_t*) -> int64_t {
    char tmpl[] = "/tmp/tar_bench.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    // Only the unique name is needed; the shell opens the file again for its redirection.
    close(fd);
    FILE* gz = popen(("gzip -6 | wc -c > " + std::string(tmpl)).c_str(), "w");
    if (!gz) return -1;
    LogReader again(pool, size);
    char buf[65536];
    while (true) {
      auto r = again.Read(buf, sizeof buf);
      if (r.n > 0 && std::fwrite(buf, 1, r.n, gz) != r.n) return -1;
      if (r.eof) break;
    }
    // Closing the pipe tells gzip that the input has ended, and the wait ensures that wc has
    // written its number before the file is read.
    if (pclose(gz) != 0) return -1;
    FILE* f = std::fopen(tmpl, "r");
    long long n = -1;
    if (f) {
      if (std::fscanf(f, "%lld", &n) != 1) n = -1;
      std::fclose(f);
    }
    unlink(tmpl);
    return n;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--size-mib=", 0) == 0) {
      // 11 is the length of "--size-mib=", so atoll sees only the number.
      size_mib = std::atoll(a.c_str() + 11);
    } else {
      std::fprintf(stderr, "usage: %s [--size-mib=N]\n", argv[0]);
      return 2;
    }
  }
  const int64_t size = size_mib << 20;
  const std::string pool = MakePool();
  const double mib = static_cast<double>(size_mib);

  // InChild returns only after its child has exited, so the runs never compete with each other for
  // CPUs.
  Run one = Writer(pool, size, 1);
  Run two = Writer(pool, size, 2);
  Run gzip = Gzip(pool, size);
  if (!one.ok || !two.ok || !gzip.ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  auto row = [&](const char* what, const Run& r) {
    // The rate is uncompressed entry size over wall time, so all rows share the same numerator:
    // 1024 MiB in 8 s prints 128.0 MiB/s.
    std::printf("%-22s %7.2f s wall %7.2f s cpu %8.1f MiB/s %7.1f MiB peak %12" PRIu64 " bytes\n",
                what, r.wall, r.cpu, mib / r.wall, r.peak_mib, r.bytes);
  };
  std::printf("entry size:            %" PRId64 " MiB (log-like text), usable CPUs %d\n", size_mib,
              meshgather::UsableCpus());
  row("archive writer, 1 thr", one);
  row("archive writer, 2 thr", two);
  row("gzip -6", gzip);
  // Above 1 means two threads were faster: 10 s against 5 s prints 2.00.
  std::printf("2 threads vs 1:        %.2f (wall)   target >= 1.8\n", one.wall / two.wall);
  std::printf("1 thread vs gzip -6:   %.2f (wall)   2 threads vs gzip -6: %.2f (wall)\n",
              gzip.wall / one.wall, gzip.wall / two.wall);
  // Equal lengths alone would not show a difference in content, so the CRCs must agree as well.
  std::printf("same bytes on 1 and 2 threads: %s (CRC-32 %08x, %08x)\n",
              one.bytes == two.bytes && one.crc == two.crc ? "yes" : "NO", one.crc, two.crc);
  std::printf("size vs gzip -6:       %.4f   target <= 1.01\n",
              static_cast<double>(two.bytes) / static_cast<double>(gzip.bytes));
  std::printf(
      "peak RSS:              %.1f MiB (1 thread) target < 17, %.1f MiB (2 threads) target < 18\n",
      one.peak_mib, two.peak_mib);
  return 0;
}
