/*
 * Checks that a bundle can be read back entry by entry and that entry names are sorted into the
 * right kinds. The stream tests write a small archive into a temporary directory, open it as a
 * BundleStream and drain it through ReadAll, which calls Next() for an entry and then Read() until
 * its end. Unsafe entries must leave a note and let the stream go on, while damaged data must end
 * it with an error after the entries that came through whole. ParseEntryPath is tested apart, on
 * plain strings.
 */
#include "reader/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "reader/archive_maker.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using testing::MakeArchive;
using testing::TestEntry;

class BundleStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/b.tar.gz";
  }

  // Reads every entry; returns "name=content" per entry and the final error.
  std::vector<std::string> ReadAll(BundleStream& s, Error* err) {
    // An entry is added only after its content was read to the end, so one that breaks off halfway
    // is missing from the result.
    std::vector<std::string> out;
    for (;;) {
      Result<const BundleEntry*> e = s.Next();
      if (!e.ok()) {
        *err = e.error();
        return out;
      }
      // A null entry is the regular end of the archive. *err is left untouched here, so the caller
      // has to pass in an empty one.
      if (*e == nullptr) return out;
      std::string text;
      char buf[7];  // small, to cross reads
      for (;;) {
        ReadResult r = s.Read(buf, sizeof buf);
        // The bytes are taken before err and eof are looked at, since a read may return its last
        // bytes together with either.
        text.append(buf, r.n);
        if (r.err) {
          *err = r.err;
          return out;
        }
        if (r.eof) break;
      }
      // The entry is used after its content was read, so it has to stay valid until the following
      // Next().
      out.push_back((*e)->name + "=" + text);
    }
  }

  testing::TempDir tmp_;
  std::string dir_, path_;
};

TEST_F(BundleStreamTest, StreamsEntriesInOrderAndSkipsUnsafeOnes) {
  // Of these eleven entries three come through and seven leave a note. The directory is passed
  // over without one, and the empty file "logs" is still delivered.
  ASSERT_TRUE(MakeArchive(path_, {{"istioctl/version.txt", "1.24\n"},
                                  {"../escape", "x"},
                                  {"/etc/passwd", "x"},
                                  {"a//b", "x"},
                                  {"a/./b", "x"},
                                  {"bad\x01name", "x"},
                                  {"bad\xff", "x"},
                                  {"link", "/etc/passwd", AE_IFLNK},
                                  {"dir", "", AE_IFDIR},
                                  {"pod_logs/ns/p/c.log", std::string(100000, 'z')},
                                  {"logs", ""}}));
  Result<std::unique_ptr<BundleStream>> s = BundleStream::Open(path_);
  ASSERT_OK(s);
  Error err;
  std::vector<std::string> got = ReadAll(**s, &err);
  EXPECT_OK(err);
  EXPECT_THAT(got,
              ::testing::ElementsAre("istioctl/version.txt=1.24\n",
                                     "pod_logs/ns/p/c.log=" + std::string(100000, 'z'), "logs="));
  EXPECT_THAT((*s)->notes(), ::testing::ElementsAre(
                                 "skipped entry \"../escape\": \"..\" in the name",
                                 "skipped entry \"/etc/passwd\": absolute name",
                                 "skipped entry \"a//b\": empty part in the name",
                                 "skipped entry \"a/./b\": \".\" in the name",
                                 "skipped entry \"bad\\x01name\": control character in the name",
                                 "skipped entry \"bad\\xff\": name is not valid UTF-8",
                                 "skipped entry \"link\": not a regular file"));
}

TEST_F(BundleStreamTest, TruncatedAndCorruptArchivesGiveErrorsAfterWholeEntries) {
  ASSERT_TRUE(MakeArchive(path_, {{"first", "one"}, {"second", std::string(1 << 20, 'q')}}));
  // Cut in the middle of the second entry's compressed data.
  std::string cut = dir_ + "/cut.tar.gz";
  // Deflate shrinks data by about 1032 to one at best, so the 1 MiB of one letter still takes
  // about 1000 bytes. Cutting 400 off the end therefore lands inside the second entry and leaves
  // the first one whole.
  std::string whole = testing::ReadFileOrDie(path_);
  testing::WriteFileOrDie(cut, whole.substr(0, whole.size() - 400));
  Result<std::unique_ptr<BundleStream>> s = BundleStream::Open(cut);
  ASSERT_OK(s);
  Error err;
  std::vector<std::string> got = ReadAll(**s, &err);
  EXPECT_THAT(got, ::testing::ElementsAre("first=one"));
  EXPECT_TRUE(err);

  std::string junk = dir_ + "/junk.tar.gz";
  std::ofstream(junk) << "this is not an archive at all";
  Result<std::unique_ptr<BundleStream>> j = BundleStream::Open(junk);
  // Junk may be refused by Open() or only by the first Next(); either will do. A missing file has
  // to fail in Open() itself.
  if (j.ok()) {
    Result<const BundleEntry*> e = (*j)->Next();
    EXPECT_FALSE(e.ok());
  }
  EXPECT_FALSE(BundleStream::Open(dir_ + "/missing.tar.gz").ok());
}

TEST(ParseEntryPathTest, KnowsEveryKindOfEntry) {
  // The directory "core" stands for the empty API group.
  EntryPath p = ParseEntryPath("k8s_resources/core/v1/namespaces/istio-system/pods.yaml");
  EXPECT_EQ(p.kind, EntryKind::kResourceList);
  EXPECT_EQ(p.group, "");
  EXPECT_EQ(p.version, "v1");
  EXPECT_EQ(p.ns, "istio-system");
  EXPECT_EQ(p.plural, "pods");

  // Without a "namespaces" part the list belongs to no namespace, and ns stays empty.
  p = ParseEntryPath("k8s_resources/networking.istio.io/v1/destinationrules.yaml");
  EXPECT_EQ(p.kind, EntryKind::kResourceList);
  EXPECT_EQ(p.group, "networking.istio.io");
  EXPECT_EQ(p.ns, "");
  EXPECT_EQ(p.plural, "destinationrules");

  p = ParseEntryPath("pod_logs/istio-system/istiod-1/discovery.log");
  EXPECT_EQ(p.kind, EntryKind::kPodLog);
  EXPECT_EQ(p.ns, "istio-system");
  EXPECT_EQ(p.pod, "istiod-1");
  EXPECT_EQ(p.container, "discovery");

  p = ParseEntryPath("istioctl/proxy-config/a.b.json");
  EXPECT_EQ(p.kind, EntryKind::kIstioctl);
  // Everything after the first directory is kept, further slashes and dots included.
  EXPECT_EQ(p.file, "proxy-config/a.b.json");

  EXPECT_EQ(ParseEntryPath("logs").kind, EntryKind::kRunLog);
  // Near misses: "x" where "namespaces" belongs, an empty resource name, a log without a container
  // level, and wrong extensions.
  for (const char* other : {"k8s_resources/core/v1/x/y/pods.yaml", "k8s_resources/core/v1/.yaml",
                            "pod_logs/ns/pod.log", "pod_logs/ns/p/c.txt", "../logs",
                            "k8s_resources/core/v1/pods.json", "istioctl", "README"}) {
    EXPECT_EQ(ParseEntryPath(other).kind, EntryKind::kOther) << other;
  }
}

}  // namespace
}  // namespace meshgather
