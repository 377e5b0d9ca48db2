// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/login.hpp"
#include "auth/sasl.hpp"
#include "auth/standing.hpp"
#include "pop3/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "cellproxy/dialer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "linesrv/upstream.hpp"
#include "core/metrics.hpp"
#include "core/stream_pace.hpp"
#include "core/unicode.hpp"
#include "hygiene/limits.hpp"
#include "imap/parse.hpp"
#include "linesrv/accept.hpp"
#include "linesrv/conn.hpp"
#include "linesrv/front.hpp"
#include "pop3/command.hpp"
#include "pop3/line.hpp"

namespace mirvak::pop3 {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using linesrv::Conn;

namespace {
// Log name for the entries of both the plain and the implicit TLS listeners.
constexpr std::string_view kLog = "mirvak_pop3";
constexpr std::string_view kInbox = "INBOX";
// Replies carry their own CRLF, because Session::send adds nothing. [SYS/TEMP] is the POP3
// response code for a passing fault: it tells the client that its password was not the problem,
// while [AUTH] says that the credentials were.
constexpr std::string_view kTryLater = "-ERR [SYS/TEMP] try later\r\n";
constexpr std::string_view kStorageError = "-ERR [SYS/TEMP] storage error\r\n";
constexpr std::string_view kNoSuchMessageReply = "-ERR no such message\r\n";
constexpr std::string_view kSignOff = "+OK Quorvel POP3 signing off\r\n";
// Bounds both kinds of handshake: the one before the greeting on an implicit TLS listener and the
// one that follows STLS.
constexpr std::chrono::seconds kHandshakeLimit{30};
}  // namespace

// The settings and caches that the server object, its accept loops and its connections share
// through a shared_ptr. The with_* methods write here without a lock, so they must be called
// before listen lets connections read the fields. Only the size cache changes while sessions run,
// and it has its own mutex.
struct Pop3Server::State : linesrv::FrontState {
  explicit State(store::Store st) : store(std::move(st)) {}
  store::Store store;
  // Without credentials every password or token check ends in a "try later" reply, as authenticate
  // cannot verify anything.
  std::optional<auth::Credentials> credentials;
  // Without a registry no login is routed, and each one is checked here whatever its domain.
  std::optional<cells::CellRegistry> cells;

  // The size RETR gives each stored body (wire_size), by the body's digest:
  // counted once from the bytes (it differs from the stored size when the
  // line ends are not all CRLF). Cleared when full.
  static constexpr std::size_t kMaxWireSizes = 262144;
  // Guards wire_sizes, which connections on different threads may use at once. Both methods below
  // hold it for a map operation alone and never across a co_await. It is mutable so that
  // load_maildrop can fill the cache through a const State.
  mutable std::mutex wire_mu;
  mutable std::unordered_map<std::string, std::uint64_t> wire_sizes;

  // Returns a copy of the size, so the result stays good when another session clears the map right
  // after the lock is released.
  std::optional<std::uint64_t> known_wire_size(const std::string& digest) const {
    std::lock_guard lock(wire_mu);
    auto it = wire_sizes.find(digest);
    if (it == wire_sizes.end()) return std::nullopt;
    return it->second;
  }
  void keep_wire_size(std::string digest, std::uint64_t size) const {
    std::lock_guard lock(wire_mu);
    // Dropping the whole map costs later logins a recount but loses nothing else: snapshots
    // already taken hold their own sizes.
    if (wire_sizes.size() >= kMaxWireSizes) wire_sizes.clear();
    // Two sessions, or two equal messages in one maildrop, may count the same body; emplace then
    // keeps the first entry, and both counts are equal because the digest names the same bytes.
    wire_sizes.emplace(std::move(digest), size);
  }

  // Decides two things that must agree: whether CAPA is told of bearer logins and whether AUTH
  // takes XOAUTH2 and OAUTHBEARER.
  bool bearer() const { return credentials && credentials->has_oauth(); }
};

Pop3Server::Pop3Server(store::Store store) : s_(std::make_shared<State>(std::move(store))) {}
// Drops this object's share of State only. A running accept loop and its connections hold shares
// of their own, so they go on until their executor stops.
Pop3Server::~Pop3Server() = default;
// A moved-from server has no State, and calling its other methods would dereference null; it may
// only be destroyed or assigned to.
Pop3Server::Pop3Server(Pop3Server&&) noexcept = default;
Pop3Server& Pop3Server::operator=(Pop3Server&&) noexcept = default;

Pop3Server& Pop3Server::with_credentials(auth::Credentials credentials) {
  s_->credentials = std::move(credentials);
  return *this;
}
Pop3Server& Pop3Server::with_cell_router(cells::CellRegistry cells) {
  s_->cells = std::move(cells);
  return *this;
}
Pop3Server& Pop3Server::with_proxy(std::shared_ptr<const cellproxy::CellDialer> dialer) {
  s_->dialer = std::move(dialer);
  return *this;
}
// Can fail, so it returns the error in place of the server reference and cannot be chained like
// the with_* methods. Without a dialer, a login that belongs to another cell is answered with "try
// later".
std::expected<void, std::string> Pop3Server::enable_proxy(const std::string& ca_path) {
  return s_->enable_proxy(ca_path);
}
Pop3Server& Pop3Server::with_conn_cap(std::shared_ptr<core::ConnCap> cap) {
  s_->conn_cap = std::move(cap);
  return *this;
}
Pop3Server& Pop3Server::with_session_caps(std::shared_ptr<core::KeyedCap> per_address,
                                              std::shared_ptr<core::KeyedCap> per_account) {
  s_->per_address = std::move(per_address);
  s_->per_account = std::move(per_account);
  return *this;
}
Pop3Server& Pop3Server::with_shares(std::shared_ptr<core::KeyedCap> per_tenant,
                                 std::shared_ptr<core::KeyedCap> pending_per_address) {
  s_->per_tenant = std::move(per_tenant);
  s_->pending_per_address = std::move(pending_per_address);
  return *this;
}

Pop3Server& Pop3Server::with_prelogin_deadline(std::chrono::seconds limit) {
  s_->prelogin_deadline = limit;
  return *this;
}
Pop3Server& Pop3Server::with_conn_limiter(std::shared_ptr<const hygiene::ConnLimiter> limiter) {
  s_->limiter = std::move(limiter);
  return *this;
}
// Must come before an implicit TLS listen, which is refused without a context. On a plain listener
// the context makes STLS available.
Pop3Server& Pop3Server::with_tls(std::shared_ptr<ssl::context> tls) {
  s_->tls = std::move(tls);
  return *this;
}
Pop3Server& Pop3Server::with_idle_timeout(std::chrono::seconds limit) {
  s_->idle = limit;
  return *this;
}

namespace {

// What one connection knows, living in the coroutine frame of connection. Commands run one after
// another, so no field needs a lock. An empty drop means the client has not logged in; finish_auth
// fills drop, standing and places together. It is built by position in connection, so a new or
// moved field must be matched there.
struct Session {
  std::shared_ptr<Pop3Server::State> s;
  Conn& c;
  LineReader lines{c};
  std::string peer_ip;
  bool loopback = false;            // the listener is bound to a loopback address
  std::optional<std::string> user;  // from USER; kept after any login
  std::optional<Maildrop> drop;     // present in the TRANSACTION state
  // Whether the sign-in still holds (auth/standing.hpp); set at login.
  std::optional<auth::SessionStanding> standing;
  // The session's places under the login caps (its account's, its
  // tenant's), from login on.
  core::LoginPlaces places;
  // The connection's places at its admission (given up in part at login).
  linesrv::Admitted* admitted = nullptr;

  // The text is a view and must outlive the write. A temporary string passed inside the co_await
  // expression does, because it lives until that full expression ends.
  awaitable<void> send(std::string_view text) { co_await c.write(text, s->idle); }
};

// End makes session_loop return, which closes the connection; whatever reply is due has been sent
// before it is returned.
enum class Next { Go, End };

// The credential check: the identity (tenant, address) or the reply to give.
awaitable<std::variant<std::pair<std::string, std::string>, std::string_view>> authenticate(Session& ss,
                                                                                           std::string user,
                                                                                           std::string secret,
                                                                                           bool bearer) {
  // The refusals returned from here are views of string literals or constants, so they stay valid
  // after this coroutine's frame is gone.
  if (!ss.s->credentials) co_return kTryLater;
  auto outcome = co_await auth::verify_login(*ss.s->credentials, std::move(user), std::move(secret), bearer,
                                           auth::AuthSurface::Pop3, ss.peer_ip);
  // An error here means that the check could not be made, not that the password was wrong, so it
  // is not counted against the client's address.
  if (!outcome) {
    if (auth::hash_busy(outcome.error())) co_return "-ERR [SYS/TEMP] server busy, try later\r\n";
    MIRVAK_WARN(kLog, "pop3 auth backend unavailable", {"error", outcome.error().to_string()});
    co_return kTryLater;
  }
  using K = auth::AuthOutcome::Kind;
  switch (outcome->kind) {
    case K::Ok:
      // The tenant keys the session caps and each store call, so an accepted login without one
      // cannot go on and is answered as a temporary fault.
      if (!outcome->account || outcome->account->tenant_id.empty()) co_return kTryLater;
      co_return std::pair{outcome->account->tenant_id, outcome->account->address};
    case K::BadCredentials:
      // The one outcome counted against the address. finish_auth asks auth_blocked about the same
      // address before the next attempt.
      ss.s->record_auth_failure(ss.peer_ip);
      co_return "-ERR [AUTH] bad credentials\r\n";
    case K::Locked: co_return "-ERR [AUTH] account locked\r\n";
    case K::PasswordLocked: co_return "-ERR [AUTH] password locked for logins from this network, try later\r\n";
    case K::TotpRequired:
      co_return "-ERR [AUTH] this account uses two-factor authentication; use an application password\r\n";
    case K::WrongScope: co_return "-ERR [AUTH] that application password is not valid for mail\r\n";
    case K::DirectoryUnavailable: co_return kTryLater;
  }
  // Reached only for a value outside the listed kinds; the coroutine must still return a reply.
  co_return kTryLater;
}

// The snapshot of the INBOX: every UID with the size RETR will give its
// body. The message records are read in batches; a body whose size is not
// known yet is read once to count it.
awaitable<std::expected<Maildrop, store::StoreError>> load_maildrop(const Pop3Server::State& s, std::string tenant,
                                                                    std::string account) {
  const store::Store& st = s.store;
  Maildrop m;
  m.tenant = std::move(tenant);
  m.account = std::move(account);
  // This list fixes the message numbers for the session: entries keep its order, and mail that
  // arrives later is not seen until the next login.
  auto uids = co_await st.list_uids(m.tenant, m.account, std::string(kInbox));
  if (!uids) co_return std::unexpected(std::move(uids.error()));
  m.entries.reserve(uids->size());
  // Entries whose size is still to be counted: index, body digest, stored size.
  std::vector<std::tuple<std::size_t, std::string, std::uint64_t>> uncounted;
  // The last batch may be short: with a limit of 100, 250 UIDs would be read as 100, 100 and 50.
  // An empty INBOX skips both loops and gives an empty maildrop.
  for (std::size_t at = 0; at < uids->size(); at += store::Store::kMaxFetchBatch) {
    const std::size_t n = std::min(uids->size() - at, store::Store::kMaxFetchBatch);
    std::vector<std::uint64_t> batch(uids->begin() + static_cast<std::ptrdiff_t>(at),
                                     uids->begin() + static_cast<std::ptrdiff_t>(at + n));
    auto rows = co_await st.message_records_batch(m.tenant, m.account, std::string(kInbox), batch);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (std::size_t i = 0; i < n; ++i) {
      // Pushed before the record is looked at, so a message that has since gone keeps its place
      // with size 0 and the numbers after it do not shift.
      m.entries.push_back({batch[i], 0, false});
      const auto& row = (*rows)[i];
      if (!row || row->meta.size == 0) continue;  // gone since the listing, or empty
      std::string digest(row->meta.blob.raw());
      // A known digest saves reading the body. Otherwise the entry's index is put aside, so that
      // the second pass can write the size back into the right entry.
      if (auto known = s.known_wire_size(digest))
        m.entries.back().size = *known;
      else
        uncounted.emplace_back(m.entries.size() - 1, std::move(digest), row->meta.size);
    }
  }
  // A few bodies at a time, so that a large INBOX is not held in memory.
  constexpr std::size_t kCountBatch = 32;
  // For 70 uncounted bodies this fetches 32, 32 and 6, and each group is freed before the next is
  // asked for.
  for (std::size_t at = 0; at < uncounted.size(); at += kCountBatch) {
    const std::size_t n = std::min(uncounted.size() - at, kCountBatch);
    std::vector<std::uint64_t> batch;
    for (std::size_t i = 0; i < n; ++i) batch.push_back(m.entries[std::get<0>(uncounted[at + i])].uid);
    // An error of the whole call fails the login, while an error of a single body is handled below
    // and leaves the rest of the maildrop usable.
    auto bodies = co_await st.fetch_many(m.tenant, m.account, std::string(kInbox), std::move(batch));
    if (!bodies) co_return std::unexpected(std::move(bodies.error()));
    for (std::size_t i = 0; i < n; ++i) {
      auto& [index, digest, stored] = uncounted[at + i];
      auto& body = (*bodies)[i];
      if (!body) {
        // That body cannot be read now: its stored size stands in, and
        // RETR reports the failure if it persists.
        MIRVAK_WARN(kLog, "pop3 could not count a message's size", {"error", body.error().to_string()},
                    {"uid", m.entries[index].uid});
        m.entries[index].size = stored;
        continue;
      }
      if (!*body) continue;  // gone since the listing: size 0
      const std::uint64_t size = wire_size(**body);
      m.entries[index].size = size;
      s.keep_wire_size(std::move(digest), size);
    }
  }
  co_return m;
}

// Logs in at the owning cell with the client's USER and PASS and, once that
// cell accepts them, joins the client to it.
awaitable<void> run_proxy(Session& ss, const std::string& cell, const std::string& endpoint, const std::string& user,
                          const std::string& secret) {
  // The common way out on failure: one log entry, one step of the error counter and a "try later"
  // to the client, with the real cause kept in the log. It must not be used once the client has
  // been told that it is logged in.
  auto fail = [&](const std::string& error) -> awaitable<void> {
    MIRVAK_WARN(kLog, "pop3 proxy failed", {"error", error}, {"cell", cell});
    core::metrics::POP3_PROXY_ERRORS.inc();
    co_await ss.send(kTryLater);
  };
  auto up = co_await ss.s->dialer->connect(endpoint, 110);
  if (!up) co_return co_await fail(up.error());
  linesrv::UpstreamReader reader{*up, {}};
  // The same reader serves the greeting and both replies, since one network read may bring more
  // than a single line and the surplus stays in its buffer.
  auto greeting = co_await linesrv::read_upstream_line(reader, "greeting");
  if (!greeting) co_return co_await fail(greeting.error());
  if (!greeting->starts_with("+OK"))
    co_return co_await fail("upstream did not greet: " + linesrv::debug_quoted(core::trim_end(*greeting, core::kBlankOrLineEnd)));
  // Checked before either line is built: a CR or LF inside a value would end the USER or PASS line
  // early and turn the rest into a command of its own.
  if (linesrv::has_control(user) || linesrv::has_control(secret))
    co_return co_await fail("credential contains a control character");
  std::string refusal;
  // Strictly one command at a time: the reply to USER is read before PASS goes out, so a cell that
  // refuses the name is never sent the password. The values are held by pointer to avoid copying
  // the secret into the tuple.
  for (auto [command, value, label] : {std::tuple{"USER ", &user, "USER reply"}, std::tuple{"PASS ", &secret, "PASS reply"}}) {
    const std::string line = command + *value + "\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(*up, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
    // The first four characters drop the trailing space, so a failed write of the password is
    // logged as "upstream PASS: ..." without its value.
    if (ec) co_return co_await fail("upstream " + std::string(command, 4) + ": " + ec.message());
    auto reply = co_await linesrv::read_upstream_line(reader, label);
    if (!reply) co_return co_await fail(reply.error());
    if (!reply->starts_with("+OK")) {
      refusal = std::string(core::trim_end(*reply, core::kBlankOrLineEnd));
      break;
    }
  }
  if (!refusal.empty()) {
    MIRVAK_INFO(kLog, "owning cell refused the login", {"cell", cell});
    // (No ?: inside a co_await expression: GCC 12 miscompiles it.)
    std::string reply = refusal.front() == '+' || refusal.front() == '-' ? refusal : "-ERR " + refusal;
    reply += "\r\n";
    co_return co_await ss.send(reply);
  }
  if (ss.admitted) ss.admitted->logged_in();  // logged in at the owning cell
  co_await ss.send("+OK logged in\r\n");
  // Bytes that came in the same read as the PASS reply have already left the socket, so the splice
  // below would not see them. They must go out after the login reply to keep their order.
  if (!reader.buffer.empty()) co_await ss.send(reader.buffer);
  MIRVAK_INFO(kLog, "pop3 session proxied to the owning cell", {"cell", cell});
  core::metrics::POP3_PROXIED.inc();
  // Commands the client pipelined behind PASS were read into the connection's buffer along with
  // it. They are handed to the splice to be sent on; left here, they would be lost. The clear is
  // needed because a moved-from string has no specified content.
  std::string pending = std::move(ss.c.buffer());
  ss.c.buffer().clear();
  std::expected<void, std::string> spliced;
  // With TLS the splice has to run on the TLS stream; the raw socket under it would carry
  // encrypted records to the other cell.
  if (ss.c.tls())
    spliced = co_await cellproxy::splice(*ss.c.tls(), *up, std::move(pending));
  else
    spliced = co_await cellproxy::splice(ss.c.socket(), *up, std::move(pending));
  if (!spliced) MIRVAK_DEBUG(kLog, "pop3 proxied session ended with error", {"error", spliced.error()}, {"cell", cell});
}

// The login step: writes its reply; on success installs the maildrop. True
// when the session has ended: handed to another cell and ended there, or
// refused for its tenant's share.
awaitable<bool> finish_auth(Session& ss, std::string user, std::string secret, bool bearer) {
  // Comes before routing, so a blocked address cannot reach the other cells either. The address is
  // empty when the socket could not name its peer, and then there is nothing to look up.
  if (!ss.peer_ip.empty() && ss.s->auth_blocked(ss.peer_ip)) {
    co_await ss.send("-ERR [AUTH] too many failed attempts, try later\r\n");
    co_return false;
  }
  // Only a name with a domain can be routed; a bare "alice" is checked here.
  if (ss.s->cells && user.find('@') != std::string::npos) {
    std::string domain = user.substr(user.rfind('@') + 1);
    for (auto& ch : domain)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    auto route = co_await ss.s->cells->route_for_domain(domain);
    if (!route) {
      MIRVAK_WARN(kLog, "cell routing unavailable", {"error", route.error().to_string()});
      co_await ss.send(kTryLater);
      co_return false;
    }
    // A map that is too old cannot show that this cell owns the domain, so the login is refused
    // and not tried locally.
    if (auto* stale = std::get_if<cells::RouteStale>(&*route)) {
      if (stale->stale.age_ms)
        MIRVAK_WARN(kLog, "refusing login: cell map too stale to claim this domain",
                    {"age_ms", *stale->stale.age_ms}, {"limit_ms", stale->stale.limit_ms});
      else
        MIRVAK_WARN(kLog, "refusing login: cell map too stale to claim this domain",
                    {"limit_ms", stale->stale.limit_ms});
      co_await ss.send(kTryLater);
      co_return false;
    }
    if (auto* remote = std::get_if<cells::RouteRemote>(&*route)) {
      // Bearer tokens are never carried to another cell.
      auto endpoint = remote->cell.endpoint(cells::CellService::Pop3);
      // All three are needed to go on: an address for POP3 at that cell, an enabled proxy and a
      // password login. The log entry names the first two, so a refusal with both true was a
      // bearer login.
      if (!endpoint || !ss.s->dialer || bearer) {
        MIRVAK_WARN(kLog, "cannot proxy to the owning cell", {"cell", remote->cell.id},
                    {"has_endpoint", endpoint.has_value()}, {"proxy_enabled", ss.s->dialer != nullptr});
        co_await ss.send(kTryLater);
        co_return false;
      }
      co_await run_proxy(ss, remote->cell.id, *endpoint, user, secret);
      // Ends the session whatever run_proxy did. After a splice the connection has been used up,
      // and after a refusal or a failure the reply has already gone out.
      co_return true;
    }
    if (auto* down = std::get_if<cells::RouteOwnerDown>(&*route)) {
      MIRVAK_WARN(kLog, "owning cell is not serving", {"cell", down->cell.id});
      co_await ss.send(kTryLater);
      co_return false;
    }
  }
  // No route returned early, so the login is checked in this cell. The secret is copied, not
  // moved, because opening the standing needs it again below.
  auto who = co_await authenticate(ss, std::move(user), secret, bearer);
  if (auto* refusal = std::get_if<std::string_view>(&who)) {
    co_await ss.send(*refusal);
    co_return false;
  }
  // References into who, which has to live until the end of the function. From here on the
  // verified address counts, not the name the client typed.
  auto& [tenant, account] = std::get<0>(who);
  // Taken after the password check, so a wrong password cannot use up an account's places. The
  // address is lowered so that different spellings share one count.
  auto taken = core::take_login({ss.s->per_account, ss.s->per_tenant, nullptr}, tenant, core::to_lower_full(account), {});
  if (auto* full = std::get_if<core::LoginFull>(&taken)) {
    if (*full == core::LoginFull::tenant) {
      // Static, so one note serves all connections; the log entry is written only when note()
      // returns a count, which then goes into it.
      static core::RefusalNote note(&core::metrics::TENANT_CAP_REFUSED_POP3);
      if (auto refused = note.note())
        MIRVAK_INFO(kLog, "pop3 logins refused: a tenant holds its share of the sessions; it is told to try later",
                    {"tenant", tenant}, {"max_per_tenant", ss.s->per_tenant->max()}, {"refused", *refused});
      co_await ss.send("-ERR [SYS/TEMP] too many sessions for your organization, try later\r\n");
      // The connection ends with the answer: it does not hold its place
      // under the cap until the pre-login deadline.
      co_return true;
    }
    static core::RefusalNote note(&core::metrics::ACCOUNT_CAP_REFUSED_POP3);
    if (auto refused = note.note())
      MIRVAK_INFO(kLog, "pop3 logins refused: an account is at its session limit; it is told to try later",
                  {"max_per_account", ss.s->per_account->max()}, {"refused", *refused});
    co_await ss.send("-ERR [SYS/TEMP] too many sessions for this account, try later\r\n");
    // Unlike a full tenant, a full account leaves the connection open, so the client may try again
    // on it until the pre-login deadline.
    co_return false;
  }
  // The last use of the secret, which is moved in. The result stays local until the snapshot has
  // succeeded.
  auto standing = co_await auth::SessionStanding::open(*ss.s->credentials, account, std::move(secret), bearer);
  auto drop = co_await load_maildrop(*ss.s, tenant, account);
  if (!drop) {
    MIRVAK_WARN(kLog, "pop3 maildrop snapshot failed", {"error", drop.error().to_string()});
    // The places are still in the local variable here, so the session gets neither a maildrop nor
    // places and the client remains logged out.
    co_await ss.send(kStorageError);
    co_return false;
  }
  ss.places = std::move(std::get<core::LoginPlaces>(taken));
  if (ss.admitted) ss.admitted->logged_in();
  // The reply is built from the snapshot and so has to come before the move into the session.
  co_await ss.send(maildrop_reply(*drop));
  ss.drop = std::move(*drop);
  ss.standing = std::move(standing);
  co_return false;
}

// A login is taken over TLS or on a loopback listener only, as IMAP and
// ManageSieve do: a password is never read in clear text from across the
// network.
bool login_allowed(const Session& ss) { return linesrv::login_allowed(ss.c.secure(), ss.loopback); }
// Mentions STLS only when the server has a TLS context, so the client is not sent to a command
// that would be refused.
std::string_view login_refusal(const Session& ss) {
  return ss.s->tls ? "-ERR [AUTH] logins are disabled on a connection without TLS; use STLS\r\n"
                   : "-ERR [AUTH] logins are disabled on a connection without TLS\r\n";
}

awaitable<Next> cmd_auth(Session& ss, std::string_view arg) {
  // Splits "plain abc" into PLAIN and "abc". Without a space, find gives npos, the whole argument
  // is the mechanism and the response stays empty.
  auto sp = arg.find(' ');
  std::string mech(arg.substr(0, sp));
  for (auto& ch : mech)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  std::string response(sp == std::string_view::npos ? std::string_view() : core::trim_white_space(arg.substr(sp + 1)));
  const bool bearer = mech == "XOAUTH2" || mech == "OAUTHBEARER";
  // PLAIN needs no setting, while the bearer mechanisms count as unsupported unless the
  // credentials have OAuth.
  if (mech != "PLAIN" && !(bearer && ss.s->bearer())) {
    co_await ss.send("-ERR unsupported mechanism\r\n");
    co_return Next::Go;
  }
  // Refused before any response is read or asked for.
  if (!login_allowed(ss)) {
    co_await ss.send(login_refusal(ss));
    co_return Next::Go;
  }
  // No response came with the command, so the client is asked for it with the "+ " continuation
  // and the next line is the response, not a command.
  if (response.empty()) {
    co_await ss.send("+ \r\n");
    if (ss.drop) ss.c.clear_deadline();  // logged in
    auto line = co_await read_line_capped(ss.lines, ss.s->idle);
    if (!line) co_return Next::End;
    response = std::move(*line);
  }
  // The line just read has not been trimmed yet; for a response given with the command this
  // changes nothing.
  response = std::string(core::trim_white_space(response));
  // A lone * is how a SASL client gives up the exchange. The session goes on and no failed attempt
  // is recorded.
  if (response == "*") {
    co_await ss.send("-ERR [AUTH] cancelled\r\n");
    co_return Next::Go;
  }
  std::string user, secret;
  if (bearer) {
    auto b = auth::parse_sasl_bearer(mech, response);
    if (!b) {
      co_await ss.send("-ERR [AUTH] bad response\r\n");
      co_return Next::Go;
    }
    user = std::move(b->user);
    // The token takes the place of the password from here on; the bearer flag tells finish_auth
    // which of the two it has.
    secret = std::move(b->token);
  } else {
    auto p = decode_auth_plain(response);
    if (!p) {
      co_await ss.send("-ERR [AUTH] bad response\r\n");
      co_return Next::Go;
    }
    // PLAIN can name a second identity to act as. Such a response decodes well, so it needs this
    // test of its own before the credentials are used.
    if (auth::plain_authzid_foreign(response)) {
      co_await ss.send("-ERR [AUTH] the authorization identity must be empty or the login name\r\n");
      co_return Next::Go;
    }
    user = std::move(p->first);
    secret = std::move(p->second);
  }
  if (co_await finish_auth(ss, std::move(user), std::move(secret), bearer)) co_return Next::End;
  co_return Next::Go;
}

// RETR and TOP.
awaitable<void> cmd_retr(Session& ss, std::string_view arg, bool top) {
  auto words = core::split_white_space(arg);
  std::optional<std::uint64_t> num = words.empty() ? std::nullopt : parse_msg_num(words[0]);
  // One null covers a missing number, one that does not parse and one for which the maildrop has
  // no live entry, so all get the same reply.
  const MaildropEntry* e = num ? ss.drop->live(*num) : nullptr;
  if (e == nullptr) {
    co_await ss.send(kNoSuchMessageReply);
    co_return;
  }
  std::optional<std::uint64_t> lines;
  if (top) {
    // TOP needs its count, and a missing or malformed one is an error and not zero. RETR ignores
    // words after the number.
    if (words.size() >= 2) lines = parse_line_count(words[1]);
    if (!lines) {
      co_await ss.send("-ERR TOP needs msg and line count\r\n");
      co_return;
    }
  }
  const auto& m = *ss.drop;
  const std::uint64_t uid = e->uid;
  auto opened = co_await ss.s->store.open_message_body(m.tenant, m.account, std::string(kInbox), uid);
  if (!opened) {
    MIRVAK_WARN(kLog, "pop3 fetch failed", {"error", opened.error().to_string()});
    co_await ss.send(kStorageError);
    co_return;
  }
  // The message was in the snapshot but has since been removed from the store, perhaps by another
  // session; that is not a storage fault.
  if (!*opened) {
    co_await ss.send(kNoSuchMessageReply);
    co_return;
  }
  store::BlobReader& body = ***opened;
  // The body as the client takes it (core::stream_paced), in its
  // multi-line form after the status line; past TOP's lines the rest is
  // still read, for the digest: the terminating line goes out only once
  // the body matched it. A body that fails before anything of the answer
  // went out is answered as a storage error; later, it ends the session.
  std::string head = top ? std::string("+OK top of message follows\r\n")
                         : "+OK " + std::to_string(e->size) + " octets\r\n";
  MultiLine form(top ? lines : std::nullopt);
  // begun: part of the answer has been handed over for writing. ended: the body was read to its
  // end. refused: it failed before that first part, so an error reply is still possible.
  bool begun = false, ended = false, refused = false;
  // Called only for RETR and only at the end of the body, so a TOP or a broken download neither
  // sets the flag nor counts as a retrieval.
  auto mark_seen = [&]() -> awaitable<void> {
    core::metrics::POP3_RETR.inc();
    // \Seen is added to the flags as they are when the write commits, so a
    // flag another session sets meanwhile stays. A failed write is ignored.
    (void)co_await ss.s->store.update_flags(
        m.tenant, m.account, std::string(kInbox), uid,
        [](const std::vector<std::string>& flags) -> std::optional<std::vector<std::string>> {
          // The flag is already there, so no new list is returned.
          if (std::find(flags.begin(), flags.end(), "\\Seen") != flags.end()) return std::nullopt;
          auto out = flags;
          out.push_back("\\Seen");
          return out;
        });
  };
  // Gives the next chunk of the answer, or nothing when it is over. After the last chunk ended is
  // set, so the following call skips the loop, finds out empty and reports the end.
  auto read = [&](std::size_t most) -> awaitable<std::optional<std::string>> {
    body.limit_pieces(most);
    // Moves the status line into the first chunk and leaves head empty, so that it is sent once.
    std::string out = std::exchange(head, std::string());
    const std::size_t before = out.size();
    while (!ended) {
      auto piece = co_await body.next();
      if (!piece) {
        MIRVAK_WARN(kLog, "pop3 fetch of a message body failed on the way", {"error", piece.error().to_string()},
                    {"uid", uid}, {"answer_begun", begun});
        if (!begun) {
          refused = true;
          co_return std::nullopt;
        }
        // The client is in the middle of a multi-line answer and would take an -ERR line for
        // message text. The exception leaves session_loop, and the missing final line shows that
        // the message is incomplete.
        throw std::runtime_error("message body failed: " + piece.error().to_string());
      }
      if (piece->empty()) {
        // The whole body read and matched: RETR marks it seen before the
        // terminating line goes out.
        if (!top) co_await mark_seen();
        form.finish(out);
        ended = true;
        break;
      }
      form.feed(*piece, out);
      // Waits for output beyond the status line: with "+OK 5 octets" and its CRLF, before is 14
      // and the loop runs until out is longer. So the status line never goes out ahead of a first
      // successful read. Past TOP's limit a piece adds nothing, and the loop reads on.
      if (out.size() > before) break;
    }
    begun = true;
    if (out.empty()) co_return std::nullopt;
    co_return out;
  };
  auto write = [&](std::string_view text) -> awaitable<bool> {
    co_await ss.send(text);
    co_return true;
  };
  co_await core::stream_paced(read, write, [&] { return ss.c.queued(); });
  // Nothing has been written in this case, so the error is the first and only reply to the
  // command.
  if (refused) co_await ss.send(kStorageError);
}

// QUIT in the TRANSACTION state: removes the marked messages.
awaitable<void> update(Session& ss) {
  const auto& m = *ss.drop;
  bool failed = false;
  for (const auto& e : m.entries) {
    if (!e.deleted) continue;
    auto r = co_await ss.s->store.purge(m.tenant, m.account, std::string(kInbox), e.uid);
    if (!r) {
      MIRVAK_WARN(kLog, "pop3 purge failed", {"error", r.error().to_string()}, {"uid", e.uid});
      failed = true;
    }
  }
  co_await ss.send(failed ? std::string_view("-ERR [SYS/TEMP] some deleted messages not removed\r\n") : kSignOff);
}

// Runs one command. The order matters: CAPA is answered in both states, then the standing is
// checked, then QUIT is handled, and only after that do the commands split by whether a maildrop
// is present.
awaitable<Next> handle_line(Session& ss, const std::string& line) {
  auto cmd = split_command(line);
  const auto& w = cmd.word;
  // STLS is on offer only with a TLS context, on a connection still in clear text and before
  // login. CAPA and the STLS command both use this value, so they cannot disagree.
  const bool stls_offered = ss.s->tls && !ss.c.secure() && !ss.drop;
  if (w == "CAPA") {
    co_await ss.send(capa_reply(ss.s->bearer(), stls_offered, login_allowed(ss)));
    co_return Next::Go;
  }
  // A session whose sign-in no longer holds ends at its next command, QUIT
  // included: the messages marked deleted stay.
  if (ss.drop && ss.standing) {
    using V = auth::SessionStanding::Verdict;
    const V v = co_await ss.standing->check(w == "QUIT");
    if (v != V::Good) {
      const std::string last = "-ERR [AUTH] " + std::string(auth::SessionStanding::text(v)) + "\r\n";
      co_await ss.send(last);
      co_return Next::End;
    }
  }
  if (w == "QUIT") {
    // Before login there is nothing marked, so QUIT only says goodbye.
    if (ss.drop)
      co_await update(ss);
    else
      co_await ss.send(kSignOff);
    co_return Next::End;
  }
  if (!ss.drop) {
    // USER is refused as well as PASS, so that a client learns of the rule before it sends its
    // password.
    if ((w == "USER" || w == "PASS") && !login_allowed(ss)) {
      co_await ss.send(login_refusal(ss));
    } else if (w == "USER") {
      if (cmd.arg.empty()) {
        co_await ss.send("-ERR authenticate first\r\n");
      } else {
        // A second USER replaces the name from the first.
        ss.user = cmd.arg;
        co_await ss.send("+OK send PASS\r\n");
      }
    } else if (w == "PASS") {
      // finish_auth takes copies, so the name stays and a client may send PASS again after a wrong
      // password without repeating USER.
      if (!ss.user)
        co_await ss.send("-ERR USER first\r\n");
      else if (co_await finish_auth(ss, *ss.user, cmd.arg, false))
        co_return Next::End;
    } else if (w == "AUTH") {
      co_return co_await cmd_auth(ss, cmd.arg);
    } else if (w == "NOOP") {
      co_await ss.send("+OK\r\n");
    } else if (w == "STLS") {
      if (!stls_offered) {
        co_await ss.send(ss.c.secure() ? "-ERR TLS already active\r\n" : "-ERR STLS not available\r\n");
        co_return Next::Go;
      }
      // Has to go out in clear text before the handshake, as the client starts its side on seeing
      // it.
      co_await ss.send("+OK begin TLS negotiation\r\n");
      // Nothing sent before the handshake may count as sent over TLS.
      ss.c.buffer().clear();
      if (!co_await ss.c.start_tls(*ss.s->tls, kHandshakeLimit)) {
        MIRVAK_DEBUG(kLog, "pop3 STLS handshake failed", {"peer", ss.peer_ip});
        // After a failed handshake the stream is neither clear text nor TLS, so no reply can be
        // sent and the session ends.
        co_return Next::End;
      }
      // A name given before TLS does not count after it; the client must send USER again.
      ss.user.reset();
    } else {
      co_await ss.send("-ERR authenticate first\r\n");
    }
    co_return Next::Go;
  }
  // The commands below need the maildrop, and the return above guarantees it. DELE and RSET take
  // it by reference to change the marks in place.
  auto& m = *ss.drop;
  if (w == "STAT")
    co_await ss.send(stat_reply(m));
  else if (w == "LIST")
    co_await ss.send(list_reply(m, cmd.arg, false));
  else if (w == "UIDL")
    co_await ss.send(list_reply(m, cmd.arg, true));
  else if (w == "RETR")
    co_await cmd_retr(ss, cmd.arg, false);
  else if (w == "TOP")
    co_await cmd_retr(ss, cmd.arg, true);
  else if (w == "DELE")
    co_await ss.send(dele_reply(m, cmd.arg));
  else if (w == "RSET")
    co_await ss.send(rset_reply(m));
  else if (w == "NOOP")
    co_await ss.send("+OK\r\n");
  else if (w == "USER" || w == "PASS" || w == "AUTH")
    co_await ss.send("-ERR already authenticated\r\n");
  else
    co_await ss.send("-ERR unknown command\r\n");
  co_return Next::Go;
}

// Greets the client, then reads and runs one line at a time, so the replies to pipelined commands
// keep their order. It returns when no line can be read or a command ends the session.
awaitable<void> session_loop(Session& ss) {
  co_await ss.send("+OK Quorvel POP3 ready\r\n");
  for (;;) {
    // Until login the deadline set in connection keeps running across commands, so a client cannot
    // extend it by sending NOOP. After login only the idle limit applies.
    if (ss.drop) ss.c.clear_deadline();  // logged in
    auto line = co_await read_line_capped(ss.lines, ss.s->idle);
    if (!line) co_return;
    if (co_await handle_line(ss, *line) == Next::End) co_return;
  }
}

using linesrv::describe_peer;

// Owns everything for one client. The shared State and the guard are taken by value, so the
// settings stay alive and the admission places stay held until this coroutine ends.
awaitable<void> connection(std::shared_ptr<Pop3Server::State> s, tcp::socket sock, bool implicit_tls, bool loopback,
                           linesrv::Admitted guard) {
  boost::system::error_code ec;
  // Fails if the client has already gone. The session still runs, logged as "unknown" and with an
  // empty address, which skips the block check in finish_auth.
  auto peer = sock.remote_endpoint(ec);
  std::string peer_text = ec ? std::string("unknown") : describe_peer(peer);
  std::string peer_ip = ec ? std::string() : peer.address().to_string();
  // Needs the native handle and so comes before the socket is moved into conn.
  hygiene::set_session_keepalive(sock.native_handle());
  Conn conn(std::move(sock));
  // Taken from the part of the cap kept for logins: a short time to log in.
  const auto login_deadline = linesrv::set_login_deadline(conn, s->prelogin_deadline, guard);
  const char* what = implicit_tls ? "pop3s session ended with error" : "pop3 session ended with error";
  co_await linesrv::serve_and_close(conn, kLog, what, peer_text, [&]() -> awaitable<bool> {
    // On an implicit TLS port the handshake comes before the greeting. This branch shuts the
    // connection down itself and returns true, while a session that ran returns false.
    if (implicit_tls && !co_await conn.start_tls(*s->tls, kHandshakeLimit)) {
      MIRVAK_DEBUG(kLog, "pop3s handshake failed", {"peer", peer_text});
      co_await conn.shutdown();
      co_return true;
    }
    // The guard goes in by pointer so that a login can report itself to it; the guard outlives the
    // session, as it belongs to the enclosing coroutine.
    Session ss{s, conn, LineReader{conn}, peer_ip, loopback, std::nullopt, std::nullopt, std::nullopt, {}, &guard};
    co_await session_loop(ss);
    co_return false;
  });
  // Runs after the connection has been served, with the deadline handle from above, so that a
  // close caused by the pre-login limit can be told apart and counted.
  linesrv::note_login_deadline_close(
      conn, login_deadline, s->prelogin_deadline, kLog, "pop3",
      {&core::metrics::PRELOGIN_DEADLINE_CLOSED_POP3, &core::metrics::LOGIN_RESERVE_CLOSED_POP3});
}

}  // namespace

std::expected<std::uint16_t, std::string> Pop3Server::listen(const asio::any_io_executor& ex, const std::string& addr,
                                                             bool implicit_tls) {
  // Checked before binding, since connection dereferences the context on such a listener without a
  // test.
  if (implicit_tls && !s_->tls) return std::unexpected("implicit TLS needs a TLS configuration");
  auto acceptor = linesrv::bind_address(ex, addr);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  const auto local = (*acceptor)->local_endpoint(ec);
  const auto bound = local.port();
  const bool loopback = !ec && local.address().is_loopback();
  // Filled by position. The limiter and caps are copied from the State now, so setting others
  // later does not reach this listener.
  linesrv::AcceptOptions options{kLog, "pop3 accept failed",
                                 implicit_tls ? "pop3s connection refused by limiter" : "pop3 connection refused by limiter",
                                 "-ERR [SYS/TEMP] too many connections, try later\r\n", s_->limiter, s_->conn_cap,
                                 "-ERR [SYS/TEMP] too many connections, try later\r\n", "pop3",
                                 &core::metrics::CONN_CAP_REFUSED_POP3, &core::metrics::ADDR_CAP_REFUSED_POP3,
                                 s_->per_address,
                                 "-ERR [SYS/TEMP] too many connections from your address, try later\r\n",
                                 s_->pending_per_address,
                                 "-ERR [SYS/TEMP] too many connections not logged in from your address, try later\r\n",
                                 &core::metrics::PENDING_ADDR_CAP_REFUSED_POP3};
  // The callback keeps the State through this copy and not through the server object, which may be
  // moved or destroyed while the listener runs.
  auto s = s_;
  asio::co_spawn(ex,
                 linesrv::accept_loop(*acceptor, std::move(options),
                                      [s, implicit_tls, loopback](tcp::socket sock, linesrv::Admitted guard) {
                                        // The socket's own executor, which hides the outer ex on
                                        // purpose. Each client gets a coroutine of its own, so a
                                        // slow one does not hold up the accept loop.
                                        auto ex = sock.get_executor();
                                        asio::co_spawn(ex,
                                                       connection(s, std::move(sock), implicit_tls, loopback,
                                                                  std::move(guard)),
                                                       asio::detached);
                                      }),
                 asio::detached);
  // The accept loop has only been started; clients can be served once the executor runs.
  return bound;
}

}  // namespace mirvak::pop3
