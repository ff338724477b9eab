/*
 * Turns the text of a YAML list into separate items while holding one at a time. Feed rebuilds
 * lines from chunks cut at arbitrary points and passes them to Line, which tracks whether it is
 * before, in or past the items and fills item_; EndItem hands that to the callback. Finish must
 * follow the last Feed, or the last item stays undelivered.
 */
#include "report/yaml_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace meshgather::report {
namespace {

constexpr size_t kMaxLine = 1 << 20;

size_t Indent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

}  // namespace

std::string YamlScalar(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\r')) t.remove_suffix(1);
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      out += t[i];
      // A doubled quote stands for one: in 'it''s' the first inner quote is copied and the second
      // skipped, giving it's.
      if (t[i] == '\'' && i + 2 < t.size() && t[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    const std::string_view in = t.substr(1, t.size() - 2);
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\\' || i + 1 == in.size()) {
        out += in[i];
      } else if (!AppendYamlEscape(in, &++i, &out)) {
        out += in[i];  // not an escape YAML has: its letter as it stands
      }
    }
    return out;
  }
  return std::string(t);
}

YamlListSlicer::YamlListSlicer(size_t keep, std::function<void(YamlItem&)> each)
    : keep_(keep), each_(std::move(each)) {}

void YamlListSlicer::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    size_t len = nl ? static_cast<size_t>(nl - bytes.data()) : bytes.size();
    if (carry_.empty() && nl != nullptr && len <= kMaxLine) {
      Line(bytes.substr(0, len));
    } else {
      // Bytes past kMaxLine are dropped up to the next line feed, so a huge line cannot grow
      // carry_ past 1 MiB.
      if (carry_.size() < kMaxLine) {
        carry_.append(bytes.substr(0, std::min(len, kMaxLine - carry_.size())));
      }
      if (nl == nullptr) return;
      Line(carry_);
      carry_.clear();
    }
    bytes.remove_prefix(len + 1);
  }
}

void YamlListSlicer::Finish() {
  if (!carry_.empty()) Line(carry_);
  carry_.clear();
  EndItem();
}

void YamlListSlicer::EndItem() {
  if (!in_item_) return;
  in_item_ = false;
  in_meta_ = false;
  ++items_;
  each_(item_);
  // The callback had a mutable reference and may have moved the text out; a fresh item also clears
  // the name, namespace and cut flag for the next one.
  item_ = YamlItem();
}

void YamlListSlicer::Line(std::string_view line) {
  if (!in_items_) {
    if (line.rfind("items:", 0) == 0) {
      saw_items_ = true;
      in_items_ = line.find("[]") == std::string_view::npos;
    }
    return;
  }
  bool itemStart = line.rfind("- ", 0) == 0 || line == "-";
  if (!itemStart && !line.empty() && line[0] != ' ') {
    // The next key of the list itself: the items are over.
    EndItem();
    in_items_ = false;
    return;
  }
  if (itemStart) {
    EndItem();
    in_item_ = true;
  }
  if (!in_item_) return;
  // The item's text, two columns to the left.
  std::string_view body = line.size() >= 2 ? line.substr(2) : std::string_view();
  if (item_.text.size() < keep_) {
    size_t room = keep_ - item_.text.size();
    item_.text.append(body.substr(0, room));
    // The line feed needs a byte too: with 4 bytes of room, a 4-byte line fills the text but loses
    // its line feed, so the item counts as cut.
    if (body.size() + 1 > room) {
      item_.cut = true;
    } else {
      item_.text += '\n';
    }
  } else {
    item_.cut = true;
  }
  // metadata.name and metadata.namespace, the lines right under metadata:.
  size_t indent = Indent(body);
  if (indent == 0) {
    in_meta_ = body.rfind("metadata:", 0) == 0 && body.size() <= 10;
  } else if (in_meta_ && indent == 2) {
    // Exactly two columns, so a name: nested under labels is not taken for the object's own.
    std::string_view kv = body.substr(2);
    if (kv.rfind("name: ", 0) == 0) {
      item_.name = YamlScalar(kv.substr(6)).substr(0, 1024);
    } else if (kv.rfind("namespace: ", 0) == 0) {
      item_.ns = YamlScalar(kv.substr(11)).substr(0, 1024);
    }
  }
}

}  // namespace meshgather::report
