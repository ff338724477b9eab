// The manual page as the build configures it: it documents exactly the
// options of the help text, carries the build's version, and renders
// without a warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "cmd/cmd.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"

namespace meshgather {
namespace {

using testing::Lines;
using testing::ProcessOutput;
using testing::ReadFileOrDie;
using testing::RunBinary;
using testing::RunOptions;

const char kPage[] = MG_BINARY_DIR "/doc/meshgather.1";

// What the help text says of one option.
struct HelpOption {
  std::string word;  // "string", "value", or empty for a switch
  std::string def;   // the default it shows, or empty
};

std::map<std::string, HelpOption> HelpOptions() {
  std::map<std::string, HelpOption> options;
  std::istringstream in(HelpText("meshgather"));
  const std::regex head(R"(^  -([a-z][a-z-]*)(?: (string|value))?(?:\t|$))");
  const std::regex def(R"re(\(default "([^"]*)"\)$)re");
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, head)) {
      last = m[1];
      options[last].word = m[2];
    }
    if (!last.empty() && std::regex_search(line, m, def)) options[last].def = m[1];
  }
  return options;
}

// The lines of the section `name`, without its heading.
std::vector<std::string> Section(const std::vector<std::string>& page, const std::string& name) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : page) {
    if (line.rfind(".SH ", 0) == 0) {
      inside = line == ".SH " + name;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// The option names in a line of the page: words that begin with one or two
// escaped dashes, up to an equals sign.
std::vector<std::string> OptionNames(const std::string& line) {
  std::string plain = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  std::vector<std::string> names;
  const std::regex option(R"((?:^|[\s\["])--?([a-z][a-z-]*))");
  for (std::sregex_iterator it(plain.begin(), plain.end(), option), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// One entry of the OPTIONS section: its tag line and its text.
struct PageEntry {
  std::string tag;
  std::string body;
};

std::map<std::string, PageEntry> OptionEntries(const std::vector<std::string>& page) {
  std::map<std::string, PageEntry> entries;
  std::vector<std::string> names;
  std::vector<std::string> section = Section(page, "OPTIONS");
  for (size_t i = 0; i < section.size(); ++i) {
    if (section[i] == ".TP" && i + 1 < section.size()) {
      names = OptionNames(section[++i]);
      for (const std::string& name : names) entries[name].tag = section[i];
      continue;
    }
    for (const std::string& name : names) entries[name].body += section[i] + "\n";
  }
  return entries;
}

// `text` as the page writes it for the user to type: dashes escaped.
std::string Typed(const std::string& text) {
  return std::regex_replace(text, std::regex("-"), R"(\-)");
}

TEST(ManPageTest, DocumentsExactlyTheOptionsOfTheHelpText) {
  const std::vector<std::string> page = Lines(ReadFileOrDie(kPage));
  const std::map<std::string, HelpOption> help = HelpOptions();
  ASSERT_EQ(help.size(), 8u) << HelpText("meshgather");

  // The parser's own names for the help, which the help text does not list.
  std::set<std::string> known = {"h", "help"};
  for (const auto& [name, option] : help) known.insert(name);

  const std::map<std::string, PageEntry> entries = OptionEntries(page);
  std::set<std::string> documented;
  for (const auto& [name, entry] : entries) documented.insert(name);
  EXPECT_EQ(documented, known);

  for (const auto& [name, option] : help) {
    SCOPED_TRACE("-" + name);
    auto it = entries.find(name);
    if (it == entries.end()) continue;  // reported above
    const PageEntry& entry = it->second;
    // An option that takes a value shows an argument; a switch shows none.
    if (option.word.empty()) {
      EXPECT_EQ(entry.tag, ".B " + Typed("-" + name));
    } else {
      EXPECT_EQ(entry.tag.rfind(".BI " + Typed("-" + name) + " \"", 0), 0u) << entry.tag;
    }
    if (!option.def.empty()) {
      EXPECT_NE(entry.body.find(R"(The default is \fB)" + Typed(option.def) + R"(\fR)"),
                std::string::npos)
          << entry.body;
    }
  }

  // The synopsis shows every option of the help and no other.
  std::set<std::string> synopsis;
  for (const std::string& line : Section(page, "SYNOPSIS")) {
    for (const std::string& name : OptionNames(line)) synopsis.insert(name);
  }
  for (const std::string& name : synopsis) EXPECT_TRUE(known.count(name)) << "-" << name;
  for (const auto& [name, option] : help) EXPECT_TRUE(synopsis.count(name)) << "-" << name;
}

TEST(ManPageTest, TitleCarriesTheBuildVersion) {
  const std::string text = ReadFileOrDie(kPage);
  std::string title;
  for (const std::string& line : Lines(text)) {
    if (line.rfind(".TH ", 0) == 0) title = line;
  }
  EXPECT_EQ(title.rfind(".TH MESHGATHER 1 \"", 0), 0u) << title;
  EXPECT_NE(title.find(std::string("\"meshgather ") + kVersion + "\""), std::string::npos) << title;
  // Every placeholder was filled in, and the page is plain ASCII.
  EXPECT_FALSE(std::regex_search(text, std::regex("@[A-Z_]+@")));
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_LT(static_cast<unsigned char>(text[i]), 0x80) << "byte " << i;
  }
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST(ManPageTest, GroffRendersWithoutWarnings) {
  if (!OnPath("groff")) GTEST_SKIP() << "groff is not installed";
  ProcessOutput r = RunBinary({"groff", "-man", "-ww", "-z", kPage});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(ManPageTest, ManRendersWithoutWarnings) {
  if (!OnPath("man")) GTEST_SKIP() << "man is not installed";
  // Standard output is a pipe: with /dev/null there man-db would skip the
  // formatting, and with it the warnings.
  RunOptions opts;
  opts.env = {{"LC_ALL", "C.UTF-8"},        {"MANWIDTH", "80"},  {"MANOPT", std::nullopt},
              {"MANROFFOPT", std::nullopt}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
  ProcessOutput r = RunBinary({"man", "--warnings", "-l", kPage}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("CLUSTER CONNECTION"), std::string::npos);
  // The rendered page fits the width it was rendered for (counted in
  // characters: UTF-8 continuation bytes do not count).
  for (const std::string& line : Lines(r.out)) {
    size_t width = 0;
    for (char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(width, 80u) << line;
  }
}

}  // namespace
}  // namespace meshgather
