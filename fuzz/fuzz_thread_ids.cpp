// The threading identifiers of a delivered message: Message-ID,
// In-Reply-To and References read from outside headers. Properties: nothing
// throws; every identifier is 1..512 bytes without blanks or line breaks,
// distinct, at most the stated counts.
#include "fuzz_check.hpp"
#include "store/write/threads.hpp"

#include <set>

namespace {

void check_id(const std::string& id) {
  FUZZ_CHECK(!id.empty() && id.size() <= mirvak::store::thread::kMaxIdBytes);
  for (char c : id) FUZZ_CHECK(c != ' ' && c != '\t' && c != '\r' && c != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvak::store::thread;
  const std::string_view text = mirvak::fuzz::as_text(data, size);
  for (bool bare : {false, true}) {
    const auto ids = ids_in(text, bare);
    FUZZ_CHECK(ids.size() <= kMaxIdsPerValue);
    std::set<std::string> seen;
    for (const auto& id : ids) {
      check_id(id);
      FUZZ_CHECK(seen.insert(id).second);
    }
  }
  const auto m = extract_ids(text);
  if (m.message_id) check_id(*m.message_id);
  FUZZ_CHECK(m.parents.size() <= kMaxParents);
  std::set<std::string> seen;
  for (const auto& p : m.parents) {
    check_id(p);
    FUZZ_CHECK(seen.insert(p).second);
  }
  return 0;
}
