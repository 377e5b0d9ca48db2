// Sieve scripts (sieve/script.hpp) and their evaluation (sieve/eval.hpp)
// against a message view (sieve/message.hpp).
//
// The input is a script, optionally followed by two NUL bytes and a raw
// message. Properties: parsing is deterministic; a parsed script evaluates
// without crashing, and its outcome is consistent: a keep outcome files only
// into "INBOX" and forwards nothing, a discard files and forwards nothing,
// there are at most eight forwarding addresses and each one and each mailbox
// passes the checks a literal would have to pass. A refusal names a line of
// the script. The view counts every byte
// of the message and its body is a piece of it.
#include "fuzz_check.hpp"
#include "sieve/eval.hpp"
#include "sieve/message.hpp"
#include "sieve/script.hpp"

#include <algorithm>
#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::string_view script = input;
  std::string_view raw =
      "From: Someone <a+b@example.com>\r\nTo: me@example.org\r\nSubject: Hello there\r\n"
      "Date: Tue, 3 Mar 2026 07:05:00 +0530\r\n\r\nThe body text.\r\n";
  if (const auto cut = input.find(std::string_view("\0\0", 2)); cut != std::string_view::npos) {
    script = input.substr(0, cut);
    raw = input.substr(cut + 2);
  }

  const auto first = sieve::parse(script);
  const auto again = sieve::parse(script);
  FUZZ_CHECK(first.has_value() == again.has_value());
  if (!first) {
    FUZZ_CHECK(first.error() == again.error());
    FUZZ_CHECK(!first.error().empty());
    // The located form gives the same message and a line of the script.
    const auto located = sieve::parse_located(script);
    FUZZ_CHECK(!located && located.error().message == first.error());
    const auto lines = static_cast<std::size_t>(std::count(script.begin(), script.end(), '\n')) + 1;
    FUZZ_CHECK(located.error().line >= 1 && located.error().line <= lines);
  }

  sieve::MessageCtx msg = sieve::MessageCtx::from_raw(raw, "sender@example.net");
  FUZZ_CHECK(msg.size == raw.size());
  FUZZ_CHECK(msg.body.size() <= raw.size());
  FUZZ_CHECK(msg.body.empty() || (msg.body.data() >= raw.data() &&
                                  msg.body.data() + msg.body.size() <= raw.data() + raw.size()));
  if (!first) return 0;

  msg.envelope_recipient = "me+detail@example.org";
  msg.text = "decoded text";
  (void)first->includes();
  (void)first->needs_body_text();
  sieve::Includes includes;
  includes.insert("self", false, *first);
  const sieve::Outcome out = sieve::eval_with(*first, msg, includes);
  FUZZ_CHECK(out.redirects.size() <= sieve::kMaxRedirects);
  if (!out.explicit_) {
    FUZZ_CHECK(out.mailboxes.size() == 1 && out.mailboxes[0] == "INBOX");
    FUZZ_CHECK(out.redirects.empty());
    FUZZ_CHECK(!out.discarded);
  }
  if (out.discarded) FUZZ_CHECK(out.mailboxes.empty() && out.redirects.empty());
  for (const auto& r : out.redirects) FUZZ_CHECK(sieve::validate_redirect_address(r).has_value());
  for (const auto& m : out.mailboxes) FUZZ_CHECK(sieve::validate_mailbox(m).has_value());
  (void)sieve::Vacation::suppressed(msg);
  return 0;
}
