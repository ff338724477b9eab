// Installation as operators get it: `cmake --install` and the Debian package
// put the binary, the kubectl plugin link and the man page in place, and the
// installed tool runs, on its own and as `kubectl meshgather`.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/version.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sanitizers.h"

namespace meshgather::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Compared in full with the output of both ways to start the tool, so a line added by kubectl
// would fail the test.
const std::string kVersionLine = std::string("meshgather ") + kVersion + "\n";

// Every entry below `root` as "<type> <relative path>[ -> <link target>]",
// type d, f (with its permission bits) or l.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> entries;
  // The iterator lists a link to a directory but does not descend into it. The set makes the
  // result independent of the order in which the file system returns entries.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    struct stat st;
    // lstat describes the link itself; stat would follow it, and the S_ISLNK branch would not be
    // reached.
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0) << e.path();
    char mode[8];
    // The mask drops the file type bits: 0100755 becomes "0755". Four octal digits and the
    // terminator fit the buffer.
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      // A link is listed with its target and without a mode, since Linux does not use a link's
      // permission bits.
      entries.insert("l " + rel + " -> " + fs::read_symlink(e.path()).string());
    } else if (S_ISDIR(st.st_mode)) {
      entries.insert(std::string("d ") + mode + " " + rel);
    } else {
      entries.insert(std::string("f ") + mode + " " + rel);
    }
  }
  return entries;
}

// The installed tool answers `-v` and, with its bin/ first on PATH, the real
// kubectl runs it as the plugin `meshgather` with options and exit status
// passed through unchanged.
void ExpectRunsAsToolAndPlugin(const std::string& bin) {
  ProcessOutput v = RunBinary({bin + "/meshgather", "-v"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, kVersionLine);

  std::string kubectl = LookPath("kubectl");
  // A missing kubectl is a failure and not a skip, and the return keeps an empty program name from
  // being run.
  if (kubectl.empty()) {
    ADD_FAILURE() << "kubectl is not on PATH";
    return;
  }
  // getenv gives null when PATH is unset, and appending null to a std::string is undefined, hence
  // the fallback to "" below.
  const char* path = getenv("PATH");
  // kubectl finds plugins by searching PATH for names starting with "kubectl-", so putting bin
  // first prefers this plugin to one installed on the machine. The nonexistent KUBECONFIG keeps
  // the developer's own cluster out of the test.
  RunOptions with_plugin{
      .cwd = "", .env = {{"PATH", bin + ":" + (path ? path : "")}, {"KUBECONFIG", "/nonexistent"}}};
  ProcessOutput pv = RunBinary({kubectl, "meshgather", "-v"}, with_plugin);
  EXPECT_EQ(pv.status, 0) << pv.err;
  EXPECT_EQ(pv.out, kVersionLine);

  ProcessOutput bad = RunBinary({kubectl, "meshgather", "-no-such-option"}, with_plugin);
  // The message and status 2 come from the tool, which shows that kubectl neither parsed the
  // option itself nor replaced the status.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("flag provided but not defined: -no-such-option"));

  TempDir out;
  // The content is no archive, so the file has to be recognized by its name for the cleanup below
  // to remove it.
  WriteFileOrDie(out.path() + "/istio_bundle_2026-01-01T00-00-00.tar.gz", "old");
  ProcessOutput cleanup =
      RunBinary({kubectl, "meshgather", "-cleanup", "-dir", out.path()}, with_plugin);
  EXPECT_EQ(cleanup.status, 0) << cleanup.err;
  EXPECT_FALSE(fs::exists(out.path() + "/istio_bundle_2026-01-01T00-00-00.tar.gz"));

  // kubectl completes the plugin's options through the completion program
  // installed beside it.
  ProcessOutput complete = RunBinary({kubectl, "__complete", "meshgather", "--sk"}, with_plugin);
  // Cobra's completion format: a candidate, a tab and its description, then the directive, where 4
  // turns file completion off.
  EXPECT_EQ(complete.out, "--skip-analyze\tSkip running istioctl analyze\n:4\n") << complete.err;

  // The exit status is not checked, because kubectl also fails this command over warnings about
  // other plugins on PATH. Paths go to standard output and warnings to standard error, so the
  // plugin must appear in the first and not in the second.
  ProcessOutput list = RunBinary({kubectl, "plugin", "list"}, with_plugin);
  EXPECT_THAT(list.out, HasSubstr(bin + "/kubectl-meshgather\n"));
  EXPECT_THAT(list.err, Not(HasSubstr(bin + "/kubectl-meshgather")))
      << "a warning names the plugin";
}

TEST(Install, PutsToolPluginLinkAndManPageUnderThePrefix) {
  TempDir prefix;
  ProcessOutput r = RunBinary({"cmake", "--install", MG_BINARY_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Equality works both ways: an extra file, a missing one, a wrong mode or a wrong link target
  // fails. A file added to the install rules needs an entry here and, if packaged, in the package
  // test's list.
  EXPECT_EQ(Tree(prefix.path()),
            (std::set<std::string>{
                "d 0755 bin",
                "f 0755 bin/meshgather",
                "l bin/kubectl-meshgather -> meshgather",
                "f 0755 bin/kubectl_complete-meshgather",
                "f 0755 bin/meshgather-view",
                "d 0755 share",
                "d 0755 share/bash-completion",
                "d 0755 share/bash-completion/completions",
                "f 0644 share/bash-completion/completions/meshgather",
                "f 0644 share/bash-completion/completions/meshgather-view",
                "d 0755 share/doc",
                "d 0755 share/doc/meshgather",
                "f 0644 share/doc/meshgather/changelog.Debian.gz",
                "f 0644 share/doc/meshgather/copyright",
                "d 0755 share/man",
                "d 0755 share/fish",
                "d 0755 share/fish/vendor_completions.d",
                "f 0644 share/fish/vendor_completions.d/meshgather.fish",
                "f 0644 share/fish/vendor_completions.d/meshgather-view.fish",
                "d 0755 share/man/man1",
                "f 0644 share/man/man1/meshgather.1.gz",
                "f 0644 share/man/man1/meshgather-view.1.gz",
                "l share/man/man1/kubectl-meshgather.1.gz -> meshgather.1.gz",
                "l share/man/man1/kubectl_complete-meshgather.1.gz -> meshgather.1.gz",
                "d 0755 share/zsh",
                "d 0755 share/zsh/vendor-completions",
                "f 0644 share/zsh/vendor-completions/_meshgather",
                "f 0644 share/zsh/vendor-completions/_meshgather-view",
            }));
  // The closing quote ties the match to the whole version; without it 1.2 would also match a page
  // for 1.2.3.
  EXPECT_THAT(GunzipFile(prefix.path() + "/share/man/man1/meshgather.1.gz"),
              HasSubstr(std::string("\"meshgather ") + kVersion + "\""));
  ExpectRunsAsToolAndPlugin(prefix.path() + "/bin");
}

// The packages providing the shared libraries `binary` links directly (its
// NEEDED entries, found where the dynamic loader finds them).
std::set<std::string> PackagesOfLinkedLibraries(const std::string& binary) {
  // ldd lists indirect libraries too but knows the paths, while readelf lists just the direct ones
  // by name. The function takes the names from readelf and looks up their paths here.
  std::map<std::string, std::string> found;  // library name -> path
  ProcessOutput ldd = RunBinary({"/usr/bin/ldd", binary});
  EXPECT_EQ(ldd.status, 0) << ldd.err;
  std::istringstream ldd_lines(ldd.out);
  for (std::string line; std::getline(ldd_lines, line);) {
    size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;  // the vDSO and the loader itself
    std::string path = line.substr(arrow + 4);
    // The line "libz.so.1 => /lib/libz.so.1 (0x7f00)" gives the key "libz.so.1" and the path
    // "/lib/libz.so.1"; the load address is cut off.
    found[TrimSpace(line.substr(0, arrow))] = path.substr(0, path.find(" ("));
  }
  std::set<std::string> packages;
  ProcessOutput dynamic = RunBinary({"readelf", "-d", binary});
  EXPECT_EQ(dynamic.status, 0) << dynamic.err;
  std::istringstream lines(dynamic.out);
  for (std::string line; std::getline(lines, line);) {
    size_t open = line.find("(NEEDED)");
    if (open == std::string::npos) continue;
    size_t start = line.find('[') + 1;
    // Takes the name between the brackets: "(NEEDED) Shared library: [libcurl.so.4]" gives
    // "libcurl.so.4".
    std::string name = line.substr(start, line.find(']') - start);
    EXPECT_TRUE(found.count(name)) << name;
    // Resolves links down to the real file, whose path dpkg is asked for. A name that ldd did not
    // list has failed the check above, and canonical then throws on its empty path, which ends the
    // test.
    std::string real = fs::canonical(found[name]).string();
    ProcessOutput owner = RunBinary({"dpkg-query", "-S", real});
    if (owner.status != 0 && real.rfind("/usr/", 0) == 0) {
      // Dropping the four characters of "/usr" turns "/usr/lib/libz.so.1" into "/lib/libz.so.1".
      owner = RunBinary({"dpkg-query", "-S", real.substr(4)});  // merged /usr: dpkg may know /lib
    }
    EXPECT_EQ(owner.status, 0) << real << ": " << owner.err;
    // dpkg-query answers "libcurl4:amd64: /usr/lib/...", so the text before the first colon is the
    // package name without its architecture. Libraries from one package fall together in the set.
    packages.insert(owner.out.substr(0, owner.out.find(':')));
  }
  return packages;
}

TEST(DebianPackage, FieldsFilesLintianAndTheUnpackedToolRuns) {
  // The package is made from the build's binaries; a sanitized build is not
  // what ships, and its runtime libraries are not what the package depends on.
  if (kSanitized) GTEST_SKIP() << "the package is checked in the unsanitized build";
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps"}) {
    if (LookPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir work;
  // -B sends the package and CPack's working files to the scratch directory, which leaves the
  // build tree as it was.
  ProcessOutput pack =
      RunBinary({"cpack", "--config", std::string(MG_BINARY_DIR) + "/CPackConfig.cmake", "-G",
                 "DEB", "-B", work.path()});
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  // The trailing newline has to go, as the name becomes part of the package's file name and of the
  // expected Architecture field.
  std::string arch = TrimSpace(RunBinary({"dpkg", "--print-architecture"}).out);
  std::string deb = work.path() + "/meshgather_" + kVersion + "_" + arch + ".deb";
  ASSERT_TRUE(fs::exists(deb)) << pack.out;

  // Control fields.
  auto field = [&](const std::string& name) {
    // Asked for a single field, dpkg-deb prints its value without the field name and ends it with
    // a newline, which the expected values below include.
    ProcessOutput f = RunBinary({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(f.status, 0) << f.err;
    return f.out;
  };
  EXPECT_EQ(field("Package"), "meshgather\n");
  EXPECT_EQ(field("Version"), std::string(kVersion) + "\n");
  EXPECT_EQ(field("Architecture"), arch + "\n");
  EXPECT_EQ(field("Section"), "admin\n");
  EXPECT_EQ(field("Priority"), "optional\n");
  EXPECT_THAT(field("Maintainer"), HasSubstr("@"));
  // The newline and space after the synopsis require a long description too, since its lines start
  // with a space in a control file.
  EXPECT_THAT(field("Description"),
              StartsWith("diagnostic bundle collector for Istio service meshes\n "));
  // Depends: exactly the packages of the libraries the binary links.
  std::set<std::string> depends;
  const std::string depends_field = TrimSpace(field("Depends"));
  for (std::string_view item : Split(depends_field, ',')) {
    std::string dep = TrimSpace(item);
    // Drops the version condition: "libc6 (>= 2.34)" becomes "libc6". Without a space, find
    // returns npos and the whole item is kept.
    depends.insert(dep.substr(0, dep.find(' ')));
  }
  // Both programs' libraries: the collector's and meshgather-view's.
  std::set<std::string> linked =
      PackagesOfLinkedLibraries(std::string(MG_BINARY_DIR) + "/meshgather");
  // The completion program must need the same packages as the collector, so its libraries do not
  // have to be added to the union.
  EXPECT_EQ(linked,
            PackagesOfLinkedLibraries(std::string(MG_BINARY_DIR) + "/kubectl_complete-meshgather"));
  for (const std::string& p :
       PackagesOfLinkedLibraries(std::string(MG_BINARY_DIR) + "/meshgather-view")) {
    linked.insert(p);
  }
  // Fails for a linked library whose package is not declared and equally for a declared package
  // that no program links.
  EXPECT_EQ(depends, linked);
  // Two empty sets would compare equal above; a package known to be needed shows that the parsing
  // found something.
  EXPECT_TRUE(depends.count("libcurl4")) << "libcurl is linked";

  // Files: under /usr, owned by root, Debian's modes.
  ProcessOutput contents = RunBinary({"dpkg-deb", "--contents", deb});
  ASSERT_EQ(contents.status, 0) << contents.err;
  std::set<std::string> files;
  std::istringstream lines(contents.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    // A link's line ends in "-> target". For other entries the last two reads find nothing and
    // leave arrow and target empty, which the code below uses to tell them apart. Splitting at
    // spaces works because no packaged path contains one.
    cols >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    EXPECT_EQ(owner, "root/root") << line;
    files.insert(mode + " " + path + (arrow.empty() ? "" : " -> " + target));
  }
  EXPECT_EQ(
      files,
      (std::set<std::string>{
          "drwxr-xr-x ./usr/",
          "drwxr-xr-x ./usr/bin/",
          "-rwxr-xr-x ./usr/bin/meshgather",
          "lrwxrwxrwx ./usr/bin/kubectl-meshgather -> meshgather",
          "-rwxr-xr-x ./usr/bin/kubectl_complete-meshgather",
          "-rwxr-xr-x ./usr/bin/meshgather-view",
          "drwxr-xr-x ./usr/share/",
          "drwxr-xr-x ./usr/share/bash-completion/",
          "drwxr-xr-x ./usr/share/bash-completion/completions/",
          "-rw-r--r-- ./usr/share/bash-completion/completions/meshgather",
          "-rw-r--r-- ./usr/share/bash-completion/completions/meshgather-view",
          "drwxr-xr-x ./usr/share/fish/",
          "drwxr-xr-x ./usr/share/fish/vendor_completions.d/",
          "-rw-r--r-- ./usr/share/fish/vendor_completions.d/meshgather.fish",
          "-rw-r--r-- ./usr/share/fish/vendor_completions.d/meshgather-view.fish",
          "drwxr-xr-x ./usr/share/zsh/",
          "drwxr-xr-x ./usr/share/zsh/vendor-completions/",
          "-rw-r--r-- ./usr/share/zsh/vendor-completions/_meshgather",
          "-rw-r--r-- ./usr/share/zsh/vendor-completions/_meshgather-view",
          "drwxr-xr-x ./usr/share/doc/",
          "drwxr-xr-x ./usr/share/doc/meshgather/",
          "-rw-r--r-- ./usr/share/doc/meshgather/changelog.Debian.gz",
          "-rw-r--r-- ./usr/share/doc/meshgather/copyright",
          "drwxr-xr-x ./usr/share/man/",
          "drwxr-xr-x ./usr/share/man/man1/",
          "-rw-r--r-- ./usr/share/man/man1/meshgather.1.gz",
          "-rw-r--r-- ./usr/share/man/man1/meshgather-view.1.gz",
          "lrwxrwxrwx ./usr/share/man/man1/kubectl-meshgather.1.gz -> meshgather.1.gz",
          "lrwxrwxrwx ./usr/share/man/man1/kubectl_complete-meshgather.1.gz -> meshgather.1.gz",
      }));

  // Unpacked into a scratch root, the tool runs from there, stripped.
  std::string root = work.path() + "/root";
  // Extracts the files without installing: no root rights are needed, no maintainer scripts run
  // and dpkg's database stays as it is.
  ProcessOutput unpack = RunBinary({"dpkg-deb", "-x", deb, root});
  ASSERT_EQ(unpack.status, 0) << unpack.err;
  // The plugin link works under the scratch root because its target is relative.
  ExpectRunsAsToolAndPlugin(root + "/usr/bin");
  ProcessOutput symbols = RunBinary({"readelf", "-S", root + "/usr/bin/meshgather"});
  // Stripping removes .symtab, while the section headers that readelf prints remain.
  EXPECT_THAT(symbols.out, Not(HasSubstr(".symtab"))) << "the packaged binary is not stripped";
  // A Debian changelog begins with its newest entry, so the package version has to be the one at
  // the top.
  EXPECT_THAT(GunzipFile(root + "/usr/share/doc/meshgather/changelog.Debian.gz"),
              StartsWith(std::string("meshgather (") + kVersion + ") "));

  // What dpkg would do: the dependencies resolve on this machine.
  if (!LookPath("apt-get").empty()) {
    // --simulate resolves the dependencies and changes nothing on the machine. The C locale keeps
    // apt's output untranslated for the match on "Inst", its word for a package it would install.
    ProcessOutput sim =
        RunBinary({"apt-get", "install", "--simulate", "--no-install-recommends", deb},
                  {.cwd = "", .env = {{"LC_ALL", "C"}}});
    EXPECT_EQ(sim.status, 0) << sim.out << sim.err;
    EXPECT_THAT(sim.out, HasSubstr("Inst meshgather "));
  }

  // Debian's package checker finds no error.
  if (LookPath("lintian").empty()) GTEST_SKIP() << "lintian is not installed";
  // With --fail-on error, warnings leave the status at 0. The tag limit is lifted so that the
  // output shows every finding.
  ProcessOutput lint = RunBinary(
      {"lintian", "--fail-on", "error", "--no-tag-display-limit", "--color", "never", deb},
      {.cwd = "", .env = {{"LC_ALL", "C.UTF-8"}}});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  for (std::string_view line : Split(lint.out, '\n')) {
    // Repeats the verdict line by line, so that a failure names the tag concerned.
    EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace meshgather::testing
