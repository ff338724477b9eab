// JSON to YAML conversion for the resource dump, on libyaml's emitter.
//
// The emitter runs with width 80, Unicode output, block style for non-empty
// mappings and sequences and flow style for empty ones ("{}", "[]"), and
// every scalar implicit for both the plain and the quoted case (so no tag is
// ever written). This file decides the key order and, per scalar, the style
// the emitter is asked for: plain, double-quoted or literal. The emitter
// itself falls back from plain to single quotes where plain text would break
// the syntax, and from literal to double quotes where a block cannot hold
// the text.

#include "collector/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "base/error.h"
#include "base/strings.h"
#include "cluster/client.h"
#include "collector/collector.h"

namespace meshgather {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What the style choice needs to know about a text.
struct TextInfo {
  bool valid = true;       // well-formed UTF-8
  bool lineFeed = false;   // holds "\n"
  bool escapes = false;    // holds a character that only double quotes keep
};

// Characters that only survive in double quotes: those libyaml does not
// write as printable (C0 and C1 controls but line feed, DEL, the byte order
// mark, U+FFFE, U+FFFF and everything outside the BMP) and the Unicode line
// and paragraph separators, which a reader takes for line breaks in plain,
// single-quoted and block text.
TextInfo AnalyzeText(std::string_view s) {
  TextInfo info;
  size_t i = 0;
  while (i < s.size()) {
    // Eight printable ASCII bytes at a time: none above 0x7E, none below 0x20.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      uint64_t below20 = (w - kOnes * 0x20) & ~w;
      uint64_t is7f = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F));
      if ((w | below20 | is7f) & kHigh) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        info.lineFeed = true;
      } else if (c < 0x20 || c == 0x7F) {
        info.escapes = true;
      }
      ++i;
      continue;
    }
    size_t len = 0;
    int32_t rune = DecodeRune(s.substr(i), &len);
    if (rune < 0) {
      info.valid = false;
      return info;
    }
    auto cp = static_cast<uint32_t>(rune);
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
        cp == 0xFFFF || cp >= 0x10000) {
      info.escapes = true;
    }
    i += len;
  }
  return info;
}

bool IsLetter(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
         cat == UTF8PROC_CATEGORY_LO;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// --- Plain scalars a YAML 1.1 reader takes for another type ---

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsBin(char c) { return c == '0' || c == '1'; }

// Leading run of digits starting at `i`; returns its end.
size_t Digits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

bool IsDigitOrUnderscore(char c) { return IsDigit(c) || c == '_'; }
bool IsHexOrUnderscore(char c) { return IsHex(c) || c == '_'; }
bool IsOctOrUnderscore(char c) { return IsOct(c) || c == '_'; }
bool IsBinOrUnderscore(char c) { return IsBin(c) || c == '_'; }

// Leading run of digits and underscores starting at `i`; returns its end.
size_t DigitRun(std::string_view s, size_t i) {
  while (i < s.size() && IsDigitOrUnderscore(s[i])) ++i;
  return i;
}

// [-+]? then an integer in base 2, 8 or 16 (prefixes 0b, 0o, 0x in either
// case), or (\.D+|D+(\.D*)?)([eE][-+]?D+)? where D is a digit or an
// underscore: YAML 1.1 readers drop underscores between digits, and a leading
// 0 alone makes octal or, for some readers, decimal. Anything of this shape
// is quoted, whether or not a given reader takes it for a number.
bool IsNumber(std::string_view r) {
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) r.remove_prefix(1);
  if (r.size() > 2 && r[0] == '0') {
    char p = static_cast<char>(r[1] | 0x20);
    if (p == 'x') return AllOf(r.substr(2), IsHexOrUnderscore);
    if (p == 'o') return AllOf(r.substr(2), IsOctOrUnderscore);
    if (p == 'b') return AllOf(r.substr(2), IsBinOrUnderscore);
  }
  size_t i = 0;
  if (!r.empty() && r[0] == '.') {
    i = DigitRun(r, 1);
    if (i == 1) return false;
  } else {
    i = DigitRun(r, 0);
    if (i == 0) return false;
    if (i < r.size() && r[i] == '.') i = DigitRun(r, i + 1);
  }
  if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
    ++i;
    if (i < r.size() && (r[i] == '+' || r[i] == '-')) ++i;
    size_t e = DigitRun(r, i);
    if (e == i) return false;
    i = e;
  }
  return i == r.size();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t e = Digits(s, i + 1);
    size_t n = e - (i + 1);
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return false;
    i = e;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Reads n digits, n in [lo, hi], at s[*i].
bool DigitsIn(std::string_view s, size_t* i, size_t lo, size_t hi) {
  size_t e = Digits(s, *i);
  size_t n = e - *i;
  if (n < lo || n > hi) return false;
  *i = e;
  return true;
}

// YYYY-M[M]-D[D], optionally followed by ([Tt]|[ \t]+)H[H]:MM:SS(.frac)?
// and a zone ([ \t]*Z or [ \t]*[-+]H[H](:?MM)?).
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  if (!DigitsIn(s, &i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!DigitsIn(s, &i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!DigitsIn(s, &i, 1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!DigitsIn(s, &i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!DigitsIn(s, &i, 2, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!DigitsIn(s, &i, 2, 2)) return false;
  if (i < s.size() && s[i] == '.') i = Digits(s, i + 1);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (!DigitsIn(s, &i, 1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] == ':') ++i;
  return DigitsIn(s, &i, 2, 2) && i == s.size();
}

// --- Numbers ---

// "the text fits in int64 (negative) or uint64 (positive)", for decimal
// digit strings without leading zeros.
bool FitsInt(const std::string& digits, bool negative) {
  static const std::string kMinInt64 = "9223372036854775808";
  static const std::string kMaxUint64 = "18446744073709551615";
  const std::string& lim = negative ? kMinInt64 : kMaxUint64;
  return digits.size() < lim.size() || (digits.size() == lim.size() && digits <= lim);
}

// --- The conversion ---

struct Entry {
  std::string_view key;
  const rapidjson::Value* value;
  // For a top-level "items" list of a streamed list: which one it is (the
  // elements are read from the list's spool); -1 otherwise.
  int streamed = -1;
  TextInfo keyInfo;  // AnalyzeText(key)
};

Error JSONError(const std::string& text) {
  return Error::Wrap("error marshaling into JSON", Error::New(text));
}

// The emitter's output, passed on in 64 KiB pieces. The last bytes are held
// back until the end: a document that ends in a keep-chomped literal block
// makes the emitter close it with a "..." line, and the dump has no
// document markers.
class Output {
 public:
  explicit Output(Writer& out) : out_(out) { buf_.reserve(kSize + 4096); }

  bool Append(const char* data, size_t n) {
    buf_.append(data, n);
    if (buf_.size() < kSize) return true;
    size_t pass = buf_.size() - kEnd.size();
    if (Error e = out_.Write(std::string_view(buf_).substr(0, pass))) {
      err_ = e;
      return false;
    }
    buf_.erase(0, pass);
    return true;
  }

  Error Finish() {
    if (err_) return err_;
    if (buf_.size() >= kEnd.size() && std::string_view(buf_).substr(buf_.size() - kEnd.size()) == kEnd) {
      buf_.resize(buf_.size() - kEnd.size() + 1);
    }
    Error e = out_.Write(buf_);
    buf_.clear();
    return e;
  }

  const Error& err() const { return err_; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  static constexpr std::string_view kEnd = "\n...\n";
  Writer& out_;
  std::string buf_;
  Error err_;
};

class Converter {
 public:
  explicit Converter(Writer& out) : out_(out) {
    ready_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ready_) return;
    yaml_emitter_set_output(&emitter_, &Converter::Write, &out_);
    yaml_emitter_set_width(&emitter_, 80);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Converter() {
    if (ready_) yaml_emitter_delete(&emitter_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // The document of one value.
  Error Run(const rapidjson::Value& root) {
    if (!Begin()) return err_;
    if (!Node(root, 1, true)) return err_;
    return End();
  }

  // The document of a streamed list: its own members from memory, the
  // elements of its items list one at a time from `spool`.
  Error RunList(const UnstructuredList& list, Reader& spool) {
    list_ = &list;
    spool_ = &spool;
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
    bool ok = StreamedSequence(0, 2, taken, items_begun_) &&
              EmitEntries(before_ + 1, end, end, 1);
    entries_.clear();
    if (!ok) return err_;
    yaml_event_t ev;
    yaml_mapping_end_event_initialize(&ev);
    if (!Emit(&ev)) return err_;
    if (Error e = End()) return e;
    return true;
  }

  bool list_begun() const { return list_begun_; }
  const Error& err() const { return err_; }

  // About the size of the YAML text for `v` at nesting `depth`: each value
  // on its own line, indented, without quoting or folding.
  static size_t EstimateSize(const rapidjson::Value& v, int depth) {
    if (depth > kMaxYAMLNesting) return 0;
    const size_t indent = 2 * static_cast<size_t>(depth);
    switch (v.GetType()) {
      case rapidjson::kStringType:
        return v.GetStringLength() + 1;
      case rapidjson::kNumberType:
        return 12;
      case rapidjson::kArrayType: {
        size_t n = 3;
        for (const auto& item : v.GetArray()) n += indent + 2 + EstimateSize(item, depth + 1);
        return n;
      }
      case rapidjson::kObjectType: {
        size_t n = 3;
        for (const auto& m : v.GetObject()) {
          n += indent + m.name.GetStringLength() + 2 + EstimateSize(m.value, depth + 1);
        }
        return n;
      }
      default:
        return 5;
    }
  }

 private:
  static int Write(void* data, unsigned char* buffer, size_t size) {
    return static_cast<Output*>(data)->Append(reinterpret_cast<const char*>(buffer), size) ? 1 : 0;
  }

  bool Begin() {
    if (!ready_) return Fail(Error::New("error converting JSON to YAML: out of memory"));
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!Emit(&ev)) return false;
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    return Emit(&ev);
  }

  Error End() {
    yaml_event_t ev;
    yaml_document_end_event_initialize(&ev, 1);
    if (!Emit(&ev)) return err_;
    yaml_stream_end_event_initialize(&ev);
    if (!Emit(&ev)) return err_;
    if (Error e = out_.Finish()) return Error::Wrap("error converting JSON to YAML", e);
    return Error();
  }

  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }

  bool Emit(yaml_event_t* ev) {
    if (yaml_emitter_emit(&emitter_, ev)) return true;
    if (out_.err()) return Fail(Error::Wrap("error converting JSON to YAML", out_.err()));
    std::string problem = emitter_.problem ? emitter_.problem : "emitter failure";
    return Fail(Error::Wrap("error converting JSON to YAML", Error::New(problem)));
  }

  bool Scalar(std::string_view text, yaml_scalar_style_t style) {
    if (text.size() > static_cast<size_t>(INT_MAX)) return Fail(JSONError("string too long"));
    // The event owns a malloc'd copy of the text, as yaml_scalar_event_initialize
    // would make it; the text is known to be UTF-8 already, so the copy is
    // made here without that function's second check of the encoding.
    auto* copy = static_cast<yaml_char_t*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
      return Fail(Error::Wrap("error converting JSON to YAML", Error::New("out of memory")));
    }
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    yaml_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = YAML_SCALAR_EVENT;
    ev.data.scalar.value = copy;
    ev.data.scalar.length = text.size();
    ev.data.scalar.plain_implicit = 1;
    ev.data.scalar.quoted_implicit = 1;
    ev.data.scalar.style = style;
    return Emit(&ev);
  }

  bool String(std::string_view s, bool key) { return String(s, AnalyzeText(s), key); }

  // The same with the text's analysis made already.
  bool String(std::string_view s, const TextInfo& info, bool key) {
    if (!info.valid) return Fail(JSONError("invalid UTF-8 in string"));
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    if (info.escapes) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    } else if (info.lineFeed) {
      style = YAML_LITERAL_SCALAR_STYLE;
    } else if (ReadsAsNonString(s) || (key && s == "<<")) {
      // "<<" is a merge key for YAML 1.1 readers.
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    }
    return Scalar(s, style);
  }

  bool Number(const rapidjson::Value& v) {
    char buf[32];
    if (v.IsInt64()) {
      auto r = std::to_chars(buf, buf + sizeof buf, v.GetInt64());
      return Scalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)),
                    YAML_PLAIN_SCALAR_STYLE);
    }
    double d = v.IsUint64() ? static_cast<double>(v.GetUint64()) : v.GetDouble();
    if (std::isnan(d)) return Fail(JSONError("unsupported value: NaN"));
    if (std::isinf(d)) return Fail(JSONError(d > 0 ? "unsupported value: +Inf"
                                                   : "unsupported value: -Inf"));
    return Scalar(FormatFloat(d), YAML_PLAIN_SCALAR_STYLE);
  }

  bool Node(const rapidjson::Value& v, int depth, bool top) {
    switch (v.GetType()) {
      case rapidjson::kNullType:
        return Scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case rapidjson::kFalseType:
        return Scalar("false", YAML_PLAIN_SCALAR_STYLE);
      case rapidjson::kTrueType:
        return Scalar("true", YAML_PLAIN_SCALAR_STYLE);
      case rapidjson::kNumberType:
        return Number(v);
      case rapidjson::kStringType:
        return String(std::string_view(v.GetString(), v.GetStringLength()), false);
      case rapidjson::kArrayType:
        return Sequence(v, depth);
      case rapidjson::kObjectType:
        return Mapping(v, depth, top);
    }
    return Fail(JSONError("unknown value type"));
  }

  bool CheckDepth(int depth) {
    if (depth > kMaxYAMLNesting) return Fail(JSONError("object nesting too deep"));
    return true;
  }

  bool Sequence(const rapidjson::Value& v, int depth) {
    if (!CheckDepth(depth)) return false;
    bool empty = v.Empty();
    yaml_event_t ev;
    yaml_sequence_start_event_initialize(
        &ev, nullptr, nullptr, 1, empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
    if (!Emit(&ev)) return false;
    for (const auto& item : v.GetArray()) {
      if (!Node(item, depth + 1, false)) return false;
    }
    yaml_sequence_end_event_initialize(&ev);
    return Emit(&ev);
  }

  // Entries in key order: a later value of a repeated key after the
  // earlier ones, a null value with the address of the document order.
  static bool EntryBefore(const Entry& a, const Entry& b) {
    int c = CompareKeys(a.key, b.key);
    return c != 0 ? c < 0 : a.value < b.value;
  }

  // Adds the members of `v` to the end of entries_ in key order; for the
  // top level, an "items" that is null or missing stands as an empty list,
  // and one that is a list of a streamed list is read from its spool.
  // Fails (adding none) on a key that is not UTF-8.
  bool SortedEntries(const rapidjson::Value& v, bool top) {
    static const rapidjson::Value kEmptyItems(rapidjson::kArrayType);
    const size_t base = entries_.size();
    bool haveItems = false;
    int itemsLists = 0;
    for (const auto& m : v.GetObject()) {
      std::string_view key(m.name.GetString(), m.name.GetStringLength());
      TextInfo keyInfo = AnalyzeText(key);
      if (!keyInfo.valid) {
        entries_.resize(base);
        return Fail(JSONError("invalid UTF-8 in string"));
      }
      const rapidjson::Value* value = &m.value;
      int streamed = -1;
      if (top && key == "items") {
        haveItems = true;
        if (list_ != nullptr && value->IsArray()) streamed = itemsLists;
        ++itemsLists;
        if (value->IsNull()) value = &kEmptyItems;
      }
      entries_.push_back({key, value, streamed, keyInfo});
    }
    if (top && !haveItems) entries_.push_back({"items", &kEmptyItems, -1, TextInfo{}});
    // Member values lie in document order in memory, so the address breaks
    // ties between repeated keys; the last one of a run wins below.
    std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(base), entries_.end(), EntryBefore);
    return true;
  }

  // Writes the entries [from, to) of a mapping whose entries end at `end`,
  // skipping those whose key the next entry repeats.
  bool EmitEntries(size_t from, size_t to, size_t end, int depth) {
    for (size_t k = from; k < to; ++k) {
      Entry e = entries_[k];
      if (k + 1 < end && entries_[k + 1].key == e.key) continue;  // a later value wins
      if (!String(e.key, e.keyInfo, true)) return false;
      if (!(e.streamed >= 0 ? StreamedSequence(e.streamed, depth + 1)
                            : Node(*e.value, depth + 1, false))) {
        return false;
      }
    }
    return true;
  }

  bool Mapping(const rapidjson::Value& v, int depth, bool top) {
    if (!CheckDepth(depth)) return false;
    const size_t base = entries_.size();
    if (!SortedEntries(v, top)) return false;
    const size_t end = entries_.size();
    yaml_event_t ev;
    yaml_mapping_start_event_initialize(
        &ev, nullptr, nullptr, 1,
        end == base ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
    bool ok = Emit(&ev) && EmitEntries(base, end, end, depth);
    entries_.resize(base);
    if (!ok) return false;
    yaml_mapping_end_event_initialize(&ev);
    return Emit(&ev);
  }

  // The `n`-th items list of the streamed list, element by element from
  // the `from`-th on; its start was written already when `begun`.
  bool StreamedSequence(int n, int depth, size_t from = 0, bool begun = false) {
    const size_t count = list_->ItemCount(static_cast<size_t>(n));
    yaml_event_t ev;
    if (!begun) {
      if (!CheckDepth(depth)) return false;
      yaml_sequence_start_event_initialize(
          &ev, nullptr, nullptr, 1, count == 0 ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
      if (!Emit(&ev)) return false;
    }
    Error err = list_->ForEachItem(
        *spool_, static_cast<size_t>(n),
        [&](rapidjson::Value& item) { return Node(item, depth + 1, false) ? Error() : err_; }, from);
    if (err) {
      if (err_) return false;
      return Fail(Error::Wrap("error converting JSON to YAML", err));
    }
    yaml_sequence_end_event_initialize(&ev);
    return Emit(&ev);
  }

  Output out_;
  bool ready_ = false;
  yaml_emitter_t emitter_;
  std::vector<Entry> entries_;
  Error err_;
  const UnstructuredList* list_ = nullptr;
  Reader* spool_ = nullptr;
  // A list converted while it is read (ListBegin).
  bool list_begun_ = false;
  bool items_begun_ = false;  // the items' sequence is open
  size_t before_ = 0;        // members of the list sorting before "items"
};

// A list's YAML text made while the list is read.
class ListYAML : public ListConverter {
 public:
  explicit ListYAML(Writer& out) : c_(out) {}
  bool Start(const rapidjson::Value& head) override { return c_.ListBegin(head); }
  Error Item(rapidjson::Value& item) override {
    ++taken_;
    return c_.ListItem(item) ? Error() : c_.err();
  }
  Result<bool> Finish(const UnstructuredList& list, Reader& spool) override {
    if (!c_.list_begun()) {
      if (Error e = c_.RunList(list, spool)) return e;
      return true;
    }
    return c_.ListEnd(list, spool, taken_);
  }

 private:
  Converter c_;
  size_t taken_ = 0;
};

}  // namespace

int CompareKeys(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (true) {
    // Equal ASCII characters other than digits are equal chunks of one
    // character each: passed over without classifying them.
    while (i < a.size() && j < b.size() && a[i] == b[j] &&
           static_cast<unsigned char>(a[i]) < 0x80 && !IsDigit(a[i])) {
      ++i;
      ++j;
    }
    if (i == a.size()) return j == b.size() ? 0 : -1;
    if (j == b.size()) return 1;
    bool da = IsDigit(a[i]);
    bool db = IsDigit(b[j]);
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80 && !da && !db) {
      // Two different ASCII characters, neither a digit.
      int kx = IsLetter(x) ? 2 : 0;
      int ky = IsLetter(y) ? 2 : 0;
      if (kx != ky) return kx < ky ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (da && db) {
      size_t ie = Digits(a, i);
      size_t je = Digits(b, j);
      size_t ia = i;
      size_t jb = j;
      while (ia < ie && a[ia] == '0') ++ia;
      while (jb < je && b[jb] == '0') ++jb;
      size_t la = ie - ia;
      size_t lb = je - jb;
      if (la != lb) return la < lb ? -1 : 1;
      int c = a.substr(ia, la).compare(b.substr(jb, lb));
      if (c != 0) return Sign(c);
      if (ie - i != je - j) return ie - i < je - j ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    // A byte that starts no valid character compares as its own value.
    auto rune_at = [](std::string_view s, size_t k, size_t* size) {
      int32_t r = DecodeRune(s.substr(k), size);
      return r < 0 ? static_cast<uint32_t>(static_cast<unsigned char>(s[k]))
                   : static_cast<uint32_t>(r);
    };
    size_t na = 1;
    size_t nb = 1;
    uint32_t ca = da ? 0 : rune_at(a, i, &na);
    uint32_t cb = db ? 0 : rune_at(b, j, &nb);
    int ka = da ? 1 : (IsLetter(ca) ? 2 : 0);
    int kb = db ? 1 : (IsLetter(cb) ? 2 : 0);
    if (ka != kb) return ka < kb ? -1 : 1;
    if (ca != cb) return ca < cb ? -1 : 1;
    i += na;
    j += nb;
  }
}

bool ReadsAsNonString(std::string_view s) {
  if (s.empty()) return true;
  switch (s[0]) {
    case '0': case '1': case '2': case '3': case '4': case '5': case '6':
    case '7': case '8': case '9': case '+': case '-': case '.':
      break;
    case '~': case 'y': case 'Y': case 'n': case 'N': case 't': case 'T':
    case 'f': case 'F': case 'o': case 'O':
      return IsYamlSpecialWord(s);
    default:
      return false;
  }
  return IsYamlSpecialWord(s) || IsNumber(s) || IsBase60(s) || IsTimestamp(s);
}

std::string FormatFloat(double d) {
  if (d == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int nd = static_cast<int>(digits.size());
  const std::string sign = negative ? "-" : "";

  // Integral values that a JSON writer prints without exponent and that fit
  // in 64 bits are integers once read back: keep them as such.
  double a = std::fabs(d);
  if (a < 1e21 && a >= 1e-6 && exp >= nd - 1) {
    std::string text = digits + std::string(static_cast<size_t>(exp - (nd - 1)), '0');
    if (FitsInt(text, negative)) return sign + text;
  }
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (nd > 1) out.append(".").append(digits, 1);
    int ae = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  if (exp >= 0) {
    std::string ip = digits.substr(0, static_cast<size_t>(std::min(nd, exp + 1)));
    if (nd < exp + 1) ip += std::string(static_cast<size_t>(exp + 1 - nd), '0');
    std::string frac = nd > exp + 1 ? digits.substr(static_cast<size_t>(exp + 1)) : "";
    return sign + ip + (frac.empty() ? "" : "." + frac);
  }
  return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
}

Result<std::string> JSONToYAML(const rapidjson::Value& value) {
  std::string out;
  // Room for the whole text up front: no copying while it grows, and pages
  // that stay unused are never touched.
  size_t estimate = Converter::EstimateSize(value, 1);
  out.reserve(estimate + estimate / 8 + 4096);
  StringWriter w(&out);
  Converter c(w);
  if (Error e = c.Run(value)) return e;
  return out;
}

std::unique_ptr<ListConverter> NewListConverter(Writer& out) {
  return std::make_unique<ListYAML>(out);
}

std::function<std::unique_ptr<ListConverter>(Writer& out)> marshalYAML = NewListConverter;

}  // namespace meshgather
