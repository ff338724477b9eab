// List answers read as they arrive: the body is checked by a streaming JSON
// reader while it is copied into the caller's spool; the list's own members
// are built in memory, its items are handed to a consumer as they arrive or
// read back from the spool one by one.

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/reader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "cluster/api/clients.h"

namespace meshgather {
namespace {

// Iterative parsing keeps hostile nesting off the stack; full precision
// keeps every double exactly as the server wrote it.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
constexpr size_t kChunk = 64 * 1024;
// The memory the items handed on are built in, kept from one item to the
// next: items that fit take no allocation of their own.
constexpr size_t kItemPool = 64 * 1024;

// A rapidjson input stream over a Reader, 64 KiB at a time, copying each
// chunk into `tee` when one is given. The end of the input, a read failure
// and a NUL byte all read as '\0', which ends the JSON text.
class BodyStream {
 public:
  using Ch = char;

  BodyStream(Reader& body, Writer* tee)
      : body_(body), tee_(tee), buf_(kChunk), cur_(buf_.data()), end_(buf_.data()) {}

  Ch Peek() {
    if (cur_ == end_ && !Fill()) return '\0';
    return *cur_;
  }
  Ch Take() {
    if (cur_ == end_ && !Fill()) return '\0';
    return *cur_++;
  }
  size_t Tell() const { return base_ + static_cast<size_t>(cur_ - buf_.data()); }

  // Only in-situ parsing writes; this stream is never parsed in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // The failure that ended the input early, if any.
  const Error& err() const { return err_; }

  // The longest run of the buffered bytes that a JSON string copies as it
  // stands: up to a quote, a backslash or a control character, or the end
  // of the buffer. Taking it leaves the rest to the reader's own loop.
  std::string_view PlainRun() const {
    const char* p = cur_;
#if defined(__SSE2__)
    // Sixteen bytes at a time while sixteen are there.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    while (end_ - p >= 16) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i ends =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(s, control), control));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(ends));
      if (mask != 0) {
        p += __builtin_ctz(mask);
        return std::string_view(cur_, static_cast<size_t>(p - cur_));
      }
      p += 16;
    }
#endif
    while (p != end_ && !kEndsPlainRun[static_cast<unsigned char>(*p)]) ++p;
    return std::string_view(cur_, static_cast<size_t>(p - cur_));
  }
  void Skip(size_t n) { cur_ += n; }

  // Reads the rest of the body after the JSON text (copying it as the
  // text was), so that a transfer that fails after the text still counts as
  // failed.
  Error Drain() {
    cur_ = end_;
    while (Fill()) cur_ = end_;
    return err_;
  }

 private:
  // Out of line, so that Peek and Take stay small enough to inline into
  // the parser's loops.
  __attribute__((noinline)) bool Fill() {
    base_ += static_cast<size_t>(end_ - buf_.data());
    size_t len = 0;
    while (len == 0 && !ended_) {
      ReadResult r = body_.Read(buf_.data(), buf_.size());
      len = r.n;
      if (len > 0 && tee_ != nullptr) {
        if (Error e = tee_->Write(std::string_view(buf_.data(), len))) {
          err_ = e;
          ended_ = true;
          len = 0;
          break;
        }
      }
      if (r.err) err_ = r.err;
      ended_ = r.err || r.eof;
    }
    cur_ = buf_.data();
    end_ = buf_.data() + len;
    return len > 0;
  }

  static constexpr std::array<bool, 256> kEndsPlainRun = [] {
    std::array<bool, 256> ends{};
    for (int c = 0; c < 0x20; ++c) ends[c] = true;
    ends['"'] = true;
    ends['\\'] = true;
    return ends;
  }();

  Reader& body_;
  Writer* tee_;
  std::vector<char> buf_;
  const char* cur_;  // the next byte in buf_
  const char* end_;  // the end of the bytes in buf_
  size_t base_ = 0;  // offset of buf_[0] in the body
  bool ended_ = false;
  Error err_;
};

}  // namespace
}  // namespace meshgather

namespace rapidjson {

// The reader's hook for copying a string's plain runs in bulk. Without it,
// every character of every string and key passes the reader's loop one at
// a time, which is most of what reading a list costs.
template <>
template <>
inline void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ScanCopyUnescapedString(
    meshgather::BodyStream& is, StackStream<char>& os) {
  std::string_view run = is.PlainRun();
  if (run.empty()) return;
  std::memcpy(os.Push(static_cast<SizeType>(run.size())), run.data(), run.size());
  is.Skip(run.size());
}

}  // namespace rapidjson

namespace meshgather {
namespace {

// Moves the one value that a document's handler side has been fed into
// the document itself.
void TakeBuilt(rapidjson::Document& doc) {
  auto done = [](rapidjson::Document&) { return true; };
  doc.Populate(done);
}

Error DecodeError(const std::string& why) {
  return Error::New("error decoding the list response: " + why);
}

Error ParseError(const rapidjson::ParseResult& r) {
  return DecodeError(JsonParseProblem(r, "at offset"));
}

// Reads the list: builds the list's own members into `head` one member at a
// time, standing in an empty list for each "items" list and counting its
// elements, notes what the list's shape gets wrong, and hands the elements
// of the first items list to the consumer while it takes them.
class ListHandler {
 public:
  ListHandler(rapidjson::Document& head, UnstructuredList::ItemType& type, ItemConsumer* consumer)
      : head_(head),
        member_(&head.GetAllocator()),
        consumer_(consumer),
        pool_buffer_(new char[kItemPool]),
        pool_(pool_buffer_.get(), kItemPool),
        type_(type) {}

  bool Null() {
    return Scalar(true, [](rapidjson::Document& d) { return d.Null(); });
  }
  bool Bool(bool b) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.Bool(b); });
  }
  bool Int(int i) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.Int(i); });
  }
  bool Uint(unsigned u) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.Uint(u); });
  }
  bool Int64(int64_t i) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.Int64(i); });
  }
  bool Uint64(uint64_t u) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.Uint64(u); });
  }
  bool Double(double v) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.Double(v); });
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.RawNumber(s, n, copy); });
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return Scalar(false, [&](rapidjson::Document& d) { return d.String(s, n, copy); });
  }

  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (!object_) return true;
    if (in_items_) return item_ ? item_->Key(s, n, copy) : true;
    if (depth_ > 1) return member_.Key(s, n, copy);
    key_.assign(s, n);
    if (key_ == "items") {
      items_next_ = true;
      items_ordinal_ = items_seen_++;
    }
    return true;
  }
  bool StartObject() {
    const int d = depth_++;
    if (d == 0) {
      object_ = true;
      head_.SetObject();
      return true;
    }
    if (!object_) return true;
    if (in_items_) {
      if (d == 2 && handing_) item_ = std::make_unique<rapidjson::Document>(&pool_);
      return item_ ? item_->StartObject() : true;
    }
    if (d == 1) BeginMember(false);
    return member_.StartObject();
  }
  bool EndObject(rapidjson::SizeType members) {
    const int d = --depth_;
    if (!object_ || d == 0) return true;
    if (in_items_) {
      if (!item_) return true;
      if (!item_->EndObject(members)) return false;
      if (d == 2) HandOn();
      return true;
    }
    if (!member_.EndObject(members)) return false;
    if (d == 1) EndMember();
    return true;
  }
  bool StartArray() {
    const int d = depth_++;
    if (d == 0 || !object_) return true;
    if (in_items_) {
      if (d == 2) ElementNotObject();
      return item_ ? item_->StartArray() : true;
    }
    if (d == 1 && items_next_) {
      items_next_ = false;
      in_items_ = true;
      if (items_ordinal_ == 0 && consumer_ != nullptr) handing_ = consumer_->Start(head_);
      return true;
    }
    return member_.StartArray();
  }
  bool EndArray(rapidjson::SizeType elements) {
    const int d = --depth_;
    if (!object_) return true;
    if (in_items_) {
      if (d == 1) {
        in_items_ = false;
        handing_ = false;
        counts_.push_back(elements);
        rapidjson::Value empty(rapidjson::kArrayType);
        AddMember(empty);
        return true;
      }
      if (!item_) return true;
      if (!item_->EndArray(elements)) return false;
      if (d == 2) HandOn();
      return true;
    }
    if (!member_.EndArray(elements)) return false;
    if (d == 1) EndMember();
    return true;
  }

  const std::vector<size_t>& counts() const { return counts_; }
  // The first fault of the list's shape, or none.
  Error ShapeError() const {
    if (!object_) return DecodeError("not a JSON object");
    if (first_items_not_list_) return DecodeError("items is not a list");
    if (element_not_object_) return DecodeError("an item is not a JSON object");
    return Error();
  }

 private:
  template <typename F>
  bool Scalar(bool null, F forward) {
    const int d = depth_;
    if (d == 0 || !object_) return true;
    if (in_items_) {
      if (d == 2) {
        ElementNotObject();
        return true;
      }
      return item_ ? forward(*item_) : true;
    }
    if (d > 1) return forward(member_);
    BeginMember(null);
    if (!forward(member_)) return false;
    EndMember();
    return true;
  }

  // A member's value begins: one of an "items" member here is no list.
  void BeginMember(bool null) {
    if (!items_next_) return;
    items_next_ = false;
    counts_.push_back(0);
    if (items_ordinal_ == 0 && !null) first_items_not_list_ = true;
  }
  // A member's value is complete in `member_`.
  void EndMember() {
    TakeBuilt(member_);
    type_.Note(key_, member_);
    AddMember(member_);
  }
  void AddMember(rapidjson::Value& value) {
    auto& alloc = head_.GetAllocator();
    rapidjson::Value name(key_.data(), static_cast<rapidjson::SizeType>(key_.size()), alloc);
    head_.AddMember(name, value, alloc);
  }

  void ElementNotObject() {
    if (items_ordinal_ == 0) element_not_object_ = true;
    handing_ = false;
  }
  // An element of the first items list is complete in `item_`: handed on
  // with the list's type, unless that is still to come.
  void HandOn() {
    std::unique_ptr<rapidjson::Document> item = std::move(item_);
    TakeBuilt(*item);
    if (!type_.known() && UnstructuredList::ItemType::Lacks(*item)) {
      handing_ = false;
    } else {
      type_.GiveTo(*item);
    }
    if (handing_ && consumer_->Item(*item)) handing_ = false;
    item.reset();
    pool_.Clear();  // keeps the buffer for the next item
  }

  rapidjson::Document& head_;
  rapidjson::Document member_;  // the member value being built, in head_'s allocator
  ItemConsumer* consumer_;
  std::string key_;          // of the last member of the list
  int depth_ = 0;            // containers open around the next event
  bool object_ = false;      // the root is an object
  bool items_next_ = false;  // the next value is that of an "items" member
  bool in_items_ = false;    // inside an items list
  bool handing_ = false;     // elements go to the consumer
  std::unique_ptr<char[]> pool_buffer_;
  rapidjson::MemoryPoolAllocator<> pool_;      // item_'s memory, on pool_buffer_ first
  std::unique_ptr<rapidjson::Document> item_;  // the element being handed on, in pool_
  size_t items_seen_ = 0;
  size_t items_ordinal_ = 0;  // of the last "items" member
  bool first_items_not_list_ = false;
  bool element_not_object_ = false;
  UnstructuredList::ItemType& type_;  // the list's, noted as its members come
  std::vector<size_t> counts_;
};

// The second pass: builds each element of the wanted "items" list from the
// `from`-th on in a document of its own and hands it on; stops after that
// list.
class ItemsHandler {
 public:
  ItemsHandler(size_t wanted, size_t from, const std::function<Error(rapidjson::Document&)>& each)
      : wanted_(wanted), from_(from), each_(each) {}

  bool Null() {
    return Scalar([&](rapidjson::Document& d) { return d.Null(); });
  }
  bool Bool(bool b) {
    return Scalar([&](rapidjson::Document& d) { return d.Bool(b); });
  }
  bool Int(int i) {
    return Scalar([&](rapidjson::Document& d) { return d.Int(i); });
  }
  bool Uint(unsigned u) {
    return Scalar([&](rapidjson::Document& d) { return d.Uint(u); });
  }
  bool Int64(int64_t i) {
    return Scalar([&](rapidjson::Document& d) { return d.Int64(i); });
  }
  bool Uint64(uint64_t u) {
    return Scalar([&](rapidjson::Document& d) { return d.Uint64(u); });
  }
  bool Double(double v) {
    return Scalar([&](rapidjson::Document& d) { return d.Double(v); });
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return Scalar([&](rapidjson::Document& d) { return d.RawNumber(s, n, copy); });
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return Scalar([&](rapidjson::Document& d) { return d.String(s, n, copy); });
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (item_) return item_->Key(s, n, copy);
    if (depth_ == 1) {
      target_next_ = std::string_view(s, n) == "items" && seen_++ == wanted_;
    }
    return true;
  }
  bool StartObject() {
    Begin();
    ++depth_;
    return item_ ? item_->StartObject() : true;
  }
  bool StartArray() {
    if (depth_ == 1 && target_next_) {
      target_next_ = false;
      in_target_ = true;
      ++depth_;
      return true;
    }
    Begin();
    ++depth_;
    return item_ ? item_->StartArray() : true;
  }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    if (!item_) return true;
    return item_->EndObject(members) && (depth_ > 2 || Finish());
  }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    if (item_) return item_->EndArray(elements) && (depth_ > 2 || Finish());
    if (in_target_ && depth_ == 1) {
      done_ = true;
      return false;  // nothing after the list is needed
    }
    return true;
  }

  bool done() const { return done_; }
  const Error& err() const { return err_; }

 private:
  // A value starts: an element of the wanted list gets a document.
  void Begin() {
    target_next_ = false;
    if (in_target_ && depth_ == 2 && !item_ && index_++ >= from_) {
      item_ = std::make_unique<rapidjson::Document>();
    }
  }
  template <typename F>
  bool Scalar(F forward) {
    Begin();
    if (!item_) return true;
    return forward(*item_) && (depth_ > 2 || Finish());
  }
  bool Finish() {
    TakeBuilt(*item_);
    err_ = each_(*item_);
    item_.reset();
    return !err_;
  }

  size_t wanted_;
  size_t from_;
  size_t index_ = 0;  // elements of the wanted list begun so far
  const std::function<Error(rapidjson::Document&)>& each_;
  int depth_ = 0;
  size_t seen_ = 0;
  bool target_next_ = false;
  bool in_target_ = false;
  bool done_ = false;
  std::unique_ptr<rapidjson::Document> item_;
  Error err_;
};

}  // namespace

void UnstructuredList::ItemType::Note(std::string_view key, const rapidjson::Value& value) {
  if (key == "apiVersion" && !haveApiVersion) {
    haveApiVersion = true;
    if (value.IsString()) apiVersion.assign(value.GetString(), value.GetStringLength());
  } else if (key == "kind" && !haveKind) {
    haveKind = true;
    if (value.IsString()) {
      std::string_view k(value.GetString(), value.GetStringLength());
      if (k.ends_with("List")) k.remove_suffix(4);
      kind.assign(k);
    }
  }
}

bool UnstructuredList::ItemType::Lacks(const rapidjson::Value& item) {
  return item.IsObject() && !item.HasMember("apiVersion") && !item.HasMember("kind");
}

void UnstructuredList::ItemType::GiveTo(rapidjson::Document& item) const {
  if (!Lacks(item)) return;
  auto& alloc = item.GetAllocator();
  item.AddMember("apiVersion", rapidjson::Value(apiVersion, alloc), alloc);
  item.AddMember("kind", rapidjson::Value(kind, alloc), alloc);
}

Result<std::unique_ptr<UnstructuredList>> UnstructuredList::Read(Reader& body, Writer& spool,
                                                                 ItemConsumer* consumer) {
  std::unique_ptr<UnstructuredList> list(new UnstructuredList());
  BodyStream in(body, &spool);
  ListHandler handler(list->head_, list->item_type_, consumer);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(in, handler);
  if (in.err()) return in.err();
  if (parsed.IsError()) return ParseError(parsed);
  if (Error e = in.Drain()) return e;
  if (Error e = handler.ShapeError()) return e;
  list->counts_ = handler.counts();
  return list;
}

Error UnstructuredList::ForEachItem(Reader& spool, size_t n,
                                    const std::function<Error(rapidjson::Value& item)>& each,
                                    size_t from) const {
  if (ItemCount(n) <= from) return Error();
  std::function<Error(rapidjson::Document&)> visit = [&](rapidjson::Document& item) {
    if (n == 0) item_type_.GiveTo(item);
    return each(item);
  };
  BodyStream in(spool, nullptr);
  ItemsHandler handler(n, from, visit);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(in, handler);
  if (handler.err()) return handler.err();
  if (in.err()) return in.err();
  if (!handler.done()) {
    return parsed.IsError() ? ParseError(parsed) : DecodeError("the items list ended early");
  }
  return Error();
}

}  // namespace meshgather
