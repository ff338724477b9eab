/*
 * Compares two strings in natural order, so that "pod2" comes before "pod10". CompareKeys walks
 * both from the left, passes over what is equal and decides at the first difference, returning -1,
 * 0 or 1. Runs of digits compare by numeric value; elsewhere the kind of character decides first
 * (other characters, then digits, then letters) and the code point second.
 */
#include "collector/key_order.h"

#include <cstdint>
#include <string_view>

#include <utf8proc.h>

#include "base/strings.h"

namespace meshgather {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading run of digits starting at `i`; returns its end.
size_t Digits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

bool IsLetter(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // The five letter categories of Unicode; combining marks and non-ASCII digits therefore rank
  // with punctuation.
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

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
    // A string that is a prefix of the other sorts first: "ab" before "abc".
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
      // Without leading zeros the longer run is the larger number, so 9 against 10 is settled by 1
      // < 2. Nothing is converted to an integer, so a run of any length cannot overflow.
      if (la != lb) return la < lb ? -1 : 1;
      int c = a.substr(ia, la).compare(b.substr(jb, lb));
      if (c != 0) return Sign(c);
      // Equal values with different zero padding: the shorter run goes first, and at once, so
      // "a1z" sorts before "a01b" whatever follows.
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
    // At most one side is a digit here, and its rank of 1 never equals the other's 0 or 2. The
    // next line then decides, and the placeholder 0 in `ca` or `cb` is never compared.
    int ka = da ? 1 : (IsLetter(ca) ? 2 : 0);
    int kb = db ? 1 : (IsLetter(cb) ? 2 : 0);
    if (ka != kb) return ka < kb ? -1 : 1;
    if (ca != cb) return ca < cb ? -1 : 1;
    i += na;
    j += nb;
  }
}

}  // namespace meshgather
