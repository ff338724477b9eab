#include "collector/list_yaml.h"

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "collector/key_order.h"
#include "collector/yaml_emitter.h"

namespace meshgather {

namespace {

// The text of one list on the emitter: its own members from memory, the
// elements of its items list as they arrive (ListBegin, ListItem) or one at
// a time from the spool.
class ListWriter : public YamlEmitter {
 public:
  using YamlEmitter::YamlEmitter;

  // The document of a streamed list: its own members from memory, the
  // elements of its items list one at a time from `spool`.
  Error RunList(const UnstructuredList& list, Reader& spool) {
    list_ = &list;
    spool_ = &spool;
    stream_items_ = true;
    if (!Begin()) return err_;
    if (!Mapping(list.head(), 1, true)) return err_;
    return End();
  }

  // The document of a list whose first items list arrives while the list
  // is read: begins with the members of `head` (those before the items)
  // that sort before "items", and that key.
  bool ListBegin(const rapidjson::Value& head) {
    list_begun_ = true;
    if (!Begin() || !CheckDepth(1) || !SortedEntries(head, false)) return false;
    size_t at = 0;
    while (at < entries_.size() && CompareKeys(entries_[at].key, "items") < 0) ++at;
    before_ = at;
    yaml_event_t ev;
    yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    bool ok = Emit(&ev) && EmitEntries(0, at, entries_.size(), 1) && String("items", true);
    entries_.clear();
    return ok;
  }

  // The next element of that items list.
  bool ListItem(rapidjson::Value& item) {
    if (!items_begun_) {
      if (!CheckDepth(2)) return false;
      items_begun_ = true;
      yaml_event_t ev;
      yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      if (!Emit(&ev)) return false;
    }
    return Node(item, 3, false);
  }

  // Completes the document begun by ListBegin once `list` is read whole:
  // the elements from the `taken`-th on from `spool`, then the members
  // that sort after "items". False (and nothing written) when the text so
  // far does not hold: a member after the items sorts before them or
  // repeats "items".
  Result<bool> ListEnd(const UnstructuredList& list, Reader& spool, size_t taken) {
    list_ = &list;
    spool_ = &spool;
    stream_items_ = true;
    const rapidjson::Value& head = list.head();
    size_t before = 0;
    size_t items = 0;
    for (const auto& m : head.GetObject()) {
      std::string_view key(m.name.GetString(), m.name.GetStringLength());
      if (key == "items") {
        ++items;
      } else if (CompareKeys(key, "items") < 0) {
        ++before;
      }
    }
    if (items != 1 || before != before_) return false;
    // A key that is no UTF-8 fails the list before anything else does, as
    // in the conversion of the whole list.
    if (!SortedEntries(head, true) || err_) return err_;
    const size_t end = entries_.size();
    bool ok = StreamedSequence(0, 2, taken, items_begun_) && EmitEntries(before_ + 1, end, end, 1);
    entries_.clear();
    if (!ok) return err_;
    yaml_event_t ev;
    yaml_mapping_end_event_initialize(&ev);
    if (!Emit(&ev)) return err_;
    if (Error e = End()) return e;
    return true;
  }

  bool list_begun() const { return list_begun_; }

 private:
  bool StreamedItems(int n, int depth) override { return StreamedSequence(n, depth); }

  // The `n`-th items list of the streamed list, element by element from
  // the `from`-th on; its start was written already when `begun`.
  bool StreamedSequence(int n, int depth, size_t from = 0, bool begun = false) {
    const size_t count = list_->ItemCount(static_cast<size_t>(n));
    yaml_event_t ev;
    if (!begun) {
      if (!CheckDepth(depth)) return false;
      yaml_sequence_start_event_initialize(
          &ev, nullptr, nullptr, 1,
          count == 0 ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
      if (!Emit(&ev)) return false;
    }
    Error err = list_->ForEachItem(
        *spool_, static_cast<size_t>(n),
        [&](rapidjson::Value& item) { return Node(item, depth + 1, false) ? Error() : err_; },
        from);
    if (err) {
      if (err_) return false;
      return Fail(YAMLConversionError(err));
    }
    yaml_sequence_end_event_initialize(&ev);
    return Emit(&ev);
  }

  const UnstructuredList* list_ = nullptr;
  Reader* spool_ = nullptr;
  // A list converted while it is read (ListBegin).
  bool list_begun_ = false;
  bool items_begun_ = false;  // the items' sequence is open
  size_t before_ = 0;         // members of the list sorting before "items"
};

// A list's YAML text made while the list is read, or from its spool.
class ListYAML : public ListConverter {
 public:
  explicit ListYAML(YAMLOutput& out) : out_(out), writer_(std::make_unique<ListWriter>(out)) {}

  bool Start(const rapidjson::Value& head) override { return writer_->ListBegin(head); }

  Error Item(rapidjson::Value& item) override {
    ++taken_;
    return writer_->ListItem(item) ? Error() : writer_->err();
  }

  Error Finish(const UnstructuredList& list, File& spool) override {
    if (Error e = spool.SeekStart()) return YAMLConversionError(e);
    if (writer_->list_begun()) {
      Result<bool> done = writer_->ListEnd(list, spool, taken_);
      if (!done.ok()) return done.error();
      if (*done) return Error();
      // The list's members came in an order that the text begun cannot
      // take: it is made anew from the spooled body.
      writer_.reset();
      if (Error e = out_.Restart()) return YAMLConversionError(e);
      // ListEnd says no before it reads the spool: it is still at the start.
      writer_ = std::make_unique<ListWriter>(out_);
    }
    return writer_->RunList(list, spool);
  }

 private:
  YAMLOutput& out_;
  std::unique_ptr<ListWriter> writer_;
  size_t taken_ = 0;
};

}  // namespace

std::unique_ptr<ListConverter> NewListConverter(YAMLOutput& out) {
  return std::make_unique<ListYAML>(out);
}

std::function<std::unique_ptr<ListConverter>(YAMLOutput& out)> marshalYAML = NewListConverter;

}  // namespace meshgather
