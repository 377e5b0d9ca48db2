#include "message_terms.hpp"

#include <optional>
#include <span>
#include <vector>

#include "core/unicode.hpp"
#include "imap/search_program.hpp"
#include "jmap/query/email_text.hpp"
#include "mime/message.hpp"
#include "store/fts/analyse.hpp"
#include "store/fts/indexing.hpp"

namespace mirvak::daemon {

namespace {

// A message of one plain-text part in ASCII, neither base64 nor
// quoted-printable, in US-ASCII or UTF-8: IMAP reads its body as it stands
// and so does Email/query (cut at a size), word for word, so the body's
// terms need working out once.
bool one_plain_ascii_part(const mime::Message& msg) {
  if (msg.parts().size() != 1) return false;
  const mime::Part& p = msg.part(0);
  if (p.kind != mime::PartKind::Text || p.encoding == mime::TransferEncoding::Base64 ||
      p.encoding == mime::TransferEncoding::QuotedPrintable)
    return false;
  const auto cs = p.charset();
  if (cs && *cs != "us-ascii" && *cs != "utf-8") return false;
  return core::is_ascii(msg.raw_body(0));
}

}  // namespace

std::vector<std::string> message_index_terms(std::string_view raw_message) {
  std::optional<mime::Message> msg;
  try {
    msg.emplace(mime::parse(raw_message));
  } catch (...) {
    return {std::string(store::fts::kPartialTerm)};
  }
  store::fts::IndexTerms terms;
  const bool plain = one_plain_ascii_part(*msg);
  // TEXT reads the header piece and then the body; BODY the body alone.
  if (plain) {
    // IMAP reads such a body lower-cased with a line break after it, which
    // gives the terms of the body as it stands (the analysis folds ASCII
    // letters itself): analysed in place, not copied.
    terms.add(imap::search_header_piece(*msg));
    if (imap::search_reads_body(*msg)) terms.add(msg->raw_body(0));
  } else {
    const std::vector<std::string> pieces = imap::search_text_pieces(*msg);
    const std::span<const std::string> all(pieces);
    terms.add(all.first(1));
    terms.add(all.subspan(1));
  }
  const jmap::EmailQueryText query = jmap::email_query_text(*msg, !plain);
  terms.add(query.head);
  if (!query.body.empty()) terms.add(query.body);
  // The store leaves the terms without postings out of the entry: they
  // need no set node here either.
  return terms.take_posted();
}

}  // namespace mirvak::daemon
