/*
 * Answers read requests in the style of the Kubernetes API from an index of a collected bundle.
 * Handle checks the bearer token, Route takes the path apart, and Discovery, ResourceList or
 * Resource answers; Resource goes on to List, Get or Log. Small replies are built whole as a body,
 * while lists and logs return a stream callback that keeps its own cursor and is called until it
 * returns false. A list stream points into the index, so the index must outlive the reply. Ages
 * and relative log times count from the collection time, not from the clock.
 */
#include "serve/api.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/json.h"
#include "base/scoped.h"
#include "base/strings.h"
#include "reader/run_log.h"
#include "serve/tables.h"
#include "serve/tls.h"

namespace meshgather {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
// Both the size of the log read buffers and the target for one streamed piece. A list piece can go
// over it, because an item is added whole.
constexpr size_t kPiece = 64 * 1024;

// The result includes the surrounding quotes. The length is passed explicitly, so a NUL byte
// inside the string is escaped and does not end it.
std::string JsonQuote(std::string_view s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(b.GetString(), b.GetSize());
}

std::string ToJson(const rapidjson::Value& v) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  v.Accept(w);
  return std::string(b.GetString(), b.GetSize());
}

ApiReply JsonReply(std::string body, const std::string& type = "application/json") {
  ApiReply r;
  r.body = std::move(body);
  r.content_type = type;
  return r;
}

ApiReply NotFound(const std::string& message, const std::string& name, const std::string& group,
                  const std::string& plural) {
  // The kind comes last and is written unconditionally, so each optional member before it can end
  // in a comma.
  std::string details = "{";
  if (!name.empty()) details += "\"name\":" + JsonQuote(name) + ",";
  if (!group.empty()) details += "\"group\":" + JsonQuote(group) + ",";
  details += "\"kind\":" + JsonQuote(plural) + "}";
  return StatusReply(404, "NotFound", message, details);
}

ApiReply BadRequest(const std::string& message) { return StatusReply(400, "BadRequest", message); }

// The "shortNames" and "categories" members of a type's discovery entry,
// the same in the aggregated and the legacy document; none when empty.
void AppendShortNamesAndCategories(const ServedType& t, std::string* body) {
  auto names = [body](const char* key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    *body += std::string(",\"") + key + "\":[";
    for (size_t i = 0; i < list.size(); ++i) *body += (i ? "," : "") + JsonQuote(list[i]);
    *body += "]";
  };
  names("shortNames", t.short_names);
  names("categories", t.categories);
}

// The media type parameters of an Accept header, in order.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// Entries keep the order of the header, which is what Negotiate ranks them by; a q parameter is
// stored like any other and has no effect. Of a parameter given twice the later one wins, and one
// without '=' is dropped.
std::vector<MediaType> ParseAccept(const std::string& accept) {
  std::vector<MediaType> out;
  for (std::string_view part : Split(accept, ',')) {
    MediaType m;
    bool first = true;
    for (std::string_view p : Split(part, ';')) {
      std::string t = TrimSpace(p);
      if (first) {
        m.type = t;
        first = false;
        continue;
      }
      size_t eq = t.find('=');
      if (eq != std::string::npos) m.params[t.substr(0, eq)] = t.substr(eq + 1);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The version of `as` in group `g` the client asks for before plain JSON,
// or "" for plain JSON.
std::string Negotiate(const std::string& accept, const std::string& g, const std::string& as,
                      std::initializer_list<const char*> versions) {
  // The first entry that can be answered decides. With
  // "application/json;as=Table;v=v1;g=meta.k8s.io,application/json" and the versions v1 and
  // v1beta1, the first entry matches group, kind and version, so the result is "v1" and the plain
  // entry is not reached.
  for (const MediaType& m : ParseAccept(accept)) {
    bool json = m.type == "application/json" || m.type == "*/*";
    auto gi = m.params.find("g");
    auto ai = m.params.find("as");
    auto vi = m.params.find("v");
    if (json && gi != m.params.end() && ai != m.params.end() && vi != m.params.end() &&
        gi->second == g && ai->second == as) {
      for (const char* v : versions) {
        if (vi->second == v) return v;
      }
      // The right kind in a version not offered here: a later entry may name another version or
      // plain JSON, so the search goes on.
      continue;
    }
    if ((json || m.type == "application/*") && gi == m.params.end() && ai == m.params.end())
      return "";
  }
  // With no usable entry the client still gets plain JSON, not an error.
  return "";
}

// --- selectors ---

struct Requirement {
  std::string key;
  enum Op { kEq, kNe, kIn, kNotIn, kExists, kNotExists } op = kEq;
  // One value for kEq and kNe, the whole set for kIn and kNotIn, and empty for kExists and
  // kNotExists.
  std::vector<std::string> values;
};

// Splits at commas outside parentheses.
std::vector<std::string> SplitTerms(const std::string& s) {
  // The depth count keeps a set together: "app in (a,b),tier=web" gives "app in (a,b)" and
  // "tier=web". An empty string gives one empty term, since the last term is pushed without a
  // check.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

bool ParseLabelSelector(const std::string& text, std::vector<Requirement>* out,
                        std::string* problem) {
  // A blank selector adds no requirement, and Matches accepts every object when there are none.
  if (TrimSpace(text).empty()) return true;
  for (const std::string& raw : SplitTerms(text)) {
    std::string t = TrimSpace(raw);
    Requirement r;
    // An empty term, as a trailing comma in "a=b," leaves behind, is an error and is not skipped.
    if (t.empty()) {
      *problem = "found '', expected: identifier";
      return false;
    }
    size_t set_at = std::string::npos;
    // The word operators are looked for before '=' and "!=", so a '=' inside the parentheses does
    // not turn a set term into an equality.
    if ((set_at = t.find(" notin ")) != std::string::npos ||
        (set_at = t.find(" in ")) != std::string::npos) {
      bool notin = t.compare(set_at, 7, " notin ") == 0;
      r.key = TrimSpace(t.substr(0, set_at));
      // 7 and 4 are the lengths of " notin " and " in ". For "app notin (a, b)" set_at is 3, the
      // key is "app", the rest starts at 10 as "(a, b)", and the values are "a" and "b".
      std::string rest = TrimSpace(t.substr(set_at + (notin ? 7 : 4)));
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
        *problem = "found '" + rest + "', expected: '('";
        return false;
      }
      const std::string inner = rest.substr(1, rest.size() - 2);  // outlives the views into it
      for (std::string_view v : Split(inner, ',')) {
        r.values.push_back(TrimSpace(v));
      }
      r.op = notin ? Requirement::kNotIn : Requirement::kIn;
    } else if (size_t ne = t.find("!="); ne != std::string::npos) {
      // "!=" has to be tried before '=': it contains one, and "a!=b" would otherwise be read as
      // the key "a!" with the value "b".
      r.key = TrimSpace(t.substr(0, ne));
      r.values.push_back(TrimSpace(t.substr(ne + 2)));
      r.op = Requirement::kNe;
    } else if (size_t eq = t.find('='); eq != std::string::npos) {
      r.key = TrimSpace(t.substr(0, eq));
      // "a==b" and "a=b" mean the same. In "a=" there is no second '=' to skip, so the value is
      // empty and the term asks for a label that is present and empty.
      size_t skip = t.compare(eq, 2, "==") == 0 ? 2 : 1;
      r.values.push_back(TrimSpace(t.substr(eq + skip)));
      r.op = Requirement::kEq;
    } else if (t[0] == '!') {
      r.key = TrimSpace(t.substr(1));
      r.op = Requirement::kNotExists;
    } else {
      r.key = t;
      r.op = Requirement::kExists;
    }
    // Catches what the operator tests left in the key, such as the space in "a b" or the
    // parentheses in "(a)".
    if (r.key.empty() || r.key.find_first_of(" ()!=") != std::string::npos) {
      *problem = "invalid label key \"" + r.key + "\"";
      return false;
    }
    out->push_back(std::move(r));
  }
  return true;
}

// The requirements are joined by AND. The lookup returns null for an absent key, and its pointer
// is used just until the next lookup, so a caller may return the same buffer each time.
bool Matches(const std::vector<Requirement>& reqs,
             const std::function<const std::string*(const std::string&)>& lookup) {
  for (const Requirement& r : reqs) {
    const std::string* v = lookup(r.key);
    switch (r.op) {
      case Requirement::kExists:
        if (v == nullptr) return false;
        break;
      case Requirement::kNotExists:
        if (v != nullptr) return false;
        break;
      case Requirement::kEq:
      // kEq holds a single value, so the set test of kIn serves for both. An absent key fails.
      case Requirement::kIn:
        if (v == nullptr || std::find(r.values.begin(), r.values.end(), *v) == r.values.end())
          return false;
        break;
      case Requirement::kNe:
      // An absent key passes, as in Kubernetes: "tier!=web" also keeps objects that have no tier
      // label.
      case Requirement::kNotIn:
        if (v != nullptr && std::find(r.values.begin(), r.values.end(), *v) != r.values.end())
          return false;
        break;
    }
  }
  return true;
}

// The text of the field at a dotted path, as field selectors compare it.
bool FieldText(const rapidjson::Value& obj, const std::string& path, std::string* out) {
  // Follows one object member per dotted part. There is no escape for a dot, so a key that
  // contains one cannot be reached.
  const rapidjson::Value* v = &obj;
  for (std::string_view part : Split(path, '.')) {
    v = JsonMember(v, std::string(part).c_str());
    if (v == nullptr) return false;
  }
  if (v->IsString()) {
    *out = v->GetString();
  } else if (v->IsBool()) {
    *out = v->GetBool() ? "true" : "false";
  } else if (v->IsNumber()) {
    *out = ToJson(*v);
  } else {
    // Null, an object or an array has no text to compare; the caller treats this like a missing
    // field.
    return false;
  }
  return true;
}

// What a list or a single object is answered as.
struct Shape {
  std::string table_version;  // "" for plain JSON
  // What each table row carries beside its cells: the whole object, its metadata or nothing. Plain
  // JSON replies ignore it.
  std::string include = "Metadata";
};

std::string ColumnsJson(const ServedType& t) {
  std::string s = "[";
  for (const TableColumn& c : TableColumns(t.group, t.plural)) {
    // More than the opening bracket means a column has been written, so a comma is due. Clients
    // match a row's cells to these columns by position.
    if (s.size() > 1) s += ",";
    s += std::string("{\"name\":") + JsonQuote(c.name) + ",\"type\":" + JsonQuote(c.type) +
         ",\"format\":" + JsonQuote(c.format) +
         ",\"description\":\"\",\"priority\":" + std::to_string(c.priority) + "}";
  }
  return s + "]";
}

// One table row of the object `json`.
std::string RowJson(const ServedType& t, const rapidjson::Document& obj, const std::string& json,
                    const Shape& shape, TimePoint now) {
  // Holds no document of its own: it lends its allocator to the cells, so it must live until
  // ToJson has written them.
  rapidjson::Document d;
  rapidjson::Value cells;
  bool completed = false;
  TableCells(t.group, t.plural, obj, now, &cells, d.GetAllocator(), &completed);
  std::string row = "{\"cells\":" + ToJson(cells);
  if (completed) row += ",\"conditions\":[{\"type\":\"Completed\",\"status\":\"True\"}]";
  if (shape.include == "Object") {
    // The object's text goes in as it was read, which saves writing out the parsed form and leaves
    // its formatting unchanged.
    row += ",\"object\":" + json;
  } else if (shape.include != "None") {
    // The partial object takes the same meta.k8s.io version as the table around it. An object
    // without metadata gets an empty one.
    const rapidjson::Value* md = JsonMember(&obj, "metadata");
    row += ",\"object\":{\"kind\":\"PartialObjectMetadata\",\"apiVersion\":\"meta.k8s.io/" +
           shape.table_version + "\",\"metadata\":" + (md != nullptr ? ToJson(*md) : "{}") + "}";
  }
  return row + "}";
}

std::string TableHead(const ServedType& t, const Shape& shape) {
  // Leaves the rows array and the table open. Whoever appends the rows must close both with "]}",
  // as ListStream::Next and Api::Get do.
  return "{\"kind\":\"Table\",\"apiVersion\":\"meta.k8s.io/" + shape.table_version +
         "\",\"metadata\":{\"resourceVersion\":\"1\"},\"columnDefinitions\":" + ColumnsJson(t) +
         ",\"rows\":[";
}

std::string TableType(const Shape& shape) {
  return "application/json;as=Table;v=" + shape.table_version + ";g=meta.k8s.io";
}

// Streams the items of a type that pass the filters, as a List or a Table.
struct ListStream {
  // Points into the index and is not owned.
  const ServedType* type;
  std::string ns;  // "" for every namespace
  std::vector<Requirement> labels;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>>
      fields;  // path -> (equal?, value)
  Shape shape;
  TimePoint now;
  // source and item name the next item to try. They survive between calls of Next, which is how a
  // list resumes where the last piece ended.
  size_t source = 0;
  size_t item = 0;
  int stage = 0;  // 0 head, 1 items, 2 done
  // Tracks items written, not items visited: those filtered out must not leave a comma behind.
  bool first = true;
  UniqueFd fd;
  // The source that fd was opened for. It starts at -1, which matches no source, so the first
  // Fetch opens a file.
  int fd_source = -1;
  std::string json;

  // Appends one piece and returns whether more will follow. The call that writes the closing "]}"
  // returns false, so the caller has to send what is in out in that case too.
  bool Next(std::string* out) {
    if (stage == 0) {
      if (shape.table_version.empty()) {
        *out += "{\"kind\":" + JsonQuote(type->kind + "List") +
                ",\"apiVersion\":" + JsonQuote(type->GroupVersion()) +
                ",\"metadata\":{\"resourceVersion\":\"1\"},\"items\":[";
      } else {
        *out += TableHead(*type, shape);
      }
      stage = 1;
    }
    // The size is tested between items, so an item is not split over two calls. It includes bytes
    // the caller left in out: a buffer already holding kPiece bytes gets no items at all.
    while (stage == 1 && out->size() < kPiece) {
      if (source >= type->sources.size()) {
        *out += "]}";
        stage = 2;
        break;
      }
      const ListSource& src = *type->sources[source];
      if (item >= src.items.size()) {
        ++source;
        item = 0;
        continue;
      }
      // Moves the cursor before the filters run, so each continue below goes on to another item
      // and the loop comes to an end.
      const ItemRef& ref = src.items[item++];
      // Checked from the index entry, before the item's bytes are read from the file.
      if (!ns.empty() && ref.ns != ns) continue;
      // An item that cannot be read is left out and the list goes on.
      if (!Fetch(src, ref)) continue;
      // A plain list without selectors copies each item's text straight from the file. Parsing is
      // paid for only when a filter or a table row needs the object's fields.
      bool need_parse = !shape.table_version.empty() || !labels.empty() || !fields.empty();
      rapidjson::Document obj;
      if (need_parse) {
        obj.Parse(json.data(), json.size());
        if (obj.HasParseError() || !obj.IsObject()) continue;
        if (!Pass(obj)) continue;
      }
      if (!first) *out += ",";
      first = false;
      if (shape.table_version.empty()) {
        *out += json;
      } else {
        *out += RowJson(*type, obj, json, shape, now);
      }
    }
    return stage != 2;
  }

  // Loads one item into json, whose storage is reused from item to item. The open file is kept
  // while the items come from the same source.
  bool Fetch(const ListSource& src, const ItemRef& ref) {
    if (fd_source != static_cast<int>(source)) {
      fd.Reset(::open(src.file.c_str(), O_RDONLY | O_CLOEXEC));
      // Set even when the open failed: the other items of that source then fail at the check below
      // without another attempt to open it.
      fd_source = static_cast<int>(source);
    }
    if (fd.get() < 0) return false;
    json.resize(ref.length);
    size_t done = 0;
    while (done < ref.length) {
      ssize_t n = ::pread(fd.get(), json.data() + done, ref.length - done,
                          static_cast<off_t>(ref.offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the length the index gives, so the item is incomplete and
      // is refused like a read error.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool Pass(const rapidjson::Document& obj) const {
    const rapidjson::Value* lbl = JsonMember(JsonMember(&obj, "metadata"), "labels");
    // One buffer serves all the lookups, because Matches is done with a returned pointer before it
    // asks for the next key.
    std::string scratch;
    if (!Matches(labels, [&](const std::string& key) -> const std::string* {
          const rapidjson::Value* v = JsonMember(lbl, key.c_str());
          // A label whose value is not a string counts as absent.
          if (v == nullptr || !v->IsString()) return nullptr;
          scratch = v->GetString();
          return &scratch;
        })) {
      return false;
    }
    for (const auto& [path, want] : fields) {
      std::string have;
      bool found = FieldText(obj, path, &have);
      // A missing field compares as the empty string, so "spec.nodeName=" selects pods without a
      // node and "spec.nodeName!=" those with one.
      if (!found) have.clear();
      // Rejects when the outcome differs from the one wanted. For "status.phase!=Running"
      // want.first is false: a Running pod compares equal, true differs from false, and it is
      // dropped; a Pending pod passes.
      if ((have == want.second) != want.first) return false;
    }
    return true;
  }
};

bool ParseFieldSelector(const std::string& text, ListStream* ls, std::string* problem) {
  if (TrimSpace(text).empty()) return true;
  for (std::string_view raw : Split(text, ',')) {
    std::string t = TrimSpace(raw);
    bool equal = true;
    // The operators are tried from "!=" over "==" to "=", since the first two contain the last.
    // skip is the length of the one found: "status.phase!=Running" gives at 12 and skip 2, so the
    // value starts at 14.
    size_t at = t.find("!=");
    size_t skip = 2;
    if (at != std::string::npos) {
      equal = false;
    } else if ((at = t.find("==")) != std::string::npos) {
      skip = 2;
    } else if ((at = t.find('=')) != std::string::npos) {
      skip = 1;
    } else {
      *problem = "invalid selector: '" + t + "'; can't understand '" + t + "'";
      return false;
    }
    std::string key = TrimSpace(t.substr(0, at));
    std::string value = TrimSpace(t.substr(at + skip));
    // Checks the characters of the path, not whether the type has such a field. An unknown path is
    // accepted and later compares as empty.
    if (key.empty() ||
        key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._") !=
            std::string::npos) {
      *problem = "field label not supported: " + key;
      return false;
    }
    ls->fields.push_back({key, {equal, value}});
  }
  return true;
}

// --- logs ---

// The time at the start of a log line ("2026-12-15T05:00:01.000Z ...",
// "[2026-...]"), if it has one.
std::optional<TimePoint> LineTime(std::string_view line) {
  // Drops an opening bracket so that "[2026-12-15T05:00:01Z]" works; the closing one ends the
  // stamp in the search below.
  if (!line.empty() && line[0] == '[') line.remove_prefix(1);
  size_t end = line.find_first_of(" \t]");
  if (end == std::string_view::npos) end = line.size();
  // "2026-12-15T05:00:01Z" is 20 characters long, and a full time with a zone cannot be shorter,
  // so ordinary first words are turned away before parsing.
  if (end < 20) return std::nullopt;
  return ParseRfc3339(line.substr(0, end));
}

// Returns the bytes read, fewer than len just when the file ends, or -1 on an error even if some
// bytes had already arrived. The file position is not moved.
ssize_t PreadAll(int fd, char* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Where the last `lines` lines of the file start.
uint64_t TailStart(int fd, uint64_t size, int64_t lines) {
  // Asking for no lines starts at the end of the file, which makes the log empty.
  if (lines <= 0) return size;
  std::string buf(kPiece, '\0');
  uint64_t pos = size;
  int64_t seen = 0;
  // True until the file's last byte has been looked at. It lives outside the loops because that
  // byte is in the first piece read, not in each one.
  bool last_byte = true;
  while (pos > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(pos, buf.size()));
    pos -= n;
    // If the file cannot be read back, the answer falls to the start of the log.
    if (PreadAll(fd, buf.data(), n, pos) != static_cast<ssize_t>(n)) return 0;
    for (size_t i = n; i > 0; --i) {
      if (buf[i - 1] != '\n') {
        last_byte = false;
        continue;
      }
      // A final line feed ends the last line; it does not start one.
      if (last_byte) {
        last_byte = false;
        continue;
      }
      if (++seen == lines) return pos + i;
    }
  }
  // The log has no more lines than were asked for, so it is taken from its start.
  return 0;
}

// Where the first line stamped at or after `since` starts; the whole log
// when no line carries a time stamp.
uint64_t SinceStart(int fd, uint64_t size, TimePoint since) {
  std::string buf(kPiece, '\0');
  std::string line;
  // line_start is the file offset of the line being collected. It and line carry over between
  // pieces, so a line cut by the buffer's edge is still read as one.
  uint64_t pos = 0, line_start = 0;
  bool stamped = false;
  while (pos < size) {
    ssize_t n = PreadAll(fd, buf.data(), buf.size(), pos);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[static_cast<size_t>(i)];
      if (c != '\n') {
        // A stamp sits at the front of a line, so a prefix of 64 bytes is enough and long lines
        // cost no memory.
        if (line.size() < 64) line.push_back(c);
        continue;
      }
      if (auto t = LineTime(line)) {
        stamped = true;
        // The first stamped line that is late enough decides; what follows is sent whatever its
        // stamp. Lines without a stamp cannot start the result, so the rest of a message that
        // began too early is left out as well.
        if (*t >= since) return line_start;
      }
      line.clear();
      line_start = pos + static_cast<uint64_t>(i) + 1;
    }
    pos += static_cast<uint64_t>(n);
  }
  // The last line may lack a line feed, in which case the loop above has not tested it.
  if (!line.empty()) {
    if (auto t = LineTime(line)) {
      stamped = true;
      if (*t >= since) return line_start;
    }
  }
  // Stamps were seen but each was too early: starting at the end gives an empty log. Without any
  // stamp there is nothing to filter by.
  return stamped ? size : 0;
}

bool ParseInt(const std::string& s, int64_t* out) {
  // At most 18 characters, so the value stays below 10^18 and cannot overflow int64_t. A sign
  // other than '-' is refused by the digit test; callers check the range themselves.
  if (s.empty() || s.size() > 18) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = s[0] == '-' ? -v : v;
  return true;
}

// Joined by spaces, the form used for the choices in the message that asks for a container name. A
// missing list gives an empty string.
std::string Names(const rapidjson::Value* list) {
  std::string out;
  if (list == nullptr || !list->IsArray()) return out;
  for (const rapidjson::Value& c : list->GetArray()) {
    if (!out.empty()) out += " ";
    out += JsonText(JsonMember(&c, "name"));
  }
  return out;
}

bool HasContainer(const rapidjson::Value* list, const std::string& name) {
  if (list == nullptr || !list->IsArray()) return false;
  for (const rapidjson::Value& c : list->GetArray()) {
    if (JsonText(JsonMember(&c, "name")) == name) return true;
  }
  return false;
}

// Resource refuses these subresources whatever the HTTP method, and puts the name itself in the
// message as the verb.
bool IsLoopbackOrUnsafeVerb(const std::string& s) {
  return s == "exec" || s == "attach" || s == "portforward" || s == "proxy";
}

// Turns an HTTP method into the verb Kubernetes uses for it, for the wording of a refusal. A
// method not listed is just lowercased.
std::string VerbOf(const std::string& method) {
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return "delete";
  return AsciiLower(method);
}

}  // namespace

// Builds the Status object Kubernetes clients expect with an error, with the code both in the body
// and as the HTTP status. details_json goes in unquoted, so it must already be valid JSON; empty
// leaves the member out.
ApiReply StatusReply(int code, const std::string& reason, const std::string& message,
                     const std::string& details_json) {
  std::string body =
      "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":{},\"status\":\"Failure\","
      "\"message\":" +
      JsonQuote(message) + ",\"reason\":" + JsonQuote(reason);
  if (!details_json.empty()) body += ",\"details\":" + details_json;
  body += ",\"code\":" + std::to_string(code) + "}";
  ApiReply r = JsonReply(std::move(body));
  r.status = code;
  return r;
}

ApiReply Api::Handle(const ApiRequest& req) const {
  static constexpr std::string_view kBearer = "Bearer ";
  // Stays empty when the header is missing, too short or of another scheme. TokenMatches is asked
  // in those cases too, so the decision is made in one place, ahead of all routing.
  std::string given;
  if (req.authorization.size() > kBearer.size() &&
      EqualFold(req.authorization.substr(0, kBearer.size()), kBearer)) {
    given = TrimSpace(req.authorization.substr(kBearer.size()));
  }
  if (!TokenMatches(given, token_)) return StatusReply(401, "Unauthorized", "Unauthorized");
  return Route(req);
}

ApiReply Api::Route(const ApiRequest& req) const {
  std::vector<std::string> seg;
  // Empty segments are dropped, so "/api/v1//pods/" is routed like "/api/v1/pods".
  for (std::string_view s : Split(req.path, '/')) {
    if (!s.empty()) seg.emplace_back(s);
  }
  bool read = req.method == "GET" || req.method == "HEAD";
  if (seg.size() == 1 && seg[0] == "version") {
    if (!read) return StatusReply(405, "MethodNotAllowed", "this bundle is read-only");
    return JsonReply(
        "{\"major\":\"1\",\"minor\":\"32\",\"gitVersion\":\"v1.32.0+bundle.cluster.version.not."
        "recorded\","
        "\"gitCommit\":\"\",\"gitTreeState\":\"\",\"buildDate\":\"1970-01-01T00:00:00Z\","
        "\"goVersion\":\"\","
        "\"compiler\":\"\",\"platform\":" +
        JsonQuote("meshgather-view serving " + bundle_name_ +
                  " (the bundle does not record the cluster's version)") +
        "}");
  }
  // Core types live under /api/<version> without a group, the others under
  // /apis/<group>/<version>.
  bool core = !seg.empty() && seg[0] == "api";
  bool groups = !seg.empty() && seg[0] == "apis";
  if (!core && !groups) {
    ApiReply r = StatusReply(404, "NotFound", "the server could not find the requested resource");
    return r;
  }
  // Index of the first segment after the version: 2 under /api, 3 under /apis.
  size_t rest_at;
  std::string group, version;
  if (core) {
    if (seg.size() == 1) {
      if (!read) return StatusReply(405, "MethodNotAllowed", "this bundle is read-only");
      return Discovery(req, true);
    }
    version = seg[1];
    rest_at = 2;
  } else {
    if (seg.size() == 1) {
      if (!read) return StatusReply(405, "MethodNotAllowed", "this bundle is read-only");
      return Discovery(req, false);
    }
    group = seg[1];
    if (seg.size() == 2) {
      std::vector<std::string> versions;
      for (const ServedType& t : index_.types()) {
        // The same version appears once per type of the group, hence the duplicate test. The order
        // of first appearance is kept, and the first one becomes the preferred version.
        if (t.group == group &&
            std::find(versions.begin(), versions.end(), t.version) == versions.end()) {
          versions.push_back(t.version);
        }
      }
      if (versions.empty())
        return StatusReply(404, "NotFound", "the server could not find the requested resource");
      std::string vs;
      for (const std::string& v : versions) {
        if (!vs.empty()) vs += ",";
        vs += "{\"groupVersion\":" + JsonQuote(group + "/" + v) + ",\"version\":" + JsonQuote(v) +
              "}";
      }
      // The entries in vs are flat objects, so the text up to the first '}' is the first entry
      // whole: for versions v1 and v1beta1 that is the one of v1. vs is not empty here, as a group
      // without versions was answered above.
      return JsonReply("{\"kind\":\"APIGroup\",\"apiVersion\":\"v1\",\"name\":" + JsonQuote(group) +
                       ",\"versions\":[" + vs +
                       "],\"preferredVersion\":" + vs.substr(0, vs.find('}') + 1) + "}");
    }
    version = seg[2];
    rest_at = 3;
  }
  std::vector<std::string> rest(seg.begin() + static_cast<long>(rest_at), seg.end());
  if (rest.empty()) {
    if (!read) return StatusReply(405, "MethodNotAllowed", "this bundle is read-only");
    return ResourceList(group, version);
  }
  std::string ns, plural, name, sub;
  // At least three segments are needed: "namespaces/demo" is the Namespace object demo and takes
  // the other branch, while "namespaces/demo/pods/web/log" gives ns demo, plural pods, name web
  // and sub log.
  if (rest[0] == "namespaces" && rest.size() >= 3) {
    ns = rest[1];
    plural = rest[2];
    if (rest.size() >= 4) name = rest[3];
    if (rest.size() >= 5) sub = rest[4];
    if (rest.size() > 5)
      return StatusReply(404, "NotFound", "the server could not find the requested resource");
  } else {
    plural = rest[0];
    if (rest.size() >= 2) name = rest[1];
    if (rest.size() >= 3) sub = rest[2];
    if (rest.size() > 3)
      return StatusReply(404, "NotFound", "the server could not find the requested resource");
  }
  return Resource(req, group, version, ns, plural, name, sub);
}

ApiReply Api::Discovery(const ApiRequest& req, bool core) const {
  // Clients that ask for it get groups, versions and resources in one document; an empty result
  // selects the older format, where resources are fetched per version through ResourceList.
  std::string aggregated =
      Negotiate(req.accept, "apidiscovery.k8s.io", "APIGroupDiscoveryList", {"v2", "v2beta1"});
  // Groups and their versions in the bundle's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const ServedType& t : index_.types()) {
    // A core type has an empty group, so this keeps the core types for /api and the others for
    // /apis.
    if (core != t.group.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == t.group; });
    if (it == groups.end()) {
      groups.push_back({t.group, {}});
      // push_back may move the vector's storage and leave the old iterator invalid, so it is taken
      // anew.
      it = groups.end() - 1;
    }
    if (std::find(it->second.begin(), it->second.end(), t.version) == it->second.end()) {
      it->second.push_back(t.version);
    }
  }
  if (aggregated.empty()) {
    if (core) {
      return JsonReply(
          "{\"kind\":\"APIVersions\",\"versions\":[\"v1\"],\"serverAddressByClientCIDRs\":"
          "[{\"clientCIDR\":\"0.0.0.0/0\",\"serverAddress\":\"127.0.0.1:443\"}]}");
    }
    std::string body = "{\"kind\":\"APIGroupList\",\"apiVersion\":\"v1\",\"groups\":[";
    bool first = true;
    for (const auto& [g, versions] : groups) {
      if (!first) body += ",";
      first = false;
      std::string vs;
      for (const std::string& v : versions) {
        if (!vs.empty()) vs += ",";
        vs += "{\"groupVersion\":" + JsonQuote(g + "/" + v) + ",\"version\":" + JsonQuote(v) + "}";
      }
      body += "{\"name\":" + JsonQuote(g) + ",\"versions\":[" + vs +
              "],\"preferredVersion\":" + vs.substr(0, vs.find('}') + 1) + "}";
    }
    return JsonReply(body + "]}");
  }
  std::string body = "{\"kind\":\"APIGroupDiscoveryList\",\"apiVersion\":\"apidiscovery.k8s.io/" +
                     aggregated + "\",\"metadata\":{},\"items\":[";
  bool first_group = true;
  // A bundle without core types still announces the core version v1, with no resources, in line
  // with the fixed v1 of the older format and the empty list ResourceList gives.
  if (core && groups.empty()) groups.push_back({"", {"v1"}});
  for (const auto& [g, versions] : groups) {
    if (!first_group) body += ",";
    first_group = false;
    body +=
        "{\"metadata\":{\"name\":" + JsonQuote(g) + ",\"creationTimestamp\":null},\"versions\":[";
    bool first_version = true;
    for (const std::string& v : versions) {
      if (!first_version) body += ",";
      first_version = false;
      body += "{\"version\":" + JsonQuote(v) + ",\"resources\":[";
      bool first_res = true;
      for (const ServedType& t : index_.types()) {
        if (t.group != g || t.version != v) continue;
        if (!first_res) body += ",";
        first_res = false;
        std::string kind = "{\"group\":" + JsonQuote(g) + ",\"version\":" + JsonQuote(v) +
                           ",\"kind\":" + JsonQuote(t.kind) + "}";
        body += "{\"resource\":" + JsonQuote(t.plural) + ",\"responseKind\":" + kind +
                ",\"scope\":" + (t.namespaced ? "\"Namespaced\"" : "\"Cluster\"") +
                ",\"singularResource\":" + JsonQuote(AsciiLower(t.kind)) +
                ",\"verbs\":[\"get\",\"list\"]";
        AppendShortNamesAndCategories(t, &body);
        // The log is offered for core pods alone, the one type for which Resource accepts it.
        if (g.empty() && t.plural == "pods") {
          body +=
              ",\"subresources\":[{\"subresource\":\"log\",\"responseKind\":{\"group\":\"\","
              "\"version\":\"v1\","
              "\"kind\":\"Pod\"},\"verbs\":[\"get\"]}]";
        }
        body += "}";
      }
      body += "],\"freshness\":\"Current\"}";
    }
    body += "]}";
  }
  body += "]}";
  // The content type repeats the negotiated version, since clients tell by it whether they got the
  // aggregated document or the older one.
  return JsonReply(
      body, "application/json;g=apidiscovery.k8s.io;v=" + aggregated + ";as=APIGroupDiscoveryList");
}

ApiReply Api::ResourceList(const std::string& group, const std::string& version) const {
  // Core versions stand alone, as in "v1"; others carry their group, as in "apps/v1".
  std::string gv = group.empty() ? version : group + "/" + version;
  bool any = false;
  std::string body =
      "{\"kind\":\"APIResourceList\",\"apiVersion\":\"v1\",\"groupVersion\":" + JsonQuote(gv) +
      ",\"resources\":[";
  for (const ServedType& t : index_.types()) {
    if (t.group != group || t.version != version) continue;
    // any serves twice: it places the commas, and it tells below whether the group and version
    // exist at all.
    if (any) body += ",";
    any = true;
    body += "{\"name\":" + JsonQuote(t.plural) +
            ",\"singularName\":" + JsonQuote(AsciiLower(t.kind)) +
            ",\"namespaced\":" + (t.namespaced ? "true" : "false") +
            ",\"kind\":" + JsonQuote(t.kind) + ",\"verbs\":[\"get\",\"list\"]";
    AppendShortNamesAndCategories(t, &body);
    body += "}";
    // This format has no nested subresources, so the log is a resource of its own named
    // "pods/log".
    if (group.empty() && t.plural == "pods") {
      body +=
          ",{\"name\":\"pods/"
          "log\",\"singularName\":\"\",\"namespaced\":true,\"kind\":\"Pod\",\"verbs\":[\"get\"]}";
    }
  }
  // Core v1 exists even when empty, to agree with Discovery; another unknown group or version is a
  // 404.
  if (!any && !(group.empty() && version == "v1")) {
    return StatusReply(404, "NotFound", "the server could not find the requested resource");
  }
  return JsonReply(body + "]}");
}

std::string Api::HeldNamespaces(const ServedType& type) const {
  std::vector<std::string> nss;
  for (const auto& s : type.sources) {
    // A source without a namespace covers the whole cluster, so there is no limit to report. The
    // callers ask after HoldsNamespace has said no, which rules out such a source.
    if (s->ns.empty()) return "";
    if (std::find(nss.begin(), nss.end(), s->ns) == nss.end()) nss.push_back(s->ns);
  }
  std::string out;
  for (const std::string& n : nss) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool Api::HoldsNamespace(const ServedType& type, const std::string& ns) const {
  for (const auto& s : type.sources) {
    if (s->ns.empty() || s->ns == ns) return true;
  }
  return false;
}

bool Api::FindObject(const ServedType& type, const std::string& ns, const std::string& name,
                     std::string* json) const {
  // Must come before the item entries are used. List makes the same call before it starts its
  // stream.
  index_.WaitConverted(type);
  for (const auto& sp : type.sources) {
    const ListSource& s = *sp;
    // Skips a source collected from another namespace as a whole; one without a namespace may hold
    // items of any and is searched.
    if (!s.ns.empty() && !ns.empty() && s.ns != ns) continue;
    for (const ItemRef& r : s.items) {
      // With ns empty the name alone decides, and the first hit in source order is taken. Get
      // passes an empty ns for cluster-scoped types.
      if (r.name == name && (ns.empty() || r.ns == ns || (!type.namespaced && r.ns.empty()))) {
        // ReadItem's result converts to true on failure, hence the negation. An item that is
        // listed but unreadable is reported as not found, and the search ends there.
        return !ReadItem(s.file, r, json);
      }
    }
  }
  return false;
}

ApiReply Api::Resource(const ApiRequest& req, const std::string& group, const std::string& version,
                       const std::string& ns, const std::string& plural, const std::string& name,
                       const std::string& sub) const {
  std::string qualified = group.empty() ? plural : plural + "." + group;
  bool read = req.method == "GET" || req.method == "HEAD";
  // Method and watch are checked before the type is looked up, so a write to a type the bundle
  // lacks is answered as read-only, not as unknown.
  if (!read || IsLoopbackOrUnsafeVerb(sub)) {
    std::string verb = IsLoopbackOrUnsafeVerb(sub) ? sub : VerbOf(req.method);
    std::string details = "{" +
                          (group.empty() ? std::string() : "\"group\":" + JsonQuote(group) + ",") +
                          "\"kind\":" + JsonQuote(qualified) + "}";
    return StatusReply(405, "MethodNotAllowed",
                       verb + " is not supported on resources of kind \"" + qualified +
                           "\": this bundle is read-only (meshgather-view serves a snapshot)",
                       details);
  }
  std::string watch = req.Param("watch");
  if (watch == "true" || watch == "1") {
    return StatusReply(405, "MethodNotAllowed",
                       "watch is not supported on resources of kind \"" + qualified +
                           "\": this bundle is a snapshot and never changes",
                       "{\"kind\":" + JsonQuote(qualified) + "}");
  }
  const ServedType* type = index_.Find(group, version, plural);
  if (type == nullptr) {
    if (group.empty() && plural == "events" && name.empty()) {
      // describe asks for events; a bundle holds none.
      return JsonReply(
          "{\"kind\":\"EventList\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":\"1\"},"
          "\"items\":[]}");
    }
    // Names the types that are held, so the user can tell a type that was not collected from a
    // mistyped one.
    std::string held;
    for (const ServedType& t : index_.types())
      held += (held.empty() ? "" : ", ") + t.QualifiedName();
    return NotFound(
        qualified + (name.empty() ? "" : " \"" + name + "\"") +
            " not found: this bundle does not hold " + qualified +
            (held.empty() ? " (it holds no resource lists)" : " (it holds " + held + ")"),
        name, group, plural);
  }
  if (!name.empty()) {
    // A request for status is answered with the whole object, as a plain get is.
    if (!sub.empty() && sub != "log" && sub != "status") {
      return StatusReply(404, "NotFound", "the server could not find the requested resource");
    }
    if (sub == "log") {
      if (!(group.empty() && plural == "pods")) {
        return StatusReply(404, "NotFound", "the server could not find the requested resource");
      }
      return Log(req, ns, name);
    }
    // A namespace in the path of a cluster-scoped type is dropped, or its items, which have none,
    // would not match.
    return Get(req, *type, type->namespaced ? ns : "", name);
  }
  return List(req, *type, type->namespaced ? ns : "");
}

ApiReply Api::List(const ApiRequest& req, const ServedType& type, const std::string& ns) const {
  // An uncollected namespace is a 404 that names the ones held. An empty list would wrongly say
  // the namespace has no such objects.
  if (!ns.empty() && !HoldsNamespace(type, ns)) {
    return NotFound(type.QualifiedName() + " of namespace \"" + ns +
                        "\" are not in this bundle: it holds the " + type.QualifiedName() +
                        " of namespace " + HeldNamespaces(type) + " only",
                    "", type.group, type.plural);
  }
  index_.WaitConverted(type);
  // Shared because the callback below outlives this call and can be copied; the copies then work
  // on one cursor and one open file.
  auto ls = std::make_shared<ListStream>();
  ls->type = &type;
  ls->ns = ns;
  // Table cells measure ages against this, so they show the age at collection and do not grow as
  // the bundle gets older.
  ls->now = index_.collected();
  ls->shape.table_version = Negotiate(req.accept, "meta.k8s.io", "Table", {"v1", "v1beta1"});
  if (req.HasParam("includeObject")) {
    ls->shape.include = req.Param("includeObject");
    if (ls->shape.include != "Object" && ls->shape.include != "Metadata" &&
        ls->shape.include != "None") {
      return BadRequest("includeObject must be one of Object, Metadata or None");
    }
  }
  std::string problem;
  // Both selectors are parsed before the stream is handed out, while an error can still be
  // answered with its own status code.
  if (!ParseLabelSelector(req.Param("labelSelector"), &ls->labels, &problem)) {
    return BadRequest("unable to parse requirement: " + problem);
  }
  if (!ParseFieldSelector(req.Param("fieldSelector"), ls.get(), &problem))
    return BadRequest(problem);
  ApiReply r;
  r.content_type = ls->shape.table_version.empty() ? "application/json" : TableType(ls->shape);
  r.stream = [ls](std::string* out) { return ls->Next(out); };
  return r;
}

ApiReply Api::Get(const ApiRequest& req, const ServedType& type, const std::string& ns,
                  const std::string& name) const {
  std::string json;
  if (!FindObject(type, ns, name, &json)) {
    std::string msg = type.QualifiedName() + " \"" + name + "\" not found";
    // Explains the miss when the namespace itself was not collected; the status stays a plain 404.
    if (!ns.empty() && !HoldsNamespace(type, ns)) {
      msg += " (this bundle holds the " + type.QualifiedName() + " of namespace " +
             HeldNamespaces(type) + " only)";
    }
    return NotFound(msg, name, type.group, type.plural);
  }
  Shape shape;
  shape.table_version = Negotiate(req.accept, "meta.k8s.io", "Table", {"v1", "v1beta1"});
  // Without a table the stored text is returned as it is, with no parsing.
  if (shape.table_version.empty()) return JsonReply(std::move(json));
  if (req.HasParam("includeObject")) shape.include = req.Param("includeObject");
  rapidjson::Document obj;
  obj.Parse(json.data(), json.size());
  if (obj.HasParseError() || !obj.IsObject())
    return StatusReply(500, "InternalError", "unreadable object");
  return JsonReply(
      TableHead(type, shape) + RowJson(type, obj, json, shape, index_.collected()) + "]}",
      TableType(shape));
}

ApiReply Api::Log(const ApiRequest& req, const std::string& ns, const std::string& pod) const {
  // The checks run from pod to container to log file to parameters, so the first thing that is
  // wrong decides the message.
  const ServedType* pods = index_.Find("", "v1", "pods");
  std::string json;
  if (pods == nullptr || !FindObject(*pods, ns, pod, &json)) {
    return NotFound("pods \"" + pod + "\" not found", pod, "", "pods");
  }
  rapidjson::Document obj;
  obj.Parse(json.data(), json.size());
  // These pointers refer into obj, which has to live as long as they are used.
  const rapidjson::Value* spec = JsonMember(&obj, "spec");
  const rapidjson::Value* containers = JsonMember(spec, "containers");
  const rapidjson::Value* inits = JsonMember(spec, "initContainers");
  const rapidjson::Value* ephemeral = JsonMember(spec, "ephemeralContainers");
  std::string container = req.Param("container");
  if (container.empty()) {
    // The name may be left out just when the pod has one regular container; init containers do not
    // count against that but are named in the message.
    if (containers != nullptr && containers->IsArray() && containers->Size() == 1) {
      container = JsonText(JsonMember(&(*containers)[0], "name"));
    } else {
      std::string msg = "a container name must be specified for pod " + pod + ", choose one of: [" +
                        Names(containers) + "]";
      if (inits != nullptr && inits->IsArray() && inits->Size() > 0) {
        msg += " or one of the init containers: [" + Names(inits) + "]";
      }
      return BadRequest(msg);
    }
  } else if (!HasContainer(containers, container) && !HasContainer(inits, container) &&
             !HasContainer(ephemeral, container)) {
    return BadRequest("container " + container + " is not valid for pod " + pod);
  }
  std::string previous = req.Param("previous");
  if (previous == "true" || previous == "1") {
    return BadRequest(
        "previous terminated container \"" + container + "\" in pod \"" + pod +
        "\" is not in this bundle: meshgather collects the current log of each container only");
  }
  const LogFile* log = index_.Log(ns, pod, container);
  if (log == nullptr) {
    // Tells why there is no log: the namespace's logs were not collected, the container is an init
    // or ephemeral one, or whatever the run log recorded for this container. The tests must run in
    // this order, as the last one is the fallback.
    std::string why;
    const auto& held = index_.log_namespaces();
    if (std::find(held.begin(), held.end(), ns) == held.end()) {
      std::string list;
      for (const std::string& n : held) list += (list.empty() ? "" : ", ") + n;
      why = held.empty() ? "this bundle holds no container logs"
                         : "this bundle holds the logs of namespace " + list + " only";
    } else if (!HasContainer(containers, container)) {
      why =
          "meshgather collects the logs of a pod's containers, not of its init or ephemeral "
          "containers";
    } else {
      why = index_.LogProblem(pod, container);
      why = why.empty() ? "the run log records no reason" : "the run log says: " + why;
    }
    return NotFound("the log of container \"" + container + "\" in pod \"" + pod +
                        "\" was not collected (" + why + ")",
                    pod, "", "pods");
  }
  // -1 means not given. A tail of 0 is allowed and gives an empty log, so 0 could not serve as the
  // mark.
  int64_t tail = -1, limit = -1, since_seconds = -1;
  if (req.HasParam("tailLines") && (!ParseInt(req.Param("tailLines"), &tail) || tail < 0)) {
    return BadRequest("tailLines must be a non-negative integer");
  }
  if (req.HasParam("limitBytes") && (!ParseInt(req.Param("limitBytes"), &limit) || limit < 1)) {
    return BadRequest("limitBytes must be a positive integer");
  }
  if (req.HasParam("sinceSeconds") &&
      (!ParseInt(req.Param("sinceSeconds"), &since_seconds) || since_seconds < 1)) {
    return BadRequest("sinceSeconds must be a positive integer");
  }
  std::optional<TimePoint> since;
  // Counts back from the collection: with logs collected at 05:10:00, 600 seconds start at
  // 05:00:00 however late the bundle is opened.
  if (since_seconds > 0) since = index_.collected() - std::chrono::seconds(since_seconds);
  if (req.HasParam("sinceTime")) {
    // since can be set here only by sinceSeconds, so this is where the two being given together
    // shows.
    if (since) return BadRequest("at most one of sinceTime or sinceSeconds may be specified");
    since = ParseRfc3339(req.Param("sinceTime"));
    if (!since) return BadRequest("sinceTime must be an RFC 3339 time");
  }
  // Held by the callback, which closes the file when its last copy is gone.
  auto fd = std::make_shared<UniqueFd>(::open(log->file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd->get() < 0) return StatusReply(500, "InternalError", "the log cannot be read");
  uint64_t start = 0, end = log->size;
  if (since) start = SinceStart(fd->get(), end, *since);
  // When both are given the later start wins, so a line must satisfy both. The limit then counts
  // from that start: a size of 1000, a tail starting at 700 and a limit of 100 send bytes 700 to
  // 799.
  if (tail >= 0) start = std::max(start, TailStart(fd->get(), end, tail));
  if (limit > 0 && static_cast<uint64_t>(limit) < end - start)
    end = start + static_cast<uint64_t>(limit);
  ApiReply r;
  r.content_type = "text/plain";
  // The position sits behind a pointer because a lambda's captured copies are const, and copies of
  // the callback must advance together.
  auto pos = std::make_shared<uint64_t>(start);
  r.stream = [fd, pos, end](std::string* out) {
    // Ends at once, without bytes, when the selection is empty.
    if (*pos >= end) return false;
    size_t n = static_cast<size_t>(std::min<uint64_t>(end - *pos, kPiece));
    size_t at = out->size();
    out->resize(at + n);
    ssize_t got = PreadAll(fd->get(), out->data() + at, n, *pos);
    // An error or an early end of the file finishes the stream. out goes back to its old size so
    // that the unfilled bytes are not sent.
    if (got <= 0) {
      out->resize(at);
      return false;
    }
    out->resize(at + static_cast<size_t>(got));
    *pos += static_cast<uint64_t>(got);
    // False can come together with the last bytes, the same contract as ListStream::Next.
    return *pos < end;
  };
  return r;
}

}  // namespace meshgather
