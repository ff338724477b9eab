// List answers read as they arrive: the body is checked by a streaming JSON
// reader while it is copied into the caller's spool; the list's own members
// are built in memory, its items are read back from the spool one by one.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/reader.h>

#include "base/json.h"
#include "cluster/api/clients.h"

namespace meshgather {
namespace {

// Iterative parsing keeps hostile nesting off the stack; full precision
// keeps every double exactly as the server wrote it.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
constexpr size_t kChunk = 64 * 1024;

// A rapidjson input stream over a Reader, 64 KiB at a time, copying each
// chunk into `tee` when one is given. The end of the input, a read failure
// and a NUL byte all read as '\0', which ends the JSON text.
class BodyStream {
 public:
  using Ch = char;

  BodyStream(Reader& body, Writer* tee) : body_(body), tee_(tee), buf_(kChunk) {}

  Ch Peek() {
    if (pos_ == len_ && !Fill()) return '\0';
    return buf_[pos_];
  }
  Ch Take() {
    if (pos_ == len_ && !Fill()) return '\0';
    return buf_[pos_++];
  }
  size_t Tell() const { return base_ + pos_; }

  // Only in-situ parsing writes; this stream is never parsed in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // The failure that ended the input early, if any.
  const Error& err() const { return err_; }

  // Reads the rest of the body without copying it, so that a transfer that
  // fails after the JSON text still counts as failed.
  Error Drain() {
    while (!ended_) {
      ReadResult r = body_.Read(buf_.data(), buf_.size());
      if (r.err) err_ = r.err;
      ended_ = r.err || r.eof;
    }
    pos_ = len_ = 0;
    return err_;
  }

 private:
  bool Fill() {
    base_ += len_;
    pos_ = len_ = 0;
    while (len_ == 0 && !ended_) {
      ReadResult r = body_.Read(buf_.data(), buf_.size());
      len_ = r.n;
      if (len_ > 0 && tee_ != nullptr) {
        if (Error e = tee_->Write(std::string_view(buf_.data(), len_))) {
          err_ = e;
          ended_ = true;
          len_ = 0;
          break;
        }
      }
      if (r.err) err_ = r.err;
      ended_ = r.err || r.eof;
    }
    return len_ > 0;
  }

  Reader& body_;
  Writer* tee_;
  std::vector<char> buf_;
  size_t base_ = 0;  // offset of buf_[0] in the body
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
  Error err_;
};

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

// The first pass: builds the list's own members into `head`, standing in
// an empty list for each "items" list and counting its elements, and notes
// what the list's shape gets wrong.
class HeadHandler {
 public:
  explicit HeadHandler(rapidjson::Document& head) : head_(head) {}

  bool Null() { return Scalar(true, [&] { return head_.Null(); }); }
  bool Bool(bool b) { return Scalar(false, [&] { return head_.Bool(b); }); }
  bool Int(int i) { return Scalar(false, [&] { return head_.Int(i); }); }
  bool Uint(unsigned u) { return Scalar(false, [&] { return head_.Uint(u); }); }
  bool Int64(int64_t i) { return Scalar(false, [&] { return head_.Int64(i); }); }
  bool Uint64(uint64_t u) { return Scalar(false, [&] { return head_.Uint64(u); }); }
  bool Double(double d) { return Scalar(false, [&] { return head_.Double(d); }); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return Scalar(false, [&] { return head_.RawNumber(s, n, copy); });
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return Scalar(false, [&] { return head_.String(s, n, copy); });
  }

  bool StartObject() {
    if (depth_++ == 0) {
      object_ = true;
      return head_.StartObject();
    }
    if (!object_) return true;
    if (skipping_) return true;  // an element of an items list, or inside one
    if (depth_ == 2 && items_next_) ItemsNotList(false);
    return head_.StartObject();
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (!object_ || skipping_) return true;
    if (depth_ == 1 && std::string_view(s, n) == "items") {
      items_next_ = true;
      items_ordinal_ = items_seen_++;
    }
    return head_.Key(s, n, copy);
  }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    if (!object_ || skipping_) return true;
    return head_.EndObject(members);
  }
  bool StartArray() {
    if (depth_++ == 0 || !object_) return true;
    if (skipping_) {
      if (depth_ == 3) ElementNotObject();
      return true;
    }
    if (depth_ == 2 && items_next_) {
      items_next_ = false;
      skipping_ = true;
    }
    return head_.StartArray();
  }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    if (!object_) return true;
    if (skipping_) {
      if (depth_ > 1) return true;
      skipping_ = false;
      counts_.push_back(elements);
      return head_.EndArray(0);
    }
    return head_.EndArray(elements);
  }

  bool object() const { return object_; }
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
    if (depth_ == 0 || !object_) return true;
    if (skipping_) {
      if (depth_ == 2) ElementNotObject();
      return true;
    }
    if (depth_ == 1 && items_next_) ItemsNotList(null);
    return forward();
  }

  // The value of an "items" member that is no list.
  void ItemsNotList(bool null) {
    items_next_ = false;
    counts_.push_back(0);
    if (items_ordinal_ == 0 && !null) first_items_not_list_ = true;
  }
  void ElementNotObject() {
    if (items_ordinal_ == 0) element_not_object_ = true;
  }

  rapidjson::Document& head_;
  int depth_ = 0;              // containers open around the next event
  bool object_ = false;        // the root is an object
  bool items_next_ = false;    // the next value is that of an "items" member
  bool skipping_ = false;      // inside an items list
  size_t items_seen_ = 0;
  size_t items_ordinal_ = 0;   // of the last "items" member
  bool first_items_not_list_ = false;
  bool element_not_object_ = false;
  std::vector<size_t> counts_;
};

// The second pass: builds each element of the wanted "items" list in a
// document of its own and hands it on; stops after that list.
class ItemsHandler {
 public:
  ItemsHandler(size_t wanted, const std::function<Error(rapidjson::Document&)>& each)
      : wanted_(wanted), each_(each) {}

  bool Null() { return Scalar([&](rapidjson::Document& d) { return d.Null(); }); }
  bool Bool(bool b) { return Scalar([&](rapidjson::Document& d) { return d.Bool(b); }); }
  bool Int(int i) { return Scalar([&](rapidjson::Document& d) { return d.Int(i); }); }
  bool Uint(unsigned u) { return Scalar([&](rapidjson::Document& d) { return d.Uint(u); }); }
  bool Int64(int64_t i) { return Scalar([&](rapidjson::Document& d) { return d.Int64(i); }); }
  bool Uint64(uint64_t u) { return Scalar([&](rapidjson::Document& d) { return d.Uint64(u); }); }
  bool Double(double v) { return Scalar([&](rapidjson::Document& d) { return d.Double(v); }); }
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
    if (in_target_ && depth_ == 2 && !item_) item_ = std::make_unique<rapidjson::Document>();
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

Result<std::unique_ptr<UnstructuredList>> UnstructuredList::Read(Reader& body, Writer& spool) {
  std::unique_ptr<UnstructuredList> list(new UnstructuredList());
  BodyStream in(body, &spool);
  HeadHandler handler(list->head_);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(in, handler);
  if (in.err()) return in.err();
  if (parsed.IsError()) return ParseError(parsed);
  if (Error e = in.Drain()) return e;
  if (Error e = handler.ShapeError()) return e;
  TakeBuilt(list->head_);
  list->counts_ = handler.counts();

  const rapidjson::Document& head = list->head_;
  list->apiVersion_ = JsonString(head, "apiVersion");
  std::string kind = JsonString(head, "kind");
  if (kind.size() >= 4 && kind.compare(kind.size() - 4, 4, "List") == 0) kind.resize(kind.size() - 4);
  list->itemKind_ = std::move(kind);
  return list;
}

Error UnstructuredList::ForEachItem(
    Reader& spool, size_t n, const std::function<Error(rapidjson::Value& item)>& each) const {
  if (ItemCount(n) == 0) return Error();
  std::function<Error(rapidjson::Document&)> visit = [&](rapidjson::Document& item) {
    if (n == 0 && item.IsObject() && !item.HasMember("apiVersion") && !item.HasMember("kind")) {
      auto& alloc = item.GetAllocator();
      item.AddMember("apiVersion", rapidjson::Value(apiVersion_, alloc), alloc);
      item.AddMember("kind", rapidjson::Value(itemKind_, alloc), alloc);
    }
    return each(item);
  };
  BodyStream in(spool, nullptr);
  ItemsHandler handler(n, visit);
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
