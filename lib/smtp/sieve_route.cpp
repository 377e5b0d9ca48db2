// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/sieve_route.hpp"

#include <set>

#include "admin/registry/registry.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "mime/message.hpp"
#include "smtp/delivery_steps.hpp"

namespace mirvak::smtp {

using boost::asio::awaitable;

namespace {

// Decides where one recipient's copy goes by running the recipient's active sieve script over the
// message. sieve_route looks the script up by owner address, parses it, extracts body text if the
// script needs it, has resolve_includes gather the included scripts, and evaluates the result.
// When the script cannot be found, read or parsed, it returns the default outcome; an include that
// cannot be had is left out and the run goes on.
constexpr std::string_view kSieveLog = "mirvak_smtp::sieve";

// The length of the longest prefix of s, at most cap bytes, that ends on a
// character boundary.
std::size_t utf8_floor(std::string_view s, std::size_t cap) {
  // Short input is returned whole, which also guarantees that s[n] below is inside the string.
  if (s.size() <= cap) return s.size();
  // Steps back while the first byte left out is a continuation byte. For "aé" (61 C3 A9) and a cap
  // of 2, s[2] is A9, so n drops to 1; s[1] is C3, a lead byte, and the result is 1.
  std::size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

sieve::Outcome default_outcome() {
  sieve::Outcome o;
  o.mailboxes = {"INBOX"};
  return o;
}

std::string script_owner(const Recipient& rcpt) {
  return core::to_lower_full(rcpt.local) + "@" + rcpt.domain;
}

std::string envelope_recipient_shown(const Recipient& rcpt) {
  std::string shown = rcpt.mailbox ? rcpt.mailbox->second : script_owner(rcpt);
  if (rcpt.detail.empty()) return shown;
  const std::size_t at = shown.rfind('@');
  if (at == std::string::npos) return shown;
  return shown.substr(0, at) + "+" + rcpt.detail + shown.substr(at);
}

std::optional<std::string> route_body_text(std::string_view message) {
  try {
    const mime::Message msg = mime::parse(message);
    const mime::BodyLists lists = mime::body_lists(msg);
    std::string text;
    for (std::uint32_t i : lists.text_body) {
      const mime::Part& p = msg.part(i);
      std::string part;
      if (p.kind == mime::PartKind::Text) {
        // Asks for slightly more than the cap, so that an overlong part is seen to be too long by
        // the test below.
        part = msg.body_text(i, kRouteBodyTextCap + 4).data;
      } else if (p.kind == mime::PartKind::Html) {
        // Tags use up bytes and are stripped after decoding, so eight times the cap is read.
        part = mime::strip_tags(msg.body_text(i, kRouteBodyTextCap * 8).data);
      } else {
        continue;
      }
      if (text.size() + part.size() <= kRouteBodyTextCap) {
        text += part;
        text.push_back('\n');
        continue;
      }
      text.append(part, 0, utf8_floor(part, kRouteBodyTextCap - text.size()));
      break;
    }
    return text;
  } catch (...) {
    core::metrics::PARSER_PANICS.inc();
    MIRVAK_WARN(kSieveLog,
                "body-text extraction panicked and was contained; the body test will not match (see "
                "mirvak_parser_panics_total)",
                {"bytes", message.size()});
    // None differs from an empty string, which means that the message has no text parts; the
    // caller then leaves the view's text unset.
    return std::nullopt;
  }
}

// Works breadth first. The coroutine keeps its own owner and active, but holds directory and top
// by reference, so both must outlive the await.
awaitable<sieve::Includes> resolve_includes(const admin::ProvisionRegistry& directory, std::string owner,
                                            const sieve::Script& top, std::string active) {
  sieve::Includes includes;
  std::vector<sieve::IncludeRef> pending = top.includes();
  std::vector<sieve::IncludeRef> next;
  std::set<std::string, std::less<>> seen;
  // Must come before the move in the next line, which empties active.
  if (!active.empty()) seen.insert(active);
  includes.active = std::move(active);
  std::size_t fetched = 0;
  for (std::size_t level = 0; level < kRouteMaxLevels && !pending.empty(); ++level) {
    for (const sieve::IncludeRef& ref : pending) {
      if (fetched >= kRouteMaxFetches) {
        MIRVAK_WARN(kSieveLog, "sieve include fan-out hit its bound; the rest are not fetched",
                    {"address", core::logsafe::Addr(owner)});
        break;
      }
      if (ref.global) continue;
      // A name is marked before its fetch, so it is tried once even if that fails, and scripts
      // that include each other come to an end.
      if (!seen.insert(ref.name).second) continue;
      // Counted before the result is known: missing and unreadable scripts use up the bound too.
      ++fetched;
      auto got = co_await directory.sieve_get_script(owner, ref.name);
      if (!got) {
        MIRVAK_WARN(kSieveLog, "could not read an included sieve script", {"address", core::logsafe::Addr(owner)},
                    {"script", ref.name}, {"error", got.error().to_string()});
        continue;
      }
      if (!*got) continue;
      auto parsed = sieve::parse(**got);
      if (!parsed) {
        MIRVAK_WARN(kSieveLog, "an included sieve script does not parse; treating it as missing",
                    {"address", core::logsafe::Addr(owner)}, {"script", ref.name}, {"error", parsed.error()});
        continue;
      }
      // Collects the nested includes first, because parsed is moved away in the next statement.
      for (auto& inner : parsed->includes()) next.push_back(std::move(inner));
      includes.insert(ref.name, false, std::move(*parsed));
    }
    pending = std::move(next);
    next.clear();
  }
  co_return includes;
}

awaitable<sieve::Outcome> sieve_route(const admin::ProvisionRegistry* directory, const Recipient& rcpt,
                                      std::string_view message, std::string_view sender) {
  if (directory == nullptr) co_return default_outcome();
  const std::string owner = script_owner(rcpt);
  const std::string shown = envelope_recipient_shown(rcpt);
  auto active = co_await directory->get_sieve(owner);
  if (!active) {
    MIRVAK_WARN(kSieveLog, "sieve lookup failed; keeping", {"error", active.error().to_string()});
    co_return default_outcome();
  }
  // Having no active script is the normal case for many accounts, so nothing is logged.
  if (!*active) co_return default_outcome();
  auto script = sieve::parse(**active);
  if (!script) {
    MIRVAK_WARN(kSieveLog, "stored sieve script no longer parses; keeping", {"address", core::logsafe::Addr(owner)},
                {"error", script.error()});
    co_return default_outcome();
  }
  std::optional<std::string> text;
  if (script->needs_body_text()) text = route_body_text(message);
  const std::string sender_copy(sender);
  sieve::MessageCtx view = sieve::MessageCtx::from_raw(message, sender_copy);
  view.envelope_recipient = shown;
  // The view points into text, which therefore has to live until eval_with is done.
  if (text) view.text = std::string_view(*text);
  // A script that includes others is run knowing its own name, so that an
  // include of that name is a loop rather than a second run of it.
  std::string active_name;
  // The extra lookup is made only for scripts with includes. If no entry is marked active, the
  // name stays empty and resolve_includes has nothing to exclude.
  if (!script->includes().empty()) {
    auto listed = co_await directory->sieve_list_scripts(owner);
    if (!listed) {
      MIRVAK_WARN(kSieveLog, "sieve lookup failed; keeping", {"error", listed.error().to_string()});
      co_return default_outcome();
    }
    for (const auto& entry : *listed)
      if (entry.active) active_name = entry.name;
  }
  const sieve::Includes includes = co_await resolve_includes(*directory, owner, *script, std::move(active_name));
  co_return sieve::eval_with(*script, view, includes);
}

// Adapts the delivery services: a missing registry becomes a null pointer, which the overload
// above answers with the default outcome.
awaitable<sieve::Outcome> sieve_route(const DeliveryServices& svc, const Recipient& rcpt, std::string_view message,
                                      std::string_view envelope_sender) {
  co_return co_await sieve_route(svc.registry ? &*svc.registry : nullptr, rcpt, message, envelope_sender);
}

}  // namespace mirvak::smtp
