/*
 * Unpacks a bundle into a private folder, then answers HTTPS requests from it until a signal
 * comes. ServeMain goes through a fixed order: make the folder, load the index, make the
 * credentials, bind the port, write the kubeconfig, listen on a second thread. A request is copied
 * into an ApiRequest, answered by Api::Handle and sent back whole or in chunks. The index, the Api
 * and the server are locals of ServeMain, so the listening thread has to be joined before it
 * returns.
 */
#include "serve/serve.h"

#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/base64.h"
#include "base/environment.h"
#include "base/fs.h"
#include "base/interrupt.h"
#include "base/quote.h"
#include "serve/api.h"
#include "serve/store.h"
#include "serve/tls.h"

namespace meshgather {
namespace {

void Say(Writer& w, const std::string& text) {
  IgnoreError(w.Write(text), "nowhere else to tell the user");
}

// The bundle's file name without its folder and ".tar.gz".
std::string BundleName(const std::string& path) {
  // Strips at most one ending: /data/prod.tar.gz gives prod. A file called just .tar.gz keeps its
  // name, since a name must be longer than the ending to lose it.
  std::string name =
      path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  for (const char* ext : {".tar.gz", ".tgz"}) {
    std::string_view e(ext);
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
      name.resize(name.size() - e.size());
      break;
    }
  }
  return name;
}

// A name kubeconfig and kubectl take as they are.
std::string ContextName(const std::string& bundle_name) {
  // Bytes outside ASCII letters, digits, '-', '_' and '.' become '-', so "prod (eu)" turns into
  // "prod--eu-". Kubeconfig() writes the result into YAML without quotes.
  std::string out;
  for (char c : bundle_name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '-');
  }
  return out.empty() ? "bundle" : out;
}

std::string Kubeconfig(const std::string& url, const std::string& ca_pem, const std::string& token,
                       const std::string& context, const std::string& ns) {
  // Nothing is quoted here, so the arguments have to be plain YAML scalars already. The namespace
  // line belongs to the context entry and must come before current-context.
  std::string s;
  s += "apiVersion: v1\nkind: Config\n";
  s += "clusters:\n- name: " + context + "\n  cluster:\n    server: " + url +
       "\n    certificate-authority-data: " + EncodeBase64(ca_pem) + "\n";
  s += "users:\n- name: " + context + "-reader\n  user:\n    token: " + token + "\n";
  s += "contexts:\n- name: " + context + "\n  context:\n    cluster: " + context +
       "\n    user: " + context + "-reader\n";
  if (!ns.empty()) s += "    namespace: " + ns + "\n";
  s += "current-context: " + context + "\n";
  return s;
}

bool IsLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "localhost" || address == "::1";
}

Error WritePrivateFile(const std::string& path, const std::string& content) {
  // O_EXCL refuses a path that already exists, and mode 0600 applies from creation on, so there is
  // no moment at which other users can read the token.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  Error e = WriteAll(fd, content, path);
  ::close(fd);
  return e;
}

}  // namespace

int ServeMain(const ServeOptions& options, Writer& out, Writer& err) {
  const std::string prog = "meshgather-view serve: ";
  struct stat st;
  if (::stat(options.bundle.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Say(err,
        prog + "cannot read the bundle " + Quote(options.bundle) + ": " +
            (::stat(options.bundle.c_str(), &st) != 0 ? ErrnoText(errno) : "not a regular file") +
            "\n");
    return 1;
  }
  std::string root = options.temp_root;
  if (root.empty()) {
    std::string tmp = GetEnv("TMPDIR");
    root = !tmp.empty() ? tmp : "/tmp";
  }
  std::string tmpl = root + "/meshgather-view-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Say(err, prog + "cannot make a private folder in " + root + ": " + ErrnoText(errno) + "\n");
    return 1;
  }
  const std::string dir = tmpl;
  RemoveOnAbort(dir);
  // Declared ahead of the index and the server, so it is destroyed after them: the conversion
  // thread has ended before its files are removed. It covers each return below, the failing ones
  // too.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      IgnoreError(NewOsFileSystem()->RemoveAll(dir),
                  "the folder is private and was made here; nothing else to do");
      KeepOnAbort(dir);
    }
  } cleanup{dir};
  const std::string data = dir + "/data";
  if (::mkdir(data.c_str(), 0700) != 0) {
    Say(err, prog + "cannot make " + data + ": " + ErrnoText(errno) + "\n");
    return 1;
  }

  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> notes;
  Result<std::unique_ptr<BundleIndex>> loaded = BundleIndex::Load(options.bundle, data, &notes);
  if (!loaded.ok()) {
    if (loaded.error().Is(ErrorKind::kInterrupted)) return 128 + InterruptSignal();
    Say(err, prog + loaded.error().message() + "\n");
    return 1;
  }
  BundleIndex& index = **loaded;
  for (const std::string& n : notes) Say(err, prog + "note: " + n + "\n");
  // Lists may still be converting on another thread here. Notes held back since Load and those
  // still to come go to `err` from now on.
  index.OnNote([&err, prog](const std::string& n) { Say(err, prog + "note: " + n + "\n"); });
  if (!index.collected_from_run_log()) {
    Say(err, prog +
                 "note: the bundle's run log has no time; ages count from the file's modification "
                 "time\n");
  }

  Result<ServerCredentials> creds = MakeServerCredentials(options.address);
  if (!creds.ok()) {
    Say(err, prog + creds.error().message() + "\n");
    return 1;
  }
  httplib::SSLServer server(creds->cert.get(), creds->key.get());
  if (!server.is_valid()) {
    Say(err, prog + "cannot set up TLS\n");
    return 1;
  }
  std::string bundle_name = BundleName(options.bundle);
  Api api(index, creds->token, bundle_name);
  server.set_payload_max_length(1 << 20);
  server.set_keep_alive_max_count(1000);
  // Runs on the server's worker threads, possibly several at a time, all sharing the one const
  // Api.
  auto handler = [&api](const httplib::Request& req, httplib::Response& res) {
    ApiRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    r.accept = req.get_header_value("Accept");
    r.authorization = req.get_header_value("Authorization");
    ApiReply reply = api.Handle(r);
    res.status = reply.status;
    if (reply.stream) {
      auto stream = std::move(reply.stream);
      // The provider is called again until it calls done() or returns false, which gives up the
      // connection. The last piece may carry data, so it is written before `more` is looked at. An
      // empty piece is skipped, because a chunk of length zero would mean the end of the body.
      res.set_chunked_content_provider(
          reply.content_type, [stream](size_t, httplib::DataSink& sink) {
            std::string piece;
            bool more = stream(&piece);
            if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
            if (!more) sink.done();
            return true;
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
    return httplib::Server::HandlerResponse::Handled;
  };
  // Hooked in before routing, so requests reach Api::Handle whatever their path and method, and no
  // routes need to be registered.
  server.set_pre_routing_handler(handler);

  int port = options.port;
  // Binding comes before the kubeconfig is written, since with port 0 the number in its URL is
  // known only afterwards.
  if (port == 0) {
    port = server.bind_to_any_port(options.address);
    if (port <= 0) {
      Say(err, prog + "cannot listen on " + options.address + ": " + ErrnoText(errno) + "\n");
      return 1;
    }
  } else if (!server.bind_to_port(options.address, port)) {
    Say(err, prog + "cannot listen on " + options.address + ":" + std::to_string(port) + ": " +
                 ErrnoText(errno) + "\n");
    return 1;
  }
  std::string host = options.address == "0.0.0.0" ? "127.0.0.1" : options.address;
  std::string url = "https://" + host + ":" + std::to_string(port);
  std::string kubeconfig = dir + "/kubeconfig";
  std::string ns = index.mesh_namespace();
  if (Error e = WritePrivateFile(
          kubeconfig, Kubeconfig(url, creds->ca_pem, creds->token, ContextName(bundle_name), ns))) {
    Say(err, prog + e.message() + "\n");
    return 1;
  }
  if (!IsLoopback(options.address)) {
    Say(err, "WARNING: " + prog + "listening on " + options.address +
                 ", beyond this machine's loopback: anyone who can reach it may try the token; the "
                 "bundle "
                 "is protected by the token alone\n");
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", secs);
  Say(out, "Serving " + options.bundle + " on " + url + " (read-only; read in " + took +
               " s)\nUse it with:\n  export KUBECONFIG=" + kubeconfig + "\nPress Ctrl-C to stop; " +
               dir + " is removed then.\n");

  // Until a signal comes.
  Context ctx = ProcessContext();
  struct pollfd p = {ctx.WakeFd(), POLLIN, 0};
  while (!ctx.Cancelled()) {
    // The limit of 1000 ms has Cancelled() checked again even if the descriptor stays quiet. EINTR
    // just goes round again; another poll error ends the serving.
    int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno != EINTR) break;
  }
  // The handler refers to `api` and `index`, so the thread must be over before they are destroyed.
  // Destroying a std::thread that is still joinable would end the process.
  server.stop();
  serving.join();
  Say(err, prog + "stopped; removing " + dir + "\n");
  return 0;
}

}  // namespace meshgather
