// Message flag lists (store/mailboxes/flags.hpp) and the flag filter of a user's rights
// (store/mailboxes/acl.hpp FlagPolicy), on stored flag texts and on client lists.
//
// Properties: a list that passes validation joins to a stored text that
// splits back into the same list; split names are never empty and never hold
// white space; the filter with every permission keeps the stored bytes, and
// with fewer keeps only names the policy permits, each one a split name.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "store/mailboxes/acl.hpp"
#include "store/mailboxes/flags.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stored = fuzz::as_text(data, size);

  const std::vector<std::string> names = store::split_flags(stored);
  for (const std::string& name : names) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(core::split_white_space(name).size() == 1);
  }

  // The stored text read as a client's list: one name per line.
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t nl = stored.find('\n', start);
    if (nl == std::string_view::npos) nl = stored.size();
    list.emplace_back(stored.substr(start, nl - start));
    start = nl + 1;
  }
  if (store::validate_flags(list)) {
    FUZZ_CHECK(store::split_flags(store::join_flags(list)) == list);
  }
  if (store::validate_flags(names)) {
    FUZZ_CHECK(store::split_flags(store::join_flags(names)) == names);
  }

  for (std::uint16_t bits : {std::uint16_t{0}, std::uint16_t{store::Rights::kSeen},
                             std::uint16_t{store::Rights::kWrite | store::Rights::kDeleteMsg},
                             store::Rights::kAll}) {
    const auto policy = store::FlagPolicy::from_rights(store::Rights(bits));
    const std::string kept = policy.filter_stored(stored);
    if (policy.all()) {
      FUZZ_CHECK(kept == stored);
      continue;
    }
    const std::string lossy = core::decode_utf8_lossy(stored);
    const auto pieces = core::split_white_space(lossy);
    for (const std::string& name : store::split_flags(kept)) {
      FUZZ_CHECK(policy.permits(name));
      FUZZ_CHECK(std::find(pieces.begin(), pieces.end(), name) != pieces.end());
    }
    const auto filtered = policy.filter(names);
    for (const std::string& name : filtered) FUZZ_CHECK(policy.permits(name));
  }
  return 0;
}
