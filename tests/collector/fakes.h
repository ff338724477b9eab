// Test doubles for the collector's collaborators: log records, archive,
// process runner, cluster clients and a file system that fails on demand.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../testutil/whole_list.h"
#include "base/fs.h"
#include "bundle/tar_writer.h"
#include "cluster/client.h"
#include "collector/collector.h"
#include "collector/exec.h"
#include "logging/log.h"
#include "testutil/env.h"
#include "testutil/faulty_fs.h"

namespace meshgather::testing {

// Keeps every record it is handed.
class RecordingHandler : public LogHandlerInterface {
 public:
  bool Enabled(const Context&, int level) const override { return level >= kLevelInfo; }
  Error Handle(const Context&, const LogRecord& record) override {
    records.push_back(record);
    return Error();
  }
  std::shared_ptr<LogHandlerInterface> WithAttrs(const LogAttrs&) const override { return nullptr; }
  std::shared_ptr<LogHandlerInterface> WithGroup(const std::string&) const override {
    return nullptr;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogRecord& r : records) out.push_back(r.message);
    return out;
  }
  // The first record with `message`, or null.
  const LogRecord* Find(const std::string& message) const {
    for (const LogRecord& r : records) {
      if (r.message == message) return &r;
    }
    return nullptr;
  }
  int Count(const std::string& message) const {
    int n = 0;
    for (const LogRecord& r : records) n += r.message == message;
    return n;
  }

  std::vector<LogRecord> records;
};

// An attribute rendered for comparisons: "key=<value>" with lists as
// "[a b]", errors by their text and booleans as true/false.
inline std::string AttrText(const LogAttr& a) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.message(); }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i];
      return out + "]";
    }
    std::string operator()(const GroupVersionResource& g) const { return g.String(); }
  };
  return a.key + "=" + std::visit(Visitor{}, a.value.get());
}

inline std::vector<std::string> AttrTexts(const LogRecord& r) {
  std::vector<std::string> out;
  for (const LogAttr& a : r.attrs) out.push_back(AttrText(a));
  return out;
}

// Records the entries written into it; fails on demand.
class FakeTarWriter : public TarWriter {
 public:
  Error Close() override {
    closed = true;
    return close_error;
  }
  Error WriteBytes(const std::string& name, std::string_view data) override {
    if (fail_on == name || fail_all) return Error::New("archive write failed: " + name);
    entries.emplace_back(name, std::string(data));
    return Error();
  }
  Error WriteFromReader(const std::string& name, Reader& reader, int64_t size) override {
    if (fail_on == name || fail_all) return Error::New("archive write failed: " + name);
    std::string data;
    char buf[4096];
    while (true) {
      ReadResult r = reader.Read(buf, sizeof buf);
      data.append(buf, r.n);
      if (r.err) return r.err;
      if (r.eof) break;
    }
    if (static_cast<int64_t>(data.size()) != size) {
      return Error::New("entry " + name + ": size " + std::to_string(size) + " but reader gave " +
                        std::to_string(data.size()));
    }
    entries.emplace_back(name, std::move(data));
    return Error();
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.first);
    return out;
  }
  const std::string* Content(const std::string& name) const {
    for (const auto& e : entries) {
      if (e.first == name) return &e.second;
    }
    return nullptr;
  }

  std::vector<std::pair<std::string, std::string>> entries;
  std::string fail_on;
  bool fail_all = false;
  bool closed = false;
  Error close_error;
};

// What a scripted command gives: its combined output and its error.
struct CommandResult {
  std::string output;
  Error err;
};

// Answers each command from a script keyed by its subcommand words (the
// arguments after the global flags); unknown commands succeed with a fixed
// output. Records every call.
class ScriptedRunner : public ProcessRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };

  Error Run(const Context&, const std::string& program, const std::vector<std::string>& args,
            Writer& output) override {
    calls.push_back({program, args});
    std::vector<std::string> words = SubcommandWords(args);
    auto it = script.find(Join(words));
    CommandResult r =
        it != script.end() ? it->second : CommandResult{"output of " + Join(words), Error()};
    // Written in two pieces, as a pipe delivers it.
    std::string_view out = r.output;
    size_t half = out.size() / 2;
    if (Error e = output.Write(out.substr(0, half))) return e;
    if (Error e = output.Write(out.substr(half))) return e;
    return r.err;
  }

  // The words after "--istioNamespace <ns>" and "--kubeconfig <path>".
  static std::vector<std::string> SubcommandWords(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i + 1 < args.size() && (args[i] == "--istioNamespace" || args[i] == "--kubeconfig")) {
      i += 2;
    }
    return std::vector<std::string>(args.begin() + static_cast<long>(i), args.end());
  }
  static std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
  }
  std::vector<std::string> CalledCommands() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(Join(SubcommandWords(c.args)));
    return out;
  }

  static CommandResult Exit(int code, std::string output) {
    return {std::move(output),
            Error::New("exit status " + std::to_string(code), ErrorKind::kExit, code)};
  }
  static CommandResult NotFound() {
    return {"", Error::New("executable file not found in $PATH", ErrorKind::kStart)};
  }

  std::map<std::string, CommandResult> script;
  CommandResult default_result;
  std::vector<Call> calls;
};

// Lists from a JSON text, or fails.
class FakeDynamicClient : public DynamicClient {
 public:
  Result<std::unique_ptr<UnstructuredList>> List(const Context&, const GroupVersionResource& gvr,
                                                 const std::string& ns, Writer& spool,
                                                 ItemConsumer* consumer) override {
    calls.push_back({gvr, ns});
    auto it = lists.find(gvr.resource);
    if (it == lists.end()) {
      if (fail_unknown) return Error::New("the server could not find the requested resource");
      return ReadList(R"({"apiVersion":"v1","kind":"List","items":[]})", spool, consumer);
    }
    if (it->second.err) return it->second.err;
    return ReadList(it->second.json, spool, consumer);
  }

  struct Answer {
    std::string json;
    Error err;
  };
  std::map<std::string, Answer> lists;  // by resource name
  bool fail_unknown = false;
  std::vector<std::pair<GroupVersionResource, std::string>> calls;
};

// A log stream over a text that can fail after `fail_after` bytes.
class StringStream : public ReadCloser {
 public:
  StringStream(std::string data, std::optional<size_t> fail_after, int* open_count)
      : data_(std::move(data)), fail_after_(fail_after), open_count_(open_count) {
    ++*open_count_;
  }
  ~StringStream() override {
    if (!closed_) --*open_count_;
  }
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    size_t limit = fail_after_ ? std::min(*fail_after_, data_.size()) : data_.size();
    if (pos_ >= limit) {
      if (fail_after_) {
        r.err = Error::New("unexpected EOF");
      } else {
        r.eof = true;
      }
      return r;
    }
    // Small reads, so that a copy takes several rounds.
    r.n = std::min({len, limit - pos_, size_t{7}});
    std::copy(data_.data() + pos_, data_.data() + pos_ + r.n, buf);
    pos_ += r.n;
    return r;
  }
  Error Close() override {
    if (!closed_) --*open_count_;
    closed_ = true;
    return Error();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::optional<size_t> fail_after_;
  int* open_count_;
  bool closed_ = false;
};

// Container logs from texts. Checks the pod name the way the real client
// does before anything is sent.
class FakeRestClient : public RestClient {
 public:
  struct Log {
    std::string text;
    std::optional<size_t> fail_after;  // a failing read after this many bytes
    Error open_error;
  };

  Result<std::unique_ptr<ReadCloser>> StreamPodLog(const Context&, const std::string& ns,
                                                   const std::string& pod,
                                                   const std::string& container) override {
    requests.push_back(ns + "/" + pod + "/" + container);
    if (pod.empty()) return Error::New("resource name may not be empty");
    auto it = logs.find(pod + "/" + container);
    if (it == logs.end()) return Error::New("no log for " + pod + "/" + container);
    if (it->second.open_error) return it->second.open_error;
    if (on_open) on_open(pod, container);
    return std::unique_ptr<ReadCloser>(
        new StringStream(it->second.text, it->second.fail_after, open_streams.get()));
  }

  std::map<std::string, Log> logs;  // by "pod/container"
  std::vector<std::string> requests;
  std::function<void(const std::string&, const std::string&)> on_open;
  // Streams opened and not yet closed (shared so that it outlives the client).
  std::shared_ptr<int> open_streams = std::make_shared<int>(0);
};

// Hands every call to a FakeRestClient that the test keeps, so the factory
// can give away ownership of a client while the test still inspects it.
class ForwardingRestClient : public RestClient {
 public:
  explicit ForwardingRestClient(FakeRestClient* to) : to_(to) {}
  Result<std::unique_ptr<ReadCloser>> StreamPodLog(const Context& ctx, const std::string& ns,
                                                   const std::string& pod,
                                                   const std::string& container) override {
    return to_->StreamPodLog(ctx, ns, pod, container);
  }

 private:
  FakeRestClient* to_;
};

// The collector's file system in tests: the one fake (testutil/faulty_fs.h)
// knowing the collector's spool files by their prefixes.
class FailingFileSystem : public FaultyFileSystem {
 public:
  FailingFileSystem() {
    spool_prefixes = {"resourceList-", "resourceYAML-", "podList-", "istioctlOutput-"};
  }
};

// Names in `dir`, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A collector with a recording root handler, a scripted runner, fake
// clients, and the environment settings unset while it is made.
struct TestCollector {
  explicit TestCollector(std::string ns = "istio-system") {
    ScopedEnv env;
    env.Set("AMBIENT_ENABLED", std::nullopt);
    env.Set("MULTIPLE_CLUSTERS_ENABLED", std::nullopt);
    env.Set("CLUSTER_PROFILE", std::nullopt);
    c = NewMeshgatherCollector("", std::make_shared<RestConfig>(), nullptr, dynamic, ns, fs,
                               records);
    c->exec = runner;
    records->records.clear();
  }
  std::shared_ptr<RecordingHandler> records = std::make_shared<RecordingHandler>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeDynamicClient> dynamic = std::make_shared<FakeDynamicClient>();
  std::shared_ptr<FailingFileSystem> fs = std::make_shared<FailingFileSystem>();
  std::unique_ptr<MeshgatherCollector> c;
};

}  // namespace meshgather::testing
