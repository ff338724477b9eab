// Private to serve/. The bundle read once into a private folder: every
// resource list turned into one file of JSON items (one a line) with an
// index of their names and places, every pod log as a file of its own, the
// run log's collection time and the reasons it gives for logs it could not
// collect. Memory holds the index only; objects and logs are read from the
// folder for each answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace meshgather {

struct ItemRef {
  std::string name;
  std::string ns;
  uint64_t offset = 0;  // in the list's item file
  uint32_t length = 0;  // bytes of the JSON text, without the line feed
};

// One list of the bundle (one entry).
struct ListSource {
  std::string entry;  // the entry's name
  std::string ns;     // the namespace the entry names; "" for every namespace
  std::string file;   // the item file in the private folder
  std::vector<ItemRef> items;
  std::string problem;     // why the list was not read to its end ("" when it was)
  bool converted = false;  // guarded by the index's lock until then
};

struct ServedType {
  std::string group;  // "" for the core group
  std::string version;
  std::string plural;
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  // Filled by the conversion thread: read them only after
  // BundleIndex::WaitConverted for the type.
  std::vector<std::shared_ptr<ListSource>> sources;

  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // "pods" or "virtualservices.networking.istio.io", as API errors name types.
  std::string QualifiedName() const { return group.empty() ? plural : plural + "." + group; }
};

struct LogFile {
  std::string file;
  uint64_t size = 0;
};

class ListConverter;

class BundleIndex {
 public:
  // Reads `bundle` into `dir` (which must exist, empty and private). Entries
  // that cannot be served are described in `notes`; an archive that breaks
  // off is served as far as it is whole (the break is a note too). Fails when
  // not even the start of the archive can be read, or on interruption.
  //
  // The lists of the types whose kind and scope are known (types.h) may
  // still be converting when Load returns, on a thread of the index's own:
  // the archive is read once, and answers that need no list (discovery,
  // /version, logs of pods already converted) do not wait for the lists.
  static Result<std::unique_ptr<BundleIndex>> Load(const std::string& bundle,
                                                   const std::string& dir,
                                                   std::vector<std::string>* notes);
  ~BundleIndex();

  // Waits until every list of `type` is converted (or stopped).
  void WaitConverted(const ServedType& type) const;
  // Waits until every list is converted.
  void WaitAllConverted() const;
  // Where the problems of lists converted after Load go (and those already
  // found); called on the conversion thread.
  void OnNote(std::function<void(const std::string&)> sink);

  const std::vector<ServedType>& types() const { return types_; }
  const ServedType* Find(const std::string& group, const std::string& version,
                         const std::string& plural) const;
  const LogFile* Log(const std::string& ns, const std::string& pod,
                     const std::string& container) const;
  // The run log's reason for a log it did not collect, or "".
  std::string LogProblem(const std::string& pod, const std::string& container) const;
  // Namespaces whose pod logs the bundle holds (the mesh namespace).
  const std::vector<std::string>& log_namespaces() const { return log_namespaces_; }
  // The moment of collection: the run log's last record, else the archive's
  // modification time.
  std::chrono::system_clock::time_point collected() const { return collected_; }
  bool collected_from_run_log() const { return collected_from_run_log_; }
  // The namespace the bundle's namespaced core lists name (the mesh
  // namespace), or "".
  const std::string& mesh_namespace() const { return mesh_namespace_; }

 private:
  std::vector<ServedType> types_;
  std::map<std::string, LogFile> logs_;              // "ns/pod/container"
  std::map<std::string, std::string> log_problems_;  // "pod/container"
  std::string log_step_problem_;                     // a failure that ended the pod log step
  std::vector<std::string> log_namespaces_;
  std::chrono::system_clock::time_point collected_;
  bool collected_from_run_log_ = false;
  std::string mesh_namespace_;

  friend class ListConverter;
  void Converted(ListSource* source);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> late_notes_;
  std::function<void(const std::string&)> note_sink_;
  std::unique_ptr<ListConverter> converter_;  // last: stopped first
};

// Reads the item `ref` of the item file `file` into `out`.
Error ReadItem(const std::string& file, const ItemRef& ref, std::string* out);

}  // namespace meshgather
