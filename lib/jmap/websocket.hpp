// JMAP over WebSocket (RFC 8887), switched on by MIRVAK_JMAP_WS.
//
//   GET  /jmap/ws, /jmap/ws/   the upgrade (subprotocol "jmap"), by a ticket
//                              or the usual credentials
//   POST /jmap/ws/ticket       a single-use ticket, valid 30 seconds
//
// A session carries Request / Response frames (at most 4 requests running at
// once), WebSocketPushEnable / WebSocketPushDisable and StateChange pushes;
// a StateChange lists the push types (state.hpp) the enable's dataTypes
// named (null: all of them) and is sent when one of their states changed.
// Outgoing frames go through a queue of 16; a client that stops reading is
// closed (1008) rather than buffered for. Sessions end at the age limit and
// when a periodic re-check finds their sign-in no longer holds
// (auth/standing.hpp; one opened with a ticket follows the credential the
// ticket was asked for with).
//
// The settings:
//   MIRVAK_JMAP_WS                  "1", "on" or "true" switch it on (default off)
//   MIRVAK_JMAP_WS_URL              the advertised URL (default: wss:// derived from an https:// base URL)
//   MIRVAK_JMAP_WS_MAX_PER_ACCOUNT  open sockets per account (default 8; 0 no cap)
//   MIRVAK_JMAP_WS_MAX_TOTAL        open sockets of the server (default 0: no cap)
//   MIRVAK_JMAP_WS_MAX_AGE_SECS     session age limit (default 3600; 0 none)
//   MIRVAK_JMAP_WS_RECHECK_SECS     credential re-check interval (default 60; 0 none)
//   MIRVAK_JMAP_WS_TICKETS          tickets (default on; a value other than 1/on/true switches them off)
#pragma once

#include "core/admission.hpp"
#include "core/env.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "jmap/envelope.hpp"
#include "jmap/jmap.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirvak::jmap {

struct WsConfig {
  std::optional<std::string> url;  // the advertised URL; none: not advertised
  std::uint32_t max_per_account = 8;
  std::uint32_t max_total = 0;
  std::uint64_t max_age = 3600;      // seconds; 0: no limit
  std::uint64_t recheck_every = 60;  // seconds; 0: no re-check
  bool tickets_enabled = true;

  // None when the feature is off. Warns when it is on without a URL to
  // advertise.
  static std::optional<WsConfig> from_env(const core::env::Source& env, std::string_view base_url);
};

// The readers of the settings: unset, non-UTF-8 or (for the numbers)
// unparsable values give the default, silently.
bool env_flag(const core::env::Source& env, std::string_view name, bool fallback);
std::uint32_t env_u32(const core::env::Source& env, std::string_view name, std::uint32_t fallback);
std::uint64_t env_secs(const core::env::Source& env, std::string_view name, std::uint64_t fallback);

// MIRVAK_JMAP_WS_URL trimmed, else "wss://" + the https base URL's rest
// (trailing slashes dropped) + "/jmap/ws", else none.
std::optional<std::string> advertised_url(const core::env::Source& env, std::string_view base_url);

// The SHA-256 digest of a ticket's text.
std::string ticket_hash(std::string_view ticket);

// What a ticket stands for: the identity that asked for it, and the
// standing of the credential it was asked with (its kind, and the stored
// record of an application password or portal session token; none without
// credential checks). The socket it opens follows that credential as a
// socket opened with it would.
struct Ticket {
  Ticket(Identity i, std::optional<auth::SessionStanding> s = std::nullopt)
      : identity(std::move(i)), standing(std::move(s)) {}
  Identity identity;
  std::optional<auth::SessionStanding> standing;
};

// Single-use tickets: only their digests are kept, at most 4096, each for
// 30 seconds.
class Tickets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxOutstanding = 4096;
  static constexpr std::chrono::seconds kLifetime{30};

  // A new ticket (32 lower-case hex digits of a version-4 UUID); none when
  // the table is full.
  std::optional<std::string> mint(Ticket ticket) { return mint_at(std::move(ticket), Clock::now()); }
  // What the ticket stands for; none when unknown, spent or expired. The
  // ticket is spent by any attempt.
  std::optional<Ticket> redeem(std::string_view ticket) { return redeem_at(ticket, Clock::now()); }

  std::optional<std::string> mint_at(Ticket ticket, Clock::time_point now);
  std::optional<Ticket> redeem_at(std::string_view ticket, Clock::time_point now);
  std::size_t outstanding() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<Ticket, Clock::time_point>> table_;
};

class Live;

// One open connection's place in Live, released when destroyed.
class Slot {
 public:
  Slot(std::string key, std::shared_ptr<Live> live, std::optional<core::KeyedSlot> tenant = std::nullopt)
      : key_(std::move(key)), live_(std::move(live)), tenant_(std::move(tenant)) {}
  Slot(Slot&& other) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot();

 private:
  std::string key_;
  std::shared_ptr<Live> live_;
  std::optional<core::KeyedSlot> tenant_;  // its place in the tenant's share, if one is kept
};

// The open connections per account (key: tenant, 0x00, account) and in all:
// WebSocket sessions, and in a Live of their own, event streams.
class Live {
 public:
  // None when a cap is reached; then no count changes.
  static std::optional<Slot> acquire(const std::shared_ptr<Live>& live, std::string key, const WsConfig& config);
  // The same with the caps given: per account and in all (0: no cap).
  static std::optional<Slot> acquire(const std::shared_ptr<Live>& live, std::string key,
                                     std::uint32_t max_per_account, std::uint32_t max_total);
  std::uint32_t count(std::string_view key) const;
  // The connections of each tenant (the key's part before the 0x00) over
  // this Live and any other sharing the cap, from now on (none: no cap).
  // A refusal there is counted in mirvak_sessions_refused_per_tenant_http_total.
  void share_tenants(std::shared_ptr<core::KeyedCap> per_tenant) { per_tenant_ = std::move(per_tenant); }
  std::size_t accounts() const;
  std::uint32_t total() const { return total_.load(); }

 private:
  friend class Slot;
  void release(const std::string& key);
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint32_t> per_account_;
  std::atomic<std::uint32_t> total_{0};
  std::shared_ptr<core::KeyedCap> per_tenant_;
};

struct WsRuntime {
  explicit WsRuntime(WsConfig c)
      : config(std::move(c)), live(std::make_shared<Live>()), tickets(std::make_shared<Tickets>()) {}
  WsConfig config;
  std::shared_ptr<Live> live;
  std::shared_ptr<Tickets> tickets;
};

// {"url": .., "supportsPush": true} when a runtime with a URL exists.
std::optional<boost::json::object> capability(const WsRuntime* runtime);

// Whether a Sec-WebSocket-Protocol header offers "jmap" (any letter case).
bool offers_jmap(const http::Headers& headers);

// {"@type":"RequestError","requestId":id|null,"type":..,"status":400,"detail":..}
boost::json::object request_error(const std::optional<std::string>& id, std::string_view type,
                                  std::string_view detail);

// What one text message of a session asks for: a Request (parsed, or the
// text of why it is not one), a push enable with the push types it selects,
// a push disable, or nothing the session does, with the RequestError to
// answer ("notJSON" for text that is no I-JSON, "notRequest" otherwise).
// `id` is the message's "id" when that is a string.
struct WsFrame {
  enum class Kind { Request, PushEnable, PushDisable, Refused };
  Kind kind = Kind::Refused;
  std::optional<std::string> id;
  std::expected<JmapRequest, std::string> request = std::unexpected(std::string());
  std::vector<std::string_view> push_types;  // PushEnable; empty selects none
  boost::json::object refusal;               // Refused
};
WsFrame read_ws_frame(std::string_view text);

// The answer's JSON object text with "@type" and the request id added at
// its end ("requestId":null when `null_id` and there is no id). The members
// are spliced into the text as written, never read back: an answer may nest
// deeper than a JSON reader's depth limit. A text that is not an object
// ("{...}") becomes "{}" first.
std::string with_envelope(std::string text, std::string_view type, const std::optional<std::string>& id,
                          bool null_id);

// GET /jmap/ws, GET /jmap/ws/ and POST /jmap/ws/ticket over the shared state
// (which carries the runtime).
http::Router websocket_routes(std::shared_ptr<const JmapState> state);

}  // namespace mirvak::jmap
