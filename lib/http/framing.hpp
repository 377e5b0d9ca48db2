// How an HTTP/1 server reads a request head's Transfer-Encoding: the one
// rule of the server and of every check of it.
#pragma once

#include "http/message.hpp"

#include <cstdint>

namespace mirvak::http {

// 0 when the body may be read (no Transfer-Encoding, or "chunked" alone);
// 400 when its length is in doubt (a Transfer-Encoding in HTTP/1.0 or beside
// a Content-Length, a last coding other than "chunked", "chunked" before the
// last, none at all); 501 for a coding before "chunked", which is not
// implemented. Empty list elements do not count. The server refuses such a
// request rather than pick a framing another hop on the way may read
// differently; a head it takes is read as chunked exactly when it has a
// Transfer-Encoding. ambiguous_body_length is this rule's 400 for HTTP/1.1.
unsigned framing_refusal(const Headers& headers, Version version);

// A head may give its Content-Length in several fields when they all name
// the same number (the parser refuses two different ones, and reads the
// body by the number: "04" and "4" are both 4). Such fields become one, the
// number in decimal where the first of them stood, before any handler sees
// the head; a head with one field, or none, is left as it is. length is the
// number the parser read.
void merge_content_lengths(Headers& headers, std::uint64_t length);

}  // namespace mirvak::http
