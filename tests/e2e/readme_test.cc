// The README's commands work as written. Every line of a code block in the
// README is listed here with what the test runs for it (the line itself
// wherever a build machine can run it, with the simulated mesh standing in
// for a cluster), or with the reason it cannot run here. A command added to
// or changed in the README without its entry here fails the test.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"
#include "testutil/run_binary.h"
#include "testutil/sanitizers.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The lines of the README's indented code blocks, trimmed.
std::vector<std::string> ReadmeCommands() {
  std::vector<std::string> commands;
  std::istringstream in(ReadFileOrDie(std::string(MG_SOURCE_DIR) + "/README.md"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    ", 0) == 0 && line.size() > 4 && line[4] != ' ')
      commands.push_back(line.substr(4));
  }
  return commands;
}

struct Exercise {
  std::string readme;  // the line as the README shows it
  // What runs in its place, with bash in the sandbox's working directory:
  // the line itself, or the line with paths the test must not touch moved
  // into the sandbox. $SRC is the source tree, $BUILD this test's build tree
  // (built as the README builds it), $SCRATCH the sandbox. Must exit 0.
  std::string run{};
  std::string output{};   // a text the output must hold
  std::string not_run{};  // why it cannot run on a build machine
};

const std::vector<Exercise>& Exercises() {
  static const std::vector<Exercise> table = {
      // Quick start.
      // Its configuration is checked here; the tool it builds is this
      // test's (building it once more would take a minute).
      {.readme =
           R"sh(scripts/install-deps.sh && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMESHGATHER_BUILD_TESTS=OFF -DMESHGATHER_BUILD_BENCH=OFF && cmake --build build -j"$(nproc)" && scripts/demo.sh)sh",
       .run =
           R"sh(cd "$SRC" && scripts/install-deps.sh && cmake -S . -B "$SCRATCH/quick" -DCMAKE_BUILD_TYPE=Release )sh"
           R"sh(-DMESHGATHER_BUILD_TESTS=OFF -DMESHGATHER_BUILD_BENCH=OFF >/dev/null && )sh"
           R"sh(cmake --build "$SCRATCH/quick" --target help >"$SCRATCH/targets" && )sh"
           R"sh(grep -q ' meshgather$' "$SCRATCH/targets" && ! grep -q _tests "$SCRATCH/targets" && )sh"
           R"sh(cmake --build "$BUILD" -j"$(nproc)" >/dev/null && MESHGATHER="$BUILD/meshgather" scripts/demo.sh)sh",
       .output = "== meshgather exited with status 0\n"},
      {.readme = "scripts/test.sh",
       .not_run = "the test command itself: CI runs it through .ci/run"},
      {.readme = "scripts/test-arm64.sh",
       .not_run = "cross-builds everything and runs the tests under qemu-user for many minutes: "
                  "run on its own"},
      // Install.
      {.readme = "scripts/install-deps.sh", .run = R"sh(cd "$SRC" && scripts/install-deps.sh)sh"},
      {.readme = "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMESHGATHER_BUILD_TESTS=OFF "
                 "-DMESHGATHER_BUILD_BENCH=OFF",
       .run = R"sh(cd "$SRC" && cmake -S . -B "$SCRATCH/release" -DCMAKE_BUILD_TYPE=Release )sh"
              R"sh(-DMESHGATHER_BUILD_TESTS=OFF -DMESHGATHER_BUILD_BENCH=OFF)sh",
       .output = "Build files have been written to"},
      {.readme = R"sh(cmake --build build -j"$(nproc)")sh",
       .run = R"sh(cmake --build "$BUILD" -j"$(nproc)")sh"},
      {.readme = "cpack --config build/CPackConfig.cmake -G DEB",
       .run = R"sh(cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$SCRATCH/build/package")sh",
       .output = std::string("meshgather_") + kVersion + "_"},
      // apt's own command line would install the package on this machine;
      // apt-get's simulation resolves the same dependencies.
      {.readme = "apt install ./build/package/meshgather_*.deb",
       .run = "LC_ALL=C apt-get install --simulate ./build/package/meshgather_*.deb",
       .output = "Inst meshgather "},
      {.readme = "cmake --install build",
       .run =
           R"sh(DESTDIR="$SCRATCH/root" cmake --install "$BUILD" && "$SCRATCH/root/usr/local/bin/meshgather" -v)sh",
       .output = std::string("meshgather ") + kVersion + "\n"},
      {.readme = "kubectl meshgather -kubeconfig ~/.kube/prod -dir /tmp/bundles",
       .run = R"sh(kubectl meshgather -kubeconfig ~/.kube/prod -dir "$SCRATCH/bundles")sh",
       .output = "Support bundle collected in: "},
      {.readme = "kubectl plugin list",
       .run = "kubectl plugin list",
       .output = "/usr/local/bin/kubectl-meshgather\n"},
      // Real use.
      {.readme = "meshgather -kubeconfig ~/.kube/prod -dir /tmp/bundles",
       .run = R"sh(meshgather -kubeconfig ~/.kube/prod -dir "$SCRATCH/bundles")sh",
       .output = "Support bundle collected in: "},
      {.readme = "meshgather -namespace istio-system -proxy-config "
                 "istio-ingressgateway-5f9d8c7b6-q8w2n.istio-system",
       .run = "meshgather -namespace istio-system -proxy-config "
              "istio-ingressgateway-5f9d8c7b6-q8w2n.istio-system",
       .output = "Support bundle collected in: "},
      {.readme = "AMBIENT_ENABLED=true meshgather -ztunnel-config ztunnel-4xk9p.istio-system "
                 "-skip-analyze",
       .run = "AMBIENT_ENABLED=true meshgather -ztunnel-config ztunnel-4xk9p.istio-system "
              "-skip-analyze",
       .output = "Support bundle collected in: "},
      {.readme = "meshgather -cleanup -dir /tmp/bundles     # delete the bundles left there",
       .run =
           R"sh(meshgather -cleanup -dir "$SCRATCH/bundles" && ! ls "$SCRATCH"/bundles/istio_bundle_* 2>/dev/null)sh"},
      {.readme =
           R"sh(docker build -f deploy/Containerfile --build-arg ISTIO_VERSION=1.28.0 --build-arg ISTIO_SHA256_AMD64="$(curl -fsSL https://github.com/istio/istio/releases/download/1.28.0/istioctl-1.28.0-linux-amd64.tar.gz.sha256 | cut -d' ' -f1)" --build-arg ISTIO_SHA256_ARM64="$(curl -fsSL https://github.com/istio/istio/releases/download/1.28.0/istioctl-1.28.0-linux-arm64.tar.gz.sha256 | cut -d' ' -f1)" -t meshgather .)sh",
       .not_run = "needs a Docker engine and the Istio release from the internet; "
                  "Readme.ContainerBuildCommandIsTheContainerfiles checks it"},
      {.readme = "kubectl apply -f deploy/rbac.yaml -f deploy/job.yaml",
       .run =
           R"sh(cd "$SRC" && kubectl apply --dry-run=client --validate=false -f deploy/rbac.yaml -f deploy/job.yaml)sh",
       .output = "job.batch/meshgather created (dry run)\n"},
      {.readme = "kubectl -n istio-system logs job/meshgather",
       .not_run = "needs a cluster that ran the Job"},
      // Reading a bundle.
      {.readme = "meshgather-view serve istio_bundle_2026-12-15T10-00-00.tar.gz",
       .not_run = "serves until interrupted; tests/serve/kubectl_test.cc serves a collected bundle "
                  "to kubectl"},
      {.readme = "export KUBECONFIG=/tmp/meshgather-view-Xa81Qz/kubeconfig",
       .not_run = "the path the serve line above prints"},
      {.readme = "kubectl get pods", .not_run = "against the server of the serve line above"},
      {.readme = "meshgather-view report istio_bundle_2026-12-15T10-00-00.tar.gz",
       .not_run = "reads a collected bundle; tests/report/report_test.cc runs report on one"},
      {.readme = "meshgather-view report -o overview.html istio_bundle_2026-12-15T10-00-00.tar.gz",
       .not_run = "reads a collected bundle; tests/report/report_test.cc runs report -o on one"},
      {.readme = "meshgather-view summary istio_bundle_2026-12-15T10-00-00.tar.gz",
       .not_run = "reads a collected bundle; tests/report/report_test.cc runs summary on one"},
      {.readme = "meshgather-view summary --json istio_bundle_2026-12-15T10-00-00.tar.gz | jq "
                 ".pods.withProblems",
       .not_run =
           "reads a collected bundle (and needs jq); tests/report/report_test.cc checks the JSON"},
      // Sending a bundle outside.
      {.readme =
           "meshgather-view redact istio_bundle_2026-12-15T10-00-00.tar.gz --report report.json",
       .run =
           R"sh(cd "$SCRATCH" && mkdir -p redact && (meshgather -kubeconfig ~/.kube/prod -dir redact >/dev/null 2>&1 || true) && )sh"
           R"sh(cp redact/istio_bundle_*.tar.gz istio_bundle_2026-12-15T10-00-00.tar.gz && )sh"
           R"sh("$BUILD/meshgather-view" redact istio_bundle_2026-12-15T10-00-00.tar.gz --report report.json && )sh"
           R"sh(tar -tzf istio_bundle_2026-12-15T10-00-00.redacted.tar.gz >/dev/null && test -s report.json)sh",
       .output = "; wrote istio_bundle_2026-12-15T10-00-00.redacted.tar.gz\n"},
      // Usage.
      {.readme = "meshgather [options]", .not_run = "the synopsis"},
  };
  return table;
}

TEST(Readme, EveryCommandIsExercised) {
  std::vector<std::string> commands = ReadmeCommands();
  std::vector<std::string> known;
  for (const Exercise& e : Exercises()) known.push_back(e.readme);
  EXPECT_EQ(commands, known) << "the README's commands and this test's table differ";
}

// Runs each runnable command in README order, as a reader would: after the
// install, `kubectl meshgather` finds the installed plugin.
TEST(Readme, CommandsWorkAsWritten) {
  // The README's commands make and install the package from the build; the
  // sanitized build is not what they install.
  if (kSanitized) GTEST_SKIP() << "the README's commands are run in the unsanitized build";
  auto sim = SimServer::Start({});
  ASSERT_NE(sim, nullptr);
  FakeIstioctl istioctl;
  TempDir scratch;
  const std::string& s = scratch.path();
  for (const char* dir : {"/home/.kube", "/work/build", "/bin", "/bundles"})
    fs::create_directories(s + dir);
  fs::copy_file(sim->kubeconfig(), s + "/home/.kube/prod");
  fs::create_symlink(MeshgatherBinary(), s + "/bin/meshgather");
  // `apt install ./build/package/...` names the package from the working
  // directory, as the README's commands run from the repository root.
  fs::create_symlink(s + "/build/package", s + "/work/build/package");

  auto env = MeshgatherTestEnv(sim->kubeconfig(), s + "/home");
  env["SRC"] = MG_SOURCE_DIR;
  env["BUILD"] = MG_BINARY_DIR;
  env["SCRATCH"] = s;
  env["PATH"] = s + "/bin:" + s + "/root/usr/local/bin:" + getenv("PATH");
  for (const Exercise& e : Exercises()) {
    if (e.run.empty()) continue;
    SCOPED_TRACE(e.readme);
    ProcessOutput r = RunBinary({"/bin/bash", "-c", e.run}, {.cwd = s + "/work", .env = env});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(e.output)) << r.err;
    // The demo leaves its bundle in a directory of its own.
    std::smatch m;
    static const std::regex demo_dir(
        "== the bundle stays in (/tmp/meshgather-demo\\.[A-Za-z0-9]+)/out\n");
    if (std::regex_search(r.out, m, demo_dir)) fs::remove_all(m[1].str());
  }
}

// No Docker engine runs on build machines: the image's documented build
// command is checked against the Containerfile instead. It is the one the
// README shows, and it gives every build argument the Containerfile needs,
// the istioctl checksum of each architecture the image is built for
// (Deploy.FetchIstioctl... runs what the Containerfile does with them).
TEST(Readme, ContainerBuildCommandIsTheContainerfiles) {
  std::string containerfile = ReadFileOrDie(std::string(MG_SOURCE_DIR) + "/deploy/Containerfile");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(containerfile, m, std::regex("\n#   (docker build [^\n]*)\n")));
  std::string documented = m[1];
  std::vector<std::string> commands = ReadmeCommands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), documented), commands.end()) << documented;

  // Build arguments without a default: "ARG NAME" alone on its line, less
  // the one BuildKit sets itself.
  std::set<std::string> required;
  std::istringstream lines(containerfile);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ARG ", 0) == 0 && line.find('=') == std::string::npos)
      required.insert(line.substr(4));
  }
  EXPECT_EQ(required.erase("TARGETARCH"), 1u) << "the istioctl stage does not know the platform";
  EXPECT_EQ(required,
            (std::set<std::string>{"ISTIO_VERSION", "ISTIO_SHA256_AMD64", "ISTIO_SHA256_ARM64"}));
  EXPECT_THAT(containerfile, HasSubstr("fetch-istioctl.sh /out"));
  for (const std::string& name : required) {
    EXPECT_THAT(documented, HasSubstr("--build-arg " + name + "=")) << name;
  }
  for (auto [name, arch] :
       {std::pair{"ISTIO_SHA256_AMD64", "amd64"}, std::pair{"ISTIO_SHA256_ARM64", "arm64"}}) {
    EXPECT_THAT(documented, HasSubstr(std::string(name) +
                                      "=\"$(curl -fsSL https://github.com/istio/istio/releases/"
                                      "download/1.28.0/istioctl-1.28.0-linux-" +
                                      arch + ".tar.gz.sha256 "))
        << "the checksum argument of " << arch << " is not that archive's";
  }
}

}  // namespace
}  // namespace meshgather::testing
