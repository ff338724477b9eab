// End to end: a bundle made by the built meshgather from the simulated mesh
// (a restarted, a crash-looping and an OOM-killed container, stale proxies,
// analysis findings, error bursts with time stamps, a failing log request,
// and names made to break a page), read by the built meshgather-view:
// `report` rendered in Debian's headless chromium, `summary` and
// `summary --json` on the same bundle.
// ctest: slow *
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/pty.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ViewBinary() { return std::string(MG_BINARY_DIR) + "/meshgather-view"; }
std::string TestData(const std::string& name) {
  return std::string(MG_SOURCE_DIR) + "/tests/report/testdata/" + name;
}

// An HTTP proxy on loopback that answers every request with 404 and keeps
// its request line: whatever a page loads from elsewhere arrives here.
class RecordingProxy {
 public:
  // Binds to port 0, since the address is zeroed, so the system picks a free port and getsockname
  // reads it back. Listening starts before the thread does, so a browser that connects early waits
  // in the queue.
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // An ASSERT cannot be used in a constructor because it returns a value. After this failure
      // no thread runs and the port stays 0.
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the socket is closed, so Serve never polls a descriptor that is
  // gone. A failed constructor leaves no thread and perhaps no socket, hence the two checks.
  ~RecordingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because Serve may append while the caller reads.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Handles one connection after another. The 100 ms poll bounds how long the destructor waits
  // while no one is connected.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request may arrive in several pieces.
      // A client that stays silent for two seconds, closes, or sends 64 KiB without a blank line
      // ends the loop as well.
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a request that has been answered is already in
        // the list. An incomplete request is kept too: without a line end the whole text is taken.
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      static const char kAnswer[] =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // One less than the array's size, to leave out the terminating zero byte.
      IgnoreResult(::write(c, kAnswer, sizeof kAnswer - 1));
      ::close(c);
    }
  }
  static void IgnoreResult(ssize_t) {}

  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor and read by the thread, hence atomic. The lock below guards only the
  // list of requests; the socket and port are set before the thread starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Chromium's own background requests, which reach the proxy whatever the
// page does.
bool BrowserOwnRequest(const std::string& line) {
  size_t sp = line.find(' ');
  std::string target = sp == std::string::npos ? line : line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  if (target.rfind("http://", 0) == 0) target = target.substr(7);
  std::string host = target.substr(0, target.find_first_of(":/"));
  for (const char* own :
       {".google.com", ".googleapis.com", ".gvt1.com", ".gstatic.com", ".googleusercontent.com"}) {
    std::string o = own;
    // The leading dot in each suffix makes the match end at a label, so a host that merely ends in
    // the same letters is not excused. The size check keeps the subtraction from wrapping around.
    if (host.size() >= o.size() && host.compare(host.size() - o.size(), o.size(), o) == 0) {
      return true;
    }
  }
  return false;
}

// Making a bundle is slow, so the suite makes one and its tests share it through the static
// members. Tests may add files to the work directory but must leave the bundle itself as it is.
class ReportTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here returns early and leaves bundle_ empty; SetUp turns that into
  // skipped tests, so one cause does not fail each of them again.
  static void SetUpTestSuite() {
    work_ = new TempDir();
    SimOptions sim;
    sim.mesh = TestData("report_mesh.json");
    // The static member is a plain pointer, so ownership is released to it and TearDownTestSuite
    // deletes the server.
    sim_ = SimServer::Start(sim).release();
    ASSERT_NE(sim_, nullptr);
    // The log request of one pod fails; the step ends there.
    sim_->SetFaults(R"([{"method": "GET",
        "path": "^/api/v1/namespaces/istio-system/pods/flaky-logs-[^/]+/log$",
        "status": 500, "body": "kubelet is down", "content_type": "text/plain"}])");
    std::ifstream script(TestData("istioctl_script.json"));
    std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    FakeIstioctl istioctl(text);
    RunOptions opts;
    opts.cwd = work_->path();
    opts.env = MeshgatherTestEnv(sim_->kubeconfig(), work_->path());
    ProcessOutput r = RunBinary({MeshgatherBinary()}, opts);
    ASSERT_EQ(r.status, 1) << r.out << r.err;  // the failing log request is counted
    // The bundle's full name is not known beforehand, so it is found by its prefix. The work
    // directory is new and was the current directory of the run.
    for (auto& e : std::filesystem::directory_iterator(work_->path())) {
      std::string name = e.path().filename();
      if (name.rfind("istio_bundle_", 0) == 0) bundle_ = e.path();
    }
    ASSERT_FALSE(bundle_.empty());
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override {
    if (bundle_.empty()) GTEST_SKIP() << "no bundle was made";
  }

  // Runs meshgather-view in the work directory and waits for it, so files it has written can be
  // checked as soon as this returns.
  static ProcessOutput View(const std::vector<std::string>& args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {ViewBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = work_->path();
    opts.env = std::move(env);
    return RunBinary(argv, opts);
  }

  static TempDir* work_;
  static SimServer* sim_;
  static std::string bundle_;
};

TempDir* ReportTest::work_ = nullptr;
SimServer* ReportTest::sim_ = nullptr;
std::string ReportTest::bundle_;

// The table row of the dumped page that holds `text` ("" when none does).
std::string RowWith(const std::string& dom, const std::string& text) {
  // Takes the first place where the text occurs, then the nearest row start before it and row end
  // after it. The text must therefore occur first in the wanted row. Callers pass a whole cell
  // with its > and < so that a longer name or an earlier mention does not match.
  size_t at = dom.find(text);
  if (at == std::string::npos) return "";
  size_t start = dom.rfind("<tr", at);
  size_t end = dom.find("</tr>", at);
  if (start == std::string::npos || end == std::string::npos) return "";
  return dom.substr(start, end - start);
}

// The arguments both browser runs share. timeout ends a browser that hangs after 120 seconds, and
// the profile directory keeps it away from the user's own. Callers append the mode and the page.
// The switches reduce the browser's own traffic; BrowserOwnRequest excuses what remains.
std::vector<std::string> ChromiumArgs(const std::string& profile) {
  return {"timeout",
          "120",
          "chromium",
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-default-apps",
          "--user-data-dir=" + profile};
}

// Whether `text` holds `part`; a failure names only the part.
::testing::AssertionResult Has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing: " << part;
}

TEST_F(ReportTest, PageShowsTheFactsInABrowserWithoutLoadingAnythingOrRunningBundleText) {
  std::string page = work_->path() + "/overview.html";
  ProcessOutput r = View({"report", bundle_, "-o", page});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Report written to: " + page + "\n");
  // The page is written under this name first; it must not stay behind after success.
  EXPECT_FALSE(std::filesystem::exists(page + ".partial"));
  EXPECT_LT(std::filesystem::file_size(page), 1u << 20);

  TempDir profile;
  // Declared outside the browser runs because it must be listening during both.
  RecordingProxy proxy;
  std::vector<std::string> argv = ChromiumArgs(profile.path());
  // Chromium normally goes around the proxy for loopback addresses. <-loopback> takes that
  // exception away, so a load from localhost would be recorded too. The page itself is a file and
  // does not pass through the proxy.
  argv.insert(argv.end(), {"--proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()),
                           "--proxy-bypass-list=<-loopback>", "--enable-logging=stderr", "--v=0",
                           "--dump-dom", "file://" + page});
  // The dump is the document after loading, not the file's text, so a script that had run would
  // have left its traces in it.
  RunResult browser = RunCommand(argv);
  ASSERT_EQ(browser.exit_code(), 0) << browser.err;
  const std::string& dom = browser.out;

  // Nothing ran: the title is the page's own, no element came from bundle text.
  std::string name = std::filesystem::path(bundle_).filename();
  EXPECT_TRUE(Has(dom, "<title>Bundle " + name + " - meshgather-view report</title>"));
  // One of the hostile names is a script that sets the title to this word.
  EXPECT_FALSE(Has(dom, "pwned</title>"));
  // This also holds the page itself to having no script of its own.
  EXPECT_FALSE(Has(dom, "<script"));
  EXPECT_FALSE(Has(dom, "<img"));
  // The same text must be there in escaped form: it is shown, not dropped.
  EXPECT_TRUE(Has(dom, "&lt;script&gt;document.title='pwned'&lt;/script&gt;"));
  EXPECT_TRUE(Has(dom, "ctl-\\x1b[31mred\\x1b[0m-\\u202eevil"));
  // Console: no message at all, so no script error and no blocked load.
  EXPECT_THAT(browser.err, Not(HasSubstr(":CONSOLE")));
  // The page may load nothing at all, so whatever is left after the browser's own requests is a
  // failure.
  for (const std::string& req : proxy.Requests()) {
    EXPECT_TRUE(BrowserOwnRequest(req)) << "the page made a request: " << req;
  }

  // The run's outcome: the failing log request and what it cost.
  std::string runRow = RowWith(dom, "Error collecting Pod logs");
  EXPECT_TRUE(Has(runRow, "pod logs"));
  EXPECT_TRUE(Has(runRow, "kubelet is down"));
  EXPECT_TRUE(Has(runRow,
                  "the log of container server of pod flaky-logs-8c7b6a5d4-f1k3y "
                  "could not be fetched"));
  // This pod was never asked for its logs, because the step stopped at the failing one. The row
  // has to name it among the logs that are missing.
  EXPECT_TRUE(Has(runRow, "after-failure-9d8c7b6a5-z9z9z/main"));
  // Pods: problems first, each in plain words.
  size_t crash = dom.find(">crashy-5b6c7d8e9f-c9l2p<");
  size_t healthy = dom.find(">istiod-7d4f8b9c6d-x2k4m<");
  // RowWith gives an empty string for a missing pod, and the position is compared next, so this
  // stops with a clear cause.
  ASSERT_NE(crash, std::string::npos);
  EXPECT_LT(crash, healthy);
  std::string crashRow = RowWith(dom, ">crashy-5b6c7d8e9f-c9l2p<");
  EXPECT_TRUE(Has(crashRow, "class=\"problem\""));
  EXPECT_TRUE(Has(crashRow, "container worker waiting: CrashLoopBackOff"));
  EXPECT_TRUE(Has(crashRow, ">14<"));
  EXPECT_TRUE(Has(crashRow, "kind-worker2"));
  EXPECT_TRUE(Has(RowWith(dom, ">memhog-7f8e9d6c5-m3m0r<"),
                  "container hog last terminated: OOMKilled (exit code 137) at "
                  "2026-12-15T04:55:12Z"));
  EXPECT_TRUE(Has(RowWith(dom, ">payments-6d5c7b8f9-r4t2k<"), "container app restarted 2 times"));
  // Proxies: stale and not sent, grouped by istiod and version.
  std::string canary = RowWith(dom, ">istiod-canary-6b5d4c3f2-k8s9x</td><td>1.25.0<");
  // The cells are total, stale and not sent: two proxies, one of them stale, none with a type not
  // sent.
  EXPECT_TRUE(Has(canary, "<td class=\"n\">2</td><td class=\"n\">1</td><td class=\"n\">0</td>"));
  EXPECT_TRUE(Has(RowWith(dom, ">productpage-v1-c7a9aaa34-abc15.bookinfo<"),
                  "CDS: STALE (Never Acknowledged)"));
  EXPECT_TRUE(
      Has(RowWith(dom, ">istio-ingressgateway-5f9d8c7b6-q8w2n.istio-system<"), "RDS: NOT SENT"));
  // Analysis findings by severity with their resource.
  std::string finding = RowWith(dom, "IST0101");
  EXPECT_TRUE(Has(finding, "VirtualService bookinfo/reviews"));
  EXPECT_TRUE(Has(finding, "Referenced host not found"));
  // One code for each severity in falling order: Error, Warning, Info. The script that stands in
  // for istioctl need not print them that way.
  EXPECT_LT(dom.find("IST0101"), dom.find("IST0108"));
  EXPECT_LT(dom.find("IST0108"), dom.find("IST0118"));
  // Container logs: the crash-looping worker leads with its bursts folded.
  std::string logRow = RowWith(dom, ">crashy-5b6c7d8e9f-c9l2p/worker<");
  // All errors of this container. The two groups checked below account for 40 and 20 of them,
  // which leaves one more.
  EXPECT_TRUE(Has(logRow, "<td class=\"n\">61</td>"));
  // Forty lines that differ in address, port and attempt number are folded to one message with its
  // count.
  EXPECT_TRUE(Has(dom,
                  "<td class=\"n\">40</td><td class=\"mono\">worker failed to connect "
                  "to #.#.#.#:#: connection refused (attempt #)"));
  // The mark <id> made by folding is escaped like any other text, so it appears as &lt;id&gt;
  // here.
  EXPECT_TRUE(Has(dom,
                  "<td class=\"n\">20</td><td class=\"mono\">worker panic: runtime "
                  "error: invalid memory address or nil pointer dereference at &lt;id&gt;"));
  // The timeline: per minute around the bursts, 40 errors in 05:02.
  EXPECT_TRUE(Has(dom, "<svg id=\"timeline\""));
  // The counts stand both in attributes and in a title that the browser shows on hover. The minute
  // in the title shows that this span is drawn without wider bars.
  EXPECT_TRUE(Has(dom,
                  "<g class=\"bar\" data-errors=\"40\" data-warnings=\"0\"><title>"
                  "2026-12-15 05:02:00 UTC: 40 errors, 0 warnings</title>"));
  // The inventory with an object's YAML, collapsed.
  std::string vs = RowWith(dom, ">virtualservices.networking.istio.io/v1<");
  EXPECT_TRUE(Has(vs, "<details><summary>"));
  EXPECT_TRUE(Has(dom, "kind: VirtualService"));

  // A picture of the page, kept with the build's test output.
  std::string dir = std::string(MG_BINARY_DIR) + "/Testing/report-artifacts";
  std::filesystem::create_directories(dir);
  std::string shot = dir + "/report.png";
  // Removes the picture of an earlier run, or the check for its existence below would pass without
  // a new one.
  std::filesystem::remove(shot);
  // A profile of its own, so nothing the first browser left behind affects this run.
  TempDir profile2;
  std::vector<std::string> shotArgs = ChromiumArgs(profile2.path());
  shotArgs.insert(shotArgs.end(),
                  {"--proxy-server=http://127.0.0.1:" + std::to_string(proxy.port()),
                   "--proxy-bypass-list=<-loopback>", "--hide-scrollbars", "--screenshot=" + shot,
                   "--window-size=1280,4200", "file://" + page});
  RunResult pic = RunCommand(shotArgs);
  EXPECT_EQ(pic.exit_code(), 0) << pic.err;
  EXPECT_TRUE(std::filesystem::exists(shot));
  std::cout << "screenshot of the report: " << shot << std::endl;
  // Puts the path into the test's XML result as well as on the console.
  RecordProperty("screenshot", shot);
}

TEST_F(ReportTest, SummaryPutsProblemsFirstWithoutColourOffATerminal) {
  ProcessOutput r = View({"summary", bundle_});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& s = r.out;
  // The output is a pipe here, so there must be no escape sequence at all, neither from colouring
  // nor from hostile names.
  EXPECT_THAT(s, Not(HasSubstr("\x1b")));
  size_t problems = s.find("\nPROBLEMS\n");
  size_t overview = s.find("\nOVERVIEW\n");
  ASSERT_NE(problems, std::string::npos);
  ASSERT_LT(problems, overview);
  // Only the text between the two headings, so a fact that appears just in the overview does not
  // satisfy the checks on p. Those on s may match anywhere.
  std::string p = s.substr(problems, overview - problems);
  // One error, although the JSON form lists two: the other one has counted set to false.
  EXPECT_THAT(p, HasSubstr("run: 1 error, bundle may be incomplete"));
  EXPECT_THAT(p, HasSubstr("could not be fetched, and the step stopped there"));
  EXPECT_THAT(p, HasSubstr("pods: 5 of 12 with problems"));
  EXPECT_THAT(p, HasSubstr("container worker waiting: CrashLoopBackOff"));
  EXPECT_THAT(p, HasSubstr("container hog last terminated: OOMKilled (exit code 137)"));
  EXPECT_THAT(p, HasSubstr("proxies: 2 of 5 STALE or NOT SENT"));
  EXPECT_THAT(
      p,
      HasSubstr("istiod istiod-canary-6b5d4c3f2-k8s9x version 1.25.0: 1 stale, 0 not sent of 2"));
  EXPECT_THAT(p, HasSubstr("analyze: 2 Error, 1 Warning, 1 Info"));
  EXPECT_THAT(
      p,
      HasSubstr(
          "crashy-5b6c7d8e9f-c9l2p/worker: 61 errors, 5 warnings, since 2026-12-15 05:02:00 UTC"));
  // On a terminal markup is plain text, so it is printed as it stands and not escaped as in the
  // page.
  EXPECT_THAT(p, HasSubstr("container c waiting: \"><img src=x onerror="));
  EXPECT_THAT(s, HasSubstr("most errors at 2026-12-15 05:02:00 UTC (40 in that minute)"));
  // Seven proxies come from istioctl's version output, while the five above come from its
  // proxy-status table. The two are separate sources and need not agree.
  EXPECT_THAT(
      s, HasSubstr("istio: client 1.24.2, control plane 1.24.2, data plane 1.24.2 (7 proxies)"));
}

TEST_F(ReportTest, SummaryColoursOnlyATerminalAndHonoursNoColor) {
  // Both runs have a terminal, so NO_COLOR is the only thing that changes between them.
  for (bool noColor : {false, true}) {
    RunOptions opts;
    opts.cwd = work_->path();
    opts.env["NO_COLOR"] = noColor ? std::optional<std::string>("1") : std::nullopt;
    opts.env["TERM"] = "xterm";
    auto p = PtyProcess::Start({ViewBinary(), "summary", bundle_}, opts);
    EXPECT_EQ(p->Wait(60), 0);
    EXPECT_THAT(p->output(), HasSubstr("pods: 5 of 12 with problems"));
    // The sequence is bold red. It must be present exactly when NO_COLOR is not set, and the check
    // before it shows that the text is the same either way.
    EXPECT_EQ(p->output().find("\x1b[1;31m") != std::string::npos, !noColor) << noColor;
  }
}

TEST_F(ReportTest, JsonHoldsTheSameFacts) {
  ProcessOutput r = View({"summary", "--json", bundle_});
  ASSERT_EQ(r.status, 0) << r.err;
  rapidjson::Document d;
  d.Parse(r.out.c_str());
  // Must stop the test: rapidjson's operator[] asserts on a missing member, so reading on in a
  // broken document could end the whole program.
  ASSERT_FALSE(d.HasParseError()) << r.out;
  EXPECT_EQ(d["bundle"]["meshNamespace"], "istio-system");
  EXPECT_EQ(d["bundle"]["versions"]["proxies"].GetInt(), 7);
  EXPECT_EQ(d["bundle"]["settings"][0]["key"], "multi-cluster enabled");
  // Settings are carried as the text that was logged, so this is a string and not a boolean.
  EXPECT_EQ(d["bundle"]["settings"][0]["value"], "false");
  EXPECT_TRUE(d["run"]["mayBeIncomplete"].GetBool());
  const auto& errors = d["run"]["errors"].GetArray();
  ASSERT_EQ(errors.Size(), 2u);
  EXPECT_EQ(errors[0]["step"], "istioctl analysis");
  // Listed as an error of the run but not counted; the summary therefore speaks of one error where
  // this array has two.
  EXPECT_FALSE(errors[0]["counted"].GetBool());
  EXPECT_EQ(errors[1]["step"], "pod logs");
  // The cost names each missing container; the page's test looks for main of the same pod, this
  // one for its sidecar.
  EXPECT_THAT(errors[1]["cost"].GetString(),
              HasSubstr("after-failure-9d8c7b6a5-z9z9z/istio-proxy"));
  EXPECT_EQ(d["pods"]["total"].GetInt(), 12);
  EXPECT_EQ(d["pods"]["withProblems"].GetInt(), 5);
  // The items have the same order as the page, with the crash-looping pod first.
  const auto& first = d["pods"]["items"][0];
  EXPECT_EQ(first["name"], "crashy-5b6c7d8e9f-c9l2p");
  EXPECT_EQ(first["containerStatuses"][0]["waitingReason"], "CrashLoopBackOff");
  EXPECT_EQ(first["containerStatuses"][0]["lastExitCode"].GetInt(), 2);
  EXPECT_EQ(d["proxies"]["notInSync"].GetInt(), 2);
  EXPECT_EQ(d["proxies"]["groups"][1]["stale"].GetInt(), 1);
  EXPECT_EQ(d["analyze"]["bySeverity"]["Error"].GetInt(), 2);
  EXPECT_EQ(d["analyze"]["findings"][0]["resource"], "VirtualService bookinfo/reviews");
  const auto& log = d["logs"]["items"][0];
  // Logs are ordered with the worst first; these are the same 61 errors and the group of 40 that
  // the page shows.
  EXPECT_EQ(log["pod"], "crashy-5b6c7d8e9f-c9l2p");
  EXPECT_EQ(log["errors"].GetInt(), 61);
  EXPECT_EQ(log["topErrors"][0]["count"].GetInt(), 40);
  EXPECT_EQ(log["firstError"]["time"], "2026-12-15 05:02:00 UTC");
  EXPECT_GT(d["inventory"]["objects"].GetInt(), 40);
}

TEST_F(ReportTest, DamagedBundlesGiveWhatWasReadableAndNoBrokenPage) {
  // The first half of the bundle: a report of the entries that were whole.
  std::string cut = work_->path() + "/cut.tar.gz";
  {
    // Read and written in binary, and nine tenths of the compressed bytes are kept. Multiplying
    // before dividing loses less than one byte: 1001 bytes give 9009 / 10 = 900. The output stream
    // is a temporary, so the file is closed before the report reads it.
    std::ifstream in(bundle_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Past the start, so the reader gets going before the archive breaks off.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 9 / 10);
  }
  // No output is named, so the page goes beside the bundle with .tar.gz replaced by .html. The
  // status is 0 because a partial report is still a report.
  ProcessOutput r = View({"report", cut});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string page = work_->path() + "/cut.html";
  std::ifstream in(page);
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(html, HasSubstr("Not everything in this bundle could be read."));
  EXPECT_THAT(html, HasSubstr("the archive could not be read"));
  EXPECT_THAT(html, HasSubstr("IST0101"));  // the istioctl outputs come first
  EXPECT_THAT(html, HasSubstr("</html>"));
  ProcessOutput s = View({"summary", cut});
  EXPECT_EQ(s.status, 0);
  EXPECT_THAT(s.out, HasSubstr("unreadable: the archive could not be read"));

  // Not a bundle at all: a page that says nothing could be read.
  std::string junk = work_->path() + "/junk.tar.gz";
  std::ofstream(junk) << "not a bundle\n";
  // The file can be opened but holds no archive. That is told in the output with status 0; status
  // 1 is for a bundle that cannot be opened or a page that cannot be written.
  ProcessOutput j = View({"summary", junk});
  EXPECT_EQ(j.status, 0);
  EXPECT_THAT(j.out, HasSubstr("unreadable: nothing could be read: "));
  // A bundle that is not there, a page that cannot be written: nothing is left.
  ProcessOutput missing = View({"report", work_->path() + "/none.tar.gz"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("meshgather-view: report: open "));
  // The bundle is opened before any page is started, so a failure leaves neither a page nor an
  // empty file.
  EXPECT_FALSE(std::filesystem::exists(work_->path() + "/none.html"));
  ProcessOutput w = View({"report", bundle_, "-o", work_->path() + "/no/such/dir/x.html"});
  EXPECT_EQ(w.status, 1);
  // The error names the .partial file, as that is the one opened for writing.
  EXPECT_THAT(w.err, HasSubstr("x.html.partial"));
  // Missing directories are not created on the way to the page.
  EXPECT_FALSE(std::filesystem::exists(work_->path() + "/no"));
}

TEST_F(ReportTest, CommandLineOfBothVerbs) {
  // Status 0 is for help and 2 for a command line that cannot be used. Help goes to standard
  // output and complaints to standard error. A short option is reported by its long name: -o gives
  // a message about --output.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"report", "--help"}, 0, "-o, --output FILE", ""},
      {{"summary", "-h"}, 0, "--json", ""},
      {{"--help"}, 0, "report BUNDLE", ""},
      {{"report"}, 2, "", "missing BUNDLE"},
      {{"report", "-o"}, 2, "", "option --output needs a value"},
      {{"summary", "--json=yes", "b"}, 2, "", "option --json takes no value"},
      {{"summary", "a", "b"}, 2, "", "unexpected argument \"b\""},
  };
  for (const Case& c : cases) {
    ProcessOutput r = View(c.args);
    // The verb and the number of arguments are enough to tell which row failed.
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.size();
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // The page to standard output, and the default path beside the bundle.
  ProcessOutput page = View({"report", "-o", "-", bundle_});
  EXPECT_EQ(page.status, 0);
  // The page must be the first thing on standard output, with no message about a written file
  // ahead of it.
  EXPECT_THAT(page.out, ::testing::StartsWith("<!DOCTYPE html>"));
  // Seven characters is the length of .tar.gz, so the page has the bundle's name with .html in its
  // place.
  std::string beside = bundle_.substr(0, bundle_.size() - 7) + ".html";
  ProcessOutput def = View({"report", bundle_});
  EXPECT_EQ(def.status, 0);
  EXPECT_EQ(def.out, "Report written to: " + beside + "\n");
  EXPECT_TRUE(std::filesystem::exists(beside));
}

}  // namespace
}  // namespace meshgather::testing
