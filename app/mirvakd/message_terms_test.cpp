/*
 * Checks message_index_terms against a live scan of the same message. Each case gives a raw
 * message, the view a search reads it through and a needle; scan_finds parses the message and
 * looks for the needle there. The needle is then split by the store's tokenizer, and each of its
 * terms must be in the index exactly when it is not one of those left without postings. The cases
 * cover encoded bodies and headers, plain ASCII bodies, long messages, HTML and an attached
 * message.
 */
#include "message_terms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "imap/search_program.hpp"
#include "jmap/query/email_text.hpp"
#include "mime/message.hpp"
#include "store/fts/analyse.hpp"

namespace mirvak::daemon {
namespace {

// Where a scan looks for the needle.
enum class View { ImapBody, ImapText, JmapBody, JmapText };

// Whether a search that reads the message finds the needle.
bool scan_finds(std::string_view raw, View view, std::string_view needle) {
  const mime::Message msg = mime::parse(raw);
  const store::fts::NeedleTerms terms(needle);
  const auto pieces = imap::search_text_pieces(msg);
  // The second argument is left at its default here, whereas message_index_terms passes false for
  // a plain ASCII part, so those cases compare two different ways of reading the body.
  const auto query = jmap::email_query_text(msg);
  switch (view) {
    // The first piece is the header, so dropping it keeps a body search from matching a header
    // field.
    case View::ImapBody: return terms.find(std::span<const std::string>(pieces).subspan(1));
    case View::ImapText: return terms.find(pieces);
    case View::JmapBody: return terms.find(query.body);
    case View::JmapText: return terms.find(query.head + query.body);
  }
  return false;
}

// Distinct words, each made of letters only (numbers would be one term).
std::string distinct_words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string w = "w";
    // Writes i in base 26, lowest digit first, padded with 'a' to three letters: 0 gives waaa and
    // 27 gives wbba. Different numbers give different words.
    for (std::size_t k = i; k > 0 || w.size() < 4; k /= 26) w.push_back(static_cast<char>('a' + k % 26));
    // Every twelfth word ends its line, which keeps lines at 59 characters for words of four
    // letters.
    out += w + (i % 12 == 11 ? "\r\n" : " ");
  }
  return out;
}

TEST(MessageIndexTerms, HoldEveryTermAScanFinds) {
  struct Case {
    std::string name, raw;
    View view;
    std::string needle;
  };
  const std::string head = "From: a@example.test\r\nTo: b@example.test\r\nSubject: plain\r\n";
  // One unbroken run longer than 65536 bytes, so the needle placed after it lies past the first 64
  // KiB.
  const std::string big(70000, 'x');
  const Case cases[] = {
      {"base64 body",
       head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           core::base64_encode("the zebra crossing is wide\r\n") + "\r\n",
       View::ImapBody, "zebra crossing"},
      {"quoted-printable body",
       head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
              "un caf=C3=A9 cr=C3=A8me br=\r\nul=C3=A9e\r\n",
       View::JmapBody, "crème brulée"},
      {"encoded subject", "From: a@example.test\r\nSubject: =?utf-8?q?Gr=C3=BCnkohl_essen?=\r\n\r\nbody\r\n",
       View::ImapText, "grünkohl"},
      {"encoded subject for Email/query",
       "From: a@example.test\r\nSubject: =?utf-8?b?" + core::base64_encode("Ψάρια ΟΔΟΣ") + "?=\r\n\r\nbody\r\n",
       View::JmapText, "ΟΔΟΣ"},
      {"encoded display name", "From: =?iso-8859-1?q?J=F6rg?= <j@example.test>\r\n\r\nbody\r\n", View::JmapText,
       "jörg"},
      {"plain ASCII body", head + "\r\nA Marmot and its burrow\r\n", View::JmapBody, "marmot and its burrow"},
      {"plain ASCII body in capitals", head + "\r\nThe LIGHTHOUSE Keepers' LOGBOOKS\r\n", View::ImapBody,
       "lighthouse keepers logbooks"},
      {"plain ASCII body without a line break at its end", head + "\r\nlast words: Windmill", View::ImapText,
       "windmill"},
      {"all header", "From: a@example.test\r\nSubject: Orchard gates\r\n", View::ImapText, "orchard gates"},
      {"other header field", head + "X-Custom: quasar\r\n\r\nbody\r\n", View::ImapText, "quasar"},
      {"past 64 KiB of body", head + "\r\n" + big + "\r\nbeyond the first part\r\n", View::ImapBody, "beyond"},
      {"after 3000 distinct terms", head + "\r\n" + distinct_words(3000) + "\r\nlatecomer\r\n", View::JmapText,
       "latecomer"},
      {"html part",
       head + "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>hidden <b>treasure</b></p></body></html>\r\n",
       View::ImapBody, "hidden treasure"},
      {"attached message",
       head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee "
              "below\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner lighthouse\r\n\r\ninside "
              "words\r\n--b--\r\n",
       View::ImapText, "inner lighthouse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool found = scan_finds(c.raw, c.view, c.needle);
    const std::vector<std::string> terms = message_index_terms(c.raw);
    // Distinct and in byte order, as the store's analyser gives them.
    EXPECT_TRUE(std::adjacent_find(terms.begin(), terms.end(), std::greater_equal<>()) == terms.end());
    // The set drops duplicates and sorts, so order and distinctness had to be checked on the
    // vector before this copy.
    const std::set<std::string> index(terms.begin(), terms.end());
    // Every term a search can narrow by; none of those that get no postings.
    for (const std::string& term : store::fts::tokenize(c.needle))
      EXPECT_EQ(index.contains(term), !store::fts::unposted(term)) << term;
    // Guards the case itself: if the scan missed the needle, comparing its terms with the index
    // would say nothing about searches.
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace mirvak::daemon
