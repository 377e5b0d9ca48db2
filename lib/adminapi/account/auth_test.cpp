/*
 * Pins down which Authorization headers basic_parts accepts and how it splits them. Each table row
 * is wrapped into a header set by with_auth and its result compared with the expected pair, or
 * with none for a refusal; no credentials are checked.
 */
#include "adminapi/account/auth.hpp"

#include "core/bytes.hpp"

#include <gtest/gtest.h>

namespace mirvak::adminapi::account {
namespace {

http::Headers with_auth(std::string value) {
  http::Headers h;
  h.add("authorization", std::move(value));
  return h;
}

// Produces the padded standard alphabet that decode_basic expects, so a refused row fails for the
// one defect it adds.
std::string b64(std::string_view s) { return core::base64_encode(s); }

TEST(BasicParts, Table) {
  using Parts = std::optional<std::pair<std::string, std::string>>;
  // An empty password is a valid pair with an empty second half, which differs from std::nullopt.
  struct Case {
    std::string header;
    Parts want;
  } cases[] = {
      {"Basic " + b64("me@x.y:pw"), Parts({"me@x.y", "pw"})},
      {"Basic " + b64("me@x.y:a:b"), Parts({"me@x.y", "a:b"})},  // split at the first colon
      {"Basic " + b64("me@x.y:"), Parts({"me@x.y", ""})},
      {"basic " + b64("me@x.y:pw"), std::nullopt},                // scheme case matters
      {"BASIC " + b64("me@x.y:pw"), std::nullopt},
      {"Basic  " + b64("me@x.y:pw"), std::nullopt},               // no white space tolerated
      {"Basic " + b64("me@x.y:pw") + " ", std::nullopt},
      {"Basic bWVAeC55OnB3ZA", std::nullopt},                     // padding missing
      {"Basic " + b64("no colon"), std::nullopt},
      {"Basic " + b64("me\xFF:pw"), std::nullopt},                // not UTF-8
      {"Basic " + b64("me@x.y:p\xC3\xA9"), Parts({"me@x.y", "p\xC3\xA9"})},
      {"Basic \x80" + b64("me@x.y:pw"), std::nullopt},            // header byte above 0x7E
      {"Bearer abc", std::nullopt},
  };
  // The header is printed on a mismatch, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(basic_parts(with_auth(c.header)), c.want) << c.header;
  // No header at all must give none, just like a malformed one.
  EXPECT_EQ(basic_parts(http::Headers{}), std::nullopt);
}

}  // namespace
}  // namespace mirvak::adminapi::account
