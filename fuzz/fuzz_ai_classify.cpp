// The classifier's readers on arbitrary bytes: a model server's response, a
// model's answer, and a stored message's features with the heuristic and the
// prompt built from them.
//
// Properties: an answer read from a response is valid UTF-8 with no white
// space at either end; a category read from an answer reads back from its
// own name; features stay within their bounds (200 and 400 characters, 6
// list headers of 120 characters, a body from at most 16384 bytes) and are
// valid UTF-8; the prompt keeps its markers and its bound whatever the input.
#include "ai/classify.hpp"
#include "ai/transport.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "msa/classify_features.hpp"

using namespace mirvak;

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); ++n) at += core::decode_utf8_one(s.substr(at)).length;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  if (auto answer = ai::transport::read_response(bytes)) {
    FUZZ_CHECK(core::is_valid_utf8(*answer));
    FUZZ_CHECK(core::trim_white_space(*answer) == *answer);
  }

  if (auto category = ai::classify::Category::parse(bytes)) {
    auto again = ai::classify::Category::parse(category->name());
    FUZZ_CHECK(again && *again == *category);
  }

  const msa::classify::MailFeatures f = msa::classify::features(bytes);
  FUZZ_CHECK(core::is_valid_utf8(f.from) && chars(f.from) <= 200);
  FUZZ_CHECK(core::is_valid_utf8(f.subject) && chars(f.subject) <= 400);
  FUZZ_CHECK(core::is_valid_utf8(f.body) && f.body.size() <= 3 * 16384);
  FUZZ_CHECK(f.list_headers.size() <= 6);
  for (const auto& [name, value] : f.list_headers) {
    FUZZ_CHECK(core::is_valid_utf8(name) && core::is_valid_utf8(value) && chars(value) <= 120);
  }

  ai::classify::MailFeatures view{f.subject, f.from, f.body, {}, 0};
  for (const auto& [name, value] : f.list_headers) view.headers.emplace_back(name, value);
  FUZZ_CHECK(!ai::classify::heuristic(view).name().empty());
  const std::string prompt = ai::classify::prompt(view);
  FUZZ_CHECK(prompt.find("-----BEGIN EMAIL-----\nFrom: ") != std::string::npos);
  FUZZ_CHECK(prompt.ends_with("\n-----END EMAIL-----\n"));
  FUZZ_CHECK(prompt.size() <= 400 + 200 + 300 + 6 * (40 + 120 + 3) + 2000 + 64);
  return 0;
}
