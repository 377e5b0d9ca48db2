// Declarations shared by the IMAP server's source files: the server state,
// one connection with its deadlines, the session and the helpers every
// command uses. Internal to lib/imap; include only from its .cpp files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "auth/standing.hpp"
#include "cellproxy/dialer.hpp"
#include "hygiene/limits.hpp"
#include "imap/key_cache.hpp"
#include "imap/parse.hpp"
#include "imap/server.hpp"
#include "imap/shared_reads.hpp"
#include "imap/state_cache.hpp"
#include "imap/texts_cache.hpp"
#include "linesrv/conn.hpp"
#include "store/mailboxes/mailbox.hpp"

namespace mirvak::imap {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

inline constexpr std::string_view kLog = "mirvak_imap";

struct ImapServer::State {
  explicit State(store::Store st) : store(std::move(st)) {}
  store::Store store;
  std::optional<auth::Credentials> credentials;
  std::shared_ptr<ssl::context> tls;
  std::optional<cells::CellRegistry> cells;
  std::shared_ptr<const cellproxy::CellDialer> dialer;
  ImapLimits limits;
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  std::shared_ptr<core::ConnCap> conn_cap;        // none: no cap
  std::shared_ptr<core::KeyedCap> per_account;    // sessions per account; none: no cap
  std::shared_ptr<core::KeyedCap> per_tenant;     // logged-in sessions per tenant; none: no cap
  std::shared_ptr<core::KeyedCap> login_per_address;  // logged-in sessions per client address; none: no cap
  std::shared_ptr<core::ByteBudget> body_budget;  // none: APPEND literals unbounded but by limits.max_literal
  std::shared_ptr<core::AccountByteShares> body_shares = std::make_shared<core::AccountByteShares>();
  bool utf8_accept = false;
  std::atomic<std::uint64_t> sessions{0};

  // Reads that many sessions make of one mailbox at once (its UID list at
  // SELECT, its message records at FETCH), shared between them.
  SharedReads<std::expected<std::vector<std::uint64_t>, store::StoreError>> uid_lists;
  // (The rows are shared, not copied for every session served.)
  using FetchRows = std::shared_ptr<const std::vector<std::optional<store::FetchRow>>>;
  SharedReads<std::expected<FetchRows, store::StoreError>> fetch_rows;
  // The same reads kept while the account does not change (flags, sizes and
  // dates only: no summary records, which the backfill writes unannounced):
  // a few mailboxes' UID lists, and the record pieces of a 100,000-message
  // mailbox or a few smaller ones.
  StateCache<std::vector<std::uint64_t>> kept_uid_lists{8};
  StateCache<FetchRows> kept_fetch_rows{64};
  // The responses written from a piece of those rows (flags, sizes, dates,
  // UIDs, modification sequences: no message bytes), held beside them:
  // sessions given the same rows for the same message numbers write the
  // same text, made once.
  PieceTexts<FetchRows::element_type> piece_texts{64};
  // Sort keys and decoded header lines of messages, per mailbox, for SORT
  // and header SEARCH; replaced (emptied) when the limits change its size.
  std::shared_ptr<KeyCache> key_cache = std::make_shared<KeyCache>(ImapLimits{}.key_cache_bytes);
  // The FETCH texts of messages, for FETCH of ENVELOPE, BODY and
  // BODYSTRUCTURE alone; replaced (emptied) when the limits change its size.
  std::shared_ptr<TextsCache> texts_cache = std::make_shared<TextsCache>(ImapLimits{}.texts_cache_bytes);

  // The failed-login throttle used while no shared limiter is installed:
  // limits.auth_fail_limit refused logins per address within
  // limits.auth_fail_window (none without a limit).
  std::shared_ptr<const hygiene::ConnLimiter> own_throttle;
  void set_limits(const ImapLimits& l) {
    limits = l;
    own_throttle.reset();
    if (l.auth_fail_limit == 0) return;
    hygiene::LimitsConfig c;
    c.auth_fails = l.auth_fail_limit;
    c.window_secs = static_cast<std::uint64_t>(l.auth_fail_window.count());
    own_throttle = std::make_shared<const hygiene::ConnLimiter>(c);
  }
  const hygiene::ConnLimiter* throttle() const { return limiter ? limiter.get() : own_throttle.get(); }

  // Connections per client address that have not logged in yet.
  std::mutex prelogin_mu;
  std::unordered_map<std::string, std::uint32_t> prelogin;

  // Takes a pre-login place for the address; false when its cap is reached.
  bool take_prelogin(const std::string& ip) {
    if (limits.prelogin_conns_per_ip == 0) return true;
    std::lock_guard lock(prelogin_mu);
    auto& n = prelogin[ip];
    if (n >= limits.prelogin_conns_per_ip) {
      if (n == 0) prelogin.erase(ip);
      return false;
    }
    ++n;
    return true;
  }
  void release_prelogin(const std::string& ip) {
    if (limits.prelogin_conns_per_ip == 0) return;
    std::lock_guard lock(prelogin_mu);
    auto it = prelogin.find(ip);
    if (it == prelogin.end()) return;
    if (--it->second == 0) prelogin.erase(it);
  }

  bool bearer() const { return credentials && credentials->has_oauth(); }

  bool auth_blocked(const std::string& ip) const {
    const auto* t = throttle();
    auto key = hygiene::IpKey::parse(ip);
    return t && key && t->auth_blocked(*key, std::chrono::steady_clock::now());
  }
  void record_auth_failure(const std::string& ip) const {
    const auto* t = throttle();
    auto key = hygiene::IpKey::parse(ip);
    if (t && key) t->record_auth_failure(*key, std::chrono::steady_clock::now());
  }
};

// ---------------------------------------------------------------------------
// The connection type shared with the other line-oriented servers.

using linesrv::Conn;
using linesrv::Fill;
using linesrv::IoClosed;

// ---------------------------------------------------------------------------
// Session state and helpers.

struct Selected {
  std::string path;
  bool read_only = false;
  // The session's message-number map: UID of each sequence number, ascending.
  std::vector<std::uint64_t> uids;
  // The owning account as located at SELECT (imap/rights.hpp): its user
  // name (the account part of the store keys to use) and address; `own`
  // when the mailbox is the user's. An empty owner means the user's own.
  std::string owner;
  std::string owner_address;
  bool own = true;
  // The account part of the selected mailbox's store keys.
  const std::string& store_account(const std::string& user) const { return owner.empty() ? user : owner; }
};

// A connection's place among those of its client address that have not
// logged in: given back at login or when the connection ends.
class PreloginSlot {
 public:
  PreloginSlot(std::shared_ptr<ImapServer::State> s, std::string ip) : s_(std::move(s)), ip_(std::move(ip)) {}
  PreloginSlot(PreloginSlot&& o) noexcept : s_(std::move(o.s_)), ip_(std::move(o.ip_)) {}
  PreloginSlot(const PreloginSlot&) = delete;
  PreloginSlot& operator=(const PreloginSlot&) = delete;
  PreloginSlot& operator=(PreloginSlot&& o) noexcept {
    if (this != &o) {
      if (s_) s_->release_prelogin(ip_);
      s_ = std::move(o.s_);
      ip_ = std::move(o.ip_);
    }
    return *this;
  }
  ~PreloginSlot() {
    if (s_) s_->release_prelogin(ip_);
  }

 private:
  std::shared_ptr<ImapServer::State> s_;
  std::string ip_;
};

struct Session {
  Session(std::shared_ptr<ImapServer::State> state, Conn& conn, std::string ip, bool lo, std::uint64_t n)
      : s(std::move(state)), c(conn), peer_ip(std::move(ip)), loopback(lo), number(n) {}
  std::shared_ptr<ImapServer::State> s;
  // Held until login (see PreloginSlot).
  std::optional<PreloginSlot> prelogin;
  Conn& c;
  std::string peer_ip;
  bool loopback = false;
  std::uint64_t number = 0;
  std::optional<std::string> tenant, account, account_id, address;
  // Whether the sign-in still holds (auth/standing.hpp); set at login.
  std::optional<auth::SessionStanding> standing;
  // The session's places under the login caps (its account's, its
  // tenant's, its address's), from login on.
  core::LoginPlaces places;
  // The connection's place under the server-wide cap (counted as not logged
  // in until login).
  std::optional<core::ConnSlot>* conn_slot = nullptr;
  std::optional<Selected> sel;
  bool condstore = false;
  bool qresync = false;  // ENABLE QRESYNC: SELECT may carry the QRESYNC parameter
  bool utf8 = false;

  // The time allowed for each read and write: short before login.
  std::chrono::seconds io() const { return account ? s->limits.idle_timeout : s->limits.prelogin_idle_timeout; }
  // The time a write may wait for the client to take any of it.
  std::chrono::seconds send_limit() const { return std::min(io(), s->limits.send_timeout); }
  awaitable<void> send(std::string_view text) { co_await c.write(text, send_limit()); }
  awaitable<void> send(const std::vector<asio::const_buffer>& pieces) { co_await c.write(pieces, send_limit()); }
  awaitable<void> reply(const std::string& tag, std::string_view text) {
    std::string line = tag;
    line += ' ';
    line += text;
    line += "\r\n";
    co_await c.write(line, send_limit());
  }
};
// Thrown to end a session with its last words (an untagged BYE line, CRLF
// included): its sign-in no longer holds, or the selected mailbox's rights
// were withdrawn.
struct SessionEnded {
  std::string bye;
};
// Ends the session (SessionEnded) when its sign-in no longer holds;
// `changes_data` for a command that writes (auth::SessionStanding::check).
awaitable<void> keep_standing(Session& ss, bool changes_data);

// The reply (without tag) for a failed store operation; policy refusals keep
// their text, other failures are logged and answered "NO storage error".
std::string store_refusal(const store::StoreError& e);
// The reply (without tag) for a refused mailbox operation.
std::string refusal(const store::MailboxOpError& e);
// Whether a mailbox name is INBOX in any case.
bool is_inbox(std::string_view name);
// Resolves a client's mailbox name to a path of the user's own mailboxes:
// the path, or (index 1) the reply text without tag.
awaitable<std::variant<std::string, std::string>> resolve(Session& ss, std::string name, bool must_exist);
// Brings the selected mailbox's message-number map up to date, sending the
// EXPUNGE and EXISTS responses for what changed. A selected mailbox of
// another account whose "r" right was withdrawn ends the session
// (SessionEnded): nothing more of it is reported.
awaitable<void> sync_selected(Session& ss);

// Command families in their own source files. Each answers the commands it
// knows and gives true, or gives false without sending anything when `word`
// is not one of its commands. `uid` is set for the UID form, whose `cmd.args`
// then start after the subcommand word.
awaitable<bool> run_message_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid);
awaitable<bool> run_mailbox_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid);
awaitable<bool> run_search_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid);

}  // namespace mirvak::imap
