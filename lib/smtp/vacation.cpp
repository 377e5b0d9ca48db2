/*
 * Decides whether a vacation request is answered, builds the reply and submits it. The overload
 * taking DeliveryServices stops junk and a missing store, then passes on to the other, which runs
 * the checks that need no stored state first. After those it settles the From address, claims the
 * interval in the store, and only then builds and submits the message. That order matters: a reply
 * suppressed by an earlier check leaves the interval unclaimed, while a claim made is kept even if
 * the submission fails.
 */
#include "smtp/vacation.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "admin/registry/registry.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "sieve/message.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"
#include "smtp/delivery_steps.hpp"
#include "smtp/trace.hpp"

namespace mirvak::smtp {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kVacationLog = "mirvak_smtp::vacation";

using core::ascii_lower;
std::string_view trim_ws(std::string_view s) { return core::trim_white_space(s); }

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Scans line by line in two phases: until the name matches, each line is tested for it; after
// that, lines are appended as continuations until one does not start with a space or tab. The
// first match wins, so later fields of the same name are ignored.
std::optional<std::string> vacation_header(std::string_view message, std::string_view name) {
  std::size_t end = message.find("\r\n\r\n");
  // The cut also removes the CR LF of the last header line, so that line ends with the block and
  // is handled by the npos case below.
  const std::string block = core::decode_utf8_lossy(end == std::string_view::npos ? message : message.substr(0, end));
  std::optional<std::string> value;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::string_view line(block.data() + pos, (nl == std::string::npos ? block.size() : nl) - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!value) {
      // The length test must come first: it keeps line[name.size()] inside the line. For
      // "References" (10 characters) a line needs at least 12.
      if (line.size() > name.size() + 1 && line[name.size()] == ':' && core::iequals(line.substr(0, name.size()), name))
        value = std::string(trim_ws(line.substr(name.size() + 1)));
    } else {
      if (line.empty() || (line[0] != ' ' && line[0] != '\t')) return value;
      *value += ' ';
      *value += trim_ws(line);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return value;
}

std::optional<std::string_view> automated_sender(std::string_view sender) {
  const std::string s = ascii_lower(trim_ws(sender));
  const std::size_t at = s.rfind('@');
  const std::string local = at == std::string::npos ? s : s.substr(0, at);
  if (local == "mailer-daemon" || local == "listserv" || local == "majordomo" || local.starts_with("owner-") ||
      local.ends_with("-request"))
    return "automated or list sender address";
  return std::nullopt;
}

std::string vacation_subject(const std::optional<std::string>& requested, std::string_view message) {
  // A subject set by the script is returned untouched, even an empty one; build_vacation_reply
  // removes its line ends.
  if (requested) return *requested;
  const sieve::MessageCtx view = sieve::MessageCtx::from_raw(message, "");
  auto subject = view.first_header("subject");
  const std::string_view s = subject ? trim_ws(*subject) : std::string_view();
  if (s.empty()) return "Automatic reply";
  if (s.size() >= 3 && core::iequals(s.substr(0, 3), "re:")) return std::string(s);
  return "Auto: " + std::string(s);
}

// `from` and `to` are copied into the header as they are, so `from` must already be in header
// form, with any display name quoted or encoded by the caller.
std::string build_vacation_reply(std::string_view from, std::string_view to, std::string_view subject,
                                 std::string_view reason, std::string_view message, std::int64_t now) {
  std::string subj;
  for (char c : subject)
    if (c != '\r' && c != '\n') subj.push_back(c);
  bool high = false;
  // The cast is needed where char is signed: bytes above 127 would be negative there and the test
  // would never hold.
  for (char c : subj) high = high || static_cast<unsigned char>(c) > 127;
  if (high) subj = "=?UTF-8?B?" + core::base64_encode(subj) + "?=";

  std::string out;
  out.reserve(reason.size() + 512);
  out += "From: ";
  out += from;
  out += "\r\nTo: ";
  out += to;
  out += "\r\nSubject: ";
  out += subj;
  out += "\r\nDate: ";
  // A clock before 1970 is dated at 0; cast to unsigned, a negative value would turn into a huge
  // one.
  out += fmt_imf_gmt(now < 0 ? 0 : static_cast<std::uint64_t>(now));
  out += " +0000\r\n";
  // The received values may hold a lone CR inside a line: dropped, so that
  // they cannot end a header line of the reply early.
  const auto one_line = [](std::string v) {
    std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
    return v;
  };
  if (auto id = vacation_header(message, "Message-ID")) {
    const std::string mid = one_line(*id);
    out += "In-Reply-To: " + mid + "\r\n";
    auto refs = vacation_header(message, "References");
    // The received Message-ID goes last, after the references it already had: "<r0> <r1>" and
    // "<m1>" give "<r0> <r1> <m1>".
    out += "References: " + (refs ? one_line(*refs) + " " + mid : mid) + "\r\n";
  }
  // These fields mark the reply as automatic, so that other responders can leave it unanswered.
  // The empty line at the end closes the header; what follows is body.
  out +=
      "Auto-Submitted: auto-replied\r\nPrecedence: bulk\r\nX-Auto-Response-Suppress: All\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n";
  std::size_t pos = 0;
  // Splits at LF and drops trailing CRs, so LF and CR LF input both leave as CR LF. A reason
  // ending in a newline gains an empty last line, and an empty reason gives a single CR LF.
  while (true) {
    const std::size_t nl = reason.find('\n', pos);
    std::string_view piece = reason.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out += piece;
    out += "\r\n";
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

awaitable<void> maybe_vacation_reply(const store::Store& store, const admin::ProvisionRegistry* directory,
                                     SubmitSink* sink, const Recipient& rcpt, const sieve::Vacation& vacation,
                                     std::string_view message, std::string_view sender,
                                     const std::function<std::int64_t()>& now) {
  const std::string mailbox = rcpt.mailbox ? rcpt.mailbox->second : rcpt.local + "@" + rcpt.domain;
  const core::logsafe::Addr rcpt_field(mailbox);
  // Read anew at each call: once for the claim, once for the Date field. `now` is held by
  // reference and must live until the coroutine ends.
  const auto clock = [&] { return now ? now() : system_now(); };
  if (sink == nullptr) {
    MIRVAK_WARN(kVacationLog, "vacation requested but no outbound sink", {"rcpt", rcpt_field});
    co_return;
  }
  // A copy in the coroutine frame, usable after each suspension below. `message` gets none, so its
  // buffer must stay valid until the coroutine ends.
  const std::string sender_copy(sender);
  const sieve::MessageCtx view = sieve::MessageCtx::from_raw(message, sender_copy);
  // Runs before the address check, so a null sender is logged as a bounce.
  std::optional<std::string_view> why = sieve::Vacation::suppressed(view);
  if (!why) why = automated_sender(sender_copy);
  if (why) {
    MIRVAK_INFO(kVacationLog, "vacation reply suppressed", {"rcpt", rcpt_field}, {"reason", *why});
    co_return;
  }
  if (!vacation.addressed_to_me(view, mailbox)) {
    MIRVAK_INFO(kVacationLog, "vacation reply suppressed", {"rcpt", rcpt_field},
                {"reason", "not addressed to this mailbox (bcc or broadcast)"});
    co_return;
  }
  if (core::iequals(sender_copy, mailbox)) {
    MIRVAK_INFO(kVacationLog, "vacation reply suppressed", {"rcpt", rcpt_field}, {"reason", "self-addressed"});
    co_return;
  }
  // The reply is signed as ours: it may only speak for an address the
  // account really has, never for one the script merely names.
  std::string reply_from = mailbox;
  if (vacation.from) {
    bool owned = core::iequals(*vacation.from, mailbox);
    // Turns false only when the lookup itself failed, which logs its own warning; the "not an
    // address this account owns" warning is then skipped. Both ways the reply still goes out, from
    // the mailbox address.
    bool known = true;
    if (!owned && directory != nullptr) {
      auto account = co_await directory->account_by_address(mailbox);
      if (!account) {
        known = false;
        MIRVAK_WARN(kVacationLog, "vacation: could not read the account's addresses; using the mailbox address",
                    {"rcpt", rcpt_field}, {"error", account.error().to_string()});
      } else if (*account) {
        owned = core::iequals(*vacation.from, (*account)->address);
        for (const auto& alias : (*account)->aliases) owned = owned || core::iequals(*vacation.from, alias);
        // An alias speaks for its domain only while the account's tenant
        // holds it, proved: an unproved or lost name sends nothing.
        if (owned && !core::iequals(*vacation.from, mailbox)) {
          const auto at = vacation.from->rfind('@');
          std::string domain;
          if (at != std::string::npos) domain = vacation.from->substr(at + 1);
          auto standing = co_await directory->domain_standing((*account)->tenant_id, std::move(domain));
          // A failed lookup counts as not held, so the reply falls back to the mailbox address.
          owned = standing && *standing == admin::DomainStanding::Held;
        }
      }
    }
    if (owned) {
      reply_from = *vacation.from;
      // Its display name, when the script gave one: a quoted string (the
      // parser let no quote, backslash or control character in), or an
      // encoded word beyond ASCII.
      if (!vacation.from_phrase.empty()) {
        bool high = false;
        for (char c : vacation.from_phrase) high = high || static_cast<unsigned char>(c) > 127;
        reply_from = (high ? "=?UTF-8?B?" + core::base64_encode(vacation.from_phrase) + "?="
                           : "\"" + vacation.from_phrase + "\"") +
                     " <" + *vacation.from + ">";
      }
    } else if (known) {
      MIRVAK_WARN(kVacationLog, "vacation :from is not an address this account owns; using the mailbox address",
                  {"rcpt", rcpt_field}, {"requested", *vacation.from});
    }
  }
  const auto [tenant, account] = rcpt.mailbox ? *rcpt.mailbox : std::make_pair(rcpt.domain, rcpt.local);
  const store::BlobId digest = store::BlobId::for_bytes(core::to_lower_full(sender_copy));
  std::array<std::uint8_t, 32> raw{};
  std::memcpy(raw.data(), digest.raw().data(), raw.size());
  // Widened before multiplying. With days = 1 a reply at 1000000 blocks the sender through
  // 1086399, and 1086400 is answered again.
  const std::int64_t interval = static_cast<std::int64_t>(vacation.days) * 86400;
  auto claimed = co_await store.claim_vacation_reply(tenant, account, raw, clock(), interval);
  if (!claimed) {
    MIRVAK_WARN(kVacationLog, "vacation: could not claim the interval; not replying", {"rcpt", rcpt_field},
                {"error", claimed.error().to_string()});
    co_return;
  }
  // Two layers: the outer result tells whether the store could be asked, the inner value whether
  // this call won the interval.
  if (!*claimed) {
    MIRVAK_DEBUG(kVacationLog, "vacation: already replied within the interval", {"rcpt", rcpt_field},
                 {"days", vacation.days});
    co_return;
  }
  const std::string subject = vacation_subject(vacation.subject, message);
  std::string reply = build_vacation_reply(reply_from, sender_copy, subject, vacation.reason, message, clock());
  // Not a message one of our users wrote, but written as the account: the
  // sink sends it only while the account's domain, and the From: domain, is
  // proved and held by the account's tenant. The null reverse-path.
  const std::vector<std::string> rcpts{sender_copy};
  const SentFor who{mailbox, SentFor::Kind::Reply};
  auto sent = co_await sink->submit_for(who, std::nullopt, "", rcpts, reply);
  // The claim is not released here: the same sender gets no new attempt until the interval has
  // passed.
  if (!sent) {
    MIRVAK_WARN(kVacationLog, "vacation reply could not be submitted", {"rcpt", rcpt_field}, {"error", sent.error()});
    co_return;
  }
  MIRVAK_INFO(kVacationLog, "vacation reply sent", {"rcpt", rcpt_field});
}

awaitable<void> maybe_vacation_reply(const DeliveryServices& svc, const Recipient& rcpt,
                                     const sieve::Vacation& vacation, std::string_view message,
                                     std::string_view envelope_sender, bool junk) {
  if (junk) {
    // Mail held as Junk mostly carries a forged sender: a reply would be backscatter.
    MIRVAK_INFO(kVacationLog, "vacation reply suppressed",
                {"rcpt", core::logsafe::Addr(rcpt.mailbox ? rcpt.mailbox->second : rcpt.address())},
                {"reason", "filed as Junk (quarantined or spam)"});
    co_return;
  }
  // Logged with the same text as a failed claim; the "error" field tells the two apart.
  if (!svc.store) {
    MIRVAK_WARN(kVacationLog, "vacation: could not claim the interval; not replying",
                {"rcpt", core::logsafe::Addr(rcpt.mailbox ? rcpt.mailbox->second : rcpt.address())},
                {"error", "no store"});
    co_return;
  }
  // A null sink is passed on, since the callee checks for it and warns. Awaiting within this same
  // expression keeps the temporary default clock alive while the callee refers to it.
  co_await maybe_vacation_reply(*svc.store, svc.registry ? &*svc.registry : nullptr, svc.redirect_sink.get(), rcpt,
                                vacation, message, envelope_sender);
}

}  // namespace mirvak::smtp
