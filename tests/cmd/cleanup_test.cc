#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "cmd/cmd.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Forwards to another OSInterface and records every call.
class RecordingOS : public OSInterface {
 public:
  explicit RecordingOS(std::shared_ptr<OSInterface> inner) : inner_(std::move(inner)) {}
  Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override {
    calls.push_back("ReadDir " + dir);
    return inner_->ReadDir(dir);
  }
  Error Remove(const std::string& path) override {
    calls.push_back("Remove " + path);
    return inner_->Remove(path);
  }
  Strings calls;

 private:
  std::shared_ptr<OSInterface> inner_;
};

// A scripted directory: the listing it gives and the paths that fail.
class FakeOS : public OSInterface {
 public:
  Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override {
    calls.push_back("ReadDir " + dir);
    if (listError) return listError;
    return entries;
  }
  Error Remove(const std::string& path) override {
    calls.push_back("Remove " + path);
    if (failPaths.count(path)) return Error::FromErrno("remove", path, EACCES);
    return Error();
  }
  std::vector<DirEntry> entries;
  Error listError;
  std::set<std::string> failPaths;
  Strings calls;
};

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }
  void Touch(const std::string& rel) { std::ofstream(root_ + "/" + rel) << "x"; }
  // The names left in `rel` (recursively), sorted.
  Strings Left(const std::string& rel = "") {
    Strings names;
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/" + rel)) {
      names.push_back(e.path().lexically_relative(root_ + "/" + rel).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir tmp_;
  std::string root_;
  testing::ScopedSeam<decltype(osInterface)> os_{osInterface};
  testing::ScopedSeam<std::string> dir_{dirFlag};
};

TEST_F(CleanupTest, RemovesOnlyRegularFilesNamedLikeBundles) {
  Touch("istio_bundle_2025-01-02T03-04-05.tar.gz");
  Touch("istio_bundle_2024-12-31T23-59-59.tar.gz");
  Touch("istio_bundle_");
  Touch("istio_bundle_notes.txt");
  Touch("ISTIO_BUNDLE_2025-01-02T03-04-05.tar.gz");
  Touch("istio_bundl");
  Touch("my_istio_bundle_x.tar.gz");
  Touch("target.tar.gz");
  fs::create_directory(root_ + "/istio_bundle_dir.tar.gz");
  Touch("istio_bundle_dir.tar.gz/istio_bundle_inner.tar.gz");
  fs::create_symlink("target.tar.gz", root_ + "/istio_bundle_link.tar.gz");
  fs::create_symlink("missing", root_ + "/istio_bundle_dangling");
  ASSERT_EQ(mkfifo((root_ + "/istio_bundle_fifo").c_str(), 0600), 0);

  auto recorder = std::make_shared<RecordingOS>(std::make_shared<osWrapper>());
  osInterface = recorder;
  dirFlag = root_ + "//";
  ASSERT_OK(runCleanup(Context()));

  EXPECT_EQ(Left(),
            (Strings{"ISTIO_BUNDLE_2025-01-02T03-04-05.tar.gz", "istio_bundl",
                     "istio_bundle_dangling", "istio_bundle_dir.tar.gz",
                     "istio_bundle_dir.tar.gz/istio_bundle_inner.tar.gz", "istio_bundle_fifo",
                     "istio_bundle_link.tar.gz", "my_istio_bundle_x.tar.gz", "target.tar.gz"}));
  // Listed unchanged, removed by cleaned paths in ascending name order.
  EXPECT_EQ(recorder->calls,
            (Strings{"ReadDir " + root_ + "//", "Remove " + root_ + "/istio_bundle_",
                     "Remove " + root_ + "/istio_bundle_2024-12-31T23-59-59.tar.gz",
                     "Remove " + root_ + "/istio_bundle_2025-01-02T03-04-05.tar.gz",
                     "Remove " + root_ + "/istio_bundle_notes.txt"}));
}

TEST_F(CleanupTest, DirectoryWithoutBundlesIsNoFailure) {
  dirFlag = root_;
  EXPECT_OK(runCleanup(Context()));
  Touch("unrelated");
  EXPECT_OK(runCleanup(Context()));
  EXPECT_EQ(Left(), Strings{"unrelated"});
}

TEST_F(CleanupTest, ListsTheDirectoryAsGivenButRemovesByCleanedPath) {
  fs::create_directory(root_ + "/a");
  fs::create_directory(root_ + "/b");
  Touch("b/istio_bundle_1.tar.gz");
  auto recorder = std::make_shared<RecordingOS>(std::make_shared<osWrapper>());
  osInterface = recorder;
  dirFlag = root_ + "/a/../b";
  ASSERT_OK(runCleanup(Context()));
  EXPECT_EQ(recorder->calls, (Strings{"ReadDir " + root_ + "/a/../b",
                                      "Remove " + root_ + "/b/istio_bundle_1.tar.gz"}));
  EXPECT_EQ(Left(), (Strings{"a", "b"}));
}

TEST_F(CleanupTest, ListingFailuresNameTheDirectory) {
  struct Case {
    std::string dir;
    std::string want;
  };
  Touch("file");
  const std::vector<Case> cases = {
      {"", "failed to read directory: open : no such file or directory"},
      {root_ + "/nope",
       "failed to read directory: open " + root_ + "/nope: no such file or directory"},
      {root_ + "/file", "failed to read directory: open " + root_ + "/file: not a directory"},
  };
  for (const Case& c : cases) {
    dirFlag = c.dir;
    Error err = runCleanup(Context());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.cause()) << "the platform error stays attached";
  }
}

TEST_F(CleanupTest, StopsAtTheFirstFailedRemoval) {
  auto fake = std::make_shared<FakeOS>();
  fake->entries = {{"istio_bundle_1", FileType::kRegular},
                   {"istio_bundle_2", FileType::kRegular},
                   {"istio_bundle_3", FileType::kRegular}};
  fake->failPaths = {"d\"q/istio_bundle_2"};
  osInterface = fake;
  dirFlag = "./d\"q/";
  Error err = runCleanup(Context());
  EXPECT_EQ(err.message(),
            "failed to delete file \"d\\\"q/istio_bundle_2\": remove d\"q/istio_bundle_2: "
            "permission denied");
  EXPECT_EQ(err.cause().message(), "remove d\"q/istio_bundle_2: permission denied");
  EXPECT_EQ(fake->calls, (Strings{"ReadDir ./d\"q/", "Remove d\"q/istio_bundle_1",
                                  "Remove d\"q/istio_bundle_2"}));
}

TEST_F(CleanupTest, FailedListingRemovesNothingEvenWithPartialEntries) {
  auto fake = std::make_shared<FakeOS>();
  fake->listError = Error::FromErrno("readdirent", "d", EIO);
  osInterface = fake;
  dirFlag = "d";
  EXPECT_EQ(runCleanup(Context()).message(),
            "failed to read directory: readdirent d: input/output error");
  EXPECT_EQ(fake->calls, Strings{"ReadDir d"});
}

TEST_F(CleanupTest, ReadDirSortsByBytesAndReportsTheEntryItself) {
  fs::create_directory(root_ + "/sub");
  Touch("b");
  Touch("B");
  Touch("_");
  Touch("\xc3\xa9");
  fs::create_symlink("sub", root_ + "/a");
  ASSERT_EQ(mkfifo((root_ + "/p").c_str(), 0600), 0);
  Result<std::vector<DirEntry>> got = osWrapper().ReadDir(root_);
  ASSERT_OK(got);
  std::vector<std::pair<std::string, FileType>> seen;
  for (const DirEntry& e : got.value()) seen.emplace_back(e.name, e.type);
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, FileType>>{{"B", FileType::kRegular},
                                                           {"_", FileType::kRegular},
                                                           {"a", FileType::kSymlink},
                                                           {"b", FileType::kRegular},
                                                           {"p", FileType::kNamedPipe},
                                                           {"sub", FileType::kDirectory},
                                                           {"\xc3\xa9", FileType::kRegular}}));
}

TEST_F(CleanupTest, RemoveNamesThePathAndReason) {
  EXPECT_EQ(osWrapper().Remove(root_ + "/gone").message(),
            "remove " + root_ + "/gone: no such file or directory");
  Touch("here");
  EXPECT_OK(osWrapper().Remove(root_ + "/here"));
  EXPECT_EQ(Left(), Strings{});
}

// A running collection holds its ".partial" (and, until it ends, the
// published bundle) locked: the cleanup leaves a locked file alone, says
// nothing of it and removes the others, a killed run's unlocked ".partial"
// among them.
TEST_F(CleanupTest, LeavesTheFilesOfARunningCollection) {
  Touch("istio_bundle_1.tar.gz");
  Touch("istio_bundle_2.tar.gz.partial");  // a killed run's
  Touch("istio_bundle_3.tar.gz.partial");  // a running one's
  Touch("istio_bundle_4.tar.gz");
  auto os = NewOsFileSystem();
  auto running = os->OpenFile(root_ + "/istio_bundle_3.tar.gz.partial", O_RDWR, 0);
  ASSERT_OK(running);
  ASSERT_OK((*running)->TryLock());

  dirFlag = root_;
  ASSERT_OK(runCleanup(Context()));
  EXPECT_EQ(Left(), Strings{"istio_bundle_3.tar.gz.partial"});
  EXPECT_TRUE(osWrapper().Remove(root_ + "/istio_bundle_3.tar.gz.partial").Is(ErrorKind::kBusy));

  // Once the run has ended (or was killed) the lock is gone.
  ASSERT_OK((*running)->Close());
  ASSERT_OK(runCleanup(Context()));
  EXPECT_EQ(Left(), Strings{});
}

}  // namespace
}  // namespace meshgather
