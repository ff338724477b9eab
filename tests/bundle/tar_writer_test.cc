// The bundle archive: every bundle is read back by programs that share no
// code with the writer (gzip, GNU tar, bsdtar, and libarchive in-process
// through the tests' bundle reader), and the header blocks are checked byte
// by byte.
#include "bundle/tar_writer.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/block_gzip.h"
#include "bundle/tar_format.h"
#include "testutil/bundle_reader.h"
#include "testutil/faulty_fs.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using testing::GunzipFile;
using ::testing::HasSubstr;
using testing::Inflate;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `cmd` through the shell and returns its exit status and stdout.
CommandResult Shell(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A reader over a string that hands out at most `chunk` bytes per call and
// reports the end together with the last bytes.
class StringReader : public Reader {
 public:
  StringReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    r.n = std::min({len, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, r.n);
    pos_ += r.n;
    r.eof = pos_ == data_.size();
    return r;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class TarWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    fs_ = NewOsFileSystem();
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::unique_ptr<TarWriter> Open(const std::string& path) {
    auto w = NewTarWriter(*fs_, path);
    EXPECT_OK(w);
    return w.ok() ? std::move(w).value() : nullptr;
  }

  // One line per member as the test reader sees it:
  // hex(name) size mode mtime type hex(content).
  static std::vector<std::string> Listing(const std::string& path) {
    Result<std::vector<testing::BundleEntry>> entries = testing::ReadBundle(path);
    EXPECT_OK(entries);
    std::vector<std::string> lines;
    if (!entries.ok()) return lines;
    for (const testing::BundleEntry& e : entries.value()) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "0o%o", static_cast<unsigned>(e.mode));
      lines.push_back(Hex(e.name) + " " + std::to_string(e.data.size()) + " " + mode + " " +
                      std::to_string(e.mtime) + " " + e.type + " " + Hex(e.data));
    }
    return lines;
  }

  testing::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<FileSystem> fs_;
  testing::ScopedSeam<decltype(tarNow)> clock_{tarNow};
  testing::ScopedSeam<decltype(tarThreads)> threads_{tarThreads};
};

std::chrono::system_clock::time_point At(int64_t secs, int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs) +
                                               std::chrono::milliseconds(ms));
}

// 2025-03-07T12:00:00Z
constexpr int64_t kNoon = 1741348800;

std::string Octal(int64_t v, size_t digits) {
  std::string s(digits, '0');
  for (size_t i = digits; i > 0 && v > 0; --i, v >>= 3) s[i - 1] = static_cast<char>('0' + (v & 7));
  return s;
}

std::string Field(const std::string& block, size_t off, size_t len) {
  return block.substr(off, len);
}

// Checks the fixed fields of a header block and its checksum.
void ExpectWellFormedHeader(const std::string& block, char type, bool dev_digits) {
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(block[156], type);
  EXPECT_EQ(Field(block, 257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(Field(block, 263, 2), "00");
  EXPECT_EQ(Field(block, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(Field(block, 116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(Field(block, 157, 100), std::string(100, '\0'));  // linkname
  EXPECT_EQ(Field(block, 265, 64), std::string(64, '\0'));    // uname, gname
  EXPECT_EQ(Field(block, 500, 12), std::string(12, '\0'));
  std::string dev = dev_digits ? std::string("0000000\0", 8) : std::string(8, '\0');
  EXPECT_EQ(Field(block, 329, 8), dev);
  EXPECT_EQ(Field(block, 337, 8), dev);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  EXPECT_EQ(Field(block, 148, 8), Octal(sum, 6) + std::string("\0 ", 2));
}

std::string NameField(const std::string& block) {
  std::string name = Field(block, 0, 100);
  return name.substr(0, name.find('\0'));
}

std::string PrefixField(const std::string& block) {
  std::string p = Field(block, 345, 155);
  return p.substr(0, p.find('\0'));
}

TEST_F(TarWriterTest, ArchiveLayoutByteByByte) {
  tarNow = [] { return At(kNoon, 250); };
  const std::string with_slash = std::string(40, 'd') + "/" + std::string(60, 'f');  // 101
  const std::string no_slash(101, 'n');
  const std::string non_ascii = "dir/h\xc3\xa9llo.txt";
  const std::string block_content(512, 'b');
  std::string path = Path("layout.tar.gz");
  auto w = Open(path);
  ASSERT_TRUE(w);
  ASSERT_OK(w->WriteBytes("empty", ""));
  ASSERT_OK(w->WriteBytes("block", block_content));
  ASSERT_OK(w->WriteBytes(with_slash, "x"));
  ASSERT_OK(w->WriteBytes(no_slash, "yy"));
  ASSERT_OK(w->WriteBytes(non_ascii, "zzz"));
  ASSERT_OK(w->Close());

  // The gzip member header, byte for byte.
  std::string raw = testing::ReadFileOrDie(path);
  ASSERT_GE(raw.size(), 18u);
  EXPECT_EQ(Hex(raw.substr(0, 10)), "1f8b08000000000000ff");

  std::string tar = GunzipFile(path);
  ASSERT_EQ(tar.size() % 512, 0u);
  size_t off = 0;
  auto next = [&] {
    std::string b = tar.substr(off, 512);
    off += 512;
    return b;
  };
  const std::string mtime = Octal(kNoon, 11) + std::string(1, '\0');

  // Empty entry: a header block alone.
  std::string h = next();
  ExpectWellFormedHeader(h, '0', true);
  EXPECT_EQ(NameField(h), "empty");
  EXPECT_EQ(Field(h, 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(Field(h, 124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(Field(h, 136, 12), mtime);

  // Exactly one block of content, no padding before the next header.
  h = next();
  ExpectWellFormedHeader(h, '0', true);
  EXPECT_EQ(NameField(h), "block");
  EXPECT_EQ(Field(h, 124, 12), std::string("00000001000\0", 12));
  EXPECT_EQ(next(), block_content);

  // 101 bytes with a slash: split into prefix and name.
  h = next();
  ExpectWellFormedHeader(h, '0', true);
  EXPECT_EQ(PrefixField(h), std::string(40, 'd'));
  EXPECT_EQ(NameField(h), std::string(60, 'f'));
  EXPECT_EQ(next(), "x" + std::string(511, '\0'));

  // 101 bytes without a slash: a pax header carries the name.
  h = next();
  ExpectWellFormedHeader(h, 'x', false);
  EXPECT_EQ(NameField(h), ("PaxHeaders.0/" + no_slash).substr(0, 100));
  EXPECT_EQ(Field(h, 100, 8), std::string("0000000\0", 8));
  EXPECT_EQ(Field(h, 136, 12), std::string("00000000000\0", 12));
  std::string record = "111 path=" + no_slash + "\n";
  EXPECT_EQ(Field(h, 124, 12),
            Octal(static_cast<int64_t>(record.size()), 11) + std::string(1, '\0'));
  EXPECT_EQ(next(), record + std::string(512 - record.size(), '\0'));
  h = next();
  ExpectWellFormedHeader(h, '0', true);
  EXPECT_EQ(NameField(h), no_slash.substr(0, 100));
  EXPECT_EQ(PrefixField(h), "");
  EXPECT_EQ(Field(h, 136, 12), mtime);
  EXPECT_EQ(next(), "yy" + std::string(510, '\0'));

  // Non-ASCII: pax path record, the ustar name without the other characters.
  h = next();
  ExpectWellFormedHeader(h, 'x', false);
  EXPECT_EQ(NameField(h), "dir/PaxHeaders.0/hllo.txt");
  record = "23 path=" + non_ascii + "\n";
  ASSERT_EQ(record.size(), 23u);
  EXPECT_EQ(next(), record + std::string(512 - record.size(), '\0'));
  h = next();
  ExpectWellFormedHeader(h, '0', true);
  EXPECT_EQ(NameField(h), "dir/hllo.txt");
  EXPECT_EQ(next(), "zzz" + std::string(509, '\0'));

  // Two zero blocks and nothing after them.
  EXPECT_EQ(tar.substr(off), std::string(1024, '\0'));

  // Independent readers agree on names, sizes, modes, times and contents.
  EXPECT_EQ(Shell("gzip -t '" + path + "' 2>&1").status, 0);
  EXPECT_EQ(Shell("tar -tvzf '" + path + "' > /dev/null").status, 0);
  CommandResult bsd = Shell("bsdtar -tf '" + path + "'");
  EXPECT_EQ(bsd.status, 0);
  EXPECT_EQ(bsd.output, "empty\nblock\n" + with_slash + "\n" + no_slash + "\n" + non_ascii + "\n");
  std::string t = std::to_string(kNoon);
  EXPECT_THAT(Listing(path),
              ::testing::ElementsAre(Hex("empty") + " 0 0o644 " + t + " 0 ",
                                     Hex("block") + " 512 0o644 " + t + " 0 " + Hex(block_content),
                                     Hex(with_slash) + " 1 0o644 " + t + " 0 " + Hex("x"),
                                     Hex(no_slash) + " 2 0o644 " + t + " 0 " + Hex("yy"),
                                     Hex(non_ascii) + " 3 0o644 " + t + " 0 " + Hex("zzz")));
}

// Text with runs of noise, in `n` bytes.
std::string Content(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s[i] = (i / 1000) % 5 == 0 ? static_cast<char>(x >> 24) : "abc de\n"[(x >> 16) % 7];
  }
  return s;
}

// A file handed over to the writer: its content, a read failure after
// `fail_at` bytes if asked for, and whether it was closed.
class HandedFile : public ReadCloser {
 public:
  HandedFile(std::string data, std::atomic<int>* closes, size_t fail_at = SIZE_MAX)
      : data_(std::move(data)), closes_(closes), fail_at_(fail_at) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    if (pos_ >= fail_at_) {
      r.err = Error::New("read spool: input/output error");
      return r;
    }
    r.n = std::min({len, data_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buf, data_.data() + pos_, r.n);
    pos_ += r.n;
    r.eof = pos_ == data_.size();
    return r;
  }
  Error Close() override {
    ++*closes_;
    return Error();
  }

 private:
  std::string data_;
  std::atomic<int>* closes_;
  size_t fail_at_;
  size_t pos_ = 0;
};

// Entries around the compressor's block size, written from memory, from a
// reader and handed over as files (one removed from its directory before
// the writer reads it): gzip, zlib and bsdtar read back exactly the tar
// stream, and the compressed bytes are the same for 1, 2 and 8 threads.
TEST_F(TarWriterTest, EntriesAroundTheBlockSizeRoundTripForEveryThreadCount) {
  tarNow = [] { return At(kNoon, 0); };
  const size_t kBlock = kGzipBlockSize;
  const std::vector<size_t> sizes = {
      0, 1, kBlock - 1, kBlock, kBlock + 1, 7 * kBlock + 3, 0, kBlock - 512, 2 * kBlock};
  std::vector<std::string> contents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(Content(sizes[i], static_cast<uint32_t>(i + 1)));
  }

  std::string first;
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    tarThreads = [threads] { return threads; };
    std::string path = Path("t" + std::to_string(threads) + ".tar.gz");
    auto w = Open(path);
    ASSERT_TRUE(w);
    std::atomic<int> closes{0};
    int handed = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string name = "e" + std::to_string(i);
      int64_t size = static_cast<int64_t>(sizes[i]);
      switch (i % 3) {
        case 0:
          ASSERT_OK(w->WriteBytes(name, contents[i]));
          break;
        case 1: {
          StringReader r(contents[i], 777);
          ASSERT_OK(w->WriteFromReader(name, r, size));
          break;
        }
        default: {
          std::string spool = Path("spool");
          testing::WriteFileOrDie(spool, contents[i]);
          auto f = fs_->OpenFile(spool, O_RDONLY, 0);
          ASSERT_OK(f);
          ASSERT_OK(w->WriteFromFile(name, std::move(f).value(), size));
          ASSERT_EQ(std::remove(spool.c_str()), 0);
          ++handed;
          auto h = std::make_unique<HandedFile>(contents[i], &closes);
          ASSERT_OK(w->WriteFromFile(name + "h", std::move(h), size));
          break;
        }
      }
    }
    ASSERT_OK(w->Close());
    EXPECT_EQ(closes, handed);
    std::string raw = testing::ReadFileOrDie(path);
    if (threads == 1) {
      first = raw;
      EXPECT_EQ(Hex(raw.substr(0, 10)), "1f8b08000000000000ff");
    } else {
      EXPECT_EQ(raw, first) << "the compressed bytes differ from one thread's";
    }
  }
  // The tar stream, built apart: each handed-over file twice, the second
  // copy named with an "h".
  std::string tar = Inflate(first);
  EXPECT_TRUE(GunzipFile(Path("t1.tar.gz")) == tar);
  std::string want;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::string> names = {"e" + std::to_string(i)};
    if (i % 3 == 2) names.push_back(names[0] + "h");
    for (const std::string& name : names) {
      want += BuildEntryHeader(name, static_cast<int64_t>(sizes[i]), kNoon);
      want += contents[i] + std::string((512 - sizes[i] % 512) % 512, '\0');
    }
  }
  want += std::string(1024, '\0');
  EXPECT_TRUE(tar == want) << "tar stream of " << tar.size() << " bytes, want " << want.size();
  std::string out = Path("x");
  std::filesystem::create_directory(out);
  ASSERT_EQ(Shell("cd '" + out + "' && bsdtar -xf '" + Path("t8.tar.gz") + "'").status, 0);
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(testing::ReadFileOrDie(out + "/e" + std::to_string(i)) == contents[i]) << i;
  }
}

TEST_F(TarWriterTest, MtimeRoundsToNearestSecondHalfUp) {
  struct Case {
    int64_t ms;
    int64_t want;
  } cases[] = {{500, kNoon + 1}, {499, kNoon}, {0, kNoon}, {999, kNoon + 1}};
  for (const Case& c : cases) {
    tarNow = [c] { return At(kNoon, c.ms); };
    std::string path = Path("mtime" + std::to_string(c.ms) + ".tar.gz");
    auto w = Open(path);
    ASSERT_TRUE(w);
    ASSERT_OK(w->WriteBytes("a", "1"));
    StringReader r("2", 4096);
    ASSERT_OK(w->WriteFromReader("b", r, 1));
    ASSERT_OK(w->Close());
    std::string tar = GunzipFile(path);
    std::string want = Octal(c.want, 11) + std::string(1, '\0');
    EXPECT_EQ(tar.substr(136, 12), want) << c.ms;
    EXPECT_EQ(tar.substr(1024 + 136, 12), want) << c.ms;
  }
}

TEST(TarFormatTest, LongNamesAndHugeSizes) {
  // Split rules: the slash must not be first, the prefix at most 155 bytes,
  // the rest 1 to 100 bytes.
  struct Case {
    std::string name;
    bool splits;
    std::string prefix;
  } cases[] = {
      {std::string(100, 'a'), false, ""},  // fits whole, nothing to split
      {"/" + std::string(100, 'a'), false, ""},
      {std::string(155, 'p') + "/" + std::string(100, 'n'), true, std::string(155, 'p')},
      {std::string(156, 'p') + "/n", false, ""},
      {std::string(50, 'p') + "/" + std::string(101, 'n'), false, ""},
      {std::string(101, 'n') + "/", false, ""},
      {"a/b/" + std::string(100, 'c'), true, "a/b"},
  };
  for (const Case& c : cases) {
    std::string prefix, rest;
    EXPECT_EQ(SplitUstarName(c.name, &prefix, &rest), c.splits) << c.name;
    if (c.splits) {
      EXPECT_EQ(prefix, c.prefix);
      EXPECT_EQ(prefix + "/" + rest, c.name);
    }
  }

  // The record length counts its own digits, also across a digit boundary.
  EXPECT_EQ(PaxRecord("path", "abc"), "12 path=abc\n");
  EXPECT_EQ(PaxRecord("path", std::string(90, 'x')), "99 path=" + std::string(90, 'x') + "\n");
  EXPECT_EQ(PaxRecord("path", std::string(91, 'x')), "101 path=" + std::string(91, 'x') + "\n");

  // 8 GiB does not fit 11 octal digits: a pax size record, records in key
  // order, and the ustar size field zero.
  const int64_t big = int64_t{8} << 30;
  std::string name = "big/" + std::string(120, 'n');
  std::string hdr = BuildEntryHeader(name, big, kNoon);
  ASSERT_EQ(hdr.size(), 3u * 512);
  EXPECT_EQ(hdr[156], 'x');
  std::string records = PaxRecord("path", name) + PaxRecord("size", "8589934592");
  EXPECT_EQ(hdr.substr(512, records.size()), records);
  EXPECT_EQ(hdr.substr(1024 + 124, 12), std::string("00000000000\0", 12));
  ExpectWellFormedHeader(hdr.substr(1024), '0', true);

  // Just below 8 GiB still fits the ustar header.
  hdr = BuildEntryHeader("fits", big - 1, kNoon);
  ASSERT_EQ(hdr.size(), 512u);
  EXPECT_EQ(hdr.substr(124, 12), std::string("77777777777\0", 12));
}

TEST(TarFormatTest, UnsafeNamesStayInsideTheArchiveRoot) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/etc/passwd", "etc/passwd"},
      {"//etc//cron.d/x", "etc/cron.d/x"},
      {"../evil", "evil"},
      {"a/../../b", "b"},
      {"../../../x/y", "x/y"},
      {"..", "_"},
      {"/", "_"},
      {"/../..", "_"},
      // Safe names are kept byte for byte, uncleaned.
      {"logs", "logs"},
      {"pod_logs/ns/pod/c.log", "pod_logs/ns/pod/c.log"},
      {"a/./b", "a/./b"},
      {"a//b", "a//b"},
      {"a/../b", "a/../b"},
      {"..a/b", "..a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeEntryName(c.in), c.out) << c.in;
}

TEST_F(TarWriterTest, UnsafeNamesAreRewrittenInTheBundle) {
  std::string path = Path("unsafe.tar.gz");
  auto w = Open(path);
  ASSERT_TRUE(w);
  ASSERT_OK(w->WriteBytes("../escape", "1"));
  ASSERT_OK(w->WriteBytes("/abs/" + std::string(120, 'x'), "2"));
  ASSERT_OK(w->Close());
  CommandResult r = Shell("bsdtar -tf '" + path + "'");
  EXPECT_EQ(r.output, "escape\nabs/" + std::string(120, 'x') + "\n");
  std::string out = Path("out");
  std::filesystem::create_directory(out);
  EXPECT_EQ(Shell("cd '" + out + "' && bsdtar -xf '" + path + "'").status, 0);
  EXPECT_TRUE(std::filesystem::exists(out + "/escape"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape"));
}

TEST_F(TarWriterTest, ReaderDeliveringDataWithEndOfInput) {
  std::string path = Path("reader.tar.gz");
  auto w = Open(path);
  ASSERT_TRUE(w);
  // All at once with the end report, then in odd pieces across the 4096-byte
  // buffer.
  StringReader once("hello", 4096);
  ASSERT_OK(w->WriteFromReader("once", once, 5));
  std::string big(10000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  StringReader pieces(big, 777);
  ASSERT_OK(w->WriteFromReader("pieces", pieces, static_cast<int64_t>(big.size())));
  ASSERT_OK(w->Close());
  auto listing = Listing(path);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_THAT(listing[0], ::testing::EndsWith(" " + Hex("hello")));
  EXPECT_THAT(listing[1], ::testing::EndsWith(" " + Hex(big)));
}

TEST_F(TarWriterTest, TooLongContentIsCutAndTheStreamGoesOn) {
  std::string path = Path("long.tar.gz");
  auto w = Open(path);
  ASSERT_TRUE(w);
  StringReader r("0123456789", 4096);
  Error e = w->WriteFromReader("long", r, 4);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("too long"));
  ASSERT_OK(w->WriteBytes("next", "ok"));
  ASSERT_OK(w->Close());
  auto listing = Listing(path);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_THAT(listing[0], ::testing::StartsWith(Hex("long") + " 4 0o644 "));
  EXPECT_THAT(listing[0], ::testing::EndsWith(" 0 " + Hex("0123")));
  EXPECT_THAT(listing[1], ::testing::EndsWith(" " + Hex("ok")));
}

TEST_F(TarWriterTest, TooShortContentFailsTheNextHeaderAndClose) {
  std::string path = Path("short.tar.gz");
  auto w = Open(path);
  ASSERT_TRUE(w);
  StringReader r("abcd", 4096);
  ASSERT_OK(w->WriteFromReader("short", r, 10));
  Error next = w->WriteBytes("next", "x");
  ASSERT_TRUE(next);
  EXPECT_THAT(next.message(), HasSubstr("6 bytes"));
  Error again = w->WriteBytes("again", "x");
  EXPECT_THAT(again.message(), HasSubstr("6 bytes"));
  Error close = w->Close();
  ASSERT_TRUE(close);
  EXPECT_THAT(close.message(), HasSubstr("6 bytes"));
}

// The bundle's name holds a finished archive or nothing: the archive grows
// as "<name>.partial", is published by Close without replacing anything,
// and is removed when it fails or is dropped unfinished.
TEST_F(TarWriterTest, PublishedWholeOrNotAtAll) {
  std::string path = Path("b.tar.gz");
  std::string partial = path + ".partial";
  {
    auto w = Open(path);
    ASSERT_TRUE(w);
    ASSERT_OK(w->WriteBytes("logs", "line\n"));
    EXPECT_TRUE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_OK(w->Close());
  }
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(Listing(path).size(), 1u);
  std::filesystem::remove(path);
  {
    auto w = Open(path);  // dropped without Close
    ASSERT_TRUE(w);
    ASSERT_OK(w->WriteBytes("logs", "line\n"));
  }
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto w = Open(path);  // fails: an entry shorter than declared
    ASSERT_TRUE(w);
    StringReader r("short", 4096);
    ASSERT_OK(w->WriteFromReader("short", r, 100));
    EXPECT_THAT(w->Close().message(), HasSubstr("95 bytes"));
  }
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// An older file of the bundle's name is never replaced nor emptied.
TEST_F(TarWriterTest, NeverReplacesAnOlderFile) {
  std::string path = Path("old.tar.gz");
  testing::WriteFileOrDie(path, "older");
  auto w = NewTarWriter(*fs_, path);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open " + path + ": file exists");
  EXPECT_TRUE(w.error().Is(ErrorKind::kExist));
  // Appearing while the archive is written, it still wins.
  std::string later = Path("later.tar.gz");
  auto opened = NewTarWriter(*fs_, later);
  ASSERT_OK(opened);
  testing::WriteFileOrDie(later, "later");
  Error e = (*opened)->Close();
  EXPECT_EQ(e.message(), "rename " + later + ".partial " + later + ": file exists");
  EXPECT_EQ(testing::ReadFileOrDie(path), "older");
  EXPECT_EQ(testing::ReadFileOrDie(later), "later");
  EXPECT_FALSE(std::filesystem::exists(later + ".partial"));
}

TEST_F(TarWriterTest, NewFileIsMode0644) {
  mode_t old = umask(022);
  std::string path = Path("mode.tar.gz");
  auto w = Open(path);
  umask(old);
  ASSERT_TRUE(w);
  ASSERT_OK(w->Close());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(TarWriterTest, NeverWritesThroughASymbolicLink) {
  std::string victim = Path("victim");
  {
    std::ofstream v(victim);
    v << "precious";
  }
  std::string path = Path("istio_bundle.tar.gz");
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  auto w = NewTarWriter(*fs_, path);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open " + path + ": too many levels of symbolic links");
  EXPECT_EQ(testing::ReadFileOrDie(victim), "precious");
}

TEST_F(TarWriterTest, MissingDirectoryGivesTheOpenFailureUnchanged) {
  std::string path = Path("nope/b.tar.gz");
  auto w = NewTarWriter(*fs_, path);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(w.error().Is(ErrorKind::kNotExist));
}

// The archive's file on the test file system, in a directory of its own;
// the file system keeps what the file took.
struct FaultyDisk {
  FaultyDisk() { fs.keep_written = true; }
  std::string bundle() const { return dir.path() + "/b.tar.gz"; }
  // What a write past the room says.
  std::string full() const {
    return "write " + bundle() + kPartialSuffix + ": no space left on device";
  }
  testing::TempDir dir;
  testing::FaultyFileSystem fs;
};

std::string Incompressible(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(TarWriterFaultTest, OpensWithTruncateAndNoFollow) {
  FaultyDisk disk;
  auto w = NewTarWriter(disk.fs, disk.bundle());
  ASSERT_OK(w);
  EXPECT_EQ(disk.fs.open_flags, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  EXPECT_EQ(disk.fs.open_perm, 0644u);
  ASSERT_OK(w.value()->Close());
  EXPECT_EQ(disk.fs.closes(), 1);
  EXPECT_EQ(Hex(disk.fs.written().substr(0, 10)), "1f8b08000000000000ff");
}

TEST(TarWriterFaultTest, FileFailureIsStickyAndCloseStopsAtTheTarStream) {
  // One thread compresses each block as soon as the next one starts, so
  // the failure comes back from the write that filled the disk.
  testing::ScopedSeam one(tarThreads, [] { return 1; });
  FaultyDisk disk;
  auto opened = NewTarWriter(disk.fs, disk.bundle());
  ASSERT_OK(opened);
  auto& w = opened.value();
  disk.fs.fail_write = true;
  // More than the compressor's output buffer, so the file is written.
  Error first = w->WriteBytes("big", Incompressible(256 * 1024));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.message(), disk.full());
  int writes = disk.fs.writes();
  EXPECT_EQ(writes, 1);
  disk.fs.fail_write = false;  // the failure stays even when the disk recovers
  EXPECT_EQ(w->WriteBytes("next", "x").message(), first.message());
  StringReader r("y", 4096);
  EXPECT_EQ(w->WriteFromReader("next2", r, 1).message(), first.message());
  EXPECT_EQ(w->Close().message(), first.message());
  EXPECT_EQ(disk.fs.writes(), writes);  // no trailer was attempted
  EXPECT_EQ(disk.fs.closes(), 0);       // the file was not closed
}

TEST(TarWriterFaultTest, CompressorFailureOnCloseLeavesTheFileOpen) {
  FaultyDisk disk;
  auto opened = NewTarWriter(disk.fs, disk.bundle());
  ASSERT_OK(opened);
  auto& w = opened.value();
  ASSERT_OK(w->WriteBytes("small", "fits the compressor's buffer"));
  EXPECT_EQ(disk.fs.writes(), 0);
  disk.fs.fail_write = true;
  Error e = w->Close();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), disk.full());
  EXPECT_EQ(disk.fs.closes(), 0);
}

// The file fills up in the middle of an entry while further entries wait
// and blocks are being compressed: the file's failure comes back from a
// later call, then from every call after it, Close included; every file
// handed over is closed and nothing hangs.
TEST(TarWriterFaultTest, FileFailingMidEntryWithWorkQueued) {
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    testing::ScopedSeam scoped(tarThreads, [n = threads] { return n; });
    FaultyDisk disk;
    disk.fs.room = 600 * 1024;
    auto opened = NewTarWriter(disk.fs, disk.bundle());
    ASSERT_OK(opened);
    auto& w = opened.value();
    std::atomic<int> closes{0};
    std::vector<Error> results;
    for (int i = 0; i < 6; ++i) {
      auto f = std::make_unique<HandedFile>(Incompressible(256 * 1024), &closes);
      results.push_back(w->WriteFromFile("log" + std::to_string(i), std::move(f), 256 * 1024));
    }
    results.push_back(w->Flush());
    results.push_back(w->WriteBytes("logs", "x"));
    StringReader r("y", 4096);
    results.push_back(w->WriteFromReader("more", r, 1));
    results.push_back(w->Close());
    size_t first = 0;
    while (first < results.size() && !results[first]) ++first;
    ASSERT_LE(first, 6u) << "the failure shows by the Flush at the latest";
    for (size_t i = first; i < results.size(); ++i) {
      EXPECT_EQ(results[i].message(), disk.full()) << i;
    }
    EXPECT_EQ(closes, 6);
    EXPECT_EQ(disk.fs.closes(), 0);
  }
}

// The last write, the one with the trailer, fails during Close while
// blocks are still in flight: Close returns it and leaves the file open.
TEST(TarWriterFaultTest, FileFailingAtCloseWithBlocksInFlight) {
  auto run = [](int threads, int64_t room, FaultyDisk* disk) {
    testing::ScopedSeam scoped(tarThreads, [n = threads] { return n; });
    disk->fs.room = room;
    auto opened = NewTarWriter(disk->fs, disk->bundle());
    EXPECT_OK(opened);
    std::atomic<int> closes{0};
    for (int i = 0; i < 3; ++i) {
      auto f = std::make_unique<HandedFile>(Incompressible(300 * 1024), &closes);
      EXPECT_OK(opened.value()->WriteFromFile("log" + std::to_string(i), std::move(f), 300 * 1024));
    }
    return opened.value()->Close();
  };
  testing::ScopedSeam clock(tarNow, [] { return At(kNoon, 0); });
  FaultyDisk whole;
  ASSERT_OK(run(1, INT64_MAX, &whole));
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    FaultyDisk disk;
    const std::string all = whole.fs.written();
    Error e = run(threads, static_cast<int64_t>(all.size()) - 4, &disk);
    EXPECT_EQ(e.message(), disk.full());
    EXPECT_EQ(disk.fs.closes(), 0);
    const std::string got = disk.fs.written();
    EXPECT_TRUE(got == all.substr(0, got.size()));
  }
}

// A handed-over file that fails to read: the read failure comes back from
// the next call, and the incomplete entry fails the calls after it as a
// short entry does.
TEST(TarWriterFaultTest, HandedFileFailingToRead) {
  testing::ScopedSeam two(tarThreads, [] { return 2; });
  FaultyDisk disk;
  auto opened = NewTarWriter(disk.fs, disk.bundle());
  ASSERT_OK(opened);
  auto& w = opened.value();
  std::atomic<int> closes{0};
  ASSERT_OK(w->WriteFromFile(
      "bad", std::make_unique<HandedFile>(std::string(5000, 'a'), &closes, 3000), 5000));
  EXPECT_EQ(w->Flush().message(), "read spool: input/output error");
  EXPECT_THAT(w->WriteBytes("next", "x").message(), HasSubstr("2000 bytes"));
  EXPECT_THAT(w->Close().message(), HasSubstr("2000 bytes"));
  EXPECT_EQ(closes, 1);
}

// Dropped without Close while entries wait and blocks are compressed: the
// waiting files are closed, nothing hangs.
TEST(TarWriterFaultTest, DroppedWithWorkQueued) {
  testing::ScopedSeam eight(tarThreads, [] { return 8; });
  FaultyDisk disk;
  std::atomic<int> closes{0};
  {
    auto opened = NewTarWriter(disk.fs, disk.bundle());
    ASSERT_OK(opened);
    for (int i = 0; i < 3; ++i) {
      auto f = std::make_unique<HandedFile>(Incompressible(2 << 20), &closes);
      ASSERT_OK(opened.value()->WriteFromFile("log" + std::to_string(i), std::move(f), 2 << 20));
    }
  }
  EXPECT_EQ(closes, 3);
}

// A real full disk: a small tmpfs fills while logs are handed over.
TEST(TarWriterFaultTest, FullDiskWithWorkQueued) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TempDir dir;
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  testing::TempDir spool_dir;
  auto fs = NewOsFileSystem();
  for (int threads : {1, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    testing::ScopedSeam scoped(tarThreads, [n = threads] { return n; });
    std::string bundle = dir.path() + "/b" + std::to_string(threads) + ".tar.gz";
    auto opened = NewTarWriter(*fs, bundle);
    ASSERT_OK(opened);
    auto& w = opened.value();
    Error first;
    for (int i = 0; i < 4 && !first; ++i) {
      std::string spool = spool_dir.path() + "/pod";
      testing::WriteFileOrDie(spool, Incompressible(512 * 1024));
      auto f = fs->OpenFile(spool, O_RDONLY, 0);
      ASSERT_OK(f);
      first = w->WriteFromFile("log" + std::to_string(i), std::move(f).value(), 512 * 1024);
      ASSERT_EQ(std::remove(spool.c_str()), 0);
    }
    if (!first) first = w->Flush();
    ASSERT_TRUE(first);
    EXPECT_THAT(first.message(), HasSubstr("no space left on device"));
    EXPECT_EQ(w->WriteBytes("logs", "x").message(), first.message());
    EXPECT_EQ(w->Close().message(), first.message());
    w.reset();
    std::filesystem::remove(bundle);
  }
}

}  // namespace
}  // namespace meshgather
