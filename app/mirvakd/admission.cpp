#include "admission.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "core/log.hpp"

namespace mirvak::daemon {

namespace env = core::env;

namespace {

constexpr const char* kAdmissionLog = "mirvakd::admission";

std::uint64_t admission_u64(const env::Source& src, std::string_view name, std::uint64_t fallback) {
  // Blanks around the number are ignored, as the start's check of the
  // environment ignores them.
  const std::string text = env::normalise(env::env_or(src, name, ""), env::Match::trimmed);
  if (text.empty()) return fallback;
  if (auto v = env::parse_u64(text)) return *v;
  MIRVAK_WARN(kAdmissionLog, "setting is not a number; the default applies", {"setting", std::string(name)},
              {"default", fallback});
  return fallback;
}

std::uint64_t descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace

const ServerAdmission& server_admission(const env::Source& src) {
  static const ServerAdmission admission = [&] {
    const std::uint64_t max_message_bytes = admission_u64(src, "MIRVAK_MAX_MESSAGE_BYTES", 104857600);
    ServerAdmission a;
    a.fd_limit = descriptor_limit();
    // A fifth of the descriptors (at least 256) stays for the store, the
    // message files, outbound connections and the peers; the rest is shared
    // out: SMTP and IMAP 30 % each, HTTP 25 %, POP3 and ManageSieve 7.5 %
    // each (at least 16 each).
    const std::uint64_t reserve = std::max<std::uint64_t>(256, a.fd_limit / 5);
    const std::uint64_t room = a.fd_limit > reserve ? a.fd_limit - reserve : 0;
    auto share = [room](std::uint64_t per_mille) { return std::max<std::uint64_t>(16, room * per_mille / 1000); };
    namespace m = core::metrics;
    a.smtp = core::ConnCap::make(admission_u64(src, "MIRVAK_SMTP_MAX_CONNECTIONS", share(300)), &m::CONNECTIONS_SMTP);
    a.imap = core::ConnCap::make(admission_u64(src, "MIRVAK_IMAP_MAX_CONNECTIONS", share(300)), &m::CONNECTIONS_IMAP);
    a.http = core::ConnCap::make(admission_u64(src, "MIRVAK_HTTP_MAX_CONNECTIONS", share(250)), &m::CONNECTIONS_HTTP);
    a.pop3 = core::ConnCap::make(admission_u64(src, "MIRVAK_POP3_MAX_CONNECTIONS", share(75)), &m::CONNECTIONS_POP3);
    a.managesieve = core::ConnCap::make(admission_u64(src, "MIRVAK_MANAGESIEVE_MAX_CONNECTIONS", share(75)),
                                        &m::CONNECTIONS_MANAGESIEVE);
    // One client address may hold a twentieth of the POP3 and ManageSieve
    // caps (at least 16) and a tenth of the HTTP cap (at least 64: browsers
    // open several connections each, and many may share an address); one
    // account a few sessions of each protocol.
    auto per_address = [&](std::string_view name, const std::shared_ptr<core::ConnCap>& cap, std::uint64_t share,
                           std::uint64_t least) {
      const std::uint64_t fallback = cap->max() == 0 ? 0 : std::max<std::uint64_t>(least, cap->max() / share);
      return core::KeyedCap::make(admission_u64(src, name, fallback));
    };
    a.pop3_per_address = per_address("MIRVAK_POP3_CONNS_PER_IP", a.pop3, 20, 16);
    a.managesieve_per_address = per_address("MIRVAK_MANAGESIEVE_CONNS_PER_IP", a.managesieve, 20, 16);
    a.http_per_address = per_address("MIRVAK_HTTP_CONNS_PER_IP", a.http, 10, 64);
    a.imap_per_account = core::KeyedCap::make(admission_u64(src, "MIRVAK_IMAP_SESSIONS_PER_ACCOUNT", 100));
    a.pop3_per_account = core::KeyedCap::make(admission_u64(src, "MIRVAK_POP3_SESSIONS_PER_ACCOUNT", 10));
    a.managesieve_per_account = core::KeyedCap::make(admission_u64(src, "MIRVAK_MANAGESIEVE_SESSIONS_PER_ACCOUNT", 10));
    a.http_per_account = core::KeyedCap::make(admission_u64(src, "MIRVAK_HTTP_CONNS_PER_ACCOUNT", 100));
    // A tenant's accounts hold at most a share of each cap (half by
    // default), so that one tenant cannot shut the others out; a client
    // address at most a quarter of the IMAP cap in logged-in sessions (far
    // above what a large NAT needs).
    const std::uint64_t tenant_percent =
        std::min<std::uint64_t>(admission_u64(src, "MIRVAK_TENANT_SESSION_SHARE_PERCENT", 50), 100);
    // The share shrinks as the cap fills (core::KeyedCap::make_share): no
    // tenant holds more than is still free, so that another tenant's first
    // login always finds room.
    auto per_tenant = [&](const std::shared_ptr<core::ConnCap>& cap) {
      if (cap->max() == 0 || tenant_percent == 0 || tenant_percent == 100) return core::KeyedCap::make(0);
      return core::KeyedCap::make_share(std::max<std::uint64_t>(1, cap->max() * tenant_percent / 100), cap);
    };
    a.imap_per_tenant = per_tenant(a.imap);
    a.pop3_per_tenant = per_tenant(a.pop3);
    a.managesieve_per_tenant = per_tenant(a.managesieve);
    a.http_per_tenant = per_tenant(a.http);
    a.push_per_tenant = per_tenant(a.http);
    a.imap_login_per_address = per_address("MIRVAK_IMAP_SESSIONS_PER_IP", a.imap, 4, 64);
    // Connections without credentials: a quarter of an address's share (at
    // least 4), and together never the part of each cap kept for logged-in
    // work (a quarter by default).
    auto pending = [&](std::string_view name, const std::shared_ptr<core::KeyedCap>& address_cap) {
      const std::uint64_t whole = address_cap->max();
      const std::uint64_t fallback = whole == 0 ? 0 : std::min(whole, std::max<std::uint64_t>(4, whole / 4));
      return core::KeyedCap::make(admission_u64(src, name, fallback));
    };
    a.pop3_pending_per_address = pending("MIRVAK_POP3_UNAUTH_CONNS_PER_IP", a.pop3_per_address);
    a.managesieve_pending_per_address = pending("MIRVAK_MANAGESIEVE_UNAUTH_CONNS_PER_IP", a.managesieve_per_address);
    a.http_pending_per_address = pending("MIRVAK_HTTP_UNAUTH_CONNS_PER_IP", a.http_per_address);
    const std::uint64_t kept_percent =
        std::min<std::uint64_t>(admission_u64(src, "MIRVAK_LOGIN_RESERVE_PERCENT", 25), 100);
    for (const auto& cap : {a.imap, a.pop3, a.managesieve, a.http}) cap->keep_for_logins(cap->max() * kept_percent / 100);
    a.http_unauth_idle_secs = std::clamp<std::uint64_t>(admission_u64(src, "MIRVAK_HTTP_UNAUTH_IDLE_SECS", 5), 1, 3600);
    a.smtp_mail_deadline_secs = std::min<std::uint64_t>(admission_u64(src, "MIRVAK_SMTP_MAIL_DEADLINE_SECS", 300), 86400);
    a.smtp_transaction_deadline_secs =
        std::min<std::uint64_t>(admission_u64(src, "MIRVAK_SMTP_TRANSACTION_DEADLINE_SECS", 600), 86400);
    a.smtp_junk_command_limit = admission_u64(src, "MIRVAK_SMTP_JUNK_COMMAND_LIMIT", 100);
    // Bodies in memory: 1 GiB, or room for one of the largest messages
    // (counted core::kBodyCopies times).
    const std::uint64_t budget = admission_u64(
        src, "MIRVAK_BODY_MEMORY_BYTES",
        std::max<std::uint64_t>(1ull << 30, core::kBodyCopies * (max_message_bytes + (1 << 20))));
    a.body_budget = core::ByteBudget::make(budget, &m::BODY_MEMORY_BYTES);
    a.body_memory_max = admission_u64(src, "MIRVAK_BODY_SPOOL_THRESHOLD", a.body_memory_max);
    // One account's share: a quarter of the budget, so that one user
    // holding its share leaves the rest to everyone else.
    a.body_account_max = std::min(budget, admission_u64(src, "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES", budget / 4));
    // One tenant's accounts together: half of it.
    a.body_tenant_max = std::min(budget, admission_u64(src, "MIRVAK_BODY_MEMORY_TENANT_BYTES", budget / 2));
    a.body_shares = std::make_shared<core::AccountByteShares>(a.body_account_max, a.body_tenant_max);
    a.body_min_rate = admission_u64(src, "MIRVAK_BODY_MEMORY_MIN_RATE", a.body_min_rate);
    // Bodies on disk while they are read: 4 GiB, or room for four of the
    // largest messages; 0: no bound.
    const std::uint64_t spool_max = admission_u64(
        src, "MIRVAK_SMTP_SPOOL_MAX_BYTES", std::max<std::uint64_t>(4ull << 30, 4 * max_message_bytes));
    if (spool_max > 0) a.spool_budget = core::ByteBudget::make(spool_max, &m::SMTP_SPOOL_BYTES);
    MIRVAK_INFO(kAdmissionLog, "connection caps and body memory budget", {"fd_limit", a.fd_limit},
                {"smtp", a.smtp->max()}, {"imap", a.imap->max()}, {"http", a.http->max()}, {"pop3", a.pop3->max()},
                {"managesieve", a.managesieve->max()}, {"pop3_per_address", a.pop3_per_address->max()},
                {"managesieve_per_address", a.managesieve_per_address->max()},
                {"http_per_address", a.http_per_address->max()}, {"imap_per_account", a.imap_per_account->max()},
                {"pop3_per_account", a.pop3_per_account->max()},
                {"managesieve_per_account", a.managesieve_per_account->max()},
                {"http_per_account", a.http_per_account->max()},
                {"imap_per_tenant", a.imap_per_tenant->max()}, {"http_per_tenant", a.http_per_tenant->max()},
                {"imap_per_address", a.imap_login_per_address->max()},
                {"kept_for_logins_percent", kept_percent}, {"body_memory_bytes", budget},
                {"body_memory_account_bytes", a.body_account_max},
                {"body_memory_tenant_bytes", a.body_tenant_max}, {"body_spool_threshold", a.body_memory_max},
                {"smtp_spool_max_bytes", spool_max});
    return a;
  }();
  return admission;
}

}  // namespace mirvak::daemon
