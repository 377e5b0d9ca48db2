// SASL PLAIN's response as every login path reads it (auth/sasl.hpp):
// decode_auth_plain for the authentication identity and password, and
// plain_authzid_foreign, which refuses a response asking to act as another
// identity before its password is checked.
//
// The first byte chooses the form: the rest of the input as the client's
// response text, or a response built from three pieces of it (authzid,
// authcid, password; the second and third bytes give the first two lengths),
// base64-encoded, with the authorization identity as given, empty, the
// authentication identity itself, or that identity in other ASCII letter
// case.
//
// Properties: a response that does not decode never counts as foreign; a
// built response decodes to its authentication identity and password
// exactly when the three pieces hold no NUL and the two are UTF-8; an empty
// authorization identity, or one equal to the authentication identity in
// any ASCII letter case, is not foreign; a non-empty one that differs from
// it in an ASCII-only response, or one that is not UTF-8, is; blanks around
// the base64 text change nothing.
#include "auth/sasl.hpp"
#include "core/bytes.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace mirvak;

namespace {

bool ascii_only(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Other letter case for some letters, chosen by `pick`.
std::string recase(std::string_view s, std::uint8_t pick) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (!((pick >> (i % 8)) & 1)) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t form = data[0];
  const std::string_view rest = fuzz::as_text(data + 3, size - 3);

  if (form % 5 == 0) {
    // The client's text as it comes.
    const bool foreign = auth::plain_authzid_foreign(rest);
    if (!auth::decode_auth_plain(rest)) FUZZ_CHECK(!foreign);
    return 0;
  }

  const std::size_t zl = std::min<std::size_t>(data[1], rest.size());
  const std::size_t cl = std::min<std::size_t>(data[2], rest.size() - zl);
  std::string authzid(rest.substr(0, zl));
  const std::string authcid(rest.substr(zl, cl));
  const std::string password(rest.substr(zl + cl));
  switch (form % 5) {
    case 1: break;
    case 2: authzid.clear(); break;
    case 3: authzid = authcid; break;
    case 4: authzid = recase(authcid, data[1]); break;
  }
  const std::string raw = authzid + '\0' + authcid + '\0' + password;
  const std::string response = core::base64_encode(raw);
  const bool foreign = auth::plain_authzid_foreign(response);
  FUZZ_CHECK(auth::plain_authzid_foreign(" \t" + response + "\r\n") == foreign);

  auto decoded = auth::decode_auth_plain(response);
  const bool well_formed = authzid.find('\0') == std::string::npos && authcid.find('\0') == std::string::npos &&
                           password.find('\0') == std::string::npos && core::is_valid_utf8(authcid) &&
                           core::is_valid_utf8(password);
  FUZZ_CHECK(decoded.has_value() == well_formed);
  if (!decoded) {
    FUZZ_CHECK(!foreign);
    return 0;
  }
  FUZZ_CHECK(decoded->first == authcid && decoded->second == password);
  if (authzid.empty() || authzid == authcid || form % 5 == 4) FUZZ_CHECK(!foreign);
  if (!authzid.empty() && ascii_only(authzid) && ascii_only(authcid))
    FUZZ_CHECK(foreign == (ascii_lower(authzid) != ascii_lower(authcid)));
  if (!core::is_valid_utf8(authzid)) FUZZ_CHECK(foreign);
  return 0;
}
