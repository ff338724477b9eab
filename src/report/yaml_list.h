// Private to report/. A resource list as the bundle holds it (the YAML of a
// List: `items:` with one "- " block per object at the left margin), cut
// into its items as the text streams, so memory follows one item. Each
// item's text is kept up to a limit; its metadata.name and
// metadata.namespace are read from the lines right under `metadata:`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace meshgather::report {

struct YamlItem {
  std::string name;
  std::string ns;
  std::string text;  // the item's YAML, moved to the left margin, cut at the limit
  bool cut = false;  // the text was longer than the limit
};

class YamlListSlicer {
 public:
  // `keep` is how many bytes of each item's text to keep; `each` is called
  // once per item, in list order.
  YamlListSlicer(size_t keep, std::function<void(YamlItem&)> each);
  void Feed(std::string_view bytes);
  void Finish();
  int64_t items() const { return items_; }
  // False when the text had no `items:` key (not a list).
  bool saw_items() const { return saw_items_; }

 private:
  void Line(std::string_view line);
  void EndItem();

  size_t keep_;
  std::function<void(YamlItem&)> each_;
  std::string carry_;
  bool in_items_ = false, in_item_ = false, in_meta_ = false, saw_items_ = false;
  YamlItem item_;
  int64_t items_ = 0;
};

// A YAML scalar as written on one line (plain, 'single' or "double"
// quoted), unquoted.
std::string YamlScalar(std::string_view text);

}  // namespace meshgather::report
