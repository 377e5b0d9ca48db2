// The clamd reply grammar: reading one zero-ended reply, the INSTREAM
// verdict and the VERSION answer.
//
// Properties: a reply read is at most 4096 bytes and is valid UTF-8 without
// surrounding blanks; every text the system keeps from the scanner (a
// signature name, an engine refusal, the engine version) is at most 120
// printable ASCII characters without surrounding blanks; a detection always
// has a name; sanitise is idempotent.
#include "fuzz_check.hpp"
#include "links/clamd.hpp"

#include "core/unicode.hpp"

#include <variant>

using namespace mirvak;

namespace {

void check_kept(std::string_view s) {
  FUZZ_CHECK(s.size() <= 120);
  for (unsigned char c : s) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  FUZZ_CHECK(s.empty() || (s.front() != ' ' && s.back() != ' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto reply = links::read_reply_bytes(bytes);
  std::string text(bytes);
  if (reply) {
    FUZZ_CHECK(core::is_valid_utf8(*reply));
    FUZZ_CHECK(reply->size() <= 4096 * 3);  // invalid bytes become U+FFFD
    text = *reply;
  } else {
    FUZZ_CHECK(!reply.error().empty());
  }
  auto verdict = links::parse_instream_reply(text);
  if (verdict) {
    if (const auto* hit = std::get_if<links::Infected>(&*verdict)) {
      FUZZ_CHECK(!hit->signature.empty());
      check_kept(hit->signature);
    }
  } else {
    const links::Unavailable& why = verdict.error();
    FUZZ_CHECK(why.kind == links::Unavailable::Kind::Protocol || why.kind == links::Unavailable::Kind::EngineError);
    if (why.kind == links::Unavailable::Kind::EngineError) check_kept(why.detail);
    FUZZ_CHECK(!why.message().empty());
  }
  if (auto version = links::parse_version(text)) {
    FUZZ_CHECK(!version->engine.empty());
    check_kept(version->engine);
  }
  const std::string clean = links::sanitise(bytes);
  check_kept(clean);
  FUZZ_CHECK(links::sanitise(clean) == clean);
  return 0;
}
