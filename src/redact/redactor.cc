#include "redact/redactor.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/interrupt.h"
#include "base/strings.h"

namespace meshgather::redact {

namespace {

constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kOutFlush = 256 * 1024;
// A PEM block longer than this is replaced up to here and ended.
constexpr size_t kMaxPem = 1 << 20;
constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

// Collects output and hands it on in large writes; keeps the first failure.
class Out {
 public:
  explicit Out(Writer& w) : w_(w) {}
  void Put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kOutFlush) IgnoreError(Flush(), "kept in err_ and returned at the end");
  }
  void Newline(bool nl) {
    if (nl) Put("\n");
  }
  Error Flush() {
    if (!err_ && !buf_.empty()) err_ = w_.Write(buf_);
    buf_.clear();
    return err_;
  }
  const Error& err() const { return err_; }

 private:
  Writer& w_;
  std::string buf_;
  Error err_;
};

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The rules, the tags and the counts of one entry.
class Engine {
 public:
  Engine(const Rules& rules, const Tagger& tagger, EntryReport* report)
      : rules_(rules), tagger_(tagger), report_(report) {}

  // Appends `text` with its secrets replaced to `dst` and returns true;
  // returns false, leaving `dst` alone, when there is none. `*at_start`
  // tells whether a replacement begins at the first byte.
  bool Apply(std::string_view text, uint64_t line, std::string* dst, bool* at_start = nullptr) {
    spans_.clear();
    rules_.Find(text, &spans_);
    if (spans_.empty()) return false;
    if (at_start) *at_start = spans_.front().begin == 0;
    size_t pos = 0;
    for (const Span& s : spans_) {
      dst->append(text.substr(pos, s.begin - pos));
      dst->append(tagger_.Marker(text.substr(s.begin, s.end - s.begin)));
      report_->Hit(s.rule, line);
      pos = s.end;
    }
    dst->append(text.substr(pos));
    return true;
  }

  // Writes `text` with its secrets replaced.
  void Emit(std::string_view text, uint64_t line, Out& out) {
    scratch_.clear();
    if (Apply(text, line, &scratch_)) {
      out.Put(scratch_);
    } else {
      out.Put(text);
    }
  }

  std::string Marker(std::string_view secret) const { return tagger_.Marker(secret); }
  void Hit(Rule rule, uint64_t line) { report_->Hit(rule, line); }
  const Rules& rules() const { return rules_; }

 private:
  const Rules& rules_;
  const Tagger& tagger_;
  EntryReport* report_;
  std::vector<Span> spans_;
  std::string scratch_;
};

// A PEM private key block over several lines, replaced by one marker on the
// line where it begins; the rest of its END line stays.
class PemBlock {
 public:
  bool active() const { return active_; }

  // Starts a block at `begin` of `line` (whose lines are numbered `number`).
  void Start(std::string_view line, size_t begin, uint64_t number, bool newline, Engine& engine) {
    active_ = true;
    prefix_.clear();
    if (!engine.Apply(line.substr(0, begin), number, &prefix_)) prefix_ = line.substr(0, begin);
    block_ = std::string(TrimSpaces(line.substr(begin))) + "\n";
    line_ = number;
    newline_ = newline;
  }

  // Takes the next line. Returns true when it belonged to the block (the
  // marker is written once the END line came); false when the block ended
  // before it without END (the marker is written, the line is the caller's).
  bool Feed(std::string_view line, uint64_t number, bool newline, Engine& engine, Out& out) {
    size_t end = PemEnd(line);
    if (end != std::string_view::npos) {
      block_.append(TrimSpaces(line.substr(0, end)));
      Write(engine, out);
      engine.Emit(line.substr(end), number, out);
      out.Newline(newline);
      return true;
    }
    if (PemBodyLine(line) && block_.size() < kMaxPem) {
      block_.append(TrimSpaces(line));
      block_.push_back('\n');
      newline_ = newline;
      return true;
    }
    Finish(engine, out);
    return false;
  }

  // Ends a block without its END line.
  void Finish(Engine& engine, Out& out) {
    if (!active_) return;
    Write(engine, out);
    out.Newline(newline_);
  }

 private:
  void Write(Engine& engine, Out& out) {
    out.Put(prefix_);
    out.Put(engine.Marker(block_));
    engine.Hit(Rule::kPemPrivateKey, line_);
    active_ = false;
    block_.clear();
  }

  bool active_ = false;
  std::string prefix_;
  std::string block_;
  uint64_t line_ = 0;
  bool newline_ = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // One line, or a piece of a long one: `first` when it starts the line,
  // `last` when it ends it, `newline` when a line feed followed it.
  virtual void Piece(std::string_view text, bool first, bool last, bool newline) = 0;
  virtual void End() = 0;
};

// Where to cut a long line: after white space or a separator in its last
// 64 KiB, else at `max`.
size_t CutPoint(std::string_view s, size_t max) {
  size_t low = max > 65536 ? max - 65536 : 0;
  for (size_t i = max; i > low; --i) {
    char c = s[i - 1];
    if (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '&' || c == '"' || c == '\'' ||
        c == '}' || c == ']' || c == '>')
      return i;
  }
  return max;
}

Error SplitLines(Reader& in, Handler& h, Out& out) {
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  std::string carry;
  bool started = false;  // pieces of the current line were handed on
  while (true) {
    if (Interrupted()) return InterruptedError();
    ReadResult r = in.Read(buf.get(), kReadSize);
    std::string_view data(buf.get(), r.n);
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
        if (carry.empty()) {
          h.Piece(data.substr(0, len), !started, true, true);
        } else {
          carry.append(data.substr(0, len));
          h.Piece(carry, !started, true, true);
          carry.clear();
        }
        started = false;
        data.remove_prefix(len + 1);
      } else {
        carry.append(data);
        data = {};
        while (carry.size() >= kMaxPiece) {
          size_t cut = CutPoint(carry, kMaxPiece);
          h.Piece(std::string_view(carry).substr(0, cut), !started, false, false);
          started = true;
          carry.erase(0, cut);
        }
      }
    }
    if (out.err()) return out.err();
    if (r.err) return r.err;
    if (r.eof) break;
  }
  if (!carry.empty() || started) h.Piece(carry, !started, true, false);
  h.End();
  return out.Flush();
}

// Text: every line through the rules; PEM blocks over several lines.
class TextRedactor : public Handler {
 public:
  TextRedactor(Engine& engine, Out& out) : engine_(engine), out_(out) {}

  void Piece(std::string_view text, bool first, bool last, bool newline) override {
    if (first) ++line_;
    bool whole = first && last;
    if (pem_.active()) {
      if (whole && pem_.Feed(text, line_, newline, engine_, out_)) return;
      if (!whole) pem_.Finish(engine_, out_);
    }
    if (whole) {
      size_t begin = PemBeginWithoutEnd(text);
      if (begin != std::string_view::npos) {
        pem_.Start(text, begin, line_, newline, engine_);
        return;
      }
    }
    engine_.Emit(text, line_, out_);
    if (last) out_.Newline(newline);
  }

  void End() override { pem_.Finish(engine_, out_); }

 private:
  Engine& engine_;
  Out& out_;
  PemBlock pem_;
  uint64_t line_ = 0;
};

// ---- YAML scalars ----

// The end of a quoted scalar's text from `pos`: the closing quote, or npos.
// Single quotes escape themselves by doubling; double quotes by a backslash.
size_t FindClose(std::string_view s, size_t pos, char q) {
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (q == '"' && c == '\\') {
      ++i;
    } else if (c == q) {
      if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i;
    }
  }
  return std::string_view::npos;
}

// Folds the lines of a flow scalar (plain or quoted) as YAML does: a line
// break between text becomes a space, empty lines become line breaks, the
// white space around breaks goes. Double-quoted text also has its escapes
// read (an escaped line break joins without a space).
bool FoldFlow(std::string_view s, bool double_quoted, std::string* out) {
  out->clear();
  size_t trailing = 0;  // plain white space at the end of `out`, dropped at a break
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') {
      out->resize(out->size() - trailing);
      trailing = 0;
      size_t breaks = 0;
      size_t j = i;
      // each following empty line is a line break
      while (j < s.size() && s[j] == '\n') {
        ++breaks;
        ++j;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      }
      if (breaks == 1) {
        out->push_back(' ');
      } else {
        out->append(breaks - 1, '\n');
      }
      i = j - 1;
      continue;
    }
    if (double_quoted && c == '\\' && i + 1 < s.size()) {
      trailing = 0;
      if (s[++i] == '\n') {
        size_t j = i + 1;
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
        i = j - 1;
      } else if (!AppendYamlEscape(s, &i, out)) {
        return false;
      }
      continue;
    }
    out->push_back(c);
    trailing = (c == ' ' || c == '\t') ? trailing + 1 : 0;
  }
  return true;
}

}  // namespace

bool DecodeYamlScalar(std::string_view raw, int parent_col, std::string* out) {
  out->clear();
  if (raw.empty()) return true;
  char c = raw[0];
  if (c == '\'' || c == '"') {
    size_t close = FindClose(raw, 1, c);
    if (close == std::string_view::npos) return false;
    if (!FoldFlow(raw.substr(1, close - 1), c == '"', out)) return false;
    if (c == '\'') {
      std::string s;
      for (size_t i = 0; i < out->size(); ++i) {
        s.push_back((*out)[i]);
        if ((*out)[i] == '\'' && i + 1 < out->size() && (*out)[i + 1] == '\'') ++i;
      }
      *out = std::move(s);
    }
    return true;
  }
  if (c == '|' || c == '>') {
    size_t eol = raw.find('\n');
    std::string_view header = raw.substr(0, eol);
    std::string_view body =
        eol == std::string_view::npos ? std::string_view() : raw.substr(eol + 1);
    char chomp = 0;
    int indent = 0;
    for (char h : header.substr(1)) {
      if (h == '-' || h == '+') chomp = h;
      if (h >= '1' && h <= '9') indent = h - '0';
    }
    std::vector<std::string_view> lines;
    size_t p = 0;
    while (p <= body.size() && !body.empty()) {
      size_t q = body.find('\n', p);
      if (q == std::string_view::npos) q = body.size();
      lines.push_back(body.substr(p, q - p));
      p = q + 1;
      if (q == body.size()) break;
    }
    size_t content = 0;
    if (indent > 0) {
      content = static_cast<size_t>(parent_col + indent);
    } else {
      for (std::string_view l : lines) {
        size_t sp = l.find_first_not_of(' ');
        if (sp != std::string_view::npos) {
          content = sp;
          break;
        }
      }
    }
    std::string text;
    for (std::string_view l : lines) {
      text.append(l.size() > content ? l.substr(content) : std::string_view());
      text.push_back('\n');
    }
    // chomping
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    if (chomp == '-') {
      text.resize(end);
    } else if (chomp != '+') {
      text.resize(end);
      if (end > 0) text.push_back('\n');
    }
    // Folded blocks (">") are not what the dump writes; they are read as
    // literal ones, which keeps their text (for a tag) if not its folding.
    *out = std::move(text);
    return true;
  }
  return FoldFlow(raw, false, out);
}

namespace {

// Single-quoted text doubles its quotes.
void AppendSingleQuotedBody(std::string_view s, std::string* out) {
  for (char c : s) {
    out->push_back(c);
    if (c == '\'') out->push_back('\'');
  }
}

// A resource list: the YAML the dump writes, read line by line with the
// path of keys above each line, so that values are judged by where they
// stand and each replacement keeps the text valid YAML with every other
// byte unchanged.
class YamlRedactor : public Handler {
 public:
  YamlRedactor(Engine& engine, Out& out, const EntryContext& ctx)
      : engine_(engine), out_(out), ctx_(ctx) {}

  void Piece(std::string_view text, bool first, bool last, bool newline) override {
    if (!first) {
      ContinuePiece(text, last, newline);
      return;
    }
    ++line_;
    if (sc_.style != Style::kNone) {
      if (Continues(text)) {
        ScalarLine(text, last, newline);
        return;
      }
      EndScalar();
    }
    Structure(text, last, newline);
  }

  void End() override {
    if (sc_.style != Style::kNone) EndScalar();
  }

 private:
  enum class Style { kNone, kPlain, kSingle, kDouble, kBlock };
  enum class Mode { kGeneric, kReplace, kLastApplied };

  struct Frame {
    int col;
    bool seq_item;
    std::string key;
    bool sensitive_env_name = false;
  };

  struct Scalar {
    Style style = Style::kNone;
    Mode mode = Mode::kGeneric;
    Rule rule = Rule::kConfigMapData;
    int parent_col = 0;
    bool open = false;         // a quoted scalar not closed yet
    uint64_t line = 0;         // where it starts
    std::string prefix;        // held modes: the first line up to the value
    std::string raw;           // held modes: the value's text
    bool overflow = false;     // held modes: longer than kMaxScalar
    bool newline = false;      // held modes: the last line's line feed
    bool quote_plain = false;  // a plain scalar written single-quoted
    std::string pending;       // quote_plain: the last piece's output
    bool pending_newline = false;
    bool pending_held = false;
    PemBlock pem;  // block scalars
  };

  static int Indent(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    return static_cast<int>(i);
  }

  bool Continues(std::string_view text) const {
    int indent = Indent(text);
    bool blank = static_cast<size_t>(indent) == text.size() || TrimSpaces(text).empty();
    switch (sc_.style) {
      case Style::kBlock:
        return blank || indent > sc_.parent_col;
      case Style::kSingle:
      case Style::kDouble:
        return sc_.open;
      case Style::kPlain:
        return !blank && indent > sc_.parent_col;
      case Style::kNone:
        return false;
    }
    return false;
  }

  void PopForKey(int col) {
    while (!frames_.empty() && frames_.back().col >= col) frames_.pop_back();
  }
  void PopForDash(int col) {
    while (!frames_.empty() &&
           (frames_.back().col > col || (frames_.back().col == col && frames_.back().seq_item)))
      frames_.pop_back();
  }

  // A mapping key at the start of `rest`: its name and where its value
  // begins (after ":").
  static bool ParseKey(std::string_view rest, std::string* key, size_t* after) {
    if (rest.empty()) return false;
    if (rest[0] == '"' || rest[0] == '\'') {
      size_t close = FindClose(rest, 1, rest[0]);
      if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
        return false;
      if (close + 2 < rest.size() && rest[close + 2] != ' ') return false;
      if (!DecodeYamlScalar(rest.substr(0, close + 1), 0, key)) return false;
      *after = close + 2;
      return true;
    }
    size_t pos = rest.find(": ");
    if (pos == std::string_view::npos) {
      if (rest.back() != ':') return false;
      pos = rest.size() - 1;
    }
    if (pos == 0) return false;
    *key = std::string(rest.substr(0, pos));
    *after = pos + 1;
    return true;
  }

  void Structure(std::string_view text, bool last, bool newline) {
    int indent = Indent(text);
    std::string_view rest = text.substr(static_cast<size_t>(indent));
    if (TrimSpaces(rest).empty() || rest[0] == '#') {
      // blank lines and comments (the dump writes none): through the rules
      engine_.Emit(text, line_, out_);
      if (last) out_.Newline(newline);
      return;
    }
    int col = indent;
    bool dashed = false;
    while (rest.size() >= 2 && rest[0] == '-' && rest[1] == ' ') {
      PopForDash(col);
      frames_.push_back(Frame{col, true, "", false});
      col += 2;
      rest.remove_prefix(2);
      dashed = true;
    }
    if (rest == "-" || rest.empty()) {
      if (rest == "-") {
        PopForDash(col);
        frames_.push_back(Frame{col, true, "", false});
      }
      out_.Put(text);
      out_.Newline(newline);
      return;
    }
    if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == ':') && rest[1] == ' ') {
      // a complex key, or its value: a scalar of its own
      StartScalar(text, static_cast<size_t>(col + 2), "", col, newline);
      return;
    }
    std::string key;
    size_t after = 0;
    if (ParseKey(rest, &key, &after)) {
      PopForKey(col);
      size_t v = after;
      while (v < rest.size() && rest[v] == ' ') ++v;
      if (v >= rest.size()) {
        frames_.push_back(Frame{col, false, key, false});
        out_.Put(text);
        out_.Newline(newline);
        return;
      }
      StartScalar(text, static_cast<size_t>(col) + v, key, col, newline);
      return;
    }
    StartScalar(text, static_cast<size_t>(col), "", dashed ? col - 2 : col, newline);
  }

  bool InEnvItem() const {
    size_t n = frames_.size();
    return n >= 2 && frames_[n - 1].seq_item && !frames_[n - 2].seq_item &&
           frames_[n - 2].key == "env";
  }

  bool InListData() const {
    return frames_.size() == 3 && !frames_[0].seq_item && frames_[0].key == "items" &&
           frames_[1].seq_item && !frames_[2].seq_item &&
           (frames_[2].key == "data" || frames_[2].key == "stringData");
  }

  void StartScalar(std::string_view text, size_t v, const std::string& key, int parent_col,
                   bool newline) {
    std::string_view value = text.substr(v);
    sc_ = Scalar();
    sc_.parent_col = parent_col;
    sc_.line = line_;
    char c = value.empty() ? 0 : value[0];
    if (c == '|' || c == '>') {
      sc_.style = Style::kBlock;
    } else if (c == '\'' || c == '"') {
      sc_.style = c == '"' ? Style::kDouble : Style::kSingle;
      sc_.open = FindClose(value, 1, c) == std::string_view::npos;
    } else if ((c == '[' || c == '{') && (value == "[]" || value == "{}")) {
      out_.Put(text);
      out_.Newline(newline);
      return;
    } else {
      sc_.style = Style::kPlain;
    }
    if (!key.empty()) {
      bool secrets = ctx_.plural == "secrets";
      if (InListData() && (ctx_.plural == "configmaps" || secrets) &&
          (secrets || SensitiveKeyName(key))) {
        sc_.mode = Mode::kReplace;
        sc_.rule = Rule::kConfigMapData;
      } else if (key == "value" && InEnvItem() && frames_.back().sensitive_env_name) {
        sc_.mode = Mode::kReplace;
        sc_.rule = Rule::kEnvValue;
      } else if (key == kLastApplied && !frames_.empty() && frames_.back().key == "annotations") {
        sc_.mode = Mode::kLastApplied;
      } else if (key == "name" && InEnvItem()) {
        std::string name;
        if (sc_.style != Style::kBlock && !sc_.open && DecodeYamlScalar(value, parent_col, &name)) {
          frames_.back().sensitive_env_name = SensitiveKeyName(name);
        }
      }
    }
    if (sc_.mode != Mode::kGeneric) {
      sc_.prefix = std::string(text.substr(0, v));
      sc_.raw = std::string(value);
      sc_.newline = newline;
    } else {
      out_.Put(text.substr(0, v));
      if (sc_.style == Style::kBlock) {
        out_.Put(value);
        out_.Newline(newline);
      } else {
        bool at_start = false;
        scratch_.clear();
        if (engine_.Apply(value, line_, &scratch_, &at_start)) {
          if (sc_.style == Style::kPlain && at_start) {
            sc_.quote_plain = true;
            std::string quoted = "'";
            AppendSingleQuotedBody(scratch_, &quoted);
            Hold(std::move(quoted), newline);
          } else {
            out_.Put(scratch_);
            out_.Newline(newline);
          }
        } else {
          out_.Put(value);
          out_.Newline(newline);
        }
      }
    }
    if ((sc_.style == Style::kSingle || sc_.style == Style::kDouble) && !sc_.open) EndScalar();
  }

  // quote_plain: holds the latest piece's output until it is known whether
  // the scalar ends with it (then the closing quote follows).
  void Hold(std::string s, bool newline) {
    if (sc_.pending_held) {
      out_.Put(sc_.pending);
      out_.Newline(sc_.pending_newline);
    }
    sc_.pending = std::move(s);
    sc_.pending_newline = newline;
    sc_.pending_held = true;
  }

  void ScalarLine(std::string_view text, bool last, bool newline) {
    if (sc_.style == Style::kSingle || sc_.style == Style::kDouble) {
      char q = sc_.style == Style::kDouble ? '"' : '\'';
      sc_.open = FindClose(text, 0, q) == std::string_view::npos;
    }
    if (sc_.mode != Mode::kGeneric) {
      HoldRaw("\n", text, newline);
    } else if (sc_.style == Style::kBlock) {
      BlockLine(text, last, newline);
    } else {
      FlowText(text, newline, last);
    }
    if ((sc_.style == Style::kSingle || sc_.style == Style::kDouble) && !sc_.open) EndScalar();
  }

  void HoldRaw(std::string_view sep, std::string_view text, bool newline) {
    if (sc_.raw.size() + text.size() + 1 > kMaxScalar) {
      if (sc_.mode == Mode::kLastApplied && !sc_.overflow) {
        // too long to read as JSON: the rest goes line by line
        FlushHeldAsText();
        sc_.mode = Mode::kGeneric;
        if (sc_.style == Style::kBlock) {
          BlockLine(text, true, newline);
        } else {
          FlowText(text, newline, true);
        }
        return;
      }
      sc_.overflow = true;
    } else {
      sc_.raw.append(sep);
      sc_.raw.append(text);
    }
    sc_.newline = newline;
  }

  // Writes what a held last-applied value had so far through the text rules.
  void FlushHeldAsText() {
    out_.Put(sc_.prefix);
    std::string_view raw = sc_.raw;
    size_t p = 0;
    uint64_t line = sc_.line;
    while (true) {
      size_t q = raw.find('\n', p);
      std::string_view l =
          raw.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
      engine_.Emit(l, line, out_);
      if (q == std::string_view::npos) break;
      out_.Put("\n");
      ++line;
      p = q + 1;
    }
    out_.Newline(sc_.newline);
    sc_.raw.clear();
    sc_.prefix.clear();
  }

  void FlowText(std::string_view text, bool newline, bool last) {
    scratch_.clear();
    std::string_view result = text;
    if (engine_.Apply(text, line_, &scratch_)) result = scratch_;
    if (sc_.quote_plain) {
      std::string s;
      AppendSingleQuotedBody(result, &s);
      Hold(std::move(s), last && newline);
      return;
    }
    out_.Put(result);
    if (last) out_.Newline(newline);
  }

  void BlockLine(std::string_view text, bool last, bool newline) {
    if (!last) {
      // a piece of a long line: no PEM block spans it
      sc_.pem.Finish(engine_, out_);
      engine_.Emit(text, line_, out_);
      return;
    }
    if (sc_.pem.active() && sc_.pem.Feed(text, line_, newline, engine_, out_)) return;
    size_t begin = PemBeginWithoutEnd(text);
    if (begin != std::string_view::npos) {
      sc_.pem.Start(text, begin, line_, newline, engine_);
      return;
    }
    engine_.Emit(text, line_, out_);
    out_.Newline(newline);
  }

  void ContinuePiece(std::string_view text, bool last, bool newline) {
    if (sc_.style == Style::kNone) {
      engine_.Emit(text, line_, out_);
      if (last) out_.Newline(newline);
      return;
    }
    if (sc_.style == Style::kSingle || sc_.style == Style::kDouble) {
      char q = sc_.style == Style::kDouble ? '"' : '\'';
      if (sc_.open) sc_.open = FindClose(text, 0, q) == std::string_view::npos;
    }
    if (sc_.mode != Mode::kGeneric) {
      HoldRaw("", text, newline);
    } else if (sc_.style == Style::kBlock) {
      sc_.pem.Finish(engine_, out_);
      engine_.Emit(text, line_, out_);
      if (last) out_.Newline(newline);
    } else {
      FlowText(text, newline, last);
    }
    if (last && (sc_.style == Style::kSingle || sc_.style == Style::kDouble) && !sc_.open) {
      EndScalar();
    }
  }

  void EndScalar() {
    Scalar sc = std::move(sc_);
    sc_ = Scalar();
    switch (sc.mode) {
      case Mode::kGeneric:
        if (sc.pem.active()) sc.pem.Finish(engine_, out_);
        if (sc.pending_held) {
          out_.Put(sc.pending);
          out_.Put("'");
          out_.Newline(sc.pending_newline);
        }
        return;
      case Mode::kReplace: {
        std::string value;
        if (sc.overflow || !DecodeYamlScalar(sc.raw, sc.parent_col, &value)) value = sc.raw;
        bool null_word = sc.style == Style::kPlain && (value == "null" || value == "~");
        if (value.empty() || null_word || value.find(kMarkerHead) != std::string::npos) {
          out_.Put(sc.prefix);
          out_.Put(sc.raw);
          out_.Newline(sc.newline);
          return;
        }
        out_.Put(sc.prefix);
        out_.Put("'");
        out_.Put(engine_.Marker(value));
        out_.Put("'");
        out_.Newline(sc.newline);
        engine_.Hit(sc.rule, sc.line);
        return;
      }
      case Mode::kLastApplied:
        LastApplied(sc);
        return;
    }
  }

  // The last-applied-configuration annotation: its JSON redacted inside.
  void LastApplied(Scalar& sc) {
    std::string json;
    rapidjson::Document doc;
    bool ok = DecodeYamlScalar(sc.raw, sc.parent_col, &json);
    if (ok) {
      doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(json.data(),
                                                                                    json.size());
      ok = !doc.HasParseError() && doc.IsObject();
    }
    if (!ok) {
      sc_ = std::move(sc);  // for FlushHeldAsText
      FlushHeldAsText();
      sc_ = Scalar();
      return;
    }
    std::string kind;
    if (doc.HasMember("kind") && doc["kind"].IsString()) kind = doc["kind"].GetString();
    changed_ = false;
    Walk(doc, doc.GetAllocator(), kind, 0, sc.line);
    if (!changed_) {
      out_.Put(sc.prefix);
      out_.Put(sc.raw);
      out_.Newline(sc.newline);
      return;
    }
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    doc.Accept(w);
    std::string text(buf.GetString(), buf.GetSize());
    size_t trailing = 0;
    while (trailing < json.size() && json[json.size() - 1 - trailing] == '\n') ++trailing;
    out_.Put(sc.prefix);
    size_t eol = sc.raw.find('\n');
    if (sc.style == Style::kBlock && sc.raw.substr(0, eol) == "|" && trailing == 1 &&
        eol != std::string::npos) {
      int content = Indent(std::string_view(sc.raw).substr(eol + 1));
      if (content <= sc.parent_col) content = sc.parent_col + 2;
      out_.Put("|\n");
      out_.Put(std::string(static_cast<size_t>(content), ' '));
      out_.Put(text);
    } else {
      text.append(trailing, '\n');
      out_.Put(YamlDoubleQuoted(text));
    }
    out_.Newline(sc.newline);
  }

  void ReplaceString(rapidjson::Value& v, rapidjson::Document::AllocatorType& a, Rule rule,
                     uint64_t line) {
    std::string_view s(v.GetString(), v.GetStringLength());
    if (!SecretValue(s)) return;
    std::string m = engine_.Marker(s);
    v.SetString(m.data(), static_cast<rapidjson::SizeType>(m.size()), a);
    engine_.Hit(rule, line);
    changed_ = true;
  }

  void Walk(rapidjson::Value& v, rapidjson::Document::AllocatorType& a, const std::string& kind,
            int depth, uint64_t line) {
    if (depth > 200) return;
    if (v.IsObject()) {
      for (auto& m : v.GetObject()) {
        std::string_view key(m.name.GetString(), m.name.GetStringLength());
        if (depth == 0 && (key == "data" || key == "stringData") && m.value.IsObject() &&
            (kind == "ConfigMap" || kind == "Secret")) {
          for (auto& d : m.value.GetObject()) {
            if (d.value.IsString() &&
                (kind == "Secret" ||
                 SensitiveKeyName(std::string_view(d.name.GetString(), d.name.GetStringLength()))))
              ReplaceString(d.value, a, Rule::kConfigMapData, line);
          }
        } else if (key == "env" && m.value.IsArray()) {
          for (auto& item : m.value.GetArray()) {
            if (!item.IsObject()) continue;
            auto name = item.FindMember("name");
            auto value = item.FindMember("value");
            if (name != item.MemberEnd() && value != item.MemberEnd() && name->value.IsString() &&
                value->value.IsString() &&
                SensitiveKeyName(
                    std::string_view(name->value.GetString(), name->value.GetStringLength())))
              ReplaceString(value->value, a, Rule::kEnvValue, line);
          }
        }
        Walk(m.value, a, kind, depth + 1, line);
      }
    } else if (v.IsArray()) {
      for (auto& e : v.GetArray()) Walk(e, a, kind, depth + 1, line);
    } else if (v.IsString()) {
      std::string_view s(v.GetString(), v.GetStringLength());
      std::string out;
      if (engine_.Apply(s, line, &out)) {
        v.SetString(out.data(), static_cast<rapidjson::SizeType>(out.size()), a);
        changed_ = true;
      }
    }
  }

  Engine& engine_;
  Out& out_;
  const EntryContext& ctx_;
  std::vector<Frame> frames_;
  Scalar sc_;
  uint64_t line_ = 0;
  std::string scratch_;
  bool changed_ = false;
};

}  // namespace

Error RedactEntry(Reader& in, Writer& out, const EntryContext& ctx, const Rules& rules,
                  const Tagger& tagger, EntryReport* report) {
  Engine engine(rules, tagger, report);
  Out o(out);
  if (ctx.yaml) {
    YamlRedactor y(engine, o, ctx);
    return SplitLines(in, y, o);
  }
  TextRedactor t(engine, o);
  return SplitLines(in, t, o);
}

}  // namespace meshgather::redact
