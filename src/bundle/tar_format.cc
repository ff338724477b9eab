/*
 * Builds the header bytes of a tar entry as a string, with no I/O and no state kept between calls.
 * A name that fits goes straight into a ustar block, a longer ASCII one is split over the prefix
 * and name fields, and whatever still does not fit moves into a pax extended header placed in
 * front. Both kinds of block are laid out by the same routine, which starts from zeros and adds
 * the checksum last. Making a name harmless for extraction is a separate step that the caller runs
 * first.
 */
#include "bundle/tar_format.h"

#include <cstring>

#include "base/path.h"

namespace meshgather {
namespace {

constexpr size_t kNameSize = 100;
constexpr size_t kPrefixSize = 155;

// Offsets of the ustar header fields.
constexpr size_t kNameOff = 0;
constexpr size_t kModeOff = 100;
constexpr size_t kUidOff = 108;
constexpr size_t kGidOff = 116;
constexpr size_t kSizeOff = 124;
constexpr size_t kMtimeOff = 136;
constexpr size_t kChksumOff = 148;
constexpr size_t kTypeOff = 156;
constexpr size_t kMagicOff = 257;
constexpr size_t kVersionOff = 263;
constexpr size_t kDevMajorOff = 329;
constexpr size_t kDevMinorOff = 337;
constexpr size_t kPrefixOff = 345;

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ToAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Bytes of a multi-byte UTF-8 character are dropped, not replaced, so the result can be
    // shorter than the input or even empty.
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  return out;
}

// Writes `value` as octal digits filling `size - 1` bytes, then a zero byte.
void PutOctal(char* block, size_t off, size_t size, int64_t value) {
  char* field = block + off;
  size_t digits = size - 1;
  uint64_t v = static_cast<uint64_t>(value);
  for (size_t i = digits; i > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[digits] = '\0';
}

void PutText(char* block, size_t off, size_t size, std::string_view text) {
  if (text.empty()) return;  // an empty view may carry a null pointer
  // Longer text is cut, and text that fills the field has no zero byte after it; shorter text is
  // ended by the zeros already in the block.
  std::memcpy(block + off, text.data(), std::min(size, text.size()));
}

void PutChecksum(char* block) {
  // The sum is defined with the checksum field itself read as eight spaces, so they must be in
  // place before the bytes are added up.
  std::memset(block + kChksumOff, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    sum += static_cast<unsigned char>(block[i]);
  }
  // Six digits, a zero byte and the space that is already there.
  for (size_t i = 6; i > 0; --i) {
    block[kChksumOff + i - 1] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  block[kChksumOff + 6] = '\0';
}

// The name and prefix are views, so the strings behind them must live until AppendBlock has copied
// them.
struct BlockFields {
  std::string_view name;
  std::string_view prefix;
  int64_t mode = 0644;
  int64_t size = 0;
  int64_t mtime = 0;
  char typeflag = '0';
  bool dev_numbers = true;  // devmajor/devminor as digits, else zero bytes
};

void AppendBlock(const BlockFields& f, std::string* out) {
  char block[kTarBlockSize];
  std::memset(block, 0, sizeof block);
  PutText(block, kNameOff, kNameSize, f.name);
  PutOctal(block, kModeOff, 8, f.mode);
  PutOctal(block, kUidOff, 8, 0);
  PutOctal(block, kGidOff, 8, 0);
  PutOctal(block, kSizeOff, 12, f.size);
  PutOctal(block, kMtimeOff, 12, f.mtime);
  block[kTypeOff] = f.typeflag;
  PutText(block, kMagicOff, 6, std::string_view("ustar\0", 6));
  PutText(block, kVersionOff, 2, "00");
  if (f.dev_numbers) {
    PutOctal(block, kDevMajorOff, 8, 0);
    PutOctal(block, kDevMinorOff, 8, 0);
  }
  PutText(block, kPrefixOff, kPrefixSize, f.prefix);
  // Must follow every other field, since the sum covers the whole block.
  PutChecksum(block);
  out->append(block, sizeof block);
}

std::string CutTo(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The name of the extended header entry for `name`: its directory,
// "PaxHeaders.0" and its last element.
std::string PaxHeaderName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string joined = CutTo(ToAscii(JoinPath({dir, "PaxHeaders.0", file})), kNameSize);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

std::string SafeEntryName(std::string_view name) {
  std::string cleaned = CleanPath(name);
  bool absolute = !name.empty() && name[0] == '/';
  // The slash in "../" matters: a name such as "..data" only starts with two dots and does not
  // climb.
  bool climbs = cleaned == ".." || cleaned.rfind("../", 0) == 0;
  if (!absolute && !climbs) return std::string(name);
  std::string_view rest = cleaned;
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  while (rest == ".." || rest.substr(0, 3) == "../") {
    // "../../x" loses three bytes twice and leaves "x"; a bare ".." has no slash to remove and
    // leaves nothing.
    rest.remove_prefix(rest.size() == 2 ? 2 : 3);
  }
  if (rest.empty()) return "_";
  return std::string(rest);
}

bool SplitUstarName(std::string_view name, std::string* prefix, std::string* rest) {
  if (name.size() <= kNameSize || !IsAscii(name)) return false;
  // One byte more than the prefix holds, because the slash at the split is stored in neither
  // field: a slash at index 155 still leaves a prefix of exactly 155 bytes.
  std::string_view head = name.substr(0, std::min(name.size(), kPrefixSize + 1));
  size_t i = head.rfind('/');
  if (i == std::string_view::npos || i == 0) return false;
  size_t rest_len = name.size() - i - 1;
  // Only the last slash in reach is tried, as any earlier one would leave an even longer rest.
  // With slashes at 50 and 120 in a 200-byte name, the split at 120 gives 120 and 79 bytes.
  if (i > kPrefixSize || rest_len == 0 || rest_len > kNameSize) return false;
  *prefix = std::string(name.substr(0, i));
  *rest = std::string(name.substr(i + 1));
  return true;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // " key=value\n" plus the decimal length, which counts its own digits.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t total = body + 1;
  // Adding a digit can lengthen the number again, hence the loop: a body of 98 bytes goes from 99
  // to 100 to 101, where 3 + 98 = 101 holds.
  while (std::to_string(total).size() + body != total) {
    total = std::to_string(total).size() + body;
  }
  std::string rec = std::to_string(total);
  rec += ' ';
  rec += key;
  rec += '=';
  rec += value;
  rec += '\n';
  return rec;
}

std::string BuildEntryHeader(std::string_view name, int64_t size, int64_t mtime) {
  std::string out;
  std::string prefix;
  std::string short_name;
  bool pax_path = false;
  if (name.size() <= kNameSize && IsAscii(name)) {
    short_name = std::string(name);
  } else if (!SplitUstarName(name, &prefix, &short_name)) {
    pax_path = true;
    prefix.clear();
    // Readers that know pax take the path record instead; this shortened ASCII name is what others
    // see.
    short_name = CutTo(ToAscii(name), kNameSize);
  }
  bool pax_size = size > kTarMaxUstarSize;

  if (pax_path || pax_size) {
    // Records in ascending order of key.
    std::string records;
    if (pax_path) records += PaxRecord("path", name);
    if (pax_size) records += PaxRecord("size", std::to_string(size));
    std::string pax_name = PaxHeaderName(name);
    BlockFields x;
    x.name = pax_name;
    x.mode = 0;
    x.size = static_cast<int64_t>(records.size());
    x.mtime = 0;
    x.typeflag = 'x';
    x.dev_numbers = false;
    AppendBlock(x, &out);
    out += records;
    // The outer modulo keeps records that already fill whole blocks from getting an extra block of
    // zeros; 110 bytes get 402.
    out.append((kTarBlockSize - records.size() % kTarBlockSize) % kTarBlockSize, '\0');
  }

  constexpr int64_t kMaxOctal11 = (int64_t{1} << 33) - 1;
  BlockFields h;
  h.name = short_name;
  h.prefix = prefix;
  // The true size is in the pax record then, as it needs more than 11 octal digits.
  h.size = pax_size ? 0 : size;
  // Times before the epoch or beyond 11 octal digits are clamped, so the mtime alone never calls
  // for a pax header.
  h.mtime = mtime < 0 ? 0 : (mtime > kMaxOctal11 ? kMaxOctal11 : mtime);
  AppendBlock(h, &out);
  return out;
}

}  // namespace meshgather
