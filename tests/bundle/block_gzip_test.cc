// The blocked gzip layer: streams around the block size round-trip through
// zlib and gzip(1), the bytes are the same for every thread count and every
// way of cutting the writes, and failures of the file are kept.
#include "bundle/block_gzip.h"

#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/cpus.h"
#include "testutil/memory_file.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sanitizers.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using testing::Inflate;

constexpr size_t kBlock = kGzipBlockSize;

// Log-like text with stretches of noise, so that blocks both find matches
// in the previous block's tail and have to store incompressible runs.
std::string Sample(size_t n, uint32_t seed = 7) {
  std::string s;
  s.reserve(n);
  uint32_t x = seed;
  auto rnd = [&x] {
    x = x * 1103515245 + 12345;
    return x >> 8;
  };
  while (s.size() < n) {
    if (rnd() % 16 == 0) {
      for (int i = 0; i < 3000 && s.size() < n; ++i) s += static_cast<char>(rnd());
    } else {
      char line[160];
      int len =
          std::snprintf(line, sizeof line,
                        "2025-03-07T12:%02u:%02u.%03uZ info envoy upstream %u \"GET /r/%u\" 200\n",
                        rnd() % 60, rnd() % 60, rnd() % 1000, rnd() % 50, rnd() % 300);
      s.append(line, std::min(static_cast<size_t>(len), n - s.size()));
    }
  }
  return s;
}

std::string Compress(const std::string& data, int threads, size_t piece) {
  auto out = std::make_shared<testing::RecordingWriter>();
  auto gz = BlockGzipWriter::New(out, threads);
  EXPECT_OK(gz);
  for (size_t off = 0; off < data.size(); off += piece) {
    EXPECT_OK((*gz)->Write(std::string_view(data).substr(off, piece)));
  }
  EXPECT_OK((*gz)->Close());
  return out->data();
}

uint32_t Le32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[off + i]);
  return v;
}

TEST(BlockGzipTest, StreamsAroundTheBlockSizeRoundTripAndMatchForEveryThreadCount) {
  const std::string data = Sample(5 * kBlock + 17);
  for (size_t size :
       {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 5 * kBlock + 17}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string in = data.substr(0, size);
    const std::string one = Compress(in, 1, in.size() + 1);
    ASSERT_GE(one.size(), 18u);
    EXPECT_EQ(one.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(Le32(one, one.size() - 8),
              crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
    EXPECT_EQ(Le32(one, one.size() - 4), in.size());
    EXPECT_EQ(Inflate(one), in);
    EXPECT_EQ(testing::Gunzip(one), in);
    for (int threads : {2, 8}) {
      // Odd pieces and whole-stream writes cut the same blocks.
      for (size_t piece : {size_t{4093}, in.size() + 1}) {
        EXPECT_EQ(Compress(in, threads, piece), one) << threads << " threads, pieces of " << piece;
      }
    }
  }
}

// A tail written with odd and with even pending bits: whichever way a block
// ends, the next one starts on a byte boundary (both gzip readers agree).
TEST(BlockGzipTest, BlocksOfManyKindsConcatenate) {
  std::string in;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::string part =
        seed % 3 == 0 ? std::string(kBlock / 2 + seed, 'z') : Sample(kBlock / 2 + seed * 97, seed);
    in += part;
  }
  std::string gz = Compress(in, 2, 1000);
  EXPECT_EQ(Inflate(gz), in);
  EXPECT_EQ(testing::Gunzip(gz), in);
  EXPECT_EQ(Compress(in, 1, in.size()), gz);
}

TEST(BlockGzipTest, FileFailureIsKeptWithBlocksInFlight) {
  const std::string in = Sample(40 * kBlock);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    auto out = std::make_shared<testing::RecordingWriter>();
    out->set_room(3 * kBlock);  // mid-stream, with later blocks queued
    auto gz = BlockGzipWriter::New(out, threads);
    ASSERT_OK(gz);
    Error first;
    for (size_t off = 0; off < in.size() && !first; off += 5000) {
      first = (*gz)->Write(std::string_view(in).substr(off, 5000));
    }
    if (!first) first = (*gz)->Close();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.message(), "write mem: no space left on device");
    int writes = out->writes();
    EXPECT_EQ((*gz)->Write("more").message(), first.message());
    EXPECT_EQ((*gz)->Close().message(), first.message());
    EXPECT_EQ(out->writes(), writes) << "nothing is written after the failure";
  }
}

TEST(BlockGzipTest, DroppedWithBlocksInFlight) {
  const std::string in = Sample(20 * kBlock);
  for (int threads : {2, 8}) {
    auto out = std::make_shared<testing::RecordingWriter>();
    auto gz = BlockGzipWriter::New(out, threads);
    ASSERT_OK(gz);
    ASSERT_OK((*gz)->Write(in));
    // Destroyed without Close: the workers stop, nothing hangs or leaks.
  }
}

// 1 GiB (8,192 blocks) through 8 threads, inflated as it comes. Short
// repeating text keeps it quick; still too slow under sanitizers.
TEST(BlockGzipTest, OneGibStream) {
  if (testing::kSanitized) GTEST_SKIP() << "too slow under sanitizers";
  const std::string pool = Sample(4093, 3);
  const size_t total = size_t{1} << 30;
  struct Inflating : Writer {
    Inflating() { inflateInit2(&zs, 16 + MAX_WBITS); }
    ~Inflating() override { inflateEnd(&zs); }
    Error Write(std::string_view data) override {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      while (zs.avail_in > 0 && rc == Z_OK) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t n = sizeof buf - zs.avail_out;
        for (size_t i = 0; i < n && same;) {
          size_t at = (out + i) % pool->size();
          size_t k = std::min(n - i, pool->size() - at);
          same = std::memcmp(buf + i, pool->data() + at, k) == 0;
          i += k;
        }
        out += n;
      }
      return Error();
    }
    z_stream zs{};
    unsigned char buf[1 << 16];
    int rc = Z_OK;
    size_t out = 0;
    bool same = true;
    const std::string* pool = nullptr;
  };
  auto sink = std::make_shared<Inflating>();
  sink->pool = &pool;
  auto gz = BlockGzipWriter::New(sink, 8);
  ASSERT_OK(gz);
  for (size_t done = 0; done < total;) {
    size_t off = done % pool.size();
    size_t n = std::min(pool.size() - off, total - done);
    ASSERT_OK((*gz)->Write(std::string_view(pool).substr(off, n)));
    done += n;
  }
  ASSERT_OK((*gz)->Close());
  EXPECT_EQ(sink->rc, Z_STREAM_END);
  EXPECT_EQ(sink->out, total);
  EXPECT_TRUE(sink->same);
}

class CgroupTest : public ::testing::Test {
 protected:
  void Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_.path() + rel).parent_path());
    testing::WriteFileOrDie(root_.path() + rel, text);
  }
  int Limit(const std::string& self) { return CgroupCpuLimit(self, root_.path()); }
  testing::TempDir root_;
};

TEST_F(CgroupTest, QuotasOfVersionTwoAndOne) {
  // Version 2: no limit, a fraction rounded up, the smaller of own and parent.
  Put("/cpu.max", "max 100000\n");
  Put("/kubepods/pod1/cpu.max", "max 100000\n");
  EXPECT_EQ(Limit("0::/kubepods/pod1\n"), 0);
  Put("/kubepods/pod1/cpu.max", "150000 100000\n");
  EXPECT_EQ(Limit("0::/kubepods/pod1\n"), 2);
  Put("/kubepods/cpu.max", "100000 100000\n");
  EXPECT_EQ(Limit("0::/kubepods/pod1\n"), 1);
  // A namespaced view: the path does not exist under the mount, its root counts.
  Put("/cpu.max", "300000 100000\n");
  EXPECT_EQ(Limit("0::/elsewhere/x\n"), 3);

  // Version 1, controller mounted as "cpu,cpuacct"; -1 is no limit.
  testing::TempDir v1;
  auto put1 = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(v1.path() + rel).parent_path());
    testing::WriteFileOrDie(v1.path() + rel, text);
  };
  put1("/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  put1("/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  put1("/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  put1("/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  const std::string self = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n";
  EXPECT_EQ(CgroupCpuLimit(self, v1.path()), 0);
  put1("/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n");
  EXPECT_EQ(CgroupCpuLimit(self, v1.path()), 3);
  EXPECT_EQ(CgroupCpuLimit("junk\n4:cpuacct:/docker/abc\n", v1.path()), 0);

  EXPECT_GE(UsableCpus(), 1);
}

}  // namespace
}  // namespace meshgather
