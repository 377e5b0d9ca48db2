// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "imap/server.hpp"
#include "core/awaitable_ops.hpp"
#include "imap/session_internal.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "auth/login.hpp"
#include "auth/oauth.hpp"
#include "auth/sasl.hpp"
#include "cellproxy/dialer.hpp"
#include "core/log.hpp"
#include "core/admission.hpp"
#include "core/metrics.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "hygiene/limits.hpp"
#include "imap/fetch_items.hpp"
#include "imap/mailbox_internal.hpp"
#include "imap/mailbox_name.hpp"
#include "imap/message_commands.hpp"
#include "imap/parse.hpp"
#include "imap/rights.hpp"
#include "imap/sequence_set.hpp"
#include "linesrv/accept.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/push/push.hpp"

namespace mirvak::imap {

namespace {

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "true" || s == "on";
}
}  // namespace

bool trace_enabled() {
  static const bool on = switch_on("MIRVAK_IMAP_TRACE");
  return on;
}


ImapLimits ImapLimits::from_env(const core::env::Source& env, std::vector<std::string>* warnings) {
  ImapLimits limits;
  auto read = [&](std::string_view name, std::uint64_t fallback, std::uint64_t low,
                  std::uint64_t high) -> std::uint64_t {
    auto text = core::env::get(env, name);
    if (!text) return fallback;
    auto v = core::env::parse_unsigned(*text, 32);
    if (v && *v >= low && *v <= high) return *v;
    if (warnings)
      warnings->push_back(std::string(name) + " is not a number from " + std::to_string(low) + " to " +
                          std::to_string(high) + "; the default " + std::to_string(fallback) + " applies");
    return fallback;
  };
  limits.prelogin_conns_per_ip = static_cast<std::uint32_t>(
      read("MIRVAK_IMAP_PRELOGIN_CONNS_PER_IP", limits.prelogin_conns_per_ip, 0, UINT32_MAX));
  limits.prelogin_idle_timeout = std::chrono::seconds(read(
      "MIRVAK_IMAP_PRELOGIN_TIMEOUT_SECS", static_cast<std::uint64_t>(limits.prelogin_idle_timeout.count()), 1, 86400));
  limits.prelogin_deadline = std::chrono::seconds(read(
      "MIRVAK_PRELOGIN_DEADLINE_SECS", static_cast<std::uint64_t>(limits.prelogin_deadline.count()), 0, 86400));
  limits.send_timeout = std::chrono::seconds(read(
      "MIRVAK_IMAP_SEND_TIMEOUT_SECS", static_cast<std::uint64_t>(limits.send_timeout.count()), 1, 86400));
  limits.literal_deadline = std::chrono::seconds(read(
      "MIRVAK_IMAP_LITERAL_DEADLINE_SECS", static_cast<std::uint64_t>(limits.literal_deadline.count()), 1, 86400));
  limits.literal_min_rate = read("MIRVAK_IMAP_LITERAL_MIN_RATE", limits.literal_min_rate, 0, UINT32_MAX);
  limits.body_min_rate = read("MIRVAK_BODY_MEMORY_MIN_RATE", limits.body_min_rate, 0, UINT32_MAX);
  if (auto text = core::env::get(env, "MIRVAK_MAX_MESSAGE_BYTES"); text && !text->empty()) {
    if (auto v = core::env::parse_unsigned(*text, 64); v && *v > 0)
      limits.max_literal = *v;
    else if (warnings)
      warnings->push_back("MIRVAK_MAX_MESSAGE_BYTES is not a number above 0; APPEND takes at most the default " +
                          std::to_string(limits.max_literal) + " octets");
  }
  limits.key_cache_bytes =
      static_cast<std::size_t>(read("MIRVAK_IMAP_KEY_CACHE_MB", limits.key_cache_bytes >> 20, 0, 1 << 20)) << 20;
  limits.texts_cache_bytes =
      static_cast<std::size_t>(read("MIRVAK_IMAP_TEXTS_CACHE_MB", limits.texts_cache_bytes >> 20, 0, 1 << 20)) << 20;
  return limits;
}

ImapServer::ImapServer(store::Store store) : s_(std::make_shared<State>(std::move(store))) {
  s_->utf8_accept = switch_on("MIRVAK_IMAP_UTF8");
}
ImapServer::~ImapServer() = default;
ImapServer::ImapServer(ImapServer&&) noexcept = default;
ImapServer& ImapServer::operator=(ImapServer&&) noexcept = default;

ImapServer& ImapServer::with_credentials(auth::Credentials credentials) {
  s_->credentials = std::move(credentials);
  return *this;
}
ImapServer& ImapServer::with_tls(std::shared_ptr<ssl::context> tls) {
  s_->tls = std::move(tls);
  return *this;
}
ImapServer& ImapServer::with_limits(ImapLimits limits) {
  s_->set_limits(limits);
  if (limits.key_cache_bytes != s_->key_cache->max_bytes())
    s_->key_cache = std::make_shared<KeyCache>(limits.key_cache_bytes);
  if (limits.texts_cache_bytes != s_->texts_cache->max_bytes())
    s_->texts_cache = std::make_shared<TextsCache>(limits.texts_cache_bytes);
  return *this;
}
ImapServer& ImapServer::with_conn_cap(std::shared_ptr<core::ConnCap> cap) {
  s_->conn_cap = std::move(cap);
  return *this;
}
ImapServer& ImapServer::with_account_cap(std::shared_ptr<core::KeyedCap> cap) {
  s_->per_account = std::move(cap);
  return *this;
}
ImapServer& ImapServer::with_login_caps(const core::LoginCaps& caps) {
  s_->per_account = caps.per_account;
  s_->per_tenant = caps.per_tenant;
  s_->login_per_address = caps.per_address;
  return *this;
}
ImapServer& ImapServer::with_body_budget(std::shared_ptr<core::ByteBudget> budget, std::uint64_t account_max) {
  s_->body_budget = std::move(budget);
  s_->body_shares = std::make_shared<core::AccountByteShares>(account_max);
  return *this;
}
ImapServer& ImapServer::with_body_budget(std::shared_ptr<core::ByteBudget> budget,
                                         std::shared_ptr<core::AccountByteShares> shares) {
  s_->body_budget = std::move(budget);
  s_->body_shares = shares ? std::move(shares) : std::make_shared<core::AccountByteShares>();
  return *this;
}
ImapServer& ImapServer::with_conn_limiter(std::shared_ptr<const hygiene::ConnLimiter> limiter) {
  s_->limiter = std::move(limiter);
  return *this;
}
ImapServer& ImapServer::with_cell_router(cells::CellRegistry cells) {
  s_->cells = std::move(cells);
  return *this;
}
std::expected<void, std::string> ImapServer::enable_proxy(const std::string& ca_path) {
  auto dialer = cellproxy::CellDialer::create(ca_path);
  if (!dialer) return std::unexpected(dialer.error());
  s_->dialer = std::make_shared<const cellproxy::CellDialer>(std::move(*dialer));
  return {};
}
ImapServer& ImapServer::with_utf8_accept(bool on) {
  s_->utf8_accept = on;
  return *this;
}

namespace {

std::string capability_line(const ImapServer::State& s, bool secure, bool loopback) {
  std::string line =
      "* CAPABILITY IMAP4rev1 IDLE UIDPLUS MOVE CONDSTORE QRESYNC ENABLE ID NAMESPACE SPECIAL-USE "
      "CREATE-SPECIAL-USE SORT THREAD=ORDEREDSUBJECT ACL RIGHTS=texk";
  bool login_ok = linesrv::login_allowed(secure, loopback);
  if (!secure && s.tls) line += " STARTTLS";
  if (login_ok)
    line += " AUTH=PLAIN";
  else
    line += " LOGINDISABLED";
  line += " UNSELECT ESEARCH LIST-EXTENDED LIST-STATUS STATUS=SIZE";
  if (s.store.threads() == store::ThreadMode::On) line += " THREAD=REFERENCES";
  // Bearer tokens, like passwords, are taken only where logins are.
  if (login_ok && s.bearer()) line += " AUTH=XOAUTH2 AUTH=OAUTHBEARER";
  if (s.utf8_accept) line += " UTF8=ACCEPT";
  line += " APPENDLIMIT=" + std::to_string(s.limits.max_literal);
  line += "\r\n";
  return line;
}


}  // namespace

std::string store_refusal(const store::StoreError& e) {
  if (e.kind() == store::StoreError::Kind::Policy) {
    if (e.permanent()) return "NO " + std::string(e.text());
    std::string_view t = e.text();
    auto blank = t.find(' ');
    if (blank == std::string_view::npos) return "NO [UNAVAILABLE] " + std::string(core::trim_white_space(t));
    t.remove_prefix(blank + 1);
    while (!t.empty() && ((t.front() >= '0' && t.front() <= '9') || t.front() == '.')) t.remove_prefix(1);
    return "NO [UNAVAILABLE] " + std::string(core::trim_white_space(t));
  }
  MIRVAK_WARN(kLog, "storage operation failed", {"error", e.to_string()});
  if (e.unavailable()) return "NO [UNAVAILABLE] storage unavailable, try later";
  return "NO storage error";
}

std::string refusal(const store::MailboxOpError& e) {
  using K = store::MailboxOpError::Kind;
  switch (e.kind()) {
    case K::NotFound: return "NO [NONEXISTENT] no such mailbox";
    case K::AlreadyExists: return "NO [ALREADYEXISTS] mailbox already exists";
    case K::Invalid: return "NO " + std::string(e.refusal());
    case K::InboxProtected: return "NO INBOX cannot be renamed or deleted; it is where delivery goes";
    case K::HasChildren: return "NO the mailbox has child mailboxes; delete them first";
    case K::NotEmpty: return "NO the mailbox is not empty";
    case K::TooManyMessages: return "NO [LIMIT] too many messages to move or delete in one command";
    case K::TooManyMailboxes: return "NO [LIMIT] too many mailboxes";
    case K::Store: return store_refusal(*e.store_error());
  }
  return "NO storage error";
}

bool is_inbox(std::string_view name) {
  return name.size() == 5 && std::equal(name.begin(), name.end(), "INBOX", [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? a - 32 : a) == b;
         });
}

// Brings the session's message-number map up to date and reports the
// difference: an EXPUNGE for each message gone (ascending, each numbered
// as the client sees it at that moment), then EXISTS when the count
// changed. EXISTS therefore never drops without the EXPUNGEs before it.
awaitable<void> sync_selected(Session& ss) {
  if (!ss.sel || !ss.account) co_return;
  // Another account's mailbox is reported only while the grant stands: the
  // protocol has no way to deselect a mailbox unasked, so the session ends
  // and the client, connecting again, lists what it may still see.
  if (!ss.sel->own && !ss.sel->owner.empty() && ss.sel->owner != *ss.account) {
    auto access = co_await selected_access(ss);
    if (!access) co_return;  // reported at the next boundary
    if (!access->has(store::Rights::kRead)) {
      MIRVAK_INFO(kLog, "imap session ended: the rights on the selected mailbox were withdrawn",
                  {"session", std::to_string(ss.number)});
      throw SessionEnded{"* BYE access to the selected mailbox was withdrawn\r\n"};
    }
  }
  auto now = co_await ss.s->store.list_uids(*ss.tenant, ss.sel->store_account(*ss.account), ss.sel->path);
  if (!now) co_return;  // reported at the next boundary
  std::string out;
  auto& old = ss.sel->uids;
  std::vector<std::uint64_t> kept;
  kept.reserve(old.size());
  std::size_t seq = 0;
  std::vector<std::uint64_t> vanished;  // with QRESYNC, expunges are reported by UID
  for (auto uid : old) {
    if (std::binary_search(now->begin(), now->end(), uid)) {
      kept.push_back(uid);
      ++seq;
    } else if (ss.qresync) {
      vanished.push_back(uid);
    } else {
      out += "* " + std::to_string(seq + 1) + " EXPUNGE\r\n";
    }
  }
  if (!vanished.empty()) out += "* VANISHED " + uid_set_string(vanished) + "\r\n";
  std::uint64_t last = kept.empty() ? 0 : kept.back();
  std::size_t before = kept.size();
  std::size_t old_size = old.size();
  for (auto uid : *now)
    if (uid > last) kept.push_back(uid);
  if (kept.size() != before || kept.size() != old_size) out += "* " + std::to_string(kept.size()) + " EXISTS\r\n";
  old = std::move(kept);
  if (!out.empty()) co_await ss.send(out);
}

awaitable<void> keep_standing(Session& ss, bool changes_data) {
  if (!ss.standing) co_return;
  using V = auth::SessionStanding::Verdict;
  const V v = co_await ss.standing->check(changes_data);
  if (v == V::Good) co_return;
  std::string bye = v == V::Inactive ? "* BYE [UNAVAILABLE] " : "* BYE ";
  bye += auth::SessionStanding::text(v);
  bye += "\r\n";
  throw SessionEnded{std::move(bye)};
}

namespace {

// ---------------------------------------------------------------------------
// Commands.

awaitable<void> cmd_enable(Session& ss, const CommandLine& cmd) {
  if (!ss.account) co_return co_await ss.reply(cmd.tag, "NO login first");
  if (ss.sel) co_return co_await ss.reply(cmd.tag, "BAD ENABLE is not permitted once a mailbox is selected");
  std::vector<std::string> enabled;
  for (auto w : core::split_white_space(cmd.args)) {
    std::string u(w);
    for (auto& ch : u)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    if (u == "CONDSTORE" || u == "QRESYNC") {
      ss.condstore = true;
      if (u == "QRESYNC") ss.qresync = true;
      enabled.push_back(u);
    } else if (u == "UTF8=ACCEPT" && ss.s->utf8_accept) {
      ss.utf8 = true;
      enabled.push_back(u);
    }
  }
  if (!enabled.empty()) {
    std::string line = "* ENABLED";
    for (auto& e : enabled) line += " " + e;
    co_await ss.send(line + "\r\n");
  }
  co_await ss.reply(cmd.tag, "OK enable done");
}

// Reads one line from the owning cell within 30 seconds; none on time-out.
awaitable<std::variant<std::string, std::string>> upstream_line(cellproxy::TlsStream& up, asio::streambuf& buf,
                                                               std::string_view what) {
  using namespace mirvak::core::awaitable_ops;
  using R = std::variant<std::string, std::string>;
  asio::steady_timer timer(up.get_executor(), std::chrono::seconds(30));
  boost::system::error_code ec;
  auto first = co_await (asio::async_read_until(up, buf, '\n', asio::redirect_error(use_awaitable, ec)) ||
                         timer.async_wait(use_awaitable));
  if (first.index() == 1) co_return R(std::in_place_index<1>, "upstream " + std::string(what) + " timed out");
  if (ec == asio::error::eof) co_return R(std::in_place_index<0>, std::string());
  if (ec) co_return R(std::in_place_index<1>, "upstream " + std::string(what) + ": " + ec.message());
  std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + std::get<0>(first));
  buf.consume(std::get<0>(first));
  co_return R(std::in_place_index<0>, std::move(line));
}

std::string upstream_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The session of an account of another cell: logs in there over TLS and
// joins the client to it. The client's tag gets the owning cell's answer.
awaitable<void> run_proxy(Session& ss, const std::string& tag, const std::string& cell, const std::string& endpoint,
                          const std::string& user, const std::string& secret) {
  auto fail = [&](const std::string& error) -> awaitable<void> {
    MIRVAK_WARN(kLog, "imap proxy failed", {"error", error}, {"cell", cell});
    core::metrics::IMAP_PROXY_ERRORS.inc();
    co_await ss.reply(tag, "NO [UNAVAILABLE] try later");
  };
  for (std::string_view t : {std::string_view(user), std::string_view(secret)})
    if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      co_return co_await fail("the login holds a line break or NUL");
  auto up = co_await ss.s->dialer->connect(endpoint, 143);
  if (!up) co_return co_await fail(up.error());
  asio::streambuf buf;
  auto greeting = co_await upstream_line(*up, buf, "greeting");
  if (greeting.index() == 1) co_return co_await fail(std::get<1>(greeting));
  if (!std::get<0>(greeting).starts_with("* OK"))
    co_return co_await fail("upstream did not greet: " + std::string(core::trim_white_space(std::get<0>(greeting))));
  std::string login_line = "qp1 LOGIN " + upstream_quote(user) + " " + upstream_quote(secret) + "\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(*up, asio::buffer(login_line), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return co_await fail("upstream login write: " + ec.message());
  std::string answer;
  for (;;) {
    auto line = co_await upstream_line(*up, buf, "login");
    if (line.index() == 1) co_return co_await fail(std::get<1>(line));
    auto& l = std::get<0>(line);
    if (l.empty()) co_return co_await fail("upstream closed during login");
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.size() < 3 || !l.starts_with("qp1")) continue;
    answer = std::string(core::trim_white_space(std::string_view(l).substr(3)));
    break;
  }
  if (!answer.starts_with("OK")) {
    MIRVAK_INFO(kLog, "owning cell refused the login", {"cell", cell});
    // Failures at the owning cell count against the real client address here.
    if (answer.find("bad credentials") != std::string::npos) ss.s->record_auth_failure(ss.peer_ip);
    co_return co_await ss.reply(tag, answer);
  }
  std::string extra(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  ss.prelogin.reset();  // logged in at the owning cell
  if (ss.conn_slot && *ss.conn_slot) (*ss.conn_slot)->logged_in();
  co_await ss.reply(tag, "OK logged in");
  if (!extra.empty()) co_await ss.send(extra);
  MIRVAK_INFO(kLog, "imap session proxied to the owning cell", {"cell", cell});
  core::metrics::IMAP_PROXIED.inc();
  std::string pending = std::move(ss.c.buffer());
  ss.c.buffer().clear();
  auto spliced = ss.c.tls() ? co_await cellproxy::splice(*ss.c.tls(), *up, std::move(pending))
                            : co_await cellproxy::splice(ss.c.socket(), *up, std::move(pending));
  if (!spliced) MIRVAK_DEBUG(kLog, "imap proxied session ended with error", {"error", spliced.error()}, {"cell", cell});
}

// The login shared by LOGIN and AUTHENTICATE; true when the session went
// to another cell and has ended there.
awaitable<bool> login(Session& ss, const std::string& tag, std::string user, std::string secret,
                      bool bearer = false) {
  if (ss.account) {
    co_await ss.reply(tag, "BAD already logged in");
    co_return false;
  }
  if (ss.s->auth_blocked(ss.peer_ip)) {
    co_await ss.reply(tag, "NO [LIMIT] too many failed attempts, try later");
    co_return false;
  }
  if (ss.s->cells && user.find('@') != std::string::npos) {
    std::string domain = user.substr(user.rfind('@') + 1);
    for (auto& ch : domain)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    auto route = co_await ss.s->cells->route_for_domain(domain);
    if (!route) {
      MIRVAK_WARN(kLog, "cell routing unavailable", {"error", route.error().to_string()});
      co_await ss.reply(tag, "NO [UNAVAILABLE] try later");
      co_return false;
    }
    if (auto* remote = std::get_if<cells::RouteRemote>(&*route)) {
      auto endpoint = remote->cell.endpoint(cells::CellService::Imap);
      // Bearer tokens are never carried to another cell.
      if (!endpoint || !ss.s->dialer || bearer) {
        MIRVAK_WARN(kLog, "cannot proxy to the owning cell", {"cell", remote->cell.id},
                    {"has_endpoint", endpoint.has_value()}, {"proxy_enabled", ss.s->dialer != nullptr});
        co_await ss.reply(tag, "NO [UNAVAILABLE] try later");
        co_return false;
      }
      co_await run_proxy(ss, tag, remote->cell.id, *endpoint, user, secret);
      co_return true;
    }
    if (auto* down = std::get_if<cells::RouteOwnerDown>(&*route)) {
      MIRVAK_WARN(kLog, "owning cell is not serving", {"cell", down->cell.id});
      co_await ss.reply(tag, "NO [UNAVAILABLE] try later");
      co_return false;
    }
    if (std::holds_alternative<cells::RouteStale>(*route)) {
      MIRVAK_WARN(kLog, "refusing login: cell map too stale to claim this domain");
      co_await ss.reply(tag, "NO [UNAVAILABLE] try later");
      co_return false;
    }
  }
  if (!ss.s->credentials) {
    co_await ss.reply(tag, "NO bad credentials");
    co_return false;
  }
  auto outcome = co_await auth::verify_login(*ss.s->credentials, std::move(user), secret, bearer,
                                           auth::AuthSurface::Imap, ss.peer_ip);
  if (!outcome) {
    if (auth::hash_busy(outcome.error())) {
      co_await ss.reply(tag, "NO [UNAVAILABLE] server busy, try later");
      co_return false;
    }
    MIRVAK_WARN(kLog, "imap auth backend unavailable", {"error", outcome.error().to_string()});
    co_await ss.reply(tag, "NO [UNAVAILABLE] try later");
    co_return false;
  }
  using K = auth::AuthOutcome::Kind;
  std::string_view text;
  // A login refused for its tenant's share: the connection ends with the
  // answer, so that it does not hold its place under the cap until the
  // pre-login deadline.
  bool end_session = false;
  switch (outcome->kind) {
    case K::Ok: {
      const auto& a = *outcome->account;
      if (a.tenant_id.empty()) {
        text = "NO bad account record";
        break;
      }
      auto taken = core::take_login({ss.s->per_account, ss.s->per_tenant, ss.s->login_per_address}, a.tenant_id, a.id,
                                    ss.peer_ip);
      if (auto* full = std::get_if<core::LoginFull>(&taken)) {
        if (*full == core::LoginFull::account) {
          static core::RefusalNote note(&core::metrics::ACCOUNT_CAP_REFUSED_IMAP);
          if (auto refused = note.note())
            MIRVAK_INFO(kLog, "imap logins refused: an account is at its session limit; it is told to try later",
                        {"max_per_account", ss.s->per_account->max()}, {"refused", *refused});
          text = "NO [LIMIT] too many sessions for this account, try later";
        } else if (*full == core::LoginFull::tenant) {
          static core::RefusalNote note(&core::metrics::TENANT_CAP_REFUSED_IMAP);
          if (auto refused = note.note())
            MIRVAK_INFO(kLog, "imap logins refused: a tenant holds its share of the sessions; it is told to try later",
                        {"tenant", a.tenant_id}, {"max_per_tenant", ss.s->per_tenant->max()}, {"refused", *refused});
          text = "NO [LIMIT] too many sessions for your organization, try later";
          end_session = true;
        } else {
          static core::RefusalNote note(&core::metrics::LOGIN_ADDR_CAP_REFUSED_IMAP);
          if (auto refused = note.note())
            MIRVAK_INFO(kLog,
                        "imap logins refused: a client address holds its cap of logged-in sessions; it is told to try "
                        "later",
                        {"peer", ss.peer_ip}, {"max_per_address", ss.s->login_per_address->max()},
                        {"refused", *refused});
          text = "NO [LIMIT] too many sessions from your address, try later";
        }
        break;
      }
      ss.places = std::move(std::get<core::LoginPlaces>(taken));
      ss.standing = co_await auth::SessionStanding::open(*ss.s->credentials, a.address, std::move(secret), bearer);
      ss.tenant = a.tenant_id;
      ss.account = a.address;
      ss.account_id = a.id;
      ss.address = a.address;
      ss.prelogin.reset();
      text = "OK logged in";
      break;
    }
    case K::BadCredentials:
      ss.s->record_auth_failure(ss.peer_ip);
      text = "NO bad credentials";
      break;
    case K::Locked: text = "NO [UNAVAILABLE] account locked"; break;
    case K::PasswordLocked: text = "NO [UNAVAILABLE] password locked for logins from this network, try later"; break;
    case K::TotpRequired:
      text =
          "NO [AUTHENTICATIONFAILED] this account uses two-factor authentication; create an application password in "
          "webmail and use that here";
      break;
    case K::WrongScope: text = "NO [AUTHENTICATIONFAILED] that application password is not valid for mail"; break;
    case K::DirectoryUnavailable: text = "NO [UNAVAILABLE] the directory is unavailable, try later"; break;
  }
  co_await ss.reply(tag, text);
  if (end_session) throw SessionEnded{"* BYE " + std::string(text.substr(text.find(']') + 2)) + "\r\n"};
  co_return false;
}

bool login_allowed(const Session& ss) { return linesrv::login_allowed(ss.c.secure(), ss.loopback); }
// The hint to use STARTTLS only where the listener offers it (as POP3 drops
// its STLS hint): without a certificate, no login is taken off loopback.
std::string_view privacy_required(const Session& ss) {
  return ss.s->tls ? "NO [PRIVACYREQUIRED] logins are disabled on a connection without TLS; use STARTTLS"
                   : "NO [PRIVACYREQUIRED] logins are disabled on a connection without TLS";
}

awaitable<bool> cmd_authenticate(Session& ss, const CommandLine& cmd) {
  std::string_view args = cmd.args;
  auto sp = args.find(' ');
  std::string mech(args.substr(0, sp));
  for (auto& ch : mech)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  std::string response(sp == std::string_view::npos ? std::string_view() : core::trim_white_space(args.substr(sp + 1)));
  const bool bearer = mech == "XOAUTH2" || mech == "OAUTHBEARER";
  if (mech != "PLAIN" && !(bearer && ss.s->bearer())) {
    co_await ss.reply(cmd.tag, "NO unsupported authentication mechanism");
    co_return false;
  }
  if (!login_allowed(ss)) {
    co_await ss.reply(cmd.tag, privacy_required(ss));
    co_return false;
  }
  if (response.empty()) {
    co_await ss.send("+ \r\n");
    auto line = co_await ss.c.read_line(ss.s->limits.max_line, ss.io());
    if (!line) throw IoClosed{};
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    response = std::string(core::trim_white_space(*line));
  }
  if (response == "*") {
    co_await ss.reply(cmd.tag, "BAD authentication cancelled");
    co_return false;
  }
  if (bearer) {
    auto b = auth::parse_sasl_bearer(mech, response);
    if (!b) {
      co_await ss.reply(cmd.tag, "BAD invalid " + mech + " credential");
      co_return false;
    }
    co_return co_await login(ss, cmd.tag, std::move(b->user), std::move(b->token), true);
  }
  auto plain = auth::decode_auth_plain(response);
  if (!plain) {
    co_await ss.reply(cmd.tag, "BAD invalid PLAIN credential");
    co_return false;
  }
  if (auth::plain_authzid_foreign(response)) {
    co_await ss.reply(cmd.tag, "NO [AUTHORIZATIONFAILED] the authorization identity must be empty or the login name");
    co_return false;
  }
  co_return co_await login(ss, cmd.tag, std::move(plain->first), std::move(plain->second));
}

awaitable<void> cmd_select(Session& ss, const CommandLine& cmd, bool examine) {
  if (ss.sel) {
    ss.sel.reset();
    co_await ss.send("* OK [CLOSED] previous mailbox closed\r\n");
  }
  std::string_view args = cmd.args;
  auto cut = args.find(" (");
  std::string params(cut == std::string_view::npos ? std::string_view() : args.substr(cut + 1));
  for (auto& ch : params)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  if (params.find("CONDSTORE") != std::string::npos || params.find("QRESYNC") != std::string::npos)
    ss.condstore = true;
  bool wants_qresync = false;
  auto qresync = parse_qresync_select(params, wants_qresync);
  if (wants_qresync && !ss.qresync) co_return co_await ss.reply(cmd.tag, "BAD QRESYNC is not enabled");
  if (wants_qresync && !qresync) co_return co_await ss.reply(cmd.tag, "BAD invalid QRESYNC parameter");
  auto names = split_args(core::trim_white_space(args.substr(0, cut)));
  std::string name = names.empty() ? "INBOX" : names[0];
  // Own mailboxes and those other accounts share with the user: reading
  // needs "r"; without any right that changes messages the selection is
  // read-only.
  auto access = co_await mailbox_access(ss, name);
  if (!access) co_return co_await ss.reply(cmd.tag, access.error().body());
  if (!access->has(store::Rights::kRead)) co_return co_await ss.reply(cmd.tag, access->deny("the \"r\" right"));
  using R = store::Rights;
  if (!access->rights.contains(R(R::kSeen)) && !access->has(R::kWrite) && !access->has(R::kDeleteMsg) &&
      !access->has(R::kExpunge))
    examine = true;
  const auto path = store::canonical_mailbox_path(access->path);
  const auto& owner = access->owner;
  auto& st = ss.s->store;
  // Sessions selecting the mailbox at the same moment share one listing.
  // (Key and read are named before the co_await: GCC 12 destroys a lambda
  // temporary inside a co_await expression twice.)
  // The account's change counter is read first: the listing is then at
  // least as new as the HIGHESTMODSEQ reported, and a listing kept from an
  // earlier SELECT at the same counter is the mailbox as it is now.
  auto state = co_await st.email_state(access->tenant, owner);
  std::string listing = shared_read_key(access->tenant, owner, path);
  std::expected<std::vector<std::uint64_t>, store::StoreError> uids;
  std::optional<std::vector<std::uint64_t>> kept;
  if (state) kept = ss.s->kept_uid_lists.find(listing, *state);
  if (kept) {
    uids = std::move(*kept);
  } else {
    std::string filed = listing;
    decltype(ss.s->uid_lists)::Read list = [st, tenant = access->tenant, owner, path] {
      return st.list_uids(tenant, owner, path);
    };
    uids = co_await ss.s->uid_lists.run(std::move(listing), std::move(list));
    if (uids && state) ss.s->kept_uid_lists.store(filed, *state, *uids);
  }
  auto next = co_await st.uidnext(access->tenant, owner, path);
  if (!uids || !next || !state) co_return co_await ss.reply(cmd.tag, "NO storage error");
  if (uids->empty()) {
    auto exists = co_await st.mailbox_exists(access->tenant, owner, path);
    if (exists && !*exists) co_return co_await ss.reply(cmd.tag, "NO [NONEXISTENT] no such mailbox");
  }
  ss.sel = Selected{path, examine, std::move(*uids), owner, access->owner_address, access->own};
  std::string block = "* " + std::to_string(ss.sel->uids.size()) +
                      " EXISTS\r\n* 0 RECENT\r\n* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)\r\n";
  block += "* OK [PERMANENTFLAGS (" + permanent_flags(access->rights, !examine) + ")] limited\r\n";
  block += "* OK [UIDVALIDITY 1] uids stable\r\n* OK [UIDNEXT " + std::to_string(*next) +
           "] next uid\r\n* OK [HIGHESTMODSEQ " + std::to_string(*state) + "] modseq\r\n";
  const std::string_view done = examine ? " OK [READ-ONLY] selected\r\n" : " OK [READ-WRITE] selected\r\n";
  if (qresync) {
    co_await ss.send(block);
    co_await qresync_replay(ss, *qresync, 1);
    co_return co_await ss.reply(cmd.tag, done.substr(1, done.size() - 3));
  }
  // Without replayed changes the tagged reply goes out with the data, in one write.
  block += cmd.tag;
  block += done;
  co_await ss.send(block);
}

// Discards the octets of a refused non-synchronizing literal and the rest
// of its line.
awaitable<void> drain_literal(Session& ss, std::uint64_t n) {
  auto& buf = ss.c.buffer();
  while (n > 0) {
    if (buf.empty()) {
      auto f = co_await ss.c.fill(ss.io());
      if (f == Fill::Eof) throw IoClosed{};
      if (f == Fill::TimedOut) throw Conn::TimedOut{};
      continue;
    }
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    buf.erase(0, take);
    n -= take;
  }
  for (;;) {
    auto lf = buf.find('\n');
    if (lf != std::string::npos) {
      buf.erase(0, lf + 1);
      co_return;
    }
    buf.clear();
    auto f = co_await ss.c.fill(ss.io());
    if (f != Fill::Data) co_return;
  }
}

constexpr std::string_view kBudgetBusy = "NO [UNAVAILABLE] server busy, try later";
constexpr std::string_view kShareBusy = "NO [LIMIT] this account has too much being appended at once, try later";

// An APPEND literal's bytes under the body budget and the account's share
// of it, as many as have come; given back when it ends.
class LiteralHold {
 public:
  LiteralHold(std::shared_ptr<core::ByteBudget> budget, std::shared_ptr<core::AccountByteShares> shares, std::string key) {
    if (budget) hold_.emplace(std::move(budget), std::move(shares), std::move(key));
  }

  // The refusal of a literal of `size` octets before it is read: one that
  // finds no room now, in the budget or in the account's share.
  std::optional<std::string_view> refusal_before(std::uint64_t size) {
    if (!hold_) return std::nullopt;
    if (auto short_of = hold_->room(size * core::kBodyCopies)) return refused(*short_of, size);
    return std::nullopt;
  }
  // `n` octets more of the literal; the refusal when there is no room.
  std::optional<std::string_view> add(std::uint64_t n, std::uint64_t size) {
    if (!hold_) return std::nullopt;
    if (auto short_of = hold_->add(n * core::kBodyCopies)) return refused(*short_of, size);
    return std::nullopt;
  }
  void release() {
    if (hold_) hold_->release();
  }

 private:
  std::optional<std::string_view> refused(core::ShareHold::Short short_of, std::uint64_t size) {
    static core::RefusalNote budget_note(&core::metrics::BODY_MEMORY_REFUSED, std::chrono::seconds(60));
    static core::RefusalNote share_note(&core::metrics::BODY_MEMORY_ACCOUNT_REFUSED, std::chrono::seconds(60));
    if (short_of == core::ShareHold::Short::share) {
      if (auto refused = share_note.note())
        MIRVAK_WARN(kLog, "append refused: the account holds its share of the body memory budget", {"bytes", size},
                    {"share", hold_->shares()->max()}, {"not_logged", *refused - 1});
      return kShareBusy;
    }
    if (auto refused = budget_note.note())
      MIRVAK_WARN(kLog,
                  short_of == core::ShareHold::Short::tenant
                      ? "append refused: the tenant's accounts hold its share of the body memory budget"
                      : "append refused: no room for its literal in memory",
                  {"bytes", size}, {"in_use", hold_->budget()->used()}, {"not_logged", *refused - 1});
    return kBudgetBusy;
  }

  std::optional<core::ShareHold> hold_;
};

// Reads an APPEND literal of `size` octets into `message`, its bytes taken
// into `hold` as they come; the refusal when the room ran out on the way
// (the rest of the literal is then read and dropped). A literal slower
// than the deadline and rate allow ends the session: it has the deadline
// from its start, and one second more for every literal_min_rate octets
// that come, but never more than the deadline past the last octets, so
// that octets sent at once and then withheld buy no more than a literal
// that stalls at its start.
awaitable<std::optional<std::string_view>> read_literal(Session& ss, std::uint64_t size, LiteralHold& hold,
                                                        std::string& message) {
  const auto& limits = ss.s->limits;
  auto until = std::chrono::steady_clock::now() + limits.literal_deadline;
  // What the octets so far earned beyond whole nanoseconds (times the rate).
  std::uint64_t uncredited = 0;
  auto& buf = ss.c.buffer();
  std::optional<std::string_view> refusal;
  std::uint64_t have = 0;
  while (have < size) {
    if (buf.empty()) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
      if (until <= now) {
        static core::RefusalNote note(&core::metrics::IMAP_LITERAL_SLOW, std::chrono::seconds(60));
        if (auto refused = note.note())
          MIRVAK_WARN(kLog, "append literal too slow; session closed", {"peer", ss.peer_ip}, {"bytes", size},
                      {"received", have}, {"not_logged", *refused - 1});
        throw SessionEnded{"* BYE the literal is coming too slowly\r\n"};
      }
      auto f = co_await ss.c.fill(std::min(ss.io(), left));
      if (f == Fill::Eof) throw IoClosed{};
      if (f == Fill::TimedOut && std::chrono::steady_clock::now() < until) throw Conn::TimedOut{};
      continue;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size - have, buf.size()));
    if (!refusal) {
      refusal = hold.add(take, size);
      if (refusal) {
        message = std::string();
        hold.release();
      } else {
        message.append(buf, 0, take);
      }
    }
    buf.erase(0, take);
    have += take;
    if (limits.literal_min_rate > 0) {
      const std::uint64_t credit = static_cast<std::uint64_t>(take) * 1000000000ull + uncredited;
      uncredited = credit % limits.literal_min_rate;
      const auto latest = std::chrono::steady_clock::now() + limits.literal_deadline;
      until = std::min(latest, until + std::chrono::nanoseconds(
                                           static_cast<std::int64_t>(credit / limits.literal_min_rate)));
    }
  }
  co_return refusal;
}

awaitable<void> cmd_append(Session& ss, const CommandLine& cmd) {
  auto parsed = parse_append_literal(cmd.args);
  if (parsed.index() == 1) co_return co_await ss.reply(cmd.tag, "BAD " + std::get<1>(parsed));
  auto lit = std::get<0>(parsed);
  using Form = AppendLiteral::Form;

  // A refusal made before the literal was read; a non-synchronizing literal
  // is on its way and is discarded. One above the cap is not read at all:
  // the connection is closed instead.
  auto refuse = [&ss, &cmd, lit](std::string text) -> awaitable<void> {
    co_await ss.reply(cmd.tag, text);
    if (!lit.non_sync) co_return;
    if (lit.size > ss.s->limits.max_literal) {
      co_await ss.send("* BYE the literal is too large to be read\r\n");
      throw IoClosed{};
    }
    co_await drain_literal(ss, lit.size);
  };

  if (lit.form == Form::Binary)
    co_return co_await refuse(
        "NO [UNKNOWN-CTE] binary APPEND is not supported; use a plain literal, or UTF8 (~{n}) with UTF8=ACCEPT");
  if (lit.form == Form::Utf8 && !ss.s->utf8_accept)
    co_return co_await refuse("BAD UTF8=ACCEPT is not supported here");

  // The mailbox name: an atom, or a quoted string (also what a literal
  // name became when the command was read).
  std::string_view head = core::trim_white_space(lit.head);
  std::string name, rest;
  if (auto arg = take_arg(head)) {
    name = std::move(arg->first);
    rest = std::string(core::trim_white_space(arg->second));
  }
  // Own mailboxes and shared ones where the user holds "i"; a mailbox that
  // does not exist is answered with TRYCREATE.
  auto access = co_await mailbox_access(ss, name);
  if (!access) {
    if (access.error().kind != AccessError::Kind::NoSuchMailbox)
      co_return co_await refuse(std::string(access.error().body()));
    co_return co_await refuse("NO [TRYCREATE] no such mailbox");
  }
  if (!access->has(store::Rights::kInsert)) co_return co_await refuse(access->deny("the \"i\" right"));
  std::string path = store::canonical_mailbox_path(access->path);
  {
    auto exists = co_await ss.s->store.mailbox_exists(access->tenant, access->owner, path);
    if (!exists) co_return co_await refuse("NO storage error");
    if (!*exists) co_return co_await refuse("NO [TRYCREATE] no such mailbox");
  }

  std::vector<std::string> flags;
  auto open = rest.find('(');
  if (open != std::string::npos) {
    auto close = rest.find(')', open);
    if (close != std::string::npos)
      for (auto w : core::split_white_space(std::string_view(rest).substr(open + 1, close - open - 1)))
        flags.push_back(canonical_flag(w));
  }
  if (auto bad = flag_list_refusal(flags); !bad.empty()) co_return co_await refuse(bad);
  if (auto valid = store::validate_flags(flags); !valid)
    co_return co_await refuse("BAD " + std::string(valid.error().text()));
  // Flags the user may not set on this mailbox are dropped (RFC 4314).
  flags = store::FlagPolicy::from_rights(access->rights).filter(flags);
  if (lit.size > ss.s->limits.max_literal) co_return co_await refuse("NO [TOOBIG] message too large");

  std::optional<std::uint64_t> date;
  {
    std::string_view d = rest;
    auto last = d.rfind(')');
    if (last != std::string_view::npos) d = d.substr(last + 1);
    d = d.substr(0, d.find('{'));
    d = core::trim_white_space(d);
    if (!d.empty()) date = parse_append_datetime(d);
  }

  // The literal's bytes in memory, from the server-wide budget and the
  // account's share of it, taken as they come: refused before it is read
  // when there is no room for it now, and read to its end and refused when
  // the room runs out on the way.
  const std::string share_key = ss.tenant.value_or("") + '\0' + ss.account.value_or("");
  LiteralHold hold(ss.s->body_budget, ss.s->body_shares, share_key);
  if (auto refusal = hold.refusal_before(lit.size)) co_return co_await refuse(std::string(*refusal));
  if (!lit.non_sync) co_await ss.send("+ ready\r\n");
  std::string message;
  if (auto refusal = co_await read_literal(ss, lit.size, hold, message)) {
    message = std::string();
    hold.release();
    auto tail = co_await ss.c.read_line(ss.s->limits.max_line, ss.io());
    if (!tail) throw IoClosed{};
    co_return co_await ss.reply(cmd.tag, *refusal);
  }
  auto tail = co_await ss.c.read_line(ss.s->limits.max_line, ss.io());
  if (!tail) throw IoClosed{};
  if (lit.form == Form::Utf8) {
    int parens = 0;
    bool other = false;
    for (char ch : *tail) {
      if (ch == ')')
        ++parens;
      else if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n')
        other = true;
    }
    if (parens != 1 || other) co_return co_await ss.reply(cmd.tag, "BAD a UTF8 literal must be closed with )");
  }
  if (!ss.utf8 && ss.s->utf8_accept && headers_have_8bit(message))
    co_return co_await ss.reply(cmd.tag,
                                "NO the message has 8-bit header fields; issue ENABLE UTF8=ACCEPT first");
  if (lit.form == Form::Utf8) {
    auto valid = utf8_valid_prefix(message);
    if (valid != message.size())
      co_return co_await ss.reply(cmd.tag,
                                  "NO [CANNOT] the UTF8 literal is not valid UTF-8 at octet " + std::to_string(valid));
    if (message.find('\0') != std::string::npos)
      co_return co_await ss.reply(cmd.tag, "NO [UNKNOWN-CTE] a message may not contain a NUL octet");
  }
  if (message.empty()) co_return co_await ss.reply(cmd.tag, "NO [CANNOT] an empty message cannot be stored");
  auto stored = co_await ss.s->store.append_message(access->tenant, access->owner, path, message, date,
                                                    std::move(flags), std::nullopt, std::nullopt);
  if (!stored) {
    MIRVAK_WARN(kLog, "append deliver failed", {"error", stored.error().to_string()});
    co_return co_await ss.reply(cmd.tag, store_refusal(stored.error()));
  }
  std::uint64_t uid = stored->appended() ? stored->appended()->uid : stored->existing()->uid;
  co_await ss.reply(cmd.tag, "OK [APPENDUID 1 " + std::to_string(uid) + "] append done");
}

// Watches the account's change notices during IDLE and interrupts the
// session's read when one arrives. It outlives IDLE only until its next
// notice, and then does nothing.
struct IdleWatch {
  bool active = true;
  bool fired = false;
  Conn* conn = nullptr;
  // Ends the watcher's wait; lives as long as the watcher holds the watch.
  asio::cancellation_signal stop;
};

awaitable<void> watch_changes(store::PushSub sub, std::shared_ptr<IdleWatch> w) {
  for (;;) {
    co_await sub.changed();
    if (!w->active) co_return;
    w->fired = true;
    w->conn->interrupt();
  }
}

awaitable<void> cmd_idle(Session& ss, const CommandLine& cmd) {
  if (!ss.account) co_return co_await ss.reply(cmd.tag, "NO login first");
  std::string path = ss.sel ? ss.sel->path : "INBOX";
  // The changes of the account that owns the selected mailbox wake IDLE.
  const std::string owner = ss.sel ? ss.sel->store_account(*ss.account) : *ss.account;
  co_await sync_selected(ss);
  auto& st = ss.s->store;
  co_await ss.send("+ idling\r\n");
  auto sub = co_await st.subscribe_push(*ss.tenant, owner);
  std::uint64_t last = 0;
  if (!ss.sel) {
    auto n = co_await st.message_count(*ss.tenant, *ss.account, path);
    last = n ? *n : 0;
  }
  auto watch = std::make_shared<IdleWatch>();
  watch->conn = &ss.c;
  asio::co_spawn(ss.c.socket().get_executor(), watch_changes(std::move(sub), watch),
                 asio::bind_cancellation_slot(watch->stop.slot(), asio::detached));
  struct Done {
    std::shared_ptr<IdleWatch> w;
    ~Done() {
      w->active = false;
      w->stop.emit(asio::cancellation_type::terminal);
    }
  } done{watch};

  // The wait for the client's DONE wakes for the keep-alive and, before
  // that, when the sign-in is due to be checked again.
  using Clock = std::chrono::steady_clock;
  auto keepalive_at = Clock::now() + ss.s->limits.idle_keepalive;
  for (;;) {
    if (auto line = ss.c.take_line(ss.s->limits.max_line)) {
      auto t = core::trim_white_space(*line);
      bool is_done = t.size() == 4 && (t[0] | 0x20) == 'd' && (t[1] | 0x20) == 'o' && (t[2] | 0x20) == 'n' &&
                     (t[3] | 0x20) == 'e';
      co_return co_await ss.reply(cmd.tag, is_done ? "OK idle done" : "BAD expected DONE");
    }
    if (!watch->fired) {
      auto wake = keepalive_at;
      if (ss.standing) wake = std::min(wake, ss.standing->due());
      const auto wait = std::chrono::ceil<std::chrono::seconds>(wake - Clock::now());
      auto f = co_await ss.c.fill(std::max(wait, std::chrono::seconds(1)));
      if (f == Fill::Eof) throw IoClosed{};
      if (f == Fill::TimedOut) {
        co_await keep_standing(ss, false);
        if (Clock::now() >= keepalive_at) {
          co_await ss.send("* OK still idling\r\n");
          keepalive_at = Clock::now() + ss.s->limits.idle_keepalive;
        }
      }
      continue;
    }
    {
      watch->fired = false;
      co_await keep_standing(ss, false);
      if (ss.sel) {
        co_await sync_selected(ss);
      } else {
        auto n = co_await st.message_count(*ss.tenant, *ss.account, path);
        if (n && *n != last) {
          last = *n;
          co_await ss.send("* " + std::to_string(last) + " EXISTS\r\n");
        }
      }
    }
  }
}

awaitable<void> cmd_delete(Session& ss, const CommandLine& cmd) {
  auto args = split_args(cmd.args);
  if (args.empty()) co_return co_await ss.reply(cmd.tag, "NO bad mailbox name");
  if (!ss.account) co_return co_await ss.reply(cmd.tag, "NO login first");
  auto access = co_await mailbox_access(ss, args[0]);
  if (!access) co_return co_await ss.reply(cmd.tag, std::string(access.error().body()));
  if (!access->has(store::Rights::kDeleteMbox)) co_return co_await ss.reply(cmd.tag, access->deny("the \"x\" right"));
  const std::string& tenant = access->tenant;
  const std::string& owner = access->owner;
  const std::string& path = access->path;
  auto& st = ss.s->store;
  if (is_inbox(path)) co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::InboxProtected));
  auto exists = co_await st.mailbox_exists(tenant, owner, path);
  if (!exists) co_return co_await ss.reply(cmd.tag, store_refusal(exists.error()));
  if (!*exists) co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::NotFound));
  // A listing that fails refuses the delete: a mailbox whose children could
  // not be seen is not removed.
  auto names = co_await st.mailbox_names(tenant, owner, 100000);
  if (!names) co_return co_await ss.reply(cmd.tag, store_refusal(names.error()));
  for (const auto& n : *names)
    if (n.starts_with(path + "/"))
      co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::HasChildren));
  auto uids = co_await st.list_uids(tenant, owner, path);
  if (!uids) co_return co_await ss.reply(cmd.tag, store_refusal(uids.error()));
  if (uids->size() > 10000)
    co_return co_await ss.reply(cmd.tag, refusal(store::MailboxOpError::Kind::TooManyMessages));
  auto acl = co_await st.clear_acl(tenant, owner, path);
  if (!acl) {
    MIRVAK_WARN(kLog, "clearing the mailbox ACL failed", {"error", acl.error().to_string()}, {"mailbox", path});
    co_return co_await ss.reply(cmd.tag, store_refusal(acl.error()));
  }
  // Each message goes through the expunge path, so quota, bodies and the
  // expunge history stay right; then the mailbox's own records.
  std::uint64_t purged = 0;
  for (auto uid : *uids) {
    auto gone = co_await st.purge(tenant, owner, path, uid);
    if (!gone) co_return co_await ss.reply(cmd.tag, store_refusal(gone.error()));
    if (*gone) ++purged;
  }
  auto cleared = co_await st.clear_mailbox(tenant, owner, path);
  if (!cleared) co_return co_await ss.reply(cmd.tag, store_refusal(cleared.error()));
  if (ss.sel && ss.sel->path == path && ss.sel->store_account(*ss.account) == owner) ss.sel.reset();
  MIRVAK_INFO(kLog, "imap delete mailbox", {"mailbox", path}, {"purged", std::to_string(purged)});
  co_await ss.reply(cmd.tag, "OK delete done");
}

awaitable<void> cmd_subscribe(Session& ss, const CommandLine& cmd, bool on) {
  auto args = split_args(cmd.args);
  if (args.empty()) co_return co_await ss.reply(cmd.tag, "NO bad mailbox name");
  if (!ss.account) co_return co_await ss.reply(cmd.tag, "NO login first");
  auto access = co_await mailbox_access(ss, args[0]);
  if (!access) co_return co_await ss.reply(cmd.tag, std::string(access.error().body()));
  // The subscribed mark lives in the owner's mailbox record, which the
  // owner's own clients read: another account's choice cannot go there.
  if (!access->own)
    co_return co_await ss.reply(cmd.tag, "NO subscription state for another account's mailbox cannot be recorded");
  auto exists = co_await ss.s->store.mailbox_exists(access->tenant, access->owner, access->path);
  if (!exists || !*exists) co_return co_await ss.reply(cmd.tag, "NO [NONEXISTENT] no such mailbox");
  auto set = co_await ss.s->store.set_mailbox_subscribed(access->tenant, access->owner, access->path, on);
  if (!set) co_return co_await ss.reply(cmd.tag, refusal(set.error()));
  co_await ss.reply(cmd.tag, "OK subscription updated");
}

// Commands after which other sessions' changes may be reported before the
// tagged reply. FETCH, STORE and SEARCH never get them (their numbers must
// not shift under the client).
bool reports_changes(std::string_view w) {
  return w == "NOOP" || w == "CHECK" || w == "APPEND" || w == "CREATE" || w == "DELETE" || w == "SUBSCRIBE" ||
         w == "UNSUBSCRIBE" || w == "ENABLE" || w == "NAMESPACE" || w == "ID" || w == "CAPABILITY";
}

// Commands that write to the store (or to the registry): their sign-in is
// checked before each of them, not only once per interval.
bool changes_data(std::string_view w, std::string_view args) {
  if (w == "UID") {
    const auto sub = args.substr(0, args.find(' '));
    return core::iequals(sub, "STORE") || core::iequals(sub, "COPY") || core::iequals(sub, "MOVE") ||
           core::iequals(sub, "EXPUNGE");
  }
  return w == "APPEND" || w == "STORE" || w == "COPY" || w == "MOVE" || w == "EXPUNGE" || w == "CLOSE" ||
         w == "CREATE" || w == "DELETE" || w == "RENAME" || w == "SUBSCRIBE" || w == "UNSUBSCRIBE" ||
         w == "SETACL" || w == "DELETEACL" || w == "SETMETADATA" || w == "SETQUOTA";
}

awaitable<bool> starttls(Session& ss, const CommandLine& cmd) {
  co_await ss.reply(cmd.tag, "OK begin TLS negotiation now");
  // Bytes sent after the command in the clear must not count as commands
  // of the protected session.
  ss.c.buffer().clear();
  co_return co_await ss.c.start_tls(*ss.s->tls, ss.s->limits.tls_handshake_timeout);
}

// Offers a command to the command families in turn; false when none knows it.
awaitable<bool> run_command_family(Session& ss, const CommandLine& cmd, std::string_view word, bool uid) {
  bool handled = co_await run_message_command(ss, cmd, word, uid);
  if (!handled) handled = co_await run_mailbox_command(ss, cmd, word, uid);
  if (!handled) handled = co_await run_search_command(ss, cmd, word, uid);
  co_return handled;
}

// Whether the literal announced at offset `at` of a command's text is a
// string argument, read with the command, rather than the message of
// APPEND, which the APPEND flow reads itself once it has checked the
// command: in APPEND only a literal with nothing before it (the mailbox
// name) is a string.
bool literal_is_string(std::string_view text, std::size_t at) {
  CommandLine head = split_command(text.substr(0, at));
  return head.word != "APPEND" || core::trim_white_space(head.args).empty();
}

// One command as read from the client: its text without line end (none at
// the end of input), or `refused` when a tagged refusal has been sent
// instead and the next command is to be read.
struct ReadCommand {
  std::optional<std::string> text;
  bool refused = false;
};

// Reads one command: its line and, while a line ends with the announcement
// of a string literal, the literal's octets and the line that continues the
// command. Each literal is put into the text as a quoted string, so the
// command parsers see a one-line command. The lines and literals of one
// command together are held to the command line limit; a synchronising
// literal beyond it is refused before its continuation request.
awaitable<ReadCommand> read_command(Session& ss) {
  const std::size_t max = ss.s->limits.max_line;
  auto first = co_await ss.c.read_line(max, ss.io());
  if (!first) co_return ReadCommand{};
  std::size_t used = first->size();
  std::string text;
  std::string line = std::move(*first);
  for (;;) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!core::is_valid_utf8(text) || !core::is_valid_utf8(line)) {
      std::string tag = tag_of_bytes(text.empty() ? line : text);
      co_await ss.reply(tag, "BAD [CLIENTBUG] command line is not valid UTF-8");
      co_return ReadCommand{std::nullopt, true};
    }
    auto lit = trailing_literal(line);
    if (!lit || !literal_is_string(text + line, text.size() + lit->at)) {
      text += line;
      co_return ReadCommand{std::move(text), false};
    }
    text.append(line, 0, lit->at);
    if (lit->size > max || used + lit->size > max) {
      // The client waits for a continuation that does not come; one that
      // sends the octets unasked has gone past what a command may hold.
      if (lit->non_sync) throw Conn::LineTooLong{};
      co_await ss.reply(split_command(text).tag, "BAD [TOOBIG] the command is too long");
      co_return ReadCommand{std::nullopt, true};
    }
    used += static_cast<std::size_t>(lit->size);
    if (!lit->non_sync) co_await ss.send("+ ready\r\n");
    std::string octets = co_await ss.c.read_exact(static_cast<std::size_t>(lit->size), ss.io());
    text += quote_arg(octets);
    auto next = co_await ss.c.read_line(max - used, ss.io());
    if (!next) throw IoClosed{};
    used += next->size();
    line = std::move(*next);
  }
}

// One session; false when it ended with an error worth logging.
awaitable<void> session_loop(Session& ss) {
  auto& s = *ss.s;
  co_await ss.send("* OK Quorvel IMAP ready\r\n");
  for (;;) {
    // A session that has logged in gives back its pre-login place, and
    // the pre-login deadline ends.
    if (ss.account) {
      ss.prelogin.reset();
      if (ss.conn_slot && *ss.conn_slot) (*ss.conn_slot)->logged_in();
      ss.c.clear_deadline();
    }
    auto read = co_await read_command(ss);
    if (read.refused) continue;
    if (!read.text) co_return;
    std::string line = std::move(*read.text);
    CommandLine cmd = split_command(line);
    if (trace_enabled())
      MIRVAK_INFO(kLog, "imap command", {"session", std::to_string(ss.number)}, {"tag", cmd.tag},
                  {"cmd", cmd.word}, {"args", traceable_args(cmd.word, cmd.args)});
    const auto& w = cmd.word;
    if (ss.account && w != "LOGOUT") co_await keep_standing(ss, changes_data(w, cmd.args));
    if (ss.sel && reports_changes(w)) co_await sync_selected(ss);
    if (w == "CAPABILITY") {
      co_await ss.send(capability_line(s, ss.c.secure(), ss.loopback));
      co_await ss.reply(cmd.tag, "OK done");
    } else if (w == "NOOP") {
      co_await ss.reply(cmd.tag, "OK noop");
    } else if (w == "ID") {
      co_await ss.send("* ID (\"name\" \"Quorvel\" \"version\" \"0.1.0\")\r\n");
      co_await ss.reply(cmd.tag, "OK id done");
    } else if (w == "LOGOUT") {
      co_await ss.send("* BYE Quorvel\r\n");
      co_await ss.reply(cmd.tag, "OK bye");
      co_return;
    } else if (w == "STARTTLS" && s.tls && !ss.c.secure()) {
      if (!co_await starttls(ss, cmd)) co_return;
    } else if (w == "LOGIN") {
      if (!login_allowed(ss)) {
        co_await ss.reply(cmd.tag, privacy_required(ss));
        continue;
      }
      auto [user, pass] = split_two_args(cmd.args);
      if (co_await login(ss, cmd.tag, std::move(user), std::move(pass))) co_return;
    } else if (w == "AUTHENTICATE") {
      if (ss.account) {
        co_await ss.reply(cmd.tag, "BAD already logged in");
        continue;
      }
      if (co_await cmd_authenticate(ss, cmd)) co_return;
    } else if (w == "ENABLE") {
      co_await cmd_enable(ss, cmd);
    } else if (w == "NAMESPACE") {
      if (!ss.account)
        co_await ss.reply(cmd.tag, "NO login first");
      else {
        co_await ss.send("* NAMESPACE ((\"\" \"/\")) ((\"Other Users/\" \"/\")) NIL\r\n");
        co_await ss.reply(cmd.tag, "OK namespace done");
      }
    } else if (w == "SELECT" || w == "EXAMINE") {
      co_await cmd_select(ss, cmd, w == "EXAMINE");
    } else if (w == "UNSELECT") {
      if (!ss.sel)
        co_await ss.reply(cmd.tag, "BAD UNSELECT requires a selected mailbox");
      else {
        ss.sel.reset();
        co_await ss.reply(cmd.tag, "OK unselect done");
      }
    } else if (w == "CLOSE" || w == "EXPUNGE") {
      co_await expunge_cmd(ss, cmd.tag, std::nullopt, w == "CLOSE");
    } else if (w == "APPEND") {
      co_await cmd_append(ss, cmd);
    } else if (w == "IDLE") {
      co_await cmd_idle(ss, cmd);
    } else if (w == "CREATE") {
      co_await create_cmd(ss, cmd);
    } else if (w == "DELETE") {
      co_await cmd_delete(ss, cmd);
    } else if (w == "SUBSCRIBE" || w == "UNSUBSCRIBE") {
      co_await cmd_subscribe(ss, cmd, w == "SUBSCRIBE");
    } else if (w == "UID") {
      auto sub = cmd.args.substr(0, cmd.args.find(' '));
      for (auto& ch : sub)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      static constexpr std::string_view kUid[] = {"SORT", "COPY", "MOVE", "FETCH", "STORE", "SEARCH", "THREAD", "EXPUNGE"};
      bool known = std::find(std::begin(kUid), std::end(kUid), sub) != std::end(kUid);
      if (!known) {
        co_await ss.reply(cmd.tag, "BAD uid subcommand");
        continue;
      }
      CommandLine inner = cmd;
      auto blank = cmd.args.find(' ');
      inner.args = blank == std::string::npos ? std::string() : cmd.args.substr(blank + 1);
      bool handled = co_await run_command_family(ss, inner, sub, true);
      if (!handled) co_await ss.reply(cmd.tag, "BAD unsupported");
    } else {
      bool handled = co_await run_command_family(ss, cmd, w, false);
      if (!handled) co_await ss.reply(cmd.tag, "BAD unsupported");
    }
  }
}

using linesrv::describe_peer;

// The key of a client address in the pre-login table: an IPv4-mapped IPv6
// address counts as the IPv4 address it carries.
std::string address_key(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

constexpr std::string_view kTooManyConnections = "* BYE too many connections, try later\r\n";
constexpr std::string_view kTooManyNotLoggedIn = "* BYE too many connections not logged in, try later\r\n";

using linesrv::refuse_connection;

awaitable<void> connection(std::shared_ptr<ImapServer::State> s, tcp::socket sock, bool implicit_tls, bool loopback,
                           linesrv::Admitted guard,
                           std::optional<PreloginSlot> prelogin) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  std::string peer_text = ec ? std::string("unknown") : describe_peer(peer);
  std::string peer_ip = ec ? std::string() : peer.address().to_string();
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  // Replies go out as written: a command's tagged line must not wait for
  // the client's delayed acknowledgement of the data sent before it.
  sock.set_option(tcp::no_delay(true), ec);
  Conn conn(std::move(sock));
  // Taken from the part of the cap kept for logins: a short time to log in.
  const auto login_deadline = linesrv::set_login_deadline(conn, s->limits.prelogin_deadline, guard);
  const char* what = implicit_tls ? "imaps session ended with error" : "imap session ended with error";
  try {
    if (implicit_tls && !co_await conn.start_tls(*s->tls, s->limits.tls_handshake_timeout)) {
      MIRVAK_DEBUG(kLog, "imaps handshake failed", {"peer", peer_text});
      co_await conn.shutdown();
      co_return;
    }
    Session ss(s, conn, peer_ip, loopback, s->sessions.fetch_add(1));
    ss.prelogin = std::move(prelogin);
    ss.conn_slot = &guard.slot;
    // A client silent for too long, or sending an endless line, gets a
    // last word before the close.
    std::string bye;
    try {
      co_await session_loop(ss);
    } catch (const Conn::TimedOut&) {
      bye = "* BYE idle for too long\r\n";
    } catch (const Conn::LineTooLong&) {
      bye = "* BYE command line too long\r\n";
    } catch (SessionEnded& ended) {
      bye = std::move(ended.bye);
    }
    if (!bye.empty()) co_await conn.write(bye, std::chrono::seconds(10));
  } catch (const IoClosed&) {
  } catch (const Conn::TimedOut&) {
  } catch (const Conn::LineTooLong&) {
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::timed_out) {
      // A client that took nothing of an answer for the send time-out.
      static core::RefusalNote note(&core::metrics::IMAP_SEND_STALLED, std::chrono::seconds(60));
      if (auto refused = note.note())
        MIRVAK_INFO(kLog, "imap session closed: the client read nothing of its answer", {"peer", peer_text},
                    {"send_timeout_secs", static_cast<std::uint64_t>(s->limits.send_timeout.count())},
                    {"not_logged", *refused - 1});
    } else {
      MIRVAK_DEBUG(kLog, what, {"peer", peer_text}, {"error", e.code().message()});
    }
  } catch (const std::exception& e) {
    MIRVAK_DEBUG(kLog, what, {"peer", peer_text}, {"error", e.what()});
  }
  linesrv::note_login_deadline_close(
      conn, login_deadline, s->limits.prelogin_deadline, kLog, "imap",
      {&core::metrics::PRELOGIN_DEADLINE_CLOSED_IMAP, &core::metrics::LOGIN_RESERVE_CLOSED_IMAP});
  try {
    co_await conn.shutdown();
  } catch (...) {
  }
}

// The connections the shared accept loop admits: those that have not logged
// in are capped per address, so that one client cannot hold the server's
// sockets without credentials.
void admit(const std::shared_ptr<ImapServer::State>& s, tcp::socket sock, linesrv::Admitted guard,
           bool implicit_tls, bool loopback) {
  boost::system::error_code ec;
  auto ex = sock.get_executor();
  std::optional<PreloginSlot> prelogin;
  if (auto peer = sock.remote_endpoint(ec); !ec) {
    std::string key = address_key(peer.address());
    if (!s->take_prelogin(key)) {
      static core::RefusalNote note(&core::metrics::ADDR_CAP_REFUSED_IMAP);
      if (auto refused = note.note())
        MIRVAK_INFO(kLog, implicit_tls ? "imaps connection refused: too many not logged in"
                                       : "imap connection refused: too many not logged in",
                    {"peer", describe_peer(peer)}, {"prelogin_conns_per_ip", s->limits.prelogin_conns_per_ip},
                    {"refused", *refused});
      asio::co_spawn(ex, refuse_connection(std::move(sock), kTooManyNotLoggedIn), asio::detached);
      return;
    }
    prelogin.emplace(s, std::move(key));
  }
  asio::co_spawn(ex, connection(s, std::move(sock), implicit_tls, loopback, std::move(guard), std::move(prelogin)),
                 asio::detached);
}

}  // namespace

std::string ImapServer::capabilities(bool secure, bool loopback) const {
  return capability_line(*s_, secure, loopback);
}

std::expected<std::uint16_t, std::string> ImapServer::listen(const asio::any_io_executor& ex,
                                                             const std::string& addr, bool implicit_tls) {
  if (implicit_tls && !s_->tls) return std::unexpected("implicit TLS needs a TLS configuration");
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected("address without a port: " + addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("bad listen address " + addr + ": " + ec.message());
  unsigned long port = 0;
  try {
    port = std::stoul(addr.substr(colon + 1));
  } catch (...) {
    return std::unexpected("bad port in " + addr);
  }
  if (port > 65535) return std::unexpected("bad port in " + addr);
  auto acceptor = linesrv::bind_listener(ex, tcp::endpoint(ip, static_cast<std::uint16_t>(port)), addr);
  if (!acceptor) return std::unexpected(acceptor.error());
  auto bound = (*acceptor)->local_endpoint(ec).port();
  bool loopback = ip.is_loopback() && s_->limits.cleartext_login_on_loopback;
  linesrv::AcceptOptions options{kLog, "imap accept failed",
                                 implicit_tls ? "imaps connection refused by limiter" : "imap connection refused by limiter",
                                 kTooManyConnections, s_->limiter, s_->conn_cap, kTooManyConnections, "imap",
                                 &core::metrics::CONN_CAP_REFUSED_IMAP, &core::metrics::ADDR_CAP_REFUSED_IMAP};
  auto s = s_;
  asio::co_spawn(ex,
                 linesrv::accept_loop(*acceptor, std::move(options),
                                      [s, implicit_tls, loopback](tcp::socket sock,
                                                                  linesrv::Admitted guard) {
                                        admit(s, std::move(sock), std::move(guard), implicit_tls, loopback);
                                      }),
                 asio::detached);
  return bound;
}

}  // namespace mirvak::imap
