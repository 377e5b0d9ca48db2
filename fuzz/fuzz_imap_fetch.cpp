// The FETCH/STORE argument parsers (imap/sequence_set.hpp, imap/fetch_items.hpp)
// on client text, and the body-structure builder (imap/bodystructure.hpp) on
// the same bytes as a message.
//
// Properties: a parsed set has no range with a 0 low end and no high end
// above the highest number, and in_set agrees with the ranges; every body
// item's label starts "BODY[" or "RFC822" and a partial range shows in its
// label; a numbered section has 1..20 non-zero numbers; the modifiers give
// back text that is part of the input; a structure renders balanced values
// and its sections never read outside the bytes.
#include "fuzz_check.hpp"
#include "imap/bodystructure.hpp"
#include "imap/fetch_items.hpp"
#include "imap/sequence_set.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::uint64_t highest = size == 0 ? 0 : data[0] % 40;

  if (auto set = imap::parse_seq_set(text, highest)) {
    if (highest == 0) FUZZ_CHECK(set->empty());
    for (const auto& [low, high] : *set) {
      FUZZ_CHECK(low >= 1);
      FUZZ_CHECK(high <= highest);
      if (low <= high) FUZZ_CHECK(imap::in_set(*set, low) && imap::in_set(*set, high));
    }
    FUZZ_CHECK(!imap::in_set(*set, 0));
  }

  auto items = imap::parse_fetch_items(text);
  for (const auto& item : items.body_items) {
    FUZZ_CHECK(item.label.starts_with("BODY[") || item.label.starts_with("RFC822"));
    if (item.partial) FUZZ_CHECK(item.label.ends_with(">"));
    if (const auto* p = std::get_if<imap::section::Part>(&item.section)) {
      FUZZ_CHECK(!p->path.empty() && p->path.size() <= 20);
      for (auto n : p->path) FUZZ_CHECK(n >= 1);
    }
    auto bytes = imap::extract_section(text, item.section);
    if (bytes) FUZZ_CHECK(imap::apply_partial(*bytes, item.partial).size() <= bytes->size());
  }
  auto changed = imap::split_changedsince(text);
  FUZZ_CHECK(changed.items.size() <= text.size());
  if (!changed.since) FUZZ_CHECK(changed.items == text && !changed.vanished);
  auto [rest, unchanged] = imap::split_unchangedsince(text);
  FUZZ_CHECK(rest.size() <= text.size());
  (void)unchanged;

  if (auto s = imap::Structure::parse(text)) {
    auto body = s->body(true);
    FUZZ_CHECK(body.starts_with("(") && body.ends_with(")"));
    auto env = s->envelope();
    FUZZ_CHECK(env.starts_with("(") && env.ends_with(")"));
    for (std::uint32_t n = 1; n <= 3; ++n) {
      if (auto whole = s->section(text, {n}, imap::part_spec::Whole{})) FUZZ_CHECK(whole->size() <= text.size());
      (void)s->section(text, {n, 1}, imap::part_spec::Header{});
      (void)s->section(text, {n}, imap::HeaderFieldsSpec{{"subject"}, true});
    }
  }
  return 0;
}
