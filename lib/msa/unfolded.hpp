// The header section of a message as the hooks read it: split from the body
// at the first CRLF CRLF (else LF LF; else the whole message is header),
// decoded as UTF-8 with replacement, and unfolded (CRLF TAB and then
// CRLF SPACE become one space; folds with a bare LF stay separate lines).
#pragma once

#include <string>
#include <string_view>

namespace mirvak::msa {

struct UnfoldedMessage {
  std::string header;     // unfolded, lines still end in CRLF or LF
  std::string_view body;  // the raw bytes after the separator
};

UnfoldedMessage unfold_message(std::string_view message);

}  // namespace mirvak::msa
