#include "smtp/forward.hpp"

#include <chrono>
#include <cstdio>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/unicode.hpp"
#include "store/store.hpp"
#include "store/values.hpp"

namespace mirvak::smtp {

using boost::asio::awaitable;
using store::StoreError;

namespace {

constexpr std::string_view kLog = "mirvak_smtp::forward";

// TEMP until the trace header helpers land.
std::string forward_received_header(std::string_view host, std::string_view id) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t secs = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t d = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t r = secs % 86400;
  const std::int64_t z = d + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d", kDays[(d % 7 + 4) % 7], day,
                kMonths[month - 1], static_cast<long long>(year), static_cast<int>(r / 3600),
                static_cast<int>(r % 3600 / 60), static_cast<int>(r % 60));
  return "Received: by " + std::string(host) + " (Quorvel) with ESMTP id " + std::string(id) + ";\r\n\t" + buf +
         " +0000\r\n";
}

std::uint64_t count_received_headers(std::string_view message) { return core::received::count(message); }

std::string assemble(std::string_view received, std::string_view middle, std::string_view tail) {
  std::string out;
  out.reserve(received.size() + middle.size() + tail.size());
  out.append(received);
  out.append(middle);
  out.append(tail);
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

awaitable<void> forward_group_copies(const ForwardSinks& sinks, std::string_view list_id,
                                     std::string_view list_address, std::string_view owner,
                                     const std::vector<std::string>& remote, std::string_view message) {
  const std::string list(list_address);
  if (!sinks.redirect) {
    MIRVAK_WARN(kLog, "group has remote members but no outbound sink is configured", {"list", list},
                {"targets", remote.size()});
    co_return;
  }
  if (count_received_headers(message) >= kForwardHopLimit) {
    MIRVAK_WARN(kLog, "group forward suppressed: too many Received hops (loop guard)", {"list", list});
    co_return;
  }
  std::string bytes = assemble(forward_received_header(sinks.hostname, list_address),
                               "List-Id: " + std::string(list_id) + "\r\nList-Post: <mailto:" + list +
                                   ">\r\nPrecedence: list\r\n",
                               message);
  auto sent = co_await sinks.redirect("", std::string(owner), remote, std::move(bytes));
  if (!sent) {
    MIRVAK_WARN(kLog, "group forward to remote members failed", {"list", list}, {"error", sent.error()});
    co_return;
  }
  MIRVAK_INFO(kLog, "forwarded a group message to its remote members", {"list", list},
              {"targets", remote.size()});
}

awaitable<std::expected<void, StoreError>> relay_to_cell(const ForwardSinks& sinks, const store::Store& store,
                                                         std::string_view rcpt, std::string_view cell,
                                                         std::string_view endpoint, std::string_view accept_id,
                                                         const std::optional<std::string>& arc_seal,
                                                         std::string_view body, std::string_view sender) {
  const std::uint64_t hops = count_received_headers(body);
  if (hops >= kForwardHopLimit) {
    MIRVAK_WARN(kLog, "cross-cell relay suppressed (hop limit; routing loop suspected)",
                {"rcpt", core::logsafe::Addr(rcpt)}, {"cell", cell}, {"hops", hops});
    co_return std::unexpected(StoreError::fdb("cross-cell relay hop limit"));
  }
  if (!sinks.relay)
    co_return std::unexpected(StoreError::fdb("no relay sink for a routed recipient"));
  std::string bytes = assemble(forward_received_header(sinks.hostname, accept_id),
                               arc_seal ? std::string_view(*arc_seal) : std::string_view(), body);
  std::vector<std::string> rcpts{std::string(rcpt)};
  auto sent = co_await sinks.relay(std::string(endpoint), std::string(sender), std::move(rcpts), std::move(bytes));
  if (!sent) {
    MIRVAK_WARN(kLog, "cross-cell relay enqueue failed", {"error", sent.error()}, {"cell", cell});
    co_return std::unexpected(StoreError::fdb("relay enqueue failed: " + sent.error()));
  }
  auto audit = co_await store.set_audit_state(std::string(accept_id), store::kAuditDelivered);
  if (!audit) co_return std::unexpected(std::move(audit).error());
  MIRVAK_INFO(kLog, "relayed to the owning cell", {"rcpt", core::logsafe::Addr(rcpt)}, {"cell", cell},
              {"next_hop", endpoint}, {"hops", hops});
  core::metrics::CELL_RELAYED.inc();
  co_return std::expected<void, StoreError>{};
}

awaitable<std::expected<bool, StoreError>> sieve_redirect(const ForwardSinks& sinks, std::string_view rcpt,
                                                          std::string_view accept_id,
                                                          const std::optional<std::string>& arc_seal,
                                                          std::string_view body, std::string_view sender,
                                                          const std::vector<std::string>& redirects) {
  const std::uint64_t hops = count_received_headers(body);
  if (hops >= kForwardHopLimit) {
    MIRVAK_WARN(kLog, "sieve redirect suppressed (hop limit; loop suspected); keeping locally",
                {"rcpt", core::logsafe::Addr(rcpt)}, {"hops", hops});
    co_return false;
  }
  if (!sinks.redirect) {
    MIRVAK_WARN(kLog, "sieve redirect requested but no outbound sink; keeping locally");
    co_return false;
  }
  std::string bytes = assemble(forward_received_header(sinks.hostname, accept_id),
                               arc_seal ? std::string_view(*arc_seal) : std::string_view(), body);
  // No authenticated account: the copy is inbound mail sent on, never
  // signed as if one of our users had written it.
  auto sent = co_await sinks.redirect("", std::string(sender), redirects, std::move(bytes));
  if (!sent) {
    MIRVAK_WARN(kLog, "sieve redirect enqueue failed; tempfailing", {"error", sent.error()});
    co_return std::unexpected(StoreError::fdb("redirect enqueue failed: " + sent.error()));
  }
  MIRVAK_INFO(kLog, "sieve redirect forwarded", {"rcpt", core::logsafe::Addr(rcpt)},
              {"targets", redirects.size()}, {"hops", hops});
  co_return true;
}

awaitable<void> relay_coexistence_copy(const ForwardSinks& sinks, const std::optional<CoexistenceCopy>& co,
                                       std::string_view account, std::string_view rcpt, std::string_view body,
                                       std::string_view sender) {
  if (!co || (co->phase != "dual" && co->phase != "rolled_back")) co_return;
  const std::string_view legacy = core::trim_white_space(co->relay_host);
  if (!sinks.coexistence) co_return;
  const std::string target = co->relay_to.empty() ? std::string(rcpt) : co->relay_to;
  const core::logsafe::Addr account_field(account);
  if (iequal(target, account) && co->relay_host.empty()) {
    MIRVAK_ERROR(kLog, "coexistence relay target is this mailbox with no legacy host; refusing to relay",
                 {"account", account_field});
    co_return;
  }
  if (!legacy.empty()) {
    const std::size_t colon = legacy.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? legacy : legacy.substr(0, colon);
    if (iequal(host, core::trim_white_space(sinks.hostname))) {
      MIRVAK_ERROR(kLog, "coexistence relay_host names this server; refusing to relay to ourselves",
                   {"account", account_field});
      co_return;
    }
  }
  const std::uint64_t hops = count_received_headers(body);
  if (hops >= kForwardHopLimit) {
    MIRVAK_ERROR(kLog, "coexistence relay suppressed (hop limit; dual-delivery loop suspected)",
                 {"account", account_field}, {"hops", hops});
    co_return;
  }
  std::string bytes = assemble(forward_received_header(sinks.hostname, "coexistence"), body, {});
  std::vector<std::string> rcpts{target};
  std::expected<std::string, std::string> sent;
  if (legacy.empty() || !sinks.coexistence_via)
    sent = co_await sinks.coexistence("", std::string(sender), std::move(rcpts), std::move(bytes));
  else
    sent = co_await sinks.coexistence_via(std::string(legacy), "", std::string(sender), std::move(rcpts),
                                          std::move(bytes));
  if (!sent) {
    MIRVAK_ERROR(kLog, "coexistence relay enqueue FAILED; the legacy system will not see this message",
                 {"error", sent.error()}, {"account", account_field}, {"target", core::logsafe::Addr(target)});
    co_return;
  }
  MIRVAK_INFO(kLog, "coexistence copy relayed to legacy host", {"account", account_field},
              {"target", core::logsafe::Addr(target)}, {"phase", co->phase}, {"relay_host", legacy},
              {"hops", hops});
}

}  // namespace mirvak::smtp
