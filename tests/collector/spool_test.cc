// Spool files: unlinked at once, and in memory where the disk fails them.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/fakes.h"
#include "collector/spool.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather::testing {
namespace {

// The operating system's files, whose writes fail once `room` bytes are in
// (room < 0: no file can be made at all).
struct SmallDisk : FaultyFileSystem {
  explicit SmallDisk(long bytes) { room = bytes; }
};

std::string ReadAll(File& f) {
  EXPECT_OK(f.SeekStart());
  std::string out;
  char buf[7];
  while (true) {
    ReadResult r = f.Read(buf, sizeof buf);
    out.append(buf, r.n);
    EXPECT_OK(r.err);
    if (r.eof || r.err) return out;
  }
}

// Each test in a directory of its own, made the working directory.
class SpoolTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  Logger logger_{std::make_shared<RecordingHandler>()};
};

TEST_F(SpoolTest, UnlinkedAtOnceAndInMemoryWhereTheDiskFails) {
  for (long room : {1000L, 10L, 0L, -1L}) {
    SCOPED_TRACE("room " + std::to_string(room));
    SmallDisk disk(room);
    std::unique_ptr<File> spool = NewSpool(disk, logger_, "podList-");
    // Nothing in the directory, ever.
    EXPECT_TRUE(ListDir(dir_.path()).empty());
    if (room >= 0) {
      ASSERT_EQ(disk.removed.size(), 1u);
      EXPECT_EQ(disk.removed[0].rfind("podList-", 0), 0u) << disk.removed[0];
    }
    EXPECT_OK(spool->Write("0123456789"));
    EXPECT_OK(spool->Write("abcdef"));
    EXPECT_EQ(ReadAll(*spool), "0123456789abcdef");
    EXPECT_OK(spool->Write("!"));
    EXPECT_EQ(ReadAll(*spool), "0123456789abcdef!");
    EXPECT_OK(spool->Close());
  }
}

// A spool given memory holds its first bytes there and makes its file only
// once more come; where no file can be made or the disk takes too little,
// it holds all in memory. The memory keeps its capacity for the next spool,
// which starts empty.
TEST_F(SpoolTest, FirstBytesInTheCallersMemory) {
  struct Case {
    long room;        // of the disk (-1: no file at all)
    size_t capacity;  // of the memory
    bool file;        // a file is made
  };
  for (const Case& c : {Case{1000, 64, false}, Case{1000, 12, true}, Case{1000, 0, true},
                        Case{-1, 12, false}, Case{5, 12, true}}) {
    SCOPED_TRACE("room " + std::to_string(c.room) + ", capacity " + std::to_string(c.capacity));
    SmallDisk disk(c.room);
    std::string memory;
    memory.reserve(c.capacity);
    const size_t capacity = memory.capacity();
    memory = "stale";
    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<File> spool = NewSpool(disk, logger_, "resourceList-", &memory);
      EXPECT_OK(spool->Write("0123456789"));
      EXPECT_EQ(ReadAll(*spool), "0123456789");
      EXPECT_OK(spool->Write("abcdef"));
      EXPECT_OK(spool->Write("!"));
      EXPECT_EQ(ReadAll(*spool), "0123456789abcdef!");
      EXPECT_TRUE(ListDir(dir_.path()).empty());
      EXPECT_OK(spool->Close());
      EXPECT_EQ(disk.removed.size(), c.file ? static_cast<size_t>(round + 1) : 0u);
      EXPECT_EQ(memory.capacity(), capacity);
    }
  }
}

// A spool becomes an entry of the archive with its first `size` bytes,
// whether they are still in memory or in a file; the spool is closed and
// the memory left empty, with its capacity, for the next one.
TEST_F(SpoolTest, WrittenIntoTheArchiveWhereverItsBytesAre) {
  struct Case {
    long room;        // of the disk (-1: no file at all)
    size_t capacity;  // of the memory (0: none given)
    int64_t size;     // of the entry
  };
  for (const Case& c : {Case{1000, 64, 17}, Case{1000, 64, 10}, Case{1000, 12, 17},
                        Case{1000, 0, 17}, Case{-1, 12, 17}, Case{-1, 0, 10}}) {
    SCOPED_TRACE("room " + std::to_string(c.room) + ", capacity " + std::to_string(c.capacity) +
                 ", size " + std::to_string(c.size));
    SmallDisk disk(c.room);
    std::string memory;
    memory.reserve(c.capacity);
    const size_t capacity = memory.capacity();
    auto new_spool = [&] {
      return c.capacity > 0 ? NewSpool(disk, logger_, "resourceYAML-", &memory)
                            : NewSpool(disk, logger_, "resourceYAML-");
    };
    std::unique_ptr<File> spool = new_spool();
    EXPECT_OK(spool->Write("0123456789"));
    EXPECT_OK(spool->Write("abcdef!"));
    FakeTarWriter archive;
    EXPECT_OK(WriteSpooled(archive, "k8s_resources/x.yaml", std::move(spool), c.size));
    ASSERT_NE(archive.Content("k8s_resources/x.yaml"), nullptr);
    EXPECT_EQ(*archive.Content("k8s_resources/x.yaml"),
              std::string("0123456789abcdef!").substr(0, static_cast<size_t>(c.size)));
    EXPECT_TRUE(memory.empty());
    EXPECT_EQ(memory.capacity(), capacity);

    // The archive's failure comes back as it is.
    std::unique_ptr<File> again = new_spool();
    EXPECT_OK(again->Write("0123456789abcdef!"));
    archive.fail_all = true;
    Error err = WriteSpooled(archive, "k8s_resources/y.yaml", std::move(again), c.size);
    EXPECT_EQ(err.message(), "archive write failed: k8s_resources/y.yaml");
    EXPECT_TRUE(memory.empty());
  }
}

}  // namespace
}  // namespace meshgather::testing
