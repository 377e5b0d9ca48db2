// DAV request bodies (dav/xml.hpp).
//
// Properties: parsing is deterministic; a refusal has a message; a request
// keeps the limits (hrefs, text-match text, time-zone text); component names
// are upper-case and distinct.
#include "dav/xml.hpp"
#include "fuzz_check.hpp"

#include <algorithm>

using namespace mirvak;
using namespace mirvak::dav;

namespace {

// Counts the nodes of the subtree, n itself included, and checks depth and text size on the way
// down. A root with one child that has one child is seen at depths 0, 1 and 2 and gives 3.
std::size_t check_filter(const FilterNode& n, std::size_t depth) {
  FUZZ_CHECK(depth <= kMaxDepth);
  FUZZ_CHECK(n.text.size() <= kMaxTextMatchBytes);
  std::size_t count = 1;
  for (const auto& c : n.children) count += check_filter(c, depth + 1);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  auto r = parse_request(body);
  auto again = parse_request(body);
  // Both results must hold the same alternative before the messages are compared: std::get on the
  // second one would throw if only the first were a refusal.
  FUZZ_CHECK(r.index() == again.index());
  if (auto* e = std::get_if<DavXmlError>(&r)) {
    FUZZ_CHECK(!e->message.empty());
    FUZZ_CHECK(std::get<DavXmlError>(again).message == e->message);
    return 0;
  }
  const auto& req = std::get<DavRequest>(r);
  if (auto* m = std::get_if<Multiget>(&req)) FUZZ_CHECK(m->hrefs.size() <= kMaxHrefs);
  if (auto* q = std::get_if<Query>(&req)) {
    // The limit is on the whole tree, root included, not on each level.
    FUZZ_CHECK(check_filter(q->filter.root, 0) <= kMaxElements);
    if (q->timezone) FUZZ_CHECK(q->timezone->size() <= kMaxTimezoneBytes);
  }
  if (auto* mk = std::get_if<MakeCollection>(&req)) {
    for (const auto& c : mk->components) {
      FUZZ_CHECK(!c.empty());
      FUZZ_CHECK(std::none_of(c.begin(), c.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }));
      // c is itself in the list, so a distinct name counts 1 and a repeated one 2 or more.
      FUZZ_CHECK(std::count(mk->components.begin(), mk->components.end(), c) == 1);
    }
  }
  return 0;
}
