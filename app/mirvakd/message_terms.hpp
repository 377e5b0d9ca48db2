// The terms the full-text index holds of a stored message: every term a
// search can find in it by scanning, but those that get no postings
// (store::fts::unposted). That is the text IMAP SEARCH BODY and
// TEXT read (imap::search_text_pieces: every header field decoded, the
// body's text parts with their transfer encoding and charset undone) and
// the text Email/query "text" and "body" read (jmap::email_query_text),
// each as far as a scan reads it (store::fts::IndexTerms). A message the
// MIME parser cannot read is given the partial mark, so that searches
// always scan it.
//
// Pure computation, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvak::daemon {

// The terms, distinct and in byte order.
std::vector<std::string> message_index_terms(std::string_view raw_message);

}  // namespace mirvak::daemon
