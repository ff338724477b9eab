// The bundle read into the private folder, hostile bundles included.
#include "serve/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reader/archive_maker.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MakeArchive;
using testing::TestEntry;

// Pods a and b of namespace mesh, in the List form the bundle holds. Two hostile cases cut this
// text at its first "kind: List" and append a third item, so that line has to stay behind the
// items and must not occur earlier.
const char kPods[] =
    "apiVersion: v1\nitems:\n"
    "- apiVersion: v1\n  kind: Pod\n  metadata:\n    name: a\n    namespace: mesh\n"
    "- apiVersion: v1\n  kind: Pod\n  metadata:\n    name: b\n    namespace: mesh\n"
    "kind: List\nmetadata:\n  resourceVersion: \"\"\n";

// The second line carries the later text but the earlier instant: 10:00:05.250+01:00 is
// 09:00:05.250Z, an hour before the first line's 10:00:00Z. The expected collection time therefore
// shows that the offset is applied and that the last line counts, not the latest instant.
const char kRunLog[] =
    "time=2026-12-18T10:00:00.000Z level=INFO msg=\"Starting collection\" path=x\n"
    "time=2026-12-18T10:00:05.250+01:00 level=ERROR msg=\"Error collecting Pod logs\" "
    "err=\"error getting logs for pod a container c: boom\"\n";

// Names that start with a dot are skipped, which drops "." and ".." but also hidden files. A
// folder that can't be opened counts as 0, so an expected count above zero also proves that the
// folder is there.
size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct HostileCase {
  const char* name;
  // Archive order matters when the end is cut off: what comes first is still whole. An entry with
  // AE_IFLNK as its third value is a symbolic link, and its second value is then the link's
  // target.
  std::vector<TestEntry> entries;
  bool cut;          // cut the archive's last 300 bytes off
  size_t pods;       // pods served
  const char* note;  // a note that must be there ("" for none)
};

// A readable name for each case in test listings.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileBundleTest : public ::testing::TestWithParam<HostileCase> {};

// Runs one bundle through load and conversion, then checks the pods served, the note left behind
// and the files on disk. Loading has to succeed even for a hostile bundle, since the bad part is
// dropped with a note and the rest is still served.
TEST_P(HostileBundleTest, ServesWhatIsWholeAndWritesOnlyInsideItsFolder) {
  const HostileCase& c = GetParam();
  testing::TempDir tmp;
  // The data folder sits two levels below the temporary one, so that an escape lands where the
  // counts at the end can see it. From outer/data, "../../escape.yaml" would become a third entry
  // beside the bundle and outer, and a single ".." would become a second entry in outer.
  std::string outer = tmp.path() + "/outer";
  std::string data = outer + "/data";
  ASSERT_EQ(::mkdir(outer.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  std::string bundle = tmp.path() + "/b.tar.gz";
  ASSERT_TRUE(MakeArchive(bundle, c.entries));
  if (c.cut) {
    std::string whole = testing::ReadFileOrDie(bundle);
    // Needs an archive of at least 300 bytes: with a shorter one the unsigned subtraction wraps
    // and substr returns the whole text uncut.
    testing::WriteFileOrDie(bundle, whole.substr(0, whole.size() - 300));
  }
  // Filled in two stages, by Load through the pointer and by the callback during conversion. It is
  // declared ahead of the index so that it outlives it, because the callback holds a reference.
  // The notes are read after WaitAllConverted, when no conversion is left to add one.
  std::vector<std::string> notes;
  Result<std::unique_ptr<BundleIndex>> index = BundleIndex::Load(bundle, data, &notes);
  ASSERT_OK(index);
  (*index)->OnNote([&](const std::string& n) { notes.push_back(n); });
  (*index)->WaitAllConverted();
  // A null result means that the type isn't served, which is a valid outcome for the cases that
  // expect 0 pods, so it is counted as 0 and not asserted against.
  const ServedType* pods = (*index)->Find("", "v1", "pods");
  size_t served = 0;
  if (pods != nullptr) {
    for (const auto& s : pods->sources) served += s->items.size();
  }
  EXPECT_EQ(served, c.pods);
  std::string all;
  // Joined into one text so that a single substring check finds the note whichever place it has in
  // the list.
  for (const std::string& n : notes) all += n + "\n";
  if (*c.note != 0) {
    EXPECT_THAT(all, HasSubstr(c.note));
  }
  // Nothing beside the bundle and the folder, and in the folder only data/.
  EXPECT_EQ(CountFiles(tmp.path()), 2u);
  EXPECT_EQ(CountFiles(outer), 1u);
}

// The brackets are opened and left open, so the text is also malformed at its end. The case
// expects the note about depth, which means the limit has to stop the reader before it gets there.
std::string Nested(int depth) {
  std::string s = "apiVersion: v1\nitems:\n- metadata:\n    name: a\n    namespace: mesh\n  deep: ";
  for (int i = 0; i < depth; ++i) s += "[";
  return s + "\n";
}

// Pods ahead of a bad item survive when the reader meets it item by item: the alias case keeps 2.
// LongLine's name of 20 MiB is over the 16 MiB limit. The lambda at the end turns each case name
// into a test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileBundleTest,
    ::testing::Values(
        HostileCase{"DotDotName",
                    {{"../../escape.yaml", "x"},
                     {"k8s_resources/core/v1/namespaces/mesh/pods.yaml", kPods}},
                    false,
                    2,
                    "\"..\" in the name"},
        HostileCase{"AbsoluteName", {{"/tmp/abs.log", "x"}}, false, 0, "absolute name"},
        HostileCase{"Link",
                    {{"pod_logs/mesh/a/c.log", "/etc/shadow", AE_IFLNK}},
                    false,
                    0,
                    "not a regular file"},
        HostileCase{"AliasBomb",
                    {{"k8s_resources/core/v1/namespaces/mesh/pods.yaml",
                      std::string(kPods).substr(0, std::string(kPods).find("kind: List")) +
                          "- a: &a [x, x]\n  b: [*a, *a, *a]\nkind: List\n"}},
                    false,
                    2,
                    "anchors and aliases are not allowed"},
        HostileCase{"TooDeep",
                    {{"k8s_resources/core/v1/namespaces/mesh/pods.yaml", Nested(5000)}},
                    false,
                    0,
                    "nests deeper than"},
        HostileCase{"LongLine",
                    {{"k8s_resources/core/v1/namespaces/mesh/pods.yaml",
                      "apiVersion: v1\nitems:\n- metadata:\n    name: " +
                          std::string(size_t{20} << 20, 'x') + "\n"}},
                    false,
                    0,
                    "larger than 16 MiB"},
        HostileCase{"InvalidUtf8",
                    {{"k8s_resources/core/v1/namespaces/mesh/pods.yaml",
                      std::string(kPods).substr(0, std::string(kPods).find("kind: List")) +
                          "- metadata:\n    name: \"\xc3\x28\"\nkind: List\n"}},
                    // libyaml checks the text ahead of the items it hands out.
                    false,
                    0,
                    "malformed YAML"},
        HostileCase{"Truncated",
                    {{"k8s_resources/core/v1/namespaces/mesh/pods.yaml", kPods},
                     {"pod_logs/mesh/a/c.log", std::string(1 << 20, 'l')}},
                    true,
                    2,
                    "breaks off"}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return i.param.name; });

// The healthy counterpart of the hostile cases: a bundle with nothing wrong in it must load
// without a single note.
TEST(BundleIndexTest, IndexesListsLogsAndTheRunLog) {
  testing::TempDir tmp;
  std::string data = tmp.path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  std::string bundle = tmp.path() + "/b.tar.gz";
  ASSERT_TRUE(MakeArchive(bundle, {{"istioctl/version.txt", "1.24"},
                                   {"k8s_resources/core/v1/namespaces/mesh/pods.yaml", kPods},
                                   {"k8s_resources/example.com/v1/widgets.yaml",
                                    "apiVersion: v1\nitems: []\nkind: List\n"},
                                   {"pod_logs/mesh/b/c.log", "one\ntwo\n"},
                                   {"logs", kRunLog}}));
  std::vector<std::string> notes;
  Result<std::unique_ptr<BundleIndex>> loaded = BundleIndex::Load(bundle, data, &notes);
  ASSERT_OK(loaded);
  BundleIndex& index = **loaded;
  index.WaitAllConverted();
  // The message is evaluated only when the check fails, and then there is at least one note, so
  // notes[0] exists.
  EXPECT_TRUE(notes.empty()) << notes[0];
  // Pods and widgets. The empty widgets list still counts as a type, while the version text, the
  // pod log and the run log add none.
  ASSERT_EQ(index.types().size(), 2u);
  const ServedType* pods = index.Find("", "v1", "pods");
  ASSERT_NE(pods, nullptr);
  EXPECT_EQ(pods->kind, "Pod");
  EXPECT_THAT(pods->short_names, Contains("po"));
  ASSERT_EQ(pods->sources.size(), 1u);
  ASSERT_EQ(pods->sources[0]->items.size(), 2u);
  std::string json;
  // The index keeps where an item lies in its converted file, and ReadItem fetches it from there.
  // Item 1 is pod b, so this also shows that items keep the order of the YAML.
  ASSERT_OK(ReadItem(pods->sources[0]->file, pods->sources[0]->items[1], &json));
  EXPECT_EQ(json, R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"b","namespace":"mesh"}})");
  const ServedType* widgets = index.Find("example.com", "v1", "widgets");
  ASSERT_NE(widgets, nullptr);
  // The list is empty and says just "kind: List", so the kind has to be worked out from the plural
  // in the path: widgets gives Widget.
  EXPECT_EQ(widgets->kind, "Widget");
  EXPECT_EQ(index.mesh_namespace(), "mesh");
  ASSERT_NE(index.Log("mesh", "b", "c"), nullptr);
  // "one\n" and "two\n" are 4 bytes each.
  EXPECT_EQ(index.Log("mesh", "b", "c")->size, 8u);
  // Pod a has no log in the bundle, so the lookup gives null, and the reason comes from the run
  // log's error line, found by pod and container.
  EXPECT_EQ(index.Log("mesh", "a", "c"), nullptr);
  EXPECT_THAT(index.LogProblem("a", "c"),
              HasSubstr("error getting logs for pod a container c: boom"));
  EXPECT_TRUE(index.collected_from_run_log());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(index.collected()), 1797584405);  // 09:00:05Z
}

}  // namespace
}  // namespace meshgather
