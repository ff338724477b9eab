/*
 * Turns a bundle into files in one folder and an index over them. Load reads the archive once, in
 * order, copying lists, pod logs and the run log out of it, and queues each list for the
 * ListConverter thread. That thread rewrites the YAML as one JSON object per line, notes where
 * each item lies, and reports through Converted(), which wakes waiters under mu_. A list may still
 * be converting after Load returns, so WaitConverted() has to come before a type's items are read;
 * ReadItem then fetches one by offset and length. The run log is parsed last, for the collection
 * time and the reasons why logs are missing.
 */
#include "serve/store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/scoped.h"
#include "base/strings.h"
#include "reader/bundle.h"
#include "reader/run_log.h"
#include "reader/yaml_items.h"
#include "serve/types.h"

namespace meshgather {
namespace {

constexpr size_t kBlock = 256 * 1024;

// A file read sequentially with a buffer, as a Reader.
class FileReader : public Reader {
 public:
  // Borrows the descriptor: the caller keeps it open while reading and closes it afterwards.
  explicit FileReader(int fd) : fd_(fd) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    ssize_t n;
    do {
      n = ::read(fd_, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      r.err = Error::FromErrno("read", "item file", errno);
      return r;
    }
    r.n = static_cast<size_t>(n);
    // The end shows only as a read of zero bytes, so the last data arrives with eof still false
    // and one more call is needed.
    r.eof = n == 0;
    return r;
  }

 private:
  int fd_;
};

// A buffered writer over a descriptor.
class FileSink {
 public:
  // Borrows the descriptor and has no flushing destructor, so the owner must call Flush() at the
  // end or lose what is still buffered.
  explicit FileSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Append(std::string_view s) {
    buf_.append(s);
    // Counts bytes as they are accepted, buffered ones included, so offset() is the place in the
    // file where the next Append will land.
    offset_ += s.size();
    if (buf_.size() >= kBlock) return Flush();
    return Error();
  }
  Error Flush() {
    Error e = WriteAll(fd_, buf_, name_);
    buf_.clear();
    return e;
  }
  uint64_t offset() const { return offset_; }

 private:
  int fd_;
  std::string name_;
  std::string buf_;
  uint64_t offset_ = 0;
};

}  // namespace

// One resource list entry waiting for (or done with) its conversion.
struct ListJob {
  EntryPath path;
  std::string yaml_file;
  // Shared with the ServedType that Load builds, so the source outlives the job.
  std::shared_ptr<ListSource> source = std::make_shared<ListSource>();
  // Set by the conversion before the source is marked converted.
  std::string kind;
  bool saw_namespace = false;
};

namespace {

Result<int> CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  return fd;
}

// Converts a list's YAML file into its item file and index.
void Convert(ListJob* job) {
  // Failures are not returned but put into `problem`; items indexed before the failure stay and
  // are served. The caller must pass the source to Converted() afterwards in either case.
  ListSource& src = *job->source;
  int in = ::open(job->yaml_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    src.problem = Error::FromErrno("open", job->yaml_file, errno).message();
    return;
  }
  UniqueFd in_fd(in);
  Result<int> out = CreateFile(src.file);
  if (!out.ok()) {
    src.problem = out.error().message();
    return;
  }
  UniqueFd out_fd(*out);
  FileReader reader(in);
  FileSink sink(*out, src.file);
  rapidjson::StringBuffer text;
  Error e = ForEachListItem(reader, [&](rapidjson::Document& item) -> Error {
    if (Interrupted()) return InterruptedError();
    if (!item.IsObject()) return Error::New("an item is not an object");
    text.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(text);
    item.Accept(w);
    ItemRef ref;
    const rapidjson::Value* md = JsonMember(&item, "metadata");
    ref.name = JsonText(JsonMember(md, "name"));
    ref.ns = JsonText(JsonMember(md, "namespace"));
    if (!ref.ns.empty()) job->saw_namespace = true;
    if (job->kind.empty()) job->kind = JsonText(JsonMember(&item, "kind"));
    // Taken before the item is appended. The newline after it is left out of the length: a first
    // item of 120 bytes gets offset 0 and length 120, and the second starts at 121.
    ref.offset = sink.offset();
    // The index keeps lengths in 32 bits; a longer text would be cut by the cast below.
    if (text.GetSize() > UINT32_MAX) return Error::New("an item is too large");
    ref.length = static_cast<uint32_t>(text.GetSize());
    if (Error e = sink.Append(std::string_view(text.GetString(), text.GetSize()))) return e;
    if (Error e = sink.Append("\n")) return e;
    src.items.push_back(std::move(ref));
    return Error();
  });
  // Flushed even after an error, since items already indexed may still sit in the buffer. The
  // first error is the one that is kept.
  if (Error f = sink.Flush(); !e) e = f;
  if (e) src.problem = e.message();
  // The YAML text is not needed any more.
  ::unlink(job->yaml_file.c_str());
}

// Copies the current entry of `stream` into a new file `path`.
Error CopyEntry(BundleStream& stream, const std::string& path, uint64_t* size) {
  Result<int> created = CreateFile(path);
  if (!created.ok()) return created.error();
  UniqueFd fd(*created);
  std::string buf(kBlock, '\0');
  *size = 0;
  for (;;) {
    if (Interrupted()) return InterruptedError();
    ReadResult r = stream.Read(buf.data(), buf.size());
    // Data is written before the error or the end is looked at, as one read may bring both.
    // `*size` thus counts what reached the file even when the entry breaks off.
    if (r.n > 0) {
      if (Error e = WriteAll(fd.get(), std::string_view(buf.data(), r.n), path)) return e;
      *size += r.n;
    }
    if (r.err) return r.err;
    if (r.eof) return Error();
  }
}

// "error getting logs for pod P container C: ..." in a run-log error.
bool PodLogFailure(const std::string& err, std::string* pod, std::string* container) {
  static constexpr std::string_view kLead = "error getting logs for pod ";
  // Searched for anywhere, so text in front of the phrase does no harm. "error getting logs for
  // pod a-1 container app: timeout" gives pod a-1 and container app.
  size_t at = err.find(kLead);
  if (at == std::string::npos) return false;
  size_t p = at + kLead.size();
  size_t sp = err.find(" container ", p);
  if (sp == std::string::npos) return false;
  *pod = err.substr(p, sp - p);
  // 11 is the length of " container " with both spaces. Without a later colon, the rest of the
  // text is the container.
  size_t c = sp + 11;
  size_t end = err.find(':', c);
  *container = err.substr(c, end == std::string::npos ? std::string::npos : end - c);
  return true;
}

}  // namespace

// The list conversions, on a thread of their own: while the archive is read
// and afterwards, while the server answers.
class ListConverter {
 public:
  explicit ListConverter(BundleIndex* index) : index_(index), thread_([this] { Run(); }) {}
  ~ListConverter() { Finish(); }
  void Add(std::shared_ptr<ListJob> job) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(job));
    cv_.notify_one();
  }
  // Converts what is queued (or drops it once the process is interrupted)
  // and ends the thread.
  void Finish() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      cv_.notify_one();
    }
    // Finish() runs twice, from ~BundleIndex and from the destructor here; the joinable() check
    // makes the second call harmless.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    // The archive's reading comes first: it decides when the server can
    // answer at all, and a list is only waited for when it is asked for.
    id_t self = static_cast<id_t>(::gettid());
    // getpriority may rightly return -1, so only errno tells a failure, and it has to be cleared
    // first.
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, self);
    // Raises the nice value by 10 up to the limit of 19: 0 becomes 10, 15 becomes 19.
    if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(nice + 10, 19));
    for (;;) {
      std::shared_ptr<ListJob> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return done_ || !queue_.empty(); });
        // An empty queue after the wait means done_ is set. Jobs queued before Finish() are
        // therefore still handled.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // A dropped job still goes through Converted() below; otherwise a thread waiting for its
      // list would never wake.
      if (Interrupted()) {
        job->source->problem = InterruptedError().message();
        ::unlink(job->yaml_file.c_str());
      } else {
        Convert(job.get());
      }
      index_->Converted(job->source.get());
    }
  }

  BundleIndex* index_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ListJob>> queue_;
  bool done_ = false;
  // Must stay the last member: the thread starts in the constructor and uses the mutex, the
  // condition and the queue at once.
  std::thread thread_;
};

BundleIndex::~BundleIndex() {
  // The thread calls Converted(), which uses this object's mutex and notes, so it has to end
  // before the members are destroyed.
  if (converter_) converter_->Finish();
}

void BundleIndex::Converted(ListSource* source) {
  // Setting the flag under the lock is what makes the items, written without it, visible to
  // waiters. The note sink is also called with the lock held, so it must not call back into
  // OnNote() or the waiting methods.
  std::lock_guard<std::mutex> l(mu_);
  source->converted = true;
  if (!source->problem.empty()) {
    std::string note = "the list " + Quote(source->entry) +
                       " is served as far as it could be read (" +
                       std::to_string(source->items.size()) + " items): " + source->problem;
    if (note_sink_) {
      note_sink_(note);
    } else {
      late_notes_.push_back(note);
    }
  }
  cv_.notify_all();
}

void BundleIndex::OnNote(std::function<void(const std::string&)> sink) {
  // Swapping the sink and emptying the held notes under one lock means a note arriving meanwhile
  // is neither lost nor given twice.
  std::lock_guard<std::mutex> l(mu_);
  note_sink_ = std::move(sink);
  for (const std::string& n : late_notes_) note_sink_(n);
  late_notes_.clear();
}

void BundleIndex::WaitConverted(const ServedType& type) const {
  std::unique_lock<std::mutex> l(mu_);
  // True at once for a type without sources. Sources with a problem count as converted too, so a
  // broken list does not block its readers.
  cv_.wait(l, [&] {
    for (const auto& s : type.sources) {
      if (!s->converted) return false;
    }
    return true;
  });
}

void BundleIndex::WaitAllConverted() const {
  for (const ServedType& t : types_) WaitConverted(t);
}

Result<std::unique_ptr<BundleIndex>> BundleIndex::Load(const std::string& bundle,
                                                       const std::string& dir,
                                                       std::vector<std::string>* notes) {
  Result<std::unique_ptr<BundleStream>> opened = BundleStream::Open(bundle);
  if (!opened.ok()) return opened.error();
  BundleStream& stream = **opened;
  auto index = std::unique_ptr<BundleIndex>(new BundleIndex());
  struct stat st;
  // A first value for the collection time; the run log's last readable time replaces it further
  // down.
  if (::stat(bundle.c_str(), &st) == 0) {
    index->collected_ = std::chrono::system_clock::from_time_t(st.st_mtime);
  }

  // Started before the archive is read, so lists convert while later entries are still being
  // copied.
  index->converter_ = std::make_unique<ListConverter>(index.get());
  ListConverter& converter = *index->converter_;
  std::vector<std::shared_ptr<ListJob>> jobs;
  std::string run_log;
  int counter = 0;
  Error broke;
  {
    size_t whole = 0;
    for (;;) {
      if (Interrupted()) return InterruptedError();
      Result<const BundleEntry*> next = stream.Next();
      if (!next.ok()) {
        broke = next.error();
        break;
      }
      if (*next == nullptr) break;
      const BundleEntry& entry = **next;
      EntryPath path = ParseEntryPath(entry.name);
      // Files are named by a running number, such as 3.yaml and 3.json, so entry names with
      // slashes or repeats do not matter.
      std::string file = dir + "/" + std::to_string(++counter);
      uint64_t size = 0;
      switch (path.kind) {
        case EntryKind::kResourceList: {
          auto job = std::make_shared<ListJob>();
          job->path = path;
          job->yaml_file = file + ".yaml";
          job->source->entry = entry.name;
          job->source->ns = path.ns;
          job->source->file = file + ".json";
          Error e = CopyEntry(stream, job->yaml_file, &size);
          if (e.Is(ErrorKind::kInterrupted)) return e;
          if (e) {
            // The archive broke inside this list: what came is converted.
            broke = e;
          }
          converter.Add(job);
          jobs.push_back(std::move(job));
          break;
        }
        case EntryKind::kPodLog: {
          Error e = CopyEntry(stream, file + ".log", &size);
          if (e.Is(ErrorKind::kInterrupted)) return e;
          if (e) {
            broke = e;
            notes->push_back("the log " + Quote(entry.name) + " is cut short: " + e.message());
          }
          // A log that was cut short is kept too, with the size that was really copied.
          index->logs_[path.ns + "/" + path.pod + "/" + path.container] = {file + ".log", size};
          if (std::find(index->log_namespaces_.begin(), index->log_namespaces_.end(), path.ns) ==
              index->log_namespaces_.end()) {
            index->log_namespaces_.push_back(path.ns);
          }
          break;
        }
        case EntryKind::kRunLog: {
          Error e = CopyEntry(stream, file + ".runlog", &size);
          if (e.Is(ErrorKind::kInterrupted)) return e;
          if (e) broke = e;
          run_log = file + ".runlog";
          break;
        }
        default:
          break;  // istioctl output and anything else is not served
      }
      if (broke) break;
      ++whole;
    }
    // Fails only if nothing can be served: a break inside the first entry is an error when that is
    // a log, but not when it is a list, whose first items may be usable.
    if (broke && whole == 0 && jobs.empty()) return Error::Wrap("error reading the bundle", broke);
  }
  for (const std::string& n : stream.notes()) notes->push_back(n);
  if (broke)
    notes->push_back("the bundle breaks off, served as far as it is whole: " + broke.message());

  // Types from the lists, in the bundle's order. A type the table does not
  // know takes its kind and scope from its items: its lists are waited for.
  for (auto& job : jobs) {
    const EntryPath& p = job->path;
    ServedType* t = nullptr;
    // Lists of the same group, version and plural, one per namespace for instance, become several
    // sources of one type. `t` points into a vector that may grow, so it is looked up anew for
    // each job.
    for (ServedType& s : index->types_) {
      if (s.group == p.group && s.version == p.version && s.plural == p.plural) t = &s;
    }
    if (t == nullptr) {
      ServedType fresh;
      fresh.group = p.group;
      fresh.version = p.version;
      fresh.plural = p.plural;
      if (const KnownType* k = FindKnownType(p.group, p.plural)) {
        fresh.kind = k->kind;
        fresh.namespaced = k->namespaced;
        fresh.short_names.assign(k->short_names.begin(), k->short_names.end());
        fresh.categories.assign(k->categories.begin(), k->categories.end());
      } else {
        {
          // Only this job's conversion is awaited. Its kind and saw_namespace are written before
          // the flag, so they can be read once it is set.
          std::unique_lock<std::mutex> l(index->mu_);
          index->cv_.wait(l, [&] { return job->source->converted; });
        }
        if (Interrupted()) return InterruptedError();
        fresh.kind = job->kind.empty() ? GuessKind(p.plural) : job->kind;
        // Taken as cluster-wide only on evidence: the list has items, none of them names a
        // namespace, and the entry's path has none either. An empty list counts as namespaced.
        fresh.namespaced = job->saw_namespace || !p.ns.empty() || job->source->items.empty();
      }
      index->types_.push_back(std::move(fresh));
      t = &index->types_.back();
    }
    // The namespace of the first core-group list that has one, in the bundle's order.
    if (!p.ns.empty() && p.group.empty() && index->mesh_namespace_.empty()) {
      index->mesh_namespace_ = p.ns;
    }
    t->sources.push_back(job->source);
  }

  if (!run_log.empty()) {
    int fd = ::open(run_log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      UniqueFd owner(fd);
      FileReader reader(fd);
      std::optional<std::chrono::system_clock::time_point> last;
      Error e = ForEachRunLogRecord(
          reader,
          [&](const RunLogRecord& r) -> Error {
            // The last time in file order wins, not the greatest; records whose time does not
            // parse are passed over.
            if (auto t = ParseRfc3339(r.time)) last = t;
            if (r.level != "ERROR") return Error();
            const std::string* err = r.Attr("err");
            std::string pod, container;
            if (err != nullptr && PodLogFailure(*err, &pod, &container)) {
              // A later failure of the same container replaces the earlier one, while the step's
              // problem keeps the first message seen.
              index->log_problems_[pod + "/" + container] = r.msg + ": " + *err;
              if (index->log_step_problem_.empty()) index->log_step_problem_ = r.msg + ": " + *err;
            } else if (AsciiLower(r.msg).find("pod log") != std::string::npos) {
              if (index->log_step_problem_.empty()) {
                index->log_step_problem_ = r.msg + (err != nullptr ? ": " + *err : "");
              }
            } else if (r.msg == "Collection interrupted" && index->log_step_problem_.empty()) {
              index->log_step_problem_ = r.msg;
            }
            return Error();
          },
          true);
      if (e) notes->push_back("the run log could not be read to its end: " + e.message());
      if (last) {
        index->collected_ = *last;
        index->collected_from_run_log_ = true;
      }
    }
    ::unlink(run_log.c_str());
  }
  return index;
}

const ServedType* BundleIndex::Find(const std::string& group, const std::string& version,
                                    const std::string& plural) const {
  for (const ServedType& t : types_) {
    if (t.group == group && t.version == version && t.plural == plural) return &t;
  }
  return nullptr;
}

const LogFile* BundleIndex::Log(const std::string& ns, const std::string& pod,
                                const std::string& container) const {
  auto it = logs_.find(ns + "/" + pod + "/" + container);
  return it == logs_.end() ? nullptr : &it->second;
}

std::string BundleIndex::LogProblem(const std::string& pod, const std::string& container) const {
  auto it = log_problems_.find(pod + "/" + container);
  // The container's own failure comes first, then the first general problem of the log step, which
  // may be empty.
  if (it != log_problems_.end()) return it->second;
  return log_step_problem_;
}

Error ReadItem(const std::string& file, const ItemRef& ref, std::string* out) {
  // Opens the file anew and uses pread, so calls share no file position and may run side by side.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", file, errno);
  UniqueFd owner(fd);
  out->resize(ref.length);
  size_t done = 0;
  while (done < ref.length) {
    ssize_t n =
        ::pread(fd, out->data() + done, ref.length - done, static_cast<off_t>(ref.offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes here mean the file is shorter than the index says, reported as EIO because read
    // sets no errno at the end of a file.
    if (n <= 0) return Error::FromErrno("read", file, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace meshgather
