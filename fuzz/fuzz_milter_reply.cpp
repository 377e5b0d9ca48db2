// The milter client's decoders on arbitrary bytes from a filter.
//
// Properties: the first byte is taken as a response code and the rest as its
// payload; decoding either gives a response whose texts are valid UTF-8 or an
// error with a non-empty message; option answers that decode only ever keep
// offered actions and protocol bits; header splitting gives a body that is a
// suffix of the message and valid UTF-8 field texts.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "milter/proto.hpp"

#include <variant>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  if (!bytes.empty()) {
    auto got = milter::decode_response(bytes[0], bytes.substr(1));
    if (got) {
      std::visit(
          [](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, milter::response::ReplyCode>) FUZZ_CHECK(core::is_valid_utf8(r.text));
            if constexpr (std::is_same_v<R, milter::response::AddHeader> ||
                          std::is_same_v<R, milter::response::InsertHeader>) {
              FUZZ_CHECK(core::is_valid_utf8(r.name));
              FUZZ_CHECK(core::is_valid_utf8(r.value));
            }
            if constexpr (std::is_same_v<R, milter::response::Quarantine>) FUZZ_CHECK(core::is_valid_utf8(r.reason));
          },
          *got);
    } else {
      FUZZ_CHECK(!got.error().message().empty());
      FUZZ_CHECK(!got.error().kind_word().empty());
    }
  }
  if (auto n = milter::decode_optneg(bytes)) {
    FUZZ_CHECK(n->version <= milter::kVersion);
    FUZZ_CHECK((n->actions & ~milter::kOfferedActions) == 0);
    FUZZ_CHECK((n->protocol & ~milter::OFFERED_PROTOCOL) == 0);
  }
  auto split = milter::split_headers(bytes);
  FUZZ_CHECK(split.body.size() <= bytes.size());
  FUZZ_CHECK(split.body.data() + split.body.size() == bytes.data() + bytes.size() || split.body.empty());
  for (const auto& [name, value] : split.headers) {
    FUZZ_CHECK(core::is_valid_utf8(name));
    FUZZ_CHECK(core::is_valid_utf8(value));
  }
  return 0;
}
