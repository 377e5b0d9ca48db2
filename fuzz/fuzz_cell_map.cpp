// The cell map as peers publish it: the map document, its records, and the
// recipient digest with its base64 codec.
//
// Properties: a document or record that reads writes a text that reads back
// to the same text; the lenient base64 reader gives bytes whose encoding
// reads back to them; a digest built from lines of the input contains every
// one of them.
#include "cells/digest.hpp"
#include "cells/records.hpp"
#include "cells/snapshot.hpp"
#include "fuzz_check.hpp"

#include <string>
#include <vector>

using namespace mirvak;
using namespace mirvak::cells;

namespace {

template <class R>
void round_trip(std::string_view text) {
  auto rec = R::decode(text);
  if (!rec) return;
  const std::string once = rec->encode();
  auto back = R::decode(once);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->encode() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  round_trip<cellfeed::MapSnapshot>(text);
  round_trip<CellRecord>(text);
  round_trip<Binding>(text);
  round_trip<PauseRecord>(text);
  round_trip<AuditEntry>(text);
  round_trip<RecipientDigest>(text);

  if (auto bytes = b64::decode(text)) {
    FUZZ_CHECK(b64::decode(b64::encode(*bytes)) == *bytes);
    FUZZ_CHECK(bytes->size() <= text.size());
  }
  FUZZ_CHECK(b64::decode(b64::encode(text)) == std::string(text));

  if (size <= 4096) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= text.size() && lines.size() < 64) {
      const auto nl = text.find('\n', at);
      lines.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    auto d = RecipientDigest::build("c", lines, 1);
    for (const auto& l : lines) FUZZ_CHECK(d.may_contain(l));
    FUZZ_CHECK(classify(d, lines.front(), true, 1, 0) == RecipientVerdict::Possible);
  }
  return 0;
}
