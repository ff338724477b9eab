/*
 * Pulls libyaml events one by one and turns each element of the top-level "items" sequence into a
 * rapidjson document of its own, handed to the callback before the next is parsed. Run walks the
 * outer mapping, Items the sequence, and Node recurses through one value, with PlainScalar
 * choosing the JSON type of unquoted text. ReadHandler feeds the parser and compares consumed_
 * with mark_, which the walking methods move forward, to bound how much text one piece may take.
 * An event obtained from Parse owns memory and has to be deleted once, on failing paths too.
 */
#include "reader/yaml_items.h"

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace meshgather {
namespace {

// Checks the form only, not the range: a number of 30 digits passes, and the conversion in
// PlainScalar finds the overflow. "+3" and "-7" pass; "-", "" and "0x1F" do not.
bool IsIntText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool IsFloatText(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // Digits on both sides of the point share one count, so "5." and ".5" are floats while "." is
  // not.
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An exponent needs a digit of its own: "1e" and "1e+" stay strings.
    if (exp == 0) return false;
  }
  // Anything left over rejects the text, so "1.2.3" stops at the second point and is a string.
  return i == s.size();
}

// `lower` must be non-empty and consist of a to z, since the capitals are computed by offset from
// 'a'. "True" and "TRUE" match "true", but "tRUE" does not.
bool EqualsAnyCase(std::string_view s, std::string_view lower) {
  // The YAML spellings: lower, Capitalised, UPPER.
  if (s.size() != lower.size()) return false;
  if (s == lower) return true;
  std::string cap(lower), upper(lower);
  cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  return s == cap || s == upper;
}

// A plain scalar as JSON.
void PlainScalar(std::string_view s, rapidjson::Value* v, rapidjson::Document::AllocatorType& a) {
  if (s.empty() || s == "~" || EqualsAnyCase(s, "null")) {
    v->SetNull();
    return;
  }
  if (EqualsAnyCase(s, "true")) {
    v->SetBool(true);
    return;
  }
  if (EqualsAnyCase(s, "false")) {
    v->SetBool(false);
    return;
  }
  // strtoll and its relatives need a terminating zero, which a string_view does not promise.
  std::string text(s);
  if (IsIntText(s)) {
    // The conversions set errno on overflow but never clear it, so an old value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    // Only negative numbers take the signed path; the rest go unsigned, so 18446744073709551615
    // keeps its exact value. One more overflows, falls through to the float test, which accepts
    // plain digits, and becomes a double.
    if (s[0] == '-') {
      long long n = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0) {
        v->SetInt64(n);
        return;
      }
    } else {
      unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      if (errno == 0) {
        v->SetUint64(n);
        return;
      }
    }
  }
  if (IsFloatText(s)) {
    double d = std::strtod(text.c_str(), nullptr);
    // JSON has no infinity, so "1e999" is kept as a string.
    if (std::isfinite(d)) {
      v->SetDouble(d);
      return;
    }
  }
  // Passing the allocator makes rapidjson copy the text, which is needed because `s` points into
  // an event that the caller deletes.
  v->SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

// Good for one Run. The parser keeps a pointer to this object and `each_` is a reference, so the
// object must stay where it is and the callback must outlive it.
class ItemReader {
 public:
  ItemReader(Reader& in, const std::function<Error(rapidjson::Document&)>& each, ListInfo* info)
      : in_(in), each_(each), info_(info) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input(&parser_, &ItemReader::ReadHandler, this);
  }
  ~ItemReader() { yaml_parser_delete(&parser_); }

  Error Run() {
    // Filled locally and copied out at the very end, so a failure leaves the caller's ListInfo as
    // it was.
    ListInfo info;
    if (Error e = Expect(YAML_STREAM_START_EVENT)) return e;
    yaml_event_t ev;
    if (!Parse(&ev)) return ParseError();
    if (ev.type == YAML_STREAM_END_EVENT) {
      yaml_event_delete(&ev);
      return Error::New("the list's YAML is empty");
    }
    bool doc = ev.type == YAML_DOCUMENT_START_EVENT;
    yaml_event_delete(&ev);
    if (!doc) return Error::New("the list's YAML does not start with a document");
    if (!Parse(&ev)) return ParseError();
    // The anchor belongs to the event and has to be looked at before the event is deleted.
    bool mapping = ev.type == YAML_MAPPING_START_EVENT && ev.data.mapping_start.anchor == nullptr;
    yaml_event_delete(&ev);
    if (!mapping) return Error::New("the list's YAML is not a mapping");
    for (;;) {
      if (!Parse(&ev)) return ParseError();
      if (ev.type == YAML_MAPPING_END_EVENT) {
        yaml_event_delete(&ev);
        break;
      }
      if (ev.type != YAML_SCALAR_EVENT) {
        yaml_event_delete(&ev);
        return Error::New("a key of the list is not a scalar" + Where());
      }
      std::string key(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
      yaml_event_delete(&ev);
      if (key == "items") {
        if (Error e = Items(&info.items)) return e;
        continue;
      }
      // Other fields, such as metadata, are parsed in full, so the depth and anchor rules hold for
      // them too, and then dropped.
      rapidjson::Document value;
      if (Error e = Node(&value, value.GetAllocator(), nullptr, 1)) return e;
      if ((key == "apiVersion" || key == "kind") && value.IsString()) {
        (key == "kind" ? info.kind : info.apiVersion) = value.GetString();
      }
      // The next key starts with a fresh size allowance; Items moves the mark itself.
      mark_ = consumed_;
    }
    if (Error e = Expect(YAML_DOCUMENT_END_EVENT)) return e;
    if (info_ != nullptr) *info_ = info;
    return Error();
  }

 private:
  // libyaml's read callback: 1 with no bytes means the end of input, 0 means failure. Bytes that
  // arrive together with the end are delivered first, and eof_ answers the following call.
  static int ReadHandler(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* self = static_cast<ItemReader*>(data);
    *size_read = 0;
    if (self->eof_) return 1;
    // Counts bytes given to the parser, which reads ahead, so the limit is accurate only to about
    // a buffer. A difference of exactly 16777216 bytes still allows another read.
    if (self->consumed_ - self->mark_ > kMaxYamlItemBytes) {
      self->too_big_ = true;
      return 0;
    }
    ReadResult r = self->in_.Read(reinterpret_cast<char*>(buffer), size);
    *size_read = r.n;
    self->consumed_ += r.n;
    if (r.err) {
      self->read_err_ = r.err;
      return 0;
    }
    if (r.eof) self->eof_ = true;
    return 1;
  }

  bool Parse(yaml_event_t* ev) { return yaml_parser_parse(&parser_, ev) != 0; }

  // The parser counts lines from zero. Its position may already be beyond the event that is being
  // complained about.
  std::string Where() const { return " at line " + std::to_string(parser_.mark.line + 1); }

  // Causes noted by ReadHandler come first, because libyaml knows only that its input callback
  // failed.
  Error ParseError() {
    if (read_err_) return read_err_;
    if (too_big_) {
      return Error::New("an item of the list is larger than " +
                        std::to_string(kMaxYamlItemBytes >> 20) + " MiB" + Where());
    }
    std::string problem = parser_.problem != nullptr ? parser_.problem : "unknown problem";
    return Error::New("malformed YAML: " + problem + " at line " +
                      std::to_string(parser_.problem_mark.line + 1));
  }

  Error Expect(yaml_event_type_t type) {
    yaml_event_t ev;
    if (!Parse(&ev)) return ParseError();
    bool ok = ev.type == type;
    yaml_event_delete(&ev);
    if (!ok) return Error::New("unexpected YAML structure" + Where());
    return Error();
  }

  Error Items(size_t* count) {
    yaml_event_t ev;
    if (!Parse(&ev)) return ParseError();
    // An untagged quoted "" does not have plain_implicit set, so it is refused below as not being
    // a sequence.
    if (ev.type == YAML_SCALAR_EVENT && ev.data.scalar.plain_implicit &&
        ev.data.scalar.length == 0) {  // "items:" with nothing, or null
      yaml_event_delete(&ev);
      return Error();
    }
    bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
    bool anchored = seq && ev.data.sequence_start.anchor != nullptr;
    yaml_event_delete(&ev);
    if (!seq) return Error::New("the list's items are not a sequence" + Where());
    if (anchored) return Error::New("anchors and aliases are not allowed" + Where());
    for (;;) {
      // Each item's allowance is measured from here, so the length of the whole list is not
      // limited.
      mark_ = consumed_;
      if (!Parse(&ev)) return ParseError();
      if (ev.type == YAML_SEQUENCE_END_EVENT) {
        yaml_event_delete(&ev);
        mark_ = consumed_;
        return Error();
      }
      // A new document each turn, so an item's memory goes away with its allocator before the next
      // item is built.
      rapidjson::Document item;
      // Node takes over `ev` and deletes it, even when it fails.
      if (Error e = Node(&item, item.GetAllocator(), &ev, 1)) return e;
      ++*count;
      if (Error e = each_(item)) return e;
    }
  }

  // Reads one node into `v`; `first` is its first event when already parsed
  // (it is deleted here).
  Error Node(rapidjson::Value* v, rapidjson::Document::AllocatorType& a, yaml_event_t* first,
             int depth) {
    yaml_event_t ev;
    if (first != nullptr) {
      ev = *first;
    } else if (!Parse(&ev)) {
      return ParseError();
    }
    // Deletes the event on each return below. `ev` may be a shallow copy of `*first`, so the
    // caller must not delete its own.
    struct Guard {
      yaml_event_t* e;
      ~Guard() { yaml_event_delete(e); }
    } guard{&ev};
    // Each level is one recursive call, so this bounds the stack. The item itself is level 1, and
    // scalars count as well: one at level 1001 is refused.
    if (depth > kMaxYamlItemDepth) {
      return Error::New("the list nests deeper than " + std::to_string(kMaxYamlItemDepth) +
                        " levels" + Where());
    }
    switch (ev.type) {
      case YAML_ALIAS_EVENT:
        return Error::New("anchors and aliases are not allowed" + Where());
      case YAML_SCALAR_EVENT: {
        if (ev.data.scalar.anchor != nullptr) {
          return Error::New("anchors and aliases are not allowed" + Where());
        }
        std::string_view text(reinterpret_cast<const char*>(ev.data.scalar.value),
                              ev.data.scalar.length);
        // Only unquoted text is given a type: 123 becomes a number, "123" in quotes stays a
        // string.
        if (ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
          PlainScalar(text, v, a);
        } else {
          v->SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), a);
        }
        return Error();
      }
      case YAML_SEQUENCE_START_EVENT: {
        if (ev.data.sequence_start.anchor != nullptr) {
          return Error::New("anchors and aliases are not allowed" + Where());
        }
        v->SetArray();
        for (;;) {
          yaml_event_t next;
          if (!Parse(&next)) return ParseError();
          if (next.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&next);
            return Error();
          }
          rapidjson::Value element;
          if (Error e = Node(&element, a, &next, depth + 1)) return e;
          // Moves the element, leaving `element` null. This works because both were built with the
          // same allocator `a`.
          v->PushBack(element, a);
        }
      }
      case YAML_MAPPING_START_EVENT: {
        if (ev.data.mapping_start.anchor != nullptr) {
          return Error::New("anchors and aliases are not allowed" + Where());
        }
        v->SetObject();
        for (;;) {
          yaml_event_t key;
          if (!Parse(&key)) return ParseError();
          if (key.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&key);
            return Error();
          }
          if (key.type != YAML_SCALAR_EVENT || key.data.scalar.anchor != nullptr) {
            // A scalar gets into this branch only by having an anchor, so it shares the message
            // for aliases.
            bool alias = key.type == YAML_ALIAS_EVENT || key.type == YAML_SCALAR_EVENT;
            yaml_event_delete(&key);
            return Error::New(alias ? "anchors and aliases are not allowed" + Where()
                                    : "a mapping key is not a scalar" + Where());
          }
          // Keys are not typed: `1:` and `true:` become the names "1" and "true". The text is
          // copied before its event goes.
          rapidjson::Value name(reinterpret_cast<const char*>(key.data.scalar.value),
                                static_cast<rapidjson::SizeType>(key.data.scalar.length), a);
          yaml_event_delete(&key);
          rapidjson::Value element;
          if (Error e = Node(&element, a, nullptr, depth + 1)) return e;
          // Keys are not checked for repeats (which would cost quadratic
          // time on a hostile mapping): the collector writes each once.
          v->AddMember(name, element, a);
        }
      }
      default:
        return Error::New("unexpected YAML structure" + Where());
    }
  }

  Reader& in_;
  const std::function<Error(rapidjson::Document&)>& each_;
  ListInfo* info_;
  yaml_parser_t parser_;
  size_t consumed_ = 0;
  // The value of consumed_ when the current piece began; never ahead of it, so the subtraction in
  // ReadHandler cannot wrap.
  size_t mark_ = 0;
  bool eof_ = false;
  bool too_big_ = false;
  Error read_err_;
};

}  // namespace

// The parser reads ahead and Run stops at the end of the first document, so `yaml` may be left at
// any point after it.
Error ForEachListItem(Reader& yaml, const std::function<Error(rapidjson::Document&)>& each,
                      ListInfo* info) {
  ItemReader reader(yaml, each, info);
  return reader.Run();
}

}  // namespace meshgather
