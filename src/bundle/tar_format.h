// The bytes of tar headers: ustar header blocks, pax extended headers and
// the entry name rules. Kept apart from the streaming writer so that the
// block layout can be checked without writing whole archives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace meshgather {

inline constexpr size_t kTarBlockSize = 512;
// The largest size that the 11 octal digits of a ustar size field can hold.
inline constexpr int64_t kTarMaxUstarSize = (int64_t{1} << 33) - 1;

// The entry name as it goes into the archive. A name that is absolute or
// whose cleaned form climbs above the archive root (a leading "..") would
// make an extractor write outside its target folder: such a name is cleaned
// and stripped of its leading "/" and ".." elements ("_" when nothing is
// left). Every other name is returned byte for byte.
std::string SafeEntryName(std::string_view name);

// Splits a long ASCII name into ustar prefix and name at the last "/" among
// its first 156 bytes. Returns false when the name cannot be split.
bool SplitUstarName(std::string_view name, std::string* prefix, std::string* rest);

// The pax record "<len> <key>=<value>\n", its length counting itself.
std::string PaxRecord(std::string_view key, std::string_view value);

// The header blocks of a regular-file entry of `size` bytes named `name`
// with modification time `mtime` (seconds since the epoch): one ustar block,
// preceded by a pax extended header (its block and padded content) when the
// name or the size does not fit ustar. `name` is used as given.
std::string BuildEntryHeader(std::string_view name, int64_t size, int64_t mtime);

}  // namespace meshgather
