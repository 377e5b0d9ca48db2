// The ARC fields of a message from outside, as verify_arc reads them
// before it checks any signature (mailauth/arc_internal.hpp).
//
// Properties: a message without ARC fields (names in any letter case) has
// no result and may be sealed; with ARC fields, a chain has a result
// exactly when it is decided without its signatures; a field without a usable instance number
// leaves the chain unnumbered, failed (or a permanent error beyond
// kMaxArcSets), with no sets, and never sealable; otherwise the sets
// reported are the instances present, ascending, each named by one of the
// ARC fields' i= tags; a chain left to its signatures is numbered 1..n
// without gap, every set whole with each field of its own name, the first
// seal saying cv=none and every later one cv=pass, and n at most
// kMaxArcSets; a chain decided as failed names the reason.
#include "fuzz_check.hpp"
#include "mailauth/arc_internal.hpp"
#include "mailauth/dkim.hpp"

#include <set>
#include <string>

using namespace mirvak;
using namespace mirvak::mailauth;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool arc_name(std::string_view n) {
  return iequal(n, "ARC-Seal") || iequal(n, "ARC-Message-Signature") || iequal(n, "ARC-Authentication-Results");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message = fuzz::as_text(data, size);
  std::size_t body_start = 0;
  const auto fields = detail::header_fields(message, &body_start);
  std::size_t arc_fields = 0;
  for (const auto& f : fields) arc_fields += arc_name(f.name);

  const auto chain = arc_internal::arc_chain(fields);
  const ArcOutcome& out = chain.outcome;
  if (arc_fields == 0) {
    FUZZ_CHECK(chain.decided && out.result == ArcResult::None && out.sets.empty() && out.sealable());
    return 0;
  }
  FUZZ_CHECK(chain.decided == (out.result != ArcResult::None));
  if (out.unnumbered) {
    FUZZ_CHECK(chain.decided && out.sets.empty() && !out.sealable());
    FUZZ_CHECK(out.result == ArcResult::Fail || out.result == ArcResult::PermError);
    return 0;
  }
  // The sets reported: the instances present, ascending.
  std::set<unsigned> seen;
  for (const auto& s : out.sets) {
    FUZZ_CHECK(s.instance >= 1 && s.instance <= kMaxArcSets);
    FUZZ_CHECK(seen.empty() || s.instance > *seen.rbegin());
    seen.insert(s.instance);
  }
  FUZZ_CHECK(!seen.empty());
  FUZZ_CHECK(chain.sets.size() == seen.size());
  for (const auto& [i, set] : chain.sets) {
    FUZZ_CHECK(seen.contains(i));
    // Each field's first tag is i= with this instance's digits.
    for (const auto* f : {set.seal, set.ams, set.aar}) {
      if (!f) continue;
      std::string_view value = f->raw.substr(f->raw.find(':') + 1);
      auto tags = parse_tags(value.substr(0, value.find(';')));
      FUZZ_CHECK(tags && tags->size() == 1 && (*tags)[0].first == "i");
      std::string digits = (*tags)[0].second;
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      FUZZ_CHECK(digits == std::to_string(i));
    }
  }
  if (chain.decided) {
    FUZZ_CHECK(out.result == ArcResult::Fail && !out.reason.empty());
    return 0;
  }
  // Left to the signatures: a whole chain 1..n.
  const unsigned n = *seen.rbegin();
  FUZZ_CHECK(n == seen.size() && n <= kMaxArcSets);
  for (const auto& [i, set] : chain.sets) {
    FUZZ_CHECK(set.seal && set.ams && set.aar);
    FUZZ_CHECK(iequal(set.seal->name, "ARC-Seal"));
    FUZZ_CHECK(iequal(set.ams->name, "ARC-Message-Signature"));
    FUZZ_CHECK(iequal(set.aar->name, "ARC-Authentication-Results"));
  }
  for (const auto& s : out.sets) FUZZ_CHECK(s.cv == (s.instance == 1 ? "none" : "pass"));
  return 0;
}
