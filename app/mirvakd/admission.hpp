// The server-wide shares of the daemon's scarce resources, read once from
// the environment: the cap on open connections of each protocol (defaults
// from the descriptor limit, a reserve kept for the store and the message
// files), the budget of message-body bytes in memory (and each account's
// share of it), and the bound of the SMTP body spool on disk.
#pragma once

#include <cstdint>
#include <memory>

#include "core/admission.hpp"
#include "core/env.hpp"

namespace mirvak::daemon {

struct ServerAdmission {
  std::shared_ptr<core::ConnCap> smtp, imap, pop3, managesieve, http;
  // Connections per client address (by default a share of the protocol's
  // cap) and sessions per account once logged in.
  std::shared_ptr<core::KeyedCap> pop3_per_address, managesieve_per_address, http_per_address;
  std::shared_ptr<core::KeyedCap> imap_per_account, pop3_per_account, managesieve_per_account;
  // HTTP connections whose requests have authenticated as one account
  // (MIRVAK_HTTP_CONNS_PER_ACCOUNT).
  std::shared_ptr<core::KeyedCap> http_per_account;
  // Each tenant's share of a protocol's cap, taken by its accounts'
  // logged-in sessions; on HTTP by the connections whose requests have
  // authenticated as its accounts (http_per_tenant), and apart from that by
  // its JMAP event streams and WebSockets (push_per_tenant).
  std::shared_ptr<core::KeyedCap> imap_per_tenant, pop3_per_tenant, managesieve_per_tenant, http_per_tenant,
      push_per_tenant;
  // Logged-in IMAP sessions per client address.
  std::shared_ptr<core::KeyedCap> imap_login_per_address;
  // Connections not (yet) logged in per client address (HTTP: those that
  // have carried no authenticated request).
  std::shared_ptr<core::KeyedCap> pop3_pending_per_address, managesieve_pending_per_address, http_pending_per_address;
  // An HTTP connection that has carried no authenticated request is closed
  // after this long without a request (MIRVAK_HTTP_UNAUTH_IDLE_SECS).
  std::uint64_t http_unauth_idle_secs = 5;
  // The time an SMTP session has to begin a mail transaction
  // (MIRVAK_SMTP_MAIL_DEADLINE_SECS; 0: none).
  std::uint64_t smtp_mail_deadline_secs = 300;
  // The time from the first MAIL since the last message to the beginning
  // of a message's data (MIRVAK_SMTP_TRANSACTION_DEADLINE_SECS; 0: none).
  std::uint64_t smtp_transaction_deadline_secs = 600;
  // Commands that move no mail on an SMTP session may send between two
  // messages (MIRVAK_SMTP_JUNK_COMMAND_LIMIT; 0: no limit).
  std::uint64_t smtp_junk_command_limit = 100;
  std::shared_ptr<core::ByteBudget> body_budget;
  std::uint64_t body_memory_max = 1 << 20;  // MIRVAK_BODY_SPOOL_THRESHOLD
  // The most of body_budget one account's sessions hold at once
  // (MIRVAK_BODY_MEMORY_ACCOUNT_BYTES).
  std::uint64_t body_account_max = 0;
  // The most of it one tenant's accounts hold together
  // (MIRVAK_BODY_MEMORY_TENANT_BYTES).
  std::uint64_t body_tenant_max = 0;
  // The rate an answer holding room in the budget must be taken at
  // (MIRVAK_BODY_MEMORY_MIN_RATE; 0: none).
  std::uint64_t body_min_rate = 65536;
  // Each account's part of body_budget, kept together for IMAP and JMAP.
  std::shared_ptr<core::AccountByteShares> body_shares;
  // Bytes of SMTP bodies in spool files (MIRVAK_SMTP_SPOOL_MAX_BYTES);
  // none: no bound.
  std::shared_ptr<core::ByteBudget> spool_budget;
  std::uint64_t fd_limit = 0;               // RLIMIT_NOFILE as found
};

// The one set of the process, read on the first call.
const ServerAdmission& server_admission(const core::env::Source& src);

}  // namespace mirvak::daemon
