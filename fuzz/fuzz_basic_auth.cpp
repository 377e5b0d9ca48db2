// The "Authorization: Basic" header of the self-service API, read before any
// check. Properties: nothing throws; the parts are valid UTF-8 and the user
// name holds no ":"; credentials written for any user name without ":" and
// any password read back as they were.
#include "adminapi/account/auth.hpp"
#include "core/bytes.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvak;
  const std::string_view text = fuzz::as_text(data, size);
  {
    http::Headers h;
    h.set("authorization", std::string(text));
    if (auto parts = adminapi::account::basic_parts(h)) {
      FUZZ_CHECK(core::is_valid_utf8(parts->first) && core::is_valid_utf8(parts->second));
      FUZZ_CHECK(parts->first.find(':') == std::string::npos);
    }
  }
  // Round trip: the input split at its first NUL into user name and password.
  const std::size_t nul = text.find('\0');
  std::string user(text.substr(0, nul));
  std::string password(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1));
  if (user.find(':') == std::string::npos && core::is_valid_utf8(user) && core::is_valid_utf8(password)) {
    http::Headers h;
    h.set("authorization", "Basic " + core::base64_encode(user + ":" + password));
    auto parts = adminapi::account::basic_parts(h);
    FUZZ_CHECK(parts && parts->first == user && parts->second == password);
  }
  return 0;
}
