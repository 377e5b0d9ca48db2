// What the server holds, shared by the session code and the RCPT steps
// (group expansion, cross-cell routing, the at-rest gate). Private to
// lib/smtp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smtp/server.hpp"

namespace mirvak::smtp {

struct SmtpServer::Impl {
  SmtpConfig config;
  std::shared_ptr<TlsConfig> tls;
  std::optional<auth::Credentials> directory;
  bool oauth = false;
  bool submission = false;
  std::shared_ptr<Acceptance> acceptance;
  // Always present: the shared one, or the server's own from the config.
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  std::optional<settings::Switches> switches;
  std::shared_ptr<const hygiene::Hygiene> hygiene;
  std::shared_ptr<const hygiene::Rbl> rbl;
  std::shared_ptr<const mailauth::Verifier> mailauth;
  bool mailauth_enforce = false;
  std::optional<cells::CellRegistry> cells;
  std::shared_ptr<RelaySink> relay_sink;
  std::shared_ptr<AtRestGate> at_rest_gate;
  SessionExecutors session_executors;  // empty: the listener's executor
  // Where message bodies go while they are read (none: in memory, unbounded
  // but by max_message_bytes).
  std::shared_ptr<const SpoolConfig> spool;
  // The server-wide connection cap (none: no cap).
  std::shared_ptr<core::ConnCap> conn_cap;
};

// Switch lookups (the snapshot's value, or the fallback without one).
bool switch_on(const SmtpServer::Impl& s, std::size_t number, bool fallback);
bool switch_for(const SmtpServer::Impl& s, std::size_t number, std::string_view domain, bool fallback);

// ---- Distribution groups at RCPT -------------------------------------------

// The member walk of a group: nested groups to depth 2, repeated addresses
// once, members that may not receive left out, at most 500 entries. A
// member of another tenant in a domain whose ownership is not proved is
// remote: its mail goes where the domain's DNS says, not to that tenant.
struct Expansion {
  std::vector<std::pair<std::string, std::string>> local;  // (tenant id, primary address)
  std::vector<std::string> remote;                         // no address-index entry, or unproved
  std::vector<std::string> skipped;                        // suspended, deleted, too deep
  bool truncated = false;
};
inline constexpr std::size_t kGroupDepth = 2;
inline constexpr std::size_t kGroupCap = 500;
admin::Async<Expansion> expand_group(const admin::ProvisionRegistry& directory, const admin::GroupRecord& group);

struct GroupRcpt {
  enum class Kind { NotGroup, Refused, Expanded };
  Kind kind = Kind::NotGroup;
  std::string reply;  // Refused
  std::vector<Recipient> rcpts;
  std::optional<GroupForward> forward;
};
// `address`: the lower-cased RCPT address; `sender`: empty for the null sender.
// `sender_tenant`: the submitting account's tenant; a group of another
// tenant in a domain whose ownership is not proved is then no group here
// (NotGroup: the address is routed like any other).
boost::asio::awaitable<GroupRcpt> expand_group_rcpt(const admin::ProvisionRegistry& directory, std::string address,
                                                    std::string sender,
                                                    std::optional<std::string> sender_tenant = std::nullopt);

// ---- Cross-cell routing at RCPT ----------------------------------------------

struct RouteStep {
  enum class Kind { Local, Answered, Relayed };
  Kind kind = Kind::Local;
  std::string reply;  // Answered
};
inline constexpr std::uint64_t kDigestMaxAgeMs = 21'600'000;
// Sets `r.relay` when the recipient goes to another cell.
boost::asio::awaitable<RouteStep> route_rcpt(const SmtpServer::Impl& server, Recipient& r, bool verify);

// ---- The at-rest gate --------------------------------------------------------

// The refusal reply, or none when the recipient passes.
boost::asio::awaitable<std::optional<std::string>> at_rest_step(const SmtpServer::Impl& server, const Recipient& r);

}  // namespace mirvak::smtp
