// Bodies of the self-service account API read before any store work: the
// unauthenticated POST /signup (its fields checked as the route checks them
// before the invitation is looked at) and PUT /account/rules (the simple
// rules turned into the live Sieve script).
//
// Input: one byte choosing the body, then its JSON text.
//
// Properties: an accepted sign-up has a local part of letters, digits, ".",
// "-" and "_", 1 to 64 bytes, no punctuation at either end and no "..", a
// recovery address (when one) with one "@", at most 254 bytes and no blank,
// CR, LF or NUL, a display name of at most 120 characters that begins the
// trimmed one given; a refusal is a 400 with its reason. Rules that pass
// validate() give a script that the Sieve parser takes (or none when they
// ask for nothing), and that reads back to the same rules: the vacation
// message, subject and days, the forwarding addresses in order (each once)
// and whether a copy is kept.
#include "adminapi/account/autoreply.hpp"
#include "adminapi/account/signup.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "http/router.hpp"
#include "sieve/script.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace mirvak;

namespace {

void signup(std::string_view text) {
  auto body = core::from_json<adminapi::account::SignupBody>(text);
  if (!body) return;
  auto r = adminapi::account::check_signup(*body);
  if (!r) {
    FUZZ_CHECK(r.error().status == 400);
    return;
  }
  const std::string& local = r->local_part;
  FUZZ_CHECK(!local.empty() && local.size() <= 64);
  for (char c : local)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_');
  FUZZ_CHECK(local.front() != '.' && local.front() != '-' && local.front() != '_');
  FUZZ_CHECK(local.back() != '.' && local.back() != '-' && local.back() != '_');
  FUZZ_CHECK(local.find("..") == std::string::npos);
  const std::string& rec = r->recovery_address;
  if (!rec.empty()) {
    FUZZ_CHECK(std::count(rec.begin(), rec.end(), '@') == 1 && rec.front() != '@');
    FUZZ_CHECK(rec.size() <= 254);
    FUZZ_CHECK(rec.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string::npos);
  }
  std::size_t chars = 0;
  for (unsigned char c : r->display_name)
    if ((c & 0xc0) != 0x80) ++chars;
  FUZZ_CHECK(chars <= 120);
  FUZZ_CHECK(core::trim_white_space(body->display_name).starts_with(r->display_name));
}

void rules(std::string_view text) {
  auto body = core::from_json<adminapi::autoreply::Rules>(text);
  if (!body) return;
  const auto& in = *body;
  if (in.validate()) return;
  const std::string script = in.to_sieve();
  if (!in.vacation_enabled && in.forward_to.empty()) {
    FUZZ_CHECK(script.empty());
    return;
  }
  FUZZ_CHECK(sieve::parse(script).has_value());
  const auto back = adminapi::autoreply::Rules::from_sieve(script);
  FUZZ_CHECK(!back.custom);
  // A redirect to an address already redirected to is done once (RFC 5228 4.2).
  std::vector<std::string> once;
  for (const auto& a : in.forward_to)
    if (std::find(once.begin(), once.end(), a) == once.end()) once.push_back(a);
  FUZZ_CHECK(back.forward_to == once);
  FUZZ_CHECK(back.forward_keep_copy == (in.forward_to.empty() || in.forward_keep_copy));
  FUZZ_CHECK(back.vacation_enabled == in.vacation_enabled);
  if (in.vacation_enabled) {
    FUZZ_CHECK(back.vacation_message == in.vacation_message);
    if (!core::trim_white_space(in.vacation_subject).empty()) FUZZ_CHECK(back.vacation_subject == in.vacation_subject);
    if (in.vacation_days != 0) FUZZ_CHECK(back.vacation_days == in.vacation_days);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0: signup(text); break;
    default: rules(text); break;
  }
  return 0;
}
