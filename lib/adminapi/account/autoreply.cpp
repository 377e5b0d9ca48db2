// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/account/autoreply.hpp"

#include "adminapi/account/auth.hpp"
#include "adminapi/account/frame.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "sieve/eval.hpp"
#include "sieve/message.hpp"
#include "sieve/script.hpp"

#include <algorithm>

namespace mirvak::adminapi::autoreply {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kTarget = "mirvak_admin::autoreply";
// The refusal texts in Rules::validate spell out this limit and the ones below as digits, so a
// changed number has to be changed there too.
constexpr std::size_t kMaxMessageChars = 4096;
constexpr std::size_t kMaxSubjectChars = 200;
constexpr std::uint32_t kMaxDays = 365;
constexpr std::size_t kMaxForwards = 5;
constexpr std::size_t kMaxMessageBytes = 8192;  // the filter's limit on a vacation reason

// Characters (Unicode scalar values) of a UTF-8 text: bytes that do not
// continue a sequence.
std::size_t chars(std::string_view s) {
  // A continuation byte has the top bits 10, so masking with 0xC0 gives 0x80. "é" is C3 A9: C3
  // masks to C0 and counts, A9 masks to 80 and does not, which makes one character.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// Backslashes doubled first, then a backslash before every double quote.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // One pass over the input is enough, because an added backslash goes to `out` and is never
    // examined again. The three characters a\" become a\\\", and so neither character can end the
    // quoted Sieve string early.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Stops at the first violation, so a caller learns of one problem at a time. Lengths and days are
// checked even while the vacation reply is off; only the need for a message depends on the switch.
std::optional<std::string> Rules::validate() const {
  if (vacation_enabled && blank(vacation_message)) return "an auto-reply needs a message";
  // Characters and bytes are limited separately: 4096 two-byte characters are exactly 8192 bytes
  // and pass both tests, while 4096 three-byte ones are 12288 bytes and fail the second.
  if (chars(vacation_message) > kMaxMessageChars) return "the message is longer than 4096 characters";
  // The filter's own limit is in bytes: 4096 characters outside ASCII can exceed it.
  if (vacation_message.size() > kMaxMessageBytes)
    return "the message is longer than 8192 bytes (characters outside ASCII take two to four)";
  if (chars(vacation_subject) > kMaxSubjectChars) return "the subject is longer than 200 characters";
  // Zero is accepted and means that no interval was chosen; to_sieve then writes no :days.
  if (vacation_days > kMaxDays) return "days must be 365 or fewer";
  if (forward_to.size() > kMaxForwards) return "at most 5 forwarding addresses";
  for (const std::string& a : forward_to) {
    // A forward is a RCPT TO of its own: an SMTP mailbox, and one the rules'
    // redirect command can carry (no quoted local part).
    if (!core::valid_mailbox(a) || a.find_first_of("\"\\") != std::string::npos)
      return core::env::debug_quote(a) + " is not a usable forwarding address";
    // "${" starts a variable in a Sieve script that uses them: kept out, so
    // that the forward means the same in any script it is copied into.
    if (a.find("${") != std::string::npos)
      return core::env::debug_quote(a) + " is not a usable forwarding address: it holds \"${\"";
    // The filter's own address rule, so that whatever passes here also parses.
    if (auto usable = sieve::validate_redirect_address(a); !usable)
      return core::env::debug_quote(a) + " is not a usable forwarding address: " + usable.error();
  }
  return std::nullopt;
}

std::string Rules::to_sieve() const {
  if (!vacation_enabled && forward_to.empty()) return {};
  std::string out(kRulesHeader);
  out += '\n';
  if (vacation_enabled) out += "require [\"vacation\"];\n";
  for (const std::string& a : forward_to) out += "redirect \"" + escape(a) + "\";\n";
  // A redirect cancels Sieve's implicit keep, so the copy has to be asked for. Without forwards
  // the implicit keep still applies, and the flag leaves no trace in the script.
  if (!forward_to.empty() && forward_keep_copy) out += "keep;\n";
  if (vacation_enabled) {
    out += "vacation";
    // Leaving the tag out hands the choice of interval to the filter.
    if (vacation_days != 0) out += " :days " + std::to_string(vacation_days);
    if (!blank(vacation_subject)) out += " :subject \"" + escape(vacation_subject) + "\"";
    out += " \"" + escape(vacation_message) + "\";\n";
  }
  return out;
}

// Runs the script on the probe message and reads the rules from what it would do, instead of
// matching its text. The text itself is kept in `script` in every case, so even a custom filter
// can be shown. Blank text means the default rules and is not custom.
Rules Rules::from_sieve(std::string_view text) {
  Rules r;
  r.script = std::string(text);
  if (blank(text)) return r;
  // The header marks a script as the form's own. Changing kRulesHeader would turn the scripts
  // already stored with the old one into custom filters.
  if (text.find(kRulesHeader) == std::string_view::npos) {
    r.custom = true;
    return r;
  }
  auto script = sieve::parse(text);
  if (!script) {
    r.custom = true;
    return r;
  }
  const sieve::MessageCtx msg = sieve::MessageCtx::from_raw(kProbeMessage, kProbeSender);
  const sieve::Outcome outcome = sieve::eval(*script, msg);
  r.forward_to = outcome.redirects;
  // Delivery to INBOX is the sign of a kept copy: `redirect` followed by `keep;` files the probe
  // there, while `redirect` alone does not.
  r.forward_keep_copy = std::find(outcome.mailboxes.begin(), outcome.mailboxes.end(), "INBOX") != outcome.mailboxes.end();
  if (outcome.vacation) {
    r.vacation_enabled = true;
    r.vacation_message = outcome.vacation->reason;
    r.vacation_subject = outcome.vacation->subject.value_or("");
    r.vacation_days = outcome.vacation->days;
  }
  return r;
}

// The member names must match those in json_fields, so that a client can send back what it
// received.
std::string Rules::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.key("vacationEnabled").boolean(vacation_enabled);
  w.key("vacationMessage").string(vacation_message);
  w.key("vacationSubject").string(vacation_subject);
  w.key("vacationDays").uint64(vacation_days);
  w.key("forwardTo").begin_array();
  for (const std::string& a : forward_to) w.string(a);
  w.end_array();
  w.key("forwardKeepCopy").boolean(forward_keep_copy);
  w.key("custom").boolean(custom);
  w.key("script").string(script);
  w.end_object();
  return w.take();
}

// `custom` and `script` are not read from the body: they are results of from_sieve, and a client
// cannot set them.
void json_fields(core::JsonFields& f, Rules& r) {
  f.optional("vacationEnabled", r.vacation_enabled);
  f.optional("vacationMessage", r.vacation_message);
  f.optional("vacationSubject", r.vacation_subject);
  f.optional("vacationDays", r.vacation_days);
  f.optional("forwardTo", r.forward_to);
  f.optional("forwardKeepCopy", r.forward_keep_copy);
  f.optional("replaceCustom", r.replace_custom);
}

namespace {

Response rules_answer(const Rules& r) { return Response::json(200, r.to_json()); }

asio::awaitable<Response> get_rules(const AccountState& st, Request& req) {
  // A request without a connection gives an empty source, which authenticate takes as an unknown
  // address.
  std::string source = req.connection ? req.connection->peer_address : std::string();
  auto account = co_await account::authenticate(st.credentials, req, std::move(source));
  if (!account) co_return std::move(account).error();
  std::string text;
  // A failed read answers the default rules, unreported.
  if (auto live = co_await st.credentials.registry().get_sieve(account->address); live && *live) text = std::move(**live);
  co_return rules_answer(Rules::from_sieve(text));
}

// Everything that can refuse comes before set_sieve, so a failed PUT leaves the live script as it
// was. The steps build on each other: the account is needed to read the live script, and that text
// decides whether it may be replaced.
asio::awaitable<Response> put_rules(const AccountState& st, Request& req) {
  auto body = co_await http::json<Rules>(req);
  if (!body) co_return std::move(body).error();
  std::string source = req.connection ? req.connection->peer_address : std::string();
  auto account = co_await account::authenticate(st.credentials, req, std::move(source));
  if (!account) co_return std::move(account).error();
  const Rules& rules = *body;
  if (auto bad = rules.validate()) co_return account::problem_owned(400, "invalid rules", std::move(*bad));
  const admin::ProvisionRegistry& registry = st.credentials.registry();
  auto live = co_await registry.get_sieve(account->address);
  // This holds even with replaceCustom set, although the text is not examined then.
  if (!live) {
    // The custom check needs the current text: without it nothing is replaced.
    MIRVAK_ERROR(kTarget, "could not read the live sieve script", {"error", live.error().to_string()});
    co_return account::problem(500, "could not save", "the rules could not be stored");
  }
  // No live script counts as empty text, which is not custom, so a first PUT needs no
  // replaceCustom.
  if (!rules.replace_custom && Rules::from_sieve(live->value_or("")).custom)
    co_return account::problem(409, "custom filter in place",
                               "this mailbox has a filter that was not written by the simple rules form. Sending "
                               "`replaceCustom: true` will overwrite it.");
  std::string script = rules.to_sieve();
  // Rules that ask for nothing give an empty script. It skips the parser but is still stored,
  // which is how the earlier rules are switched off.
  if (!blank(script)) {
    // A last check of the generated text with the filter's own parser. A failure is a 500, not a
    // 400, because the input has already passed validate.
    if (auto parsed = sieve::parse(script); !parsed) {
      MIRVAK_ERROR(kTarget, "generated an unparseable sieve script; refusing to store it", {"error", parsed.error()});
      co_return account::problem(500, "could not save", "the rules could not be turned into a valid filter");
    }
  }
  auto stored = co_await registry.set_sieve(account->id, script);
  if (!stored) {
    MIRVAK_ERROR(kTarget, "could not store account rules", {"error", stored.error().to_string()});
    co_return account::problem(500, "could not save", "the rules could not be stored");
  }
  // Two layers of result: the outer one reports a failed write, while false inside means that no
  // account had this id.
  if (!*stored) co_return account::problem(404, "no such account", "account not found");
  // Only the number of forwards is logged, not their addresses.
  MIRVAK_INFO(kTarget, "account rules updated", {"address", core::logsafe::Addr(account->address)},
              {"vacation", rules.vacation_enabled}, {"forwards", rules.forward_to.size()});
  // The answer is read back from the stored text rather than echoed from the request, so it shows
  // what the script really stands for, as a later GET would.
  co_return rules_answer(Rules::from_sieve(script));
}

// Adapts a function taking the state to a plain handler. The lambda is itself a coroutine, and its
// captures live in the closure rather than in the coroutine frame, so the handler must outlive
// every run it has started.
template <class F>
http::Handler bind(const AccountState& st, F f) {
  return [st, f](Request& req) -> asio::awaitable<Response> { co_return co_await f(st, req); };
}

}  // namespace

// Each handler captures its own copy of `state`, so the router does not depend on the caller's
// object.
http::Router router(AccountState state) {
  http::Router r;
  r.get("/account/rules", bind(state, get_rules)).put("/account/rules", bind(state, put_rules));
  return r;
}

}  // namespace mirvak::adminapi::autoreply
