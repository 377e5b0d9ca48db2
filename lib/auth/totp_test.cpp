/*
 * Checks the second-factor functions against published values, the external oathtool program and
 * their own round trips, then does the same for application passwords, scopes and session tokens.
 * Where a standard gives the answer, the expected value comes from it. Elsewhere a freshly
 * generated secret is reshaped (case, separators, length, one changed character) and each form
 * must be accepted, refused or hashed alike. The cases share no state and can run in any order.
 * Generated secrets differ from run to run, so those assertions have to hold for whatever the
 * generators return.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "admin/credentials/secrets.hpp"
#include "auth/totp.hpp"
#include "core/bytes.hpp"

namespace mirvak::auth {
namespace {

// Runs the command through the shell and returns its standard output without trailing line ends. A
// pipe that cannot be opened and a command that prints nothing both give an empty string, and the
// exit status is dropped, so a caller has to check the shape of the answer.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Totp, HotpMatchesTheReferenceValues) {
  // RFC 4226 appendix D.
  const std::uint32_t want[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(totp::hotp("12345678901234567890", i, 6), want[i]) << i;
  // Zero digits means a remainder modulo 10^0 = 1, which leaves 0 as the one possible value.
  EXPECT_EQ(totp::hotp("12345678901234567890", 0, 0), 0u);
}

TEST(Totp, CodesAgreeWithOathtool) {
  for (int round = 0; round < 3; ++round) {
    const std::string secret = totp::generate_secret();
    const std::string b32 = totp::base32_encode(secret);
    // 20 bytes are 160 bits, which is exactly 32 characters of 5 bits, so nothing is left over to
    // pad.
    ASSERT_EQ(b32.size(), 32u);
    // The first two times are the last second of their step: 59 / 30 gives step 1, and step 2
    // begins at 60. The third moves with the round.
    for (std::uint64_t t : {59ull, 1111111109ull, 2000000000ull + round * 7777}) {
      const std::string code = shell("oathtool --totp -b " + b32 + " -N @" + std::to_string(t));
      ASSERT_EQ(code.size(), 6u) << "oathtool did not answer";
      // The code is split by a space because verify has to drop such characters. A last step of 0
      // leaves the whole window open.
      auto v = totp::verify(secret, code.substr(0, 3) + " " + code.substr(3), t, 0);
      EXPECT_TRUE(v.accepted) << t;
      EXPECT_EQ(v.step, t / 30);
    }
  }
}

TEST(Totp, WindowAndReplay) {
  const std::string secret = "12345678901234567890";
  const std::uint64_t now = 1700000000;
  const std::uint64_t step = now / 30;
  // The zero padding matters: a value such as 7081 must be typed as "007081" to have six digits.
  auto code = [&](std::uint64_t s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", totp::hotp(secret, s, 6));
    return std::string(buf);
  };
  EXPECT_TRUE(totp::verify(secret, code(step - 1), now, 0).accepted);
  EXPECT_TRUE(totp::verify(secret, code(step + 1), now, 0).accepted);
  // The secret and the time are fixed, so a chance match between the codes of two steps cannot
  // make these checks fail now and then.
  EXPECT_FALSE(totp::verify(secret, code(step + 2), now, 0).accepted);
  EXPECT_FALSE(totp::verify(secret, code(step - 2), now, 0).accepted);
  // Once a step was accepted, it and every step below it are refused.
  EXPECT_FALSE(totp::verify(secret, code(step), now, step).accepted);
  EXPECT_FALSE(totp::verify(secret, code(step - 1), now, step).accepted);
  // The last accepted step is a floor and does not close the window: the next step still passes.
  EXPECT_TRUE(totp::verify(secret, code(step + 1), now, step).accepted);
  // Five digits and seven digits are both refused; the count must be six after other characters
  // are dropped.
  EXPECT_FALSE(totp::verify(secret, code(step).substr(1), now, 0).accepted);
  EXPECT_FALSE(totp::verify(secret, code(step) + "1", now, 0).accepted);
  EXPECT_TRUE(totp::verify(secret, code(step).substr(0, 3) + "-" + code(step).substr(3), now, 0).accepted);
  // Step 0 can never be accepted and negative steps are never tried.
  EXPECT_FALSE(totp::verify(secret, code(0), 10, 0).accepted);
}

TEST(Totp, Base32AndUri) {
  EXPECT_EQ(totp::base32_encode("f"), "MY");
  EXPECT_EQ(totp::base32_encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(totp::base32_decode("mzxw 6ytb-oi=="), "foobar");
  // 0, 1, 8 and 9 are outside the alphabet. The last text ends in a two-byte UTF-8 letter, so
  // bytes above 0x7F must be refused too and not skipped.
  for (const char* bad : {"MZ0", "MZ1", "MZ8", "MZ9", "MZ\xc3\xa9"}) EXPECT_FALSE(totp::base32_decode(bad)) << bad;
  EXPECT_EQ(totp::otpauth_uri("mail.example.org", "a b@example.org", "foobar"),
            "otpauth://totp/mail.example.org:a%20b@example.org?secret=MZXW6YTBOI&issuer=mail.example.org"
            "&algorithm=SHA1&digits=6&period=30");
  // A colon divides issuer from account in the label, so a colon inside either has to appear as
  // %3A.
  EXPECT_EQ(totp::otpauth_uri("x:y", "a:b", ""), "otpauth://totp/x%3Ay:a%3Ab?secret=&issuer=x%3Ay&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(totp::issuer_from_base_url("https://mail.example.org"), "mail.example.org");
  EXPECT_EQ(totp::issuer_from_base_url(std::nullopt), "Quorvel");
}

TEST(Totp, RecoveryCodesAndSealing) {
  const std::string code = totp::generate_recovery_code();
  ASSERT_EQ(code.size(), 11u);
  EXPECT_EQ(code[5], '-');
  std::string upper = code;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(totp::recovery_hash(upper), totp::recovery_hash(code));
  EXPECT_EQ(totp::recovery_hash(code.substr(0, 5) + code.substr(6)), totp::recovery_hash(code));
  EXPECT_NE(totp::recovery_hash("aaaaa-aaaaa"), totp::recovery_hash("aaaaa-aaaab"));

  const std::string key(32, 'k');
  const std::string sealed = totp::seal_secret(key, "acct-1", "12345678901234567890");
  EXPECT_EQ(sealed.find("12345678901234567890"), std::string::npos);
  EXPECT_EQ(totp::open_secret(key, "acct-1", sealed), "12345678901234567890");
  EXPECT_FALSE(totp::open_secret(key, "acct-2", sealed));            // bound to the account
  EXPECT_FALSE(totp::open_secret(std::string(32, 'x'), "acct-1", sealed));
  // The nonce is drawn anew for each call, so sealing the same secret twice gives different texts.
  EXPECT_NE(totp::seal_secret(key, "acct-1", "s"), totp::seal_secret(key, "acct-1", "s"));
}

TEST(Secrets, ApplicationPasswords) {
  const std::string s = admin::apppw::generate_secret();
  ASSERT_EQ(s.size(), 24u);
  EXPECT_TRUE(admin::apppw::looks_like_secret(s));
  std::string compact, upper, dashed;
  for (char c : s)
    if (c != ' ') compact.push_back(c);
  for (char c : s) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (char c : s) dashed.push_back(c == ' ' ? '-' : c);
  for (const auto& form : {compact, upper, dashed}) {
    EXPECT_TRUE(admin::apppw::looks_like_secret(form)) << form;
    EXPECT_EQ(admin::apppw::secret_hash(form), admin::apppw::secret_hash(s)) << form;
  }
  std::string changed = compact;
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  EXPECT_NE(admin::apppw::secret_hash(changed), admin::apppw::secret_hash(s));
  EXPECT_FALSE(admin::apppw::looks_like_secret(compact.substr(1)));
  EXPECT_FALSE(admin::apppw::looks_like_secret(compact + "a"));
  // Look-alike characters are refused in both cases, not mapped to the character they resemble.
  for (char bad : {'0', '1', 'i', 'l', 'o', 'I', 'L', 'O'}) {
    std::string t = compact;
    t[3] = bad;
    EXPECT_FALSE(admin::apppw::looks_like_secret(t)) << bad;
  }
  // The id is the first four bytes in hex, so 0x99 does not show. The explicit length keeps the
  // leading zero byte from ending the string.
  EXPECT_EQ(admin::apppw::app_password_id(std::string("\x00\x0a\xff\x10\x99", 5)), "000aff10");
  EXPECT_EQ(admin::apppw::parse_scope(" Calendar "), admin::AppScope::Calendar);
  EXPECT_EQ(admin::apppw::parse_scope("contacts"), admin::AppScope::Contacts);
  EXPECT_EQ(admin::apppw::parse_scope("DAV"), admin::AppScope::Dav);
  // Each scope opens what it names; "dav" both kinds; discovery takes any DAV scope.
  using S = admin::AppScope;
  EXPECT_TRUE(admin::scope_admits(S::Calendar, S::Calendar));
  EXPECT_FALSE(admin::scope_admits(S::Calendar, S::Contacts));
  EXPECT_FALSE(admin::scope_admits(S::Contacts, S::Calendar));
  EXPECT_TRUE(admin::scope_admits(S::Dav, S::Calendar));
  EXPECT_TRUE(admin::scope_admits(S::Dav, S::Contacts));
  EXPECT_TRUE(admin::scope_admits(S::Calendar, S::Dav));
  EXPECT_TRUE(admin::scope_admits(S::Contacts, S::Dav));
  EXPECT_FALSE(admin::scope_admits(S::Mail, S::Dav));
  EXPECT_FALSE(admin::scope_admits(S::Calendar, S::Mail));
  EXPECT_EQ(admin::apppw::parse_scope("MAIL"), admin::AppScope::Mail);
  EXPECT_FALSE(admin::apppw::parse_scope("imap"));
  EXPECT_FALSE(admin::apppw::parse_scope(""));
}

TEST(Secrets, SessionTokens) {
  const std::string t = admin::session::generate_token();
  EXPECT_TRUE(admin::session::looks_like_session_token(t));
  EXPECT_FALSE(admin::session::looks_like_session_token(" " + t));
  EXPECT_FALSE(admin::session::looks_like_session_token(t.substr(1)));
  EXPECT_FALSE(admin::session::looks_like_session_token(t + "a"));
  for (char bad : {'l', 'I', 'O', '0', '1', '-'}) {
    std::string u = t;
    u[10] = bad;
    EXPECT_FALSE(admin::session::looks_like_session_token(u)) << bad;
  }
  // The shape check refuses surrounding white space, while the hash ignores it.
  EXPECT_EQ(admin::session::session_hash(" " + t + "\n"), admin::session::session_hash(t));
  EXPECT_EQ(admin::session::session_hash(t).size(), 32u);
}

}  // namespace
}  // namespace mirvak::auth
