// A hostile bundle read in-process: whatever its entries hold, the facts say
// what was readable, notes say what was not, and the page stays whole.
#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reader/archive_maker.h"
#include "report/gather.h"
#include "report/render.h"
#include "testutil/run_binary.h"

namespace meshgather::report {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(GatherTest, HostileBundleGivesWhatWasReadableAndAWholePage) {
  testing::TempDir dir;
  std::string path = dir.path() + "/hostile.tar.gz";
  // Two pods. The first has markup as its name and a creation time that is no time; the second
  // uses a YAML anchor and alias, at which reading the list stops.
  std::string pods =
      "apiVersion: v1\nitems:\n"
      "- metadata:\n    name: \"<script>alert(1)</script>\"\n    creationTimestamp: x\n"
      "  status:\n    phase: Pending\n"
      "- metadata: &a\n    name: bomb\n  spec: *a\n"
      "kind: List\n";
  std::string longLine(5 << 20, 'E');
  // The first two paths lead out of the bundle and must be refused. The proxy-status text is given
  // with its length, 15, because it begins with a zero byte that would otherwise end the string at
  // once.
  ASSERT_TRUE(testing::MakeArchive(
      path, {{"../escape.log", "x"},
             {"/etc/passwd", "x"},
             {"istioctl/proxy-status.txt", std::string("\x00\xff\x1b[2J garbage\n", 15)},
             {"istioctl/analyze.txt", "Error [IST0101] (<b>x</b>) \xff\xfe\n"},
             {"k8s_resources/core/v1/namespaces/mesh/pods.yaml", pods},
             {"k8s_resources/networking.istio.io/v1/virtualservices.yaml", "just: text\n"},
             {"pod_logs/mesh/p/c.log", "ERROR: " + longLine + "\n\xff\xfe level=error <img>\n"},
             {"logs", "garbage\ntime=x level=ERROR msg=\"<script>x</script>\" err=\"\\x00\"\n"}}));
  Result<Facts> facts = GatherFacts(path);
  ASSERT_TRUE(facts.ok()) << facts.error().message();
  const Facts& f = *facts;
  // Eight entries were written and the two with refused paths are not counted.
  EXPECT_EQ(f.bundle.entries, 6);
  std::string notes;
  for (const std::string& u : f.unreadable) notes += u + "\n";
  EXPECT_THAT(notes, HasSubstr("../escape.log"));
  EXPECT_THAT(notes, HasSubstr("/etc/passwd"));
  EXPECT_THAT(notes, HasSubstr("virtualservices.yaml is not a resource list"));
  // Only the garbage line. The one after it has a time that cannot be parsed, but its level and
  // message can, so it still gives an error.
  EXPECT_THAT(notes, HasSubstr("1 lines of the run log are not in its format"));
  // The pod before the alias is kept, and the note says that the list was not read to its end.
  EXPECT_EQ(f.pods.total, 1);
  // Facts hold the text as it was in the bundle. Escaping belongs to the renderers, so a new
  // renderer has to do its own.
  EXPECT_EQ(f.pods.pods[0].name, "<script>alert(1)</script>");
  EXPECT_THAT(f.pods.note, HasSubstr("could not be read to its end"));
  EXPECT_THAT(f.proxies.note, HasSubstr("not a proxy-status table"));
  EXPECT_EQ(f.analyze.findings.size(), 1u);
  ASSERT_EQ(f.logs.logs.size(), 1u);
  EXPECT_EQ(f.logs.logs[0].lines, 2);
  // The second line starts with bytes that are not UTF-8, and its level is still found.
  EXPECT_EQ(f.logs.logs[0].errors, 2);
  ASSERT_EQ(f.run.errors.size(), 1u);
  EXPECT_EQ(f.run.errors[0].message, "<script>x</script>");

  std::string html;
  StringWriter w(&html);
  // The writers return an error or nothing, so false means that the page was written.
  ASSERT_FALSE(WriteHtml(f, w));
  EXPECT_THAT(html, Not(HasSubstr("<script")));
  EXPECT_THAT(html, Not(HasSubstr("<img")));
  EXPECT_THAT(html, Not(HasSubstr("<b>x")));
  EXPECT_THAT(html, Not(HasSubstr("\x1b")));
  EXPECT_THAT(html, HasSubstr("\\x00\\xff\\x1b[2J garbage"));
  EXPECT_LT(html.size(), 200000u);  // the 5 MiB line is shown cut
  // The page is closed properly although most of its input was damaged.
  EXPECT_THAT(html, ::testing::EndsWith("</html>\n"));
  std::string json;
  StringWriter j(&json);
  ASSERT_FALSE(WriteJson(f, j));
  rapidjson::Document d;
  // The text is parsed as a C string, so a raw zero byte from the bundle would end it early and
  // show as a parse error.
  d.Parse(json.c_str());
  EXPECT_FALSE(d.HasParseError());
}

TEST(GatherTest, AFileThatIsNotThereIsAnError) {
  // A missing file is an error of the whole call, unlike damage inside a bundle, which only adds
  // notes.
  Result<Facts> f = GatherFacts("/nonexistent/bundle.tar.gz");
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.error().message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace meshgather::report
