// IMAP search programs (imap/search_program.hpp) and sort criteria
// (imap/sort_keys.hpp) on client text.
//
// Properties: a program parses to an And tree or to a non-empty error,
// never both; the tree is no deeper than the nesting bound and holds no
// more keys than the key bound; evaluating NOT k on a message gives the
// opposite of k; a RETURN prefix leaves a suffix of the text; a charset
// split leaves a non-empty program; sort criteria are 1 to 16; a matched
// parenthesis is a ")" inside the text.
#include "fuzz_check.hpp"
#include "imap/search_program.hpp"
#include "imap/sort_keys.hpp"

#include <string>

using namespace mirvak;

namespace {

std::size_t depth_of(const imap::SKey& k) {
  std::size_t d = 0;
  for (const auto& s : k.sub) d = std::max(d, depth_of(s));
  return d + 1;
}
std::size_t count_of(const imap::SKey& k) {
  std::size_t n = 1;
  for (const auto& s : k.sub) n += count_of(s);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto parsed = imap::parse_search_program(text, 7, 40);
  FUZZ_CHECK(parsed.key.has_value() != !parsed.error.empty());
  if (parsed.key) {
    FUZZ_CHECK(parsed.key->kind == imap::SKey::Kind::And);
    FUZZ_CHECK(depth_of(*parsed.key) <= imap::kMaxSearchDepth + 3);
    FUZZ_CHECK(count_of(*parsed.key) <= imap::kMaxSearchKeys + 1);
    imap::SearchMsg m;
    m.internal_date = 1767225600;
    m.flags = {"\\Seen", "$Label"};
    m.seq = 3;
    m.uid = 30;
    m.size = size;
    m.raw = std::string(text);
    imap::SKey negated;
    negated.kind = imap::SKey::Kind::Not;
    negated.sub.push_back(*parsed.key);
    FUZZ_CHECK(imap::eval_search(negated, m) == !imap::eval_search(*parsed.key, m));
    (void)imap::search_needs_raw(*parsed.key);
  }

  auto ret = imap::parse_search_return(text);
  if (ret.error.empty()) FUZZ_CHECK(text.ends_with(ret.rest));

  auto split = imap::split_search_charset(text);
  if (split.error.empty()) FUZZ_CHECK(!split.program.empty());

  auto criteria = imap::sort::parse_criteria(text);
  if (criteria.index() == 0) {
    const auto& c = std::get<0>(criteria);
    FUZZ_CHECK(!c.empty() && c.size() <= imap::kMaxSortCriteria);
  }
  (void)imap::sort::base_subject(text);
  (void)imap::sort::header_keys(text);
  (void)imap::SearchMsg::sent_day(std::string(text));

  for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
    auto close = imap::matching_paren(text, i);
    if (close) FUZZ_CHECK(*close > i && *close < text.size() && text[*close] == ')');
  }
  return 0;
}
