// The resource dump's YAML emitter: JSON values written as the YAML text
// `kubectl get -o yaml` writes, on libyaml's emitter. Private to collector/.
//
// The text is one block-style document without markers, keys in natural
// order (key_order.h), each scalar in the style yaml_scalar.h chooses, lines
// folded at 80 columns. Reading it back with a YAML 1.1 reader gives the
// JSON value that came in. The streamed list writer (list_yaml.h) builds on
// the emitter for lists whose items are read from a spool.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "collector/yaml_scalar.h"

namespace meshgather {

// Mappings and sequences nested deeper than this fail the conversion.
inline constexpr int kMaxYAMLNesting = 1000;

// Converts `value` (normally the list object) into YAML text. A top-level
// object without "items" (or with a null one) is written with "items: []".
// Of keys repeated in one object, the last value is written (once). A key
// "<<" is double-quoted, since YAML 1.1 readers take it for a merge.
// Fails with "error marshaling into JSON: ..." for data that has no JSON
// form (text that is not UTF-8, NaN or infinite numbers, nesting deeper than
// kMaxYAMLNesting) and "error converting JSON to YAML: ..." when the YAML
// writer fails.
Result<std::string> JSONToYAML(const rapidjson::Value& value);

// "error converting JSON to YAML: <cause>": a failure of the YAML writer or
// of the output under it.
Error YAMLConversionError(const Error& cause);

// One YAML document on libyaml's emitter, written to a Writer in 64 KiB
// pieces. The emitter runs with width 80, Unicode output, block style for
// non-empty mappings and sequences and flow style for empty ones ("{}",
// "[]"), and every scalar implicit for both the plain and the quoted case
// (so no tag is ever written). The parts a document is made of are open to
// the streamed list writer; each returns false after recording the first
// failure in err().
class YamlEmitter {
 public:
  // Writes to `out`, which must outlive the emitter.
  explicit YamlEmitter(Writer& out);
  virtual ~YamlEmitter();
  YamlEmitter(const YamlEmitter&) = delete;
  YamlEmitter& operator=(const YamlEmitter&) = delete;

  // The document of one value (JSONToYAML).
  Error Document(const rapidjson::Value& root);

  // The first failure, or none.
  const Error& err() const { return err_; }

  // About the size of the YAML text for `v` at nesting `depth`: each value
  // on its own line, indented, without quoting or folding.
  static size_t EstimateSize(const rapidjson::Value& v, int depth);

 protected:
  // A member of a mapping, in key order.
  struct Entry {
    std::string_view key;
    const rapidjson::Value* value;
    // For a top-level "items" list of a streamed list: which one it is (the
    // elements are read from the list's spool); -1 otherwise.
    int streamed = -1;
    TextInfo keyInfo;  // AnalyzeText(key)
  };

  // The value of a top-level "items" entry that SortedEntries marked as
  // the `n`-th streamed list; only a writer that sets stream_items_ gets
  // such entries.
  virtual bool StreamedItems(int n, int depth);

  // The stream and document start; the document and stream end, with the
  // held-back output written.
  bool Begin();
  Error End();
  bool Fail(Error e);
  bool Emit(yaml_event_t* ev);
  bool String(std::string_view s, bool key);
  bool Node(const rapidjson::Value& v, int depth, bool top);
  bool CheckDepth(int depth);
  bool Mapping(const rapidjson::Value& v, int depth, bool top);
  // Adds the members of `v` to the end of entries_ in key order; for the
  // top level, an "items" that is null or missing stands as an empty list,
  // and one that is a list is marked streamed when stream_items_ is set.
  // Fails (adding none) on a key that is not UTF-8.
  bool SortedEntries(const rapidjson::Value& v, bool top);
  // Writes the entries [from, to) of a mapping whose entries end at `end`,
  // skipping those whose key the next entry repeats.
  bool EmitEntries(size_t from, size_t to, size_t end, int depth);

  std::vector<Entry> entries_;
  Error err_;
  bool stream_items_ = false;  // the top level's items lists are read from a spool

 private:
  // The emitter's output, passed on in 64 KiB pieces. The last bytes are
  // held back until the end: a document that ends in a keep-chomped
  // literal block makes the emitter close it with a "..." line, and the
  // dump has no document markers.
  class Output {
   public:
    explicit Output(Writer& out);
    bool Append(const char* data, size_t n);
    Error Finish();
    const Error& err() const { return err_; }

   private:
    static constexpr size_t kSize = 64 * 1024;
    static constexpr std::string_view kEnd = "\n...\n";
    Writer& out_;
    std::string buf_;
    Error err_;
  };

  static int Write(void* data, unsigned char* buffer, size_t size);
  bool Scalar(std::string_view text, yaml_scalar_style_t style);
  bool String(std::string_view s, const TextInfo& info, bool key);
  bool Number(const rapidjson::Value& v);
  bool Sequence(const rapidjson::Value& v, int depth);
  static bool EntryBefore(const Entry& a, const Entry& b);

  Output out_;
  bool ready_ = false;
  yaml_emitter_t emitter_;
};

}  // namespace meshgather
