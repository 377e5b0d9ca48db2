// How an HTTP/1 server reads a request head's Transfer-Encoding: the one
// rule of the server and of every check of it.
#pragma once

#include "http/message.hpp"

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

}  // namespace mirvak::http
