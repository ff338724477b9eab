// The resource dump's YAML emitter on libyaml: this file decides, per
// value, the events the emitter is asked for; key_order.h gives the order of
// a mapping's keys and yaml_scalar.h each scalar's style and text.

#include "collector/yaml_emitter.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "collector/key_order.h"
#include "collector/yaml_scalar.h"

namespace meshgather {

namespace {

Error JSONError(const std::string& text) {
  return Error::Wrap("error marshaling into JSON", Error::New(text));
}

}  // namespace

Error YAMLConversionError(const Error& cause) {
  return Error::Wrap("error converting JSON to YAML", cause);
}

YamlEmitter::Output::Output(Writer& out) : out_(out) { buf_.reserve(kSize + 4096); }

bool YamlEmitter::Output::Append(const char* data, size_t n) {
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

Error YamlEmitter::Output::Finish() {
  if (err_) return err_;
  if (buf_.size() >= kEnd.size() &&
      std::string_view(buf_).substr(buf_.size() - kEnd.size()) == kEnd) {
    buf_.resize(buf_.size() - kEnd.size() + 1);
  }
  Error e = out_.Write(buf_);
  buf_.clear();
  return e;
}

YamlEmitter::YamlEmitter(Writer& out) : out_(out) {
  ready_ = yaml_emitter_initialize(&emitter_) != 0;
  if (!ready_) return;
  yaml_emitter_set_output(&emitter_, &YamlEmitter::Write, &out_);
  yaml_emitter_set_width(&emitter_, 80);
  yaml_emitter_set_indent(&emitter_, 2);
  yaml_emitter_set_unicode(&emitter_, 1);
  yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
}

YamlEmitter::~YamlEmitter() {
  if (ready_) yaml_emitter_delete(&emitter_);
}

Error YamlEmitter::Document(const rapidjson::Value& root) {
  if (!Begin()) return err_;
  if (!Node(root, 1, true)) return err_;
  return End();
}

bool YamlEmitter::StreamedItems(int /*n*/, int /*depth*/) {
  return Fail(YAMLConversionError(Error::New("no streamed list")));
}

size_t YamlEmitter::EstimateSize(const rapidjson::Value& v, int depth) {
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

int YamlEmitter::Write(void* data, unsigned char* buffer, size_t size) {
  return static_cast<Output*>(data)->Append(reinterpret_cast<const char*>(buffer), size) ? 1 : 0;
}

bool YamlEmitter::Begin() {
  if (!ready_) return Fail(YAMLConversionError(Error::New("out of memory")));
  yaml_event_t ev;
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  if (!Emit(&ev)) return false;
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  return Emit(&ev);
}

Error YamlEmitter::End() {
  yaml_event_t ev;
  yaml_document_end_event_initialize(&ev, 1);
  if (!Emit(&ev)) return err_;
  yaml_stream_end_event_initialize(&ev);
  if (!Emit(&ev)) return err_;
  if (Error e = out_.Finish()) return YAMLConversionError(e);
  return Error();
}

bool YamlEmitter::Fail(Error e) {
  err_ = std::move(e);
  return false;
}

bool YamlEmitter::Emit(yaml_event_t* ev) {
  if (yaml_emitter_emit(&emitter_, ev)) return true;
  if (out_.err()) return Fail(YAMLConversionError(out_.err()));
  std::string problem = emitter_.problem ? emitter_.problem : "emitter failure";
  return Fail(YAMLConversionError(Error::New(problem)));
}

bool YamlEmitter::Scalar(std::string_view text, yaml_scalar_style_t style) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return Fail(JSONError("string too long"));
  // The event owns a malloc'd copy of the text, as yaml_scalar_event_initialize
  // would make it; the text is known to be UTF-8 already, so the copy is
  // made here without that function's second check of the encoding.
  auto* copy = static_cast<yaml_char_t*>(std::malloc(text.size() + 1));
  if (copy == nullptr) {
    return Fail(YAMLConversionError(Error::New("out of memory")));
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

bool YamlEmitter::String(std::string_view s, bool key) { return String(s, AnalyzeText(s), key); }

// The same with the text's analysis made already.
bool YamlEmitter::String(std::string_view s, const TextInfo& info, bool key) {
  if (!info.valid) return Fail(JSONError("invalid UTF-8 in string"));
  yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
  switch (StringStyle(s, info, key)) {
    case ScalarStyle::kPlain:
      break;
    case ScalarStyle::kDoubleQuoted:
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
      break;
    case ScalarStyle::kLiteral:
      style = YAML_LITERAL_SCALAR_STYLE;
      break;
  }
  return Scalar(s, style);
}

bool YamlEmitter::Number(const rapidjson::Value& v) {
  char buf[32];
  if (v.IsInt64()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.GetInt64());
    return Scalar(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), YAML_PLAIN_SCALAR_STYLE);
  }
  double d = v.IsUint64() ? static_cast<double>(v.GetUint64()) : v.GetDouble();
  if (std::isnan(d)) return Fail(JSONError("unsupported value: NaN"));
  if (std::isinf(d))
    return Fail(JSONError(d > 0 ? "unsupported value: +Inf" : "unsupported value: -Inf"));
  return Scalar(FormatFloat(d), YAML_PLAIN_SCALAR_STYLE);
}

bool YamlEmitter::Node(const rapidjson::Value& v, int depth, bool top) {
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

bool YamlEmitter::CheckDepth(int depth) {
  if (depth > kMaxYAMLNesting) return Fail(JSONError("object nesting too deep"));
  return true;
}

bool YamlEmitter::Sequence(const rapidjson::Value& v, int depth) {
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
bool YamlEmitter::EntryBefore(const Entry& a, const Entry& b) {
  int c = CompareKeys(a.key, b.key);
  return c != 0 ? c < 0 : a.value < b.value;
}

bool YamlEmitter::SortedEntries(const rapidjson::Value& v, bool top) {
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
      if (stream_items_ && value->IsArray()) streamed = itemsLists;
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

bool YamlEmitter::EmitEntries(size_t from, size_t to, size_t end, int depth) {
  for (size_t k = from; k < to; ++k) {
    Entry e = entries_[k];
    if (k + 1 < end && entries_[k + 1].key == e.key) continue;  // a later value wins
    if (!String(e.key, e.keyInfo, true)) return false;
    if (!(e.streamed >= 0 ? StreamedItems(e.streamed, depth + 1)
                          : Node(*e.value, depth + 1, false))) {
      return false;
    }
  }
  return true;
}

bool YamlEmitter::Mapping(const rapidjson::Value& v, int depth, bool top) {
  if (!CheckDepth(depth)) return false;
  const size_t base = entries_.size();
  if (!SortedEntries(v, top)) return false;
  const size_t end = entries_.size();
  yaml_event_t ev;
  yaml_mapping_start_event_initialize(
      &ev, nullptr, nullptr, 1, end == base ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
  bool ok = Emit(&ev) && EmitEntries(base, end, end, depth);
  entries_.resize(base);
  if (!ok) return false;
  yaml_mapping_end_event_initialize(&ev);
  return Emit(&ev);
}

Result<std::string> JSONToYAML(const rapidjson::Value& value) {
  std::string out;
  // Room for the whole text up front: no copying while it grows, and pages
  // that stay unused are never touched.
  size_t estimate = YamlEmitter::EstimateSize(value, 1);
  out.reserve(estimate + estimate / 8 + 4096);
  StringWriter w(&out);
  YamlEmitter c(w);
  if (Error e = c.Document(value)) return e;
  return out;
}

}  // namespace meshgather
