// Go-style quoting of texts, as log values and quoted values inside error
// texts show them; and quoting of one word for a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace meshgather {

// `text` in double quotes with \" \\ \a \b \t \n \v \f \r, \xNN for other
// control bytes, 0x7F and each byte of an invalid UTF-8 sequence, \uNNNN /
// \UNNNNNNNN for characters that are not printable; printable non-ASCII
// characters are kept: Go's strconv.Quote. Error texts quote values this way.
std::string Quote(std::string_view text);

// True when a log value must be written quoted: it is empty, holds a byte
// below 0x20, a space, '=' or '"', or, outside ASCII, an invalid UTF-8
// sequence, a Unicode space or a character that is not printable.
bool NeedsQuoting(std::string_view text);

// `text` as a log line writes it: Quote(text) when NeedsQuoting(text), else
// unchanged.
std::string QuoteIfNeeded(std::string_view text);

// `text` as one word of a POSIX shell command line that a user pastes:
// unchanged when it holds only letters, digits and "@%+=:,./_-" (and is not
// empty), else in single quotes, each single quote written as '\''.
std::string ShellQuote(std::string_view text);

}  // namespace meshgather
