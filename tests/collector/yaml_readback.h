// Test support: reads the dump's YAML back with libyaml's parser into a JSON
// value, resolving plain scalars the way a YAML 1.1 reader does, and compares
// JSON values. Shared by the unit tests and the fuzz target.
#pragma once

#include <yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace meshgather::yamltest {

// What a YAML 1.1 reader makes of a plain scalar.
enum class PlainKind { kNull, kBool, kInt, kFloat, kTimestamp, kString };

// Tries the patterns in turn on the whole of `s`, and what matches none of them is text. The empty
// alternative at the end of kNull makes an empty scalar null. "08" is text: 8 is no octal digit,
// and the decimal pattern lets no number but 0 itself start with 0.
inline PlainKind ResolvePlain(const std::string& s) {
  static const std::regex kNull("~|null|Null|NULL|");
  // The single letters y and n count as well, so a plain `n` is a boolean here and not text.
  static const std::regex kBool(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  // Binary, octal, decimal, hexadecimal and base 60, in that order. "1:20" matches the last, since
  // each part after a colon runs from 0 to 59; "1:60" matches none.
  static const std::regex kInt(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+");
  // The type's own regex also matches "." and "1.2.3"; readers do not.
  static const std::regex kFloat(
      "[-+]?([0-9][0-9_]*)?\\.[0-9_]+([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*\\.[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  // A date alone needs two digits for month and day; one digit is enough once a time follows. So
  // "2001-1-2" is text here, and "2001-1-2 1:02:03" is a timestamp.
  static const std::regex kTimestamp(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:"
      "[0-9][0-9](\\.[0-9]*)?(([ \\t]*)Z|[-+][0-9][0-9]?(:[0-9][0-9])?)?");
  if (std::regex_match(s, kNull)) return PlainKind::kNull;
  if (std::regex_match(s, kBool)) return PlainKind::kBool;
  if (std::regex_match(s, kInt)) return PlainKind::kInt;
  if (std::regex_match(s, kFloat)) return PlainKind::kFloat;
  if (std::regex_match(s, kTimestamp)) return PlainKind::kTimestamp;
  return PlainKind::kString;
}

// Builds a JSON value from the parser's events.
class Reader {
 public:
  // libyaml keeps the pointer and copies nothing at this point, so the text must outlive the
  // Reader.
  explicit Reader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }

  // Parses one document into `out`; false with error() set on any surprise
  // (a second document, tags, anchors, non-string or repeated keys, ...).
  bool Read(rapidjson::Document* out) {
    yaml_event_t ev;
    // Events come in a fixed order: stream start, document start, the root node's events, document
    // end, stream end. Each one is freed once looked at, here or in Fail. When Next itself fails,
    // Fail keeps the parse error and has nothing to free.
    if (!Next(&ev) || ev.type != YAML_STREAM_START_EVENT) return Fail("no stream start", &ev);
    yaml_event_delete(&ev);
    if (!Next(&ev) || ev.type != YAML_DOCUMENT_START_EVENT) return Fail("no document", &ev);
    // Implicit means that no `---` line was written.
    if (!ev.data.document_start.implicit) return Fail("explicit document start", &ev);
    yaml_event_delete(&ev);
    out->SetNull();
    // The values take their memory from the allocator of `out`, so they live as long as it does.
    // Node has set the error and freed its events by the time it returns false.
    if (!Node(out, out->GetAllocator(), 0)) return false;
    if (!Next(&ev) || ev.type != YAML_DOCUMENT_END_EVENT) return Fail("no document end", &ev);
    if (!ev.data.document_end.implicit) return Fail("explicit document end", &ev);
    yaml_event_delete(&ev);
    // A second document would show up here as another document start.
    if (!Next(&ev) || ev.type != YAML_STREAM_END_EVENT) return Fail("more than one document", &ev);
    yaml_event_delete(&ev);
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool Next(yaml_event_t* ev) {
    // The parser may give no reason, hence the "?". Its lines count from 0, so 1 is added for the
    // reader.
    if (!yaml_parser_parse(&parser_, ev)) {
      error_ = std::string("parse error: ") + (parser_.problem ? parser_.problem : "?") +
               " at line " + std::to_string(parser_.problem_mark.line + 1);
      // Tells Fail that this event holds nothing to free.
      ev->type = YAML_NO_EVENT;
      return false;
    }
    return true;
  }
  // Takes over the event and frees it. The first error wins: after a parse error the caller's more
  // general words, such as "no document", are dropped. The result is false so that callers can
  // return it directly.
  bool Fail(const std::string& what, yaml_event_t* ev) {
    if (error_.empty()) error_ = what;
    if (ev->type != YAML_NO_EVENT) yaml_event_delete(ev);
    return false;
  }

  // False means a plain scalar that the dump must not write, either a string left without quotes
  // or a number in a foreign form. The caller words the error.
  static bool ScalarValue(const yaml_event_t& ev, rapidjson::Value* v,
                          rapidjson::Document::AllocatorType& a) {
    std::string s(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
    // Quoted and block scalars are strings whatever they spell, so "yes" in quotes stays text.
    if (ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
      v->SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
      return true;
    }
    switch (ResolvePlain(s)) {
      case PlainKind::kNull:
        v->SetNull();
        return true;
      case PlainKind::kBool:
        if (s == "true") {
          v->SetBool(true);
        } else if (s == "false") {
          v->SetBool(false);
        } else {
          return false;  // the dump writes booleans only as true/false
        }
        return true;
      case PlainKind::kInt: {
        // YAML 1.1 allows underscores between digits, but from_chars would stop at the first:
        // "1_000" is read as 1000.
        std::string t;
        for (char c : s) {
          if (c != '_') t.push_back(c);
        }
        std::string_view d = t;
        // from_chars takes a leading minus but no plus.
        if (!d.empty() && d[0] == '+') d.remove_prefix(1);
        bool neg = !d.empty() && d[0] == '-';
        std::string_view mag = neg ? d.substr(1) : d;
        // Turns away 017, 0x1F, 0b101 and 00, while a lone 0 passes.
        if (mag.size() > 1 && mag[0] == '0') return false;  // only decimals are written
        if (mag.find(':') != std::string_view::npos) return false;
        int64_t i = 0;
        // The narrowest type that holds the number is taken: int64, then uint64, then double.
        // 9223372036854776000 is too large for int64 and becomes a uint64; 18446744073709551616
        // fits neither and becomes a double. A negative number below int64's range also ends as a
        // double, since from_chars reads no minus for an unsigned type.
        auto r = std::from_chars(d.data(), d.data() + d.size(), i);
        if (r.ec == std::errc() && r.ptr == d.data() + d.size()) {
          v->SetInt64(i);
          return true;
        }
        uint64_t u = 0;
        r = std::from_chars(d.data(), d.data() + d.size(), u);
        if (r.ec == std::errc() && r.ptr == d.data() + d.size()) {
          v->SetUint64(u);
          return true;
        }
        v->SetDouble(std::strtod(t.c_str(), nullptr));
        return true;
      }
      case PlainKind::kFloat: {
        std::string t;
        for (char c : s) {
          if (c != '_') t.push_back(c);
        }
        if (t.find(':') != std::string::npos || t.find("inf") != std::string::npos ||
            t.find("Inf") != std::string::npos || t.find("INF") != std::string::npos ||
            t.find('n') != std::string::npos || t.find('N') != std::string::npos) {
          return false;  // never written for finite JSON numbers
        }
        v->SetDouble(std::strtod(t.c_str(), nullptr));
        return true;
      }
      // JSON has no dates, so a plain timestamp can only be a string that lacked its quotes.
      case PlainKind::kTimestamp:
        return false;
      case PlainKind::kString:
        v->SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
        return true;
    }
    return false;
  }

  // Fetches the first event itself, for places where a value must follow. Sequences call NodeFrom
  // instead, because they have to look at the event first to see whether the list ends.
  bool Node(rapidjson::Value* out, rapidjson::Document::AllocatorType& a, int depth) {
    yaml_event_t ev;
    if (!Next(&ev)) return false;
    return NodeFrom(&ev, out, a, depth);
  }

  // Reads the node that starts with `ev` (consumed).
  bool NodeFrom(yaml_event_t* ev, rapidjson::Value* out, rapidjson::Document::AllocatorType& a,
                int depth) {
    // Each level of nesting is a further level of recursion, so the depth is bounded to spare the
    // stack.
    if (depth > 100000) return Fail("too deep", ev);
    switch (ev->type) {
      case YAML_SCALAR_EVENT: {
        if (ev->data.scalar.anchor || ev->data.scalar.tag) return Fail("anchor or tag", ev);
        bool ok = ScalarValue(*ev, out, a);
        std::string text(reinterpret_cast<const char*>(ev->data.scalar.value),
                         ev->data.scalar.length);
        if (!ok) return Fail("plain scalar of another type: " + text, ev);
        yaml_event_delete(ev);
        return true;
      }
      case YAML_SEQUENCE_START_EVENT: {
        if (ev->data.sequence_start.anchor || ev->data.sequence_start.tag) {
          return Fail("anchor or tag", ev);
        }
        yaml_event_delete(ev);
        out->SetArray();
        while (true) {
          yaml_event_t item;
          if (!Next(&item)) return false;
          if (item.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&item);
            return true;
          }
          rapidjson::Value value;
          // NodeFrom frees `item` whether it succeeds or not.
          if (!NodeFrom(&item, &value, a, depth + 1)) return false;
          out->PushBack(value, a);
        }
      }
      case YAML_MAPPING_START_EVENT: {
        if (ev->data.mapping_start.anchor || ev->data.mapping_start.tag) {
          return Fail("anchor or tag", ev);
        }
        yaml_event_delete(ev);
        out->SetObject();
        while (true) {
          yaml_event_t key;
          if (!Next(&key)) return false;
          if (key.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&key);
            return true;
          }
          // JSON keys are strings, so a list or a mapping as a key is refused.
          if (key.type != YAML_SCALAR_EVENT) return Fail("non-scalar key", &key);
          if (key.data.scalar.anchor || key.data.scalar.tag) return Fail("anchor or tag", &key);
          std::string k(reinterpret_cast<const char*>(key.data.scalar.value),
                        key.data.scalar.length);
          // The style and the bytes belong to the event and have to be taken before it is freed.
          bool plain = key.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          yaml_event_delete(&key);
          // `<<` resolves as text but means a merge when it is a plain key, so it is refused here,
          // though a plain `<<` is fine as a value.
          if (plain && (ResolvePlain(k) != PlainKind::kString || k == "<<")) {
            // Set directly and not through Fail, because the key's event is already freed.
            error_ = "plain key of another type: " + k;
            return false;
          }
          // AddMember would keep both members of a repeated name, so repeats have to be looked for
          // first.
          const rapidjson::Value& seen = *out;
          if (seen.FindMember(rapidjson::StringRef(k.data(), k.size())) != seen.MemberEnd()) {
            error_ = "repeated key: " + k;
            return false;
          }
          rapidjson::Value value;
          if (!Node(&value, a, depth + 1)) return false;
          // The key's bytes are copied into the allocator, since `k` ends with this round of the
          // loop.
          out->AddMember(rapidjson::Value(k.data(), static_cast<rapidjson::SizeType>(k.size()), a),
                         value, a);
        }
      }
      // Aliases end up here too, as the dump writes each value out in full.
      default:
        return Fail("unexpected event", ev);
    }
  }

  yaml_parser_t parser_;
  std::string error_;
};

// Value equality of JSON data as the dump keeps it: numbers compare by value
// (an integer read back equals the double it was written for), members
// regardless of order.
inline bool SameJSON(const rapidjson::Value& want, const rapidjson::Value& got) {
  if (want.IsNumber() || got.IsNumber()) {
    if (!want.IsNumber() || !got.IsNumber()) return false;
    // Integers that fit in int64 must come back exactly; other numbers are
    // doubles and may come back as integers of the same value.
    if (want.IsInt64()) return got.IsInt64() && want.GetInt64() == got.GetInt64();
    // 18446744073709551615 is dumped as 1.8446744073709552e+19; as doubles the two are equal.
    // Likewise -0.0 equals the 0 it is written as.
    return want.GetDouble() == got.GetDouble();
  }
  // True and false are separate types in RapidJSON, so this also tells the booleans apart.
  if (want.GetType() != got.GetType()) return false;
  switch (want.GetType()) {
    case rapidjson::kStringType:
      // Compared with their lengths, so a NUL byte inside a string does not end the comparison.
      return std::string_view(want.GetString(), want.GetStringLength()) ==
             std::string_view(got.GetString(), got.GetStringLength());
    case rapidjson::kArrayType:
      if (want.Size() != got.Size()) return false;
      for (rapidjson::SizeType i = 0; i < want.Size(); ++i) {
        if (!SameJSON(want[i], got[i])) return false;
      }
      return true;
    case rapidjson::kObjectType: {
      // Equal counts and each wanted name found make the members the same, provided the names in
      // `want` do not repeat.
      if (want.MemberCount() != got.MemberCount()) return false;
      for (const auto& m : want.GetObject()) {
        auto it = got.FindMember(m.name);
        if (it == got.MemberEnd() || !SameJSON(m.value, it->value)) return false;
      }
      return true;
    }
    default:
      return true;  // null, true, false: same type is same value
  }
}

}  // namespace meshgather::yamltest
