// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "managesieve/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/login.hpp"
#include "auth/oauth.hpp"
#include "auth/sasl.hpp"
#include "auth/standing.hpp"
#include "cellproxy/dialer.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "hygiene/limits.hpp"
#include "kv/transaction.hpp"
#include "linesrv/accept.hpp"
#include "linesrv/conn.hpp"
#include "linesrv/front.hpp"
#include "linesrv/upstream.hpp"
#include "managesieve/line.hpp"
#include "managesieve/syntax.hpp"
#include "sieve/script.hpp"

namespace mirvak::managesieve {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using linesrv::Conn;

namespace {
constexpr std::string_view kLog = "mirvak_managesieve";
constexpr std::string_view kTryLater = "NO (TRYLATER) \"try later\"\r\n";
constexpr std::string_view kStorageError = "NO (TRYLATER) \"storage error\"\r\n";
constexpr std::string_view kNoSuchScript = "NO (NONEXISTENT) \"no such script\"\r\n";
constexpr std::string_view kTooLarge = "NO (QUOTA/MAXSIZE) \"script too large\"\r\n";
constexpr std::string_view kMissingName = "NO \"missing script name\"\r\n";
constexpr std::string_view kMissingContent = "NO \"missing script content\"\r\n";
constexpr std::string_view kNotUtf8 = "NO \"script is not valid UTF-8\"\r\n";
constexpr std::string_view kLiteralTooLarge = "NO \"literal too large\"\r\n";
constexpr std::chrono::seconds kHandshakeLimit{30};
}  // namespace

struct ManageSieveServer::State : linesrv::FrontState {
  explicit State(auth::Credentials c) : credentials(std::move(c)) {}
  auth::Credentials credentials;
  std::optional<cells::CellRegistry> cells;

  const admin::ProvisionRegistry& registry() const { return credentials.registry(); }
  bool bearer() const { return credentials.has_oauth(); }
};

ManageSieveServer::ManageSieveServer(auth::Credentials credentials)
    : s_(std::make_shared<State>(std::move(credentials))) {}
ManageSieveServer::~ManageSieveServer() = default;
ManageSieveServer::ManageSieveServer(ManageSieveServer&&) noexcept = default;
ManageSieveServer& ManageSieveServer::operator=(ManageSieveServer&&) noexcept = default;

ManageSieveServer& ManageSieveServer::with_cell_router(cells::CellRegistry cells) {
  s_->cells = std::move(cells);
  return *this;
}
ManageSieveServer& ManageSieveServer::with_proxy(std::shared_ptr<const cellproxy::CellDialer> dialer) {
  s_->dialer = std::move(dialer);
  return *this;
}
std::expected<void, std::string> ManageSieveServer::enable_proxy(const std::string& ca_path) {
  return s_->enable_proxy(ca_path);
}
ManageSieveServer& ManageSieveServer::with_conn_cap(std::shared_ptr<core::ConnCap> cap) {
  s_->conn_cap = std::move(cap);
  return *this;
}
ManageSieveServer& ManageSieveServer::with_session_caps(std::shared_ptr<core::KeyedCap> per_address,
                                              std::shared_ptr<core::KeyedCap> per_account) {
  s_->per_address = std::move(per_address);
  s_->per_account = std::move(per_account);
  return *this;
}
ManageSieveServer& ManageSieveServer::with_shares(std::shared_ptr<core::KeyedCap> per_tenant,
                                 std::shared_ptr<core::KeyedCap> pending_per_address) {
  s_->per_tenant = std::move(per_tenant);
  s_->pending_per_address = std::move(pending_per_address);
  return *this;
}

ManageSieveServer& ManageSieveServer::with_prelogin_deadline(std::chrono::seconds limit) {
  s_->prelogin_deadline = limit;
  return *this;
}
ManageSieveServer& ManageSieveServer::with_conn_limiter(std::shared_ptr<const hygiene::ConnLimiter> limiter) {
  s_->limiter = std::move(limiter);
  return *this;
}
ManageSieveServer& ManageSieveServer::with_tls(std::shared_ptr<ssl::context> tls) {
  s_->tls = std::move(tls);
  return *this;
}
ManageSieveServer& ManageSieveServer::with_idle_timeout(std::chrono::seconds limit) {
  s_->idle = limit;
  return *this;
}

namespace {

// A literal announced over kMaxLiteral where a command takes an argument:
// the command is refused and the literal read past (discard).
struct LiteralTooLarge {};

// A literal a refused command leaves is read and dropped up to this size;
// one larger ends the session after the reply.
constexpr std::uint64_t kMaxDiscard = std::uint64_t{128} * kMaxLiteral;

struct Session {
  std::shared_ptr<ManageSieveServer::State> s;
  Conn& c;
  LineReader lines{c};
  std::string peer_ip;
  bool loopback = false;                // the listener is bound to a loopback address
  std::optional<std::string> identity;  // the account's address, lower-cased
  std::deque<Tok> pending;              // tokens of the command not taken yet
  // The last line of the command read so far ends with a literal
  // announcement: after its octets the command goes on with one more line
  // (the CR LF that ends it, or further arguments).
  bool continues = false;
  // Whether the sign-in still holds (auth/standing.hpp); set at login.
  std::optional<auth::SessionStanding> standing;
  // The session's places under the login caps (its account's, its
  // tenant's), from login on.
  core::LoginPlaces places;
  // The connection's places at its admission (given up in part at login).
  linesrv::Admitted* admitted = nullptr;

  awaitable<void> send(std::string_view text) { co_await c.write(text, s->idle); }

  void take_tokens(std::vector<Tok> toks) {
    continues = !toks.empty() && std::holds_alternative<Literal>(toks.back());
    pending.assign(std::make_move_iterator(toks.begin()), std::make_move_iterator(toks.end()));
  }
  // A line that is not well formed: nothing of it is taken, but the octets
  // of a literal it ends with still follow it.
  void take_malformed(std::string_view line) {
    pending.clear();
    continues = false;
    if (auto size = trailing_literal(line)) {
      pending.emplace_back(Literal{*size});
      continues = true;
    }
  }
};

enum class Next { Go, End };

// How an argument's bytes are given: as text (ill-formed UTF-8 replaced by
// U+FFFD) or as they came (script contents, checked by the command).
enum class As { Text, Bytes };

std::string as_given(std::string bytes, As as) {
  if (as == As::Bytes) return bytes;
  return core::decode_utf8_lossy(bytes);
}

// The next argument of the command line: a text, a literal's octets read
// from the connection, or none. A literal over kMaxLiteral is left pending
// (for discard) and throws LiteralTooLarge.
awaitable<std::optional<std::string>> arg_string(Session& ss, As as = As::Text) {
  if (ss.pending.empty()) co_return std::nullopt;
  if (auto* lit = std::get_if<Literal>(&ss.pending.front()); lit && lit->size > kMaxLiteral) throw LiteralTooLarge{};
  Tok t = std::move(ss.pending.front());
  ss.pending.pop_front();
  if (auto* text = std::get_if<std::string>(&t)) co_return as_given(std::move(*text), as);
  const auto size = std::get<Literal>(t).size;
  auto bytes = co_await ss.c.read_exact(static_cast<std::size_t>(size), ss.s->idle);
  co_return as_given(std::move(bytes), as);
}

// A later argument: as arg_string, reading one more line when the command
// line has none left (how a command goes on after a literal).
awaitable<std::optional<std::string>> next_arg(Session& ss, As as = As::Text) {
  if (ss.pending.empty()) {
    if (ss.identity) ss.c.clear_deadline();  // logged in
    auto line = co_await read_line_bytes(ss.lines, ss.s->idle);
    ss.continues = false;
    if (!line || line->empty()) co_return std::nullopt;
    auto toks = tokenize(*line);
    if (!toks) {
      ss.take_malformed(*line);
      co_return std::nullopt;
    }
    ss.take_tokens(std::move(*toks));
  }
  co_return co_await arg_string(ss, as);
}

// Reads past what the command left of itself: the octets of every literal
// it did not take, and the lines that follow a literal up to the end of the
// command, so that none of it is read as a command. A line after a literal
// that does not start with a space is not part of the command: it is put
// back as the next command line. End when the input ended or a literal is
// too large to read past.
awaitable<Next> finish_command(Session& ss) {
  for (;;) {
    while (!ss.pending.empty()) {
      Tok t = std::move(ss.pending.front());
      ss.pending.pop_front();
      const auto* lit = std::get_if<Literal>(&t);
      if (lit == nullptr) continue;
      if (lit->size > kMaxDiscard) {
        MIRVAK_DEBUG(kLog, "managesieve session ended: literal too large to read past", {"peer", ss.peer_ip},
                     {"size", lit->size});
        co_return Next::End;
      }
      for (std::uint64_t left = lit->size; left > 0;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536));
        (void)co_await ss.c.read_exact(piece, ss.s->idle);
        left -= piece;
      }
    }
    if (!ss.continues) co_return Next::Go;
    ss.continues = false;
    if (ss.identity) ss.c.clear_deadline();  // logged in
    auto line = co_await read_line_bytes(ss.lines, ss.s->idle);
    if (!line) co_return Next::End;
    if (line->empty()) co_return Next::Go;
    if (line->front() != ' ') {
      ss.c.buffer().insert(0, *line + "\r\n");
      ss.lines.ended = false;
      co_return Next::Go;
    }
    if (auto toks = tokenize(*line))
      ss.take_tokens(std::move(*toks));
    else
      ss.take_malformed(*line);
  }
}

// ---- Script commands --------------------------------------------------------

// Parses a script; the reply to give when it does not parse.
std::optional<std::string> check_script(std::string_view text) {
  auto parsed = sieve::parse_located(text);
  if (parsed) return std::nullopt;
  return parse_error_reply(parsed.error().message, parsed.error().line);
}

awaitable<void> cmd_listscripts(Session& ss) {
  auto listed = co_await ss.s->registry().sieve_list_scripts(*ss.identity);
  if (!listed) {
    MIRVAK_WARN(kLog, "listscripts failed", {"error", listed.error().to_string()});
    co_return co_await ss.send(kStorageError);
  }
  std::string out;
  for (const auto& e : *listed) {
    out += quoted(e.name);
    if (e.active) out += " ACTIVE";
    out += "\r\n";
  }
  out += "OK \"listscripts done\"\r\n";
  co_await ss.send(out);
}

awaitable<void> cmd_getscript(Session& ss) {
  auto name = co_await arg_string(ss);
  if (!name) co_return co_await ss.send(kMissingName);
  auto got = co_await ss.s->registry().sieve_get_script(*ss.identity, std::move(*name));
  if (!got) {
    MIRVAK_WARN(kLog, "getscript failed", {"error", got.error().to_string()});
    co_return co_await ss.send(kStorageError);
  }
  if (!*got) co_return co_await ss.send(kNoSuchScript);
  std::string out = "{" + std::to_string((*got)->size()) + "}\r\n";
  out += **got;
  out += "\r\nOK \"getscript done\"\r\n";
  co_await ss.send(out);
}

static_assert(kMaxScript <= kv::kMaxValueBytes, "every script HAVESPACE allows fits one store value");

awaitable<void> cmd_putscript(Session& ss) {
  auto name = co_await arg_string(ss);
  if (!name) co_return co_await ss.send(kMissingName);
  if (!valid_name(*name)) co_return co_await ss.send("NO \"bad script name\"\r\n");
  auto content = co_await next_arg(ss, As::Bytes);
  if (!content) co_return co_await ss.send(kMissingContent);
  if (content->size() > kMaxScript) co_return co_await ss.send(kTooLarge);
  if (!core::is_valid_utf8(*content)) co_return co_await ss.send(kNotUtf8);
  if (auto refusal = check_script(*content)) co_return co_await ss.send(*refusal);
  auto put = co_await ss.s->registry().sieve_put_script(*ss.identity, std::move(*name), std::move(*content));
  if (!put) {
    MIRVAK_WARN(kLog, "putscript failed", {"error", put.error().to_string()});
    // A refusal that a retry cannot change is not answered TRYLATER.
    if (put.error().kind == admin::AdminError::Kind::Invalid) co_return co_await ss.send(kTooLarge);
    co_return co_await ss.send(kStorageError);
  }
  co_await ss.send("OK \"putscript done\"\r\n");
}

awaitable<void> cmd_checkscript(Session& ss) {
  auto content = co_await arg_string(ss, As::Bytes);
  if (!content) co_return co_await ss.send(kMissingContent);
  if (content->size() > kMaxScript) co_return co_await ss.send(kTooLarge);
  if (!core::is_valid_utf8(*content)) co_return co_await ss.send(kNotUtf8);
  if (auto refusal = check_script(*content)) co_return co_await ss.send(*refusal);
  co_await ss.send("OK \"script is valid\"\r\n");
}

awaitable<void> cmd_setactive(Session& ss) {
  auto name = co_await arg_string(ss);
  if (!name) co_return co_await ss.send(kMissingName);
  std::optional<std::string> target;
  if (!name->empty()) target = std::move(*name);
  auto set = co_await ss.s->registry().sieve_set_active(*ss.identity, std::move(target));
  if (!set) {
    MIRVAK_WARN(kLog, "setactive failed", {"error", set.error().to_string()});
    co_return co_await ss.send(kStorageError);
  }
  const std::string_view reply = *set ? std::string_view("OK \"setactive done\"\r\n") : kNoSuchScript;
  co_await ss.send(reply);
}

awaitable<void> cmd_deletescript(Session& ss) {
  auto name = co_await arg_string(ss);
  if (!name) co_return co_await ss.send(kMissingName);
  auto deleted = co_await ss.s->registry().sieve_delete_script(*ss.identity, std::move(*name));
  if (!deleted) {
    MIRVAK_WARN(kLog, "deletescript failed", {"error", deleted.error().to_string()});
    co_return co_await ss.send(kStorageError);
  }
  switch (*deleted) {
    case admin::SieveDeleteOutcome::Deleted: co_return co_await ss.send("OK \"deletescript done\"\r\n");
    case admin::SieveDeleteOutcome::IsActive: co_return co_await ss.send("NO (ACTIVE) \"script is active\"\r\n");
    case admin::SieveDeleteOutcome::NotFound: break;
  }
  co_await ss.send(kNoSuchScript);
}

awaitable<void> cmd_renamescript(Session& ss) {
  auto old_name = co_await arg_string(ss);
  if (!old_name) co_return co_await ss.send(kMissingName);
  auto new_name = co_await next_arg(ss);
  if (!new_name) co_return co_await ss.send("NO \"missing new name\"\r\n");
  if (!valid_name(*new_name)) co_return co_await ss.send("NO \"bad script name\"\r\n");
  auto renamed =
      co_await ss.s->registry().sieve_rename_script(*ss.identity, std::move(*old_name), std::move(*new_name));
  if (!renamed) {
    MIRVAK_WARN(kLog, "renamescript failed", {"error", renamed.error().to_string()});
    co_return co_await ss.send(kStorageError);
  }
  switch (*renamed) {
    case admin::SieveRenameOutcome::Renamed: co_return co_await ss.send("OK \"renamescript done\"\r\n");
    case admin::SieveRenameOutcome::TargetExists:
      co_return co_await ss.send("NO (ALREADYEXISTS) \"target exists\"\r\n");
    case admin::SieveRenameOutcome::NotFound: break;
  }
  co_await ss.send(kNoSuchScript);
}

awaitable<void> cmd_havespace(Session& ss) {
  (void)co_await arg_string(ss);  // the name is not used
  auto size = co_await next_arg(ss);
  auto n = size ? parse_size(*size) : std::nullopt;
  const std::string_view reply = n && *n <= kMaxScript ? std::string_view("OK \"space available\"\r\n") : kTooLarge;
  co_await ss.send(reply);
}

bool is_script_command(std::string_view w) {
  return w == "LISTSCRIPTS" || w == "GETSCRIPT" || w == "PUTSCRIPT" || w == "CHECKSCRIPT" || w == "SETACTIVE" ||
         w == "DELETESCRIPT" || w == "RENAMESCRIPT" || w == "HAVESPACE";
}

awaitable<void> dispatch_authed(Session& ss, std::string_view w) {
  if (w == "LISTSCRIPTS") co_return co_await cmd_listscripts(ss);
  if (w == "GETSCRIPT") co_return co_await cmd_getscript(ss);
  if (w == "PUTSCRIPT") co_return co_await cmd_putscript(ss);
  if (w == "CHECKSCRIPT") co_return co_await cmd_checkscript(ss);
  if (w == "SETACTIVE") co_return co_await cmd_setactive(ss);
  if (w == "DELETESCRIPT") co_return co_await cmd_deletescript(ss);
  if (w == "RENAMESCRIPT") co_return co_await cmd_renamescript(ss);
  co_await cmd_havespace(ss);
}

// ---- Cell hand-off ----------------------------------------------------------

// Reads upstream lines up to the first status line (capability lines and
// the like before it are dropped).
awaitable<std::expected<std::string, std::string>> read_to_status(linesrv::UpstreamReader& r, std::string_view label) {
  constexpr int kMaxLines = 256;
  for (int i = 0; i < kMaxLines; ++i) {
    auto line = co_await linesrv::read_upstream_line(r, label);
    if (!line) co_return std::unexpected(std::move(line.error()));
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    if (is_status(*line)) co_return std::move(*line);
  }
  co_return std::unexpected("upstream " + std::string(label) + ": no status line within " +
                            std::to_string(kMaxLines) + " lines");
}

bool status_ok(std::string_view line) {
  return ascii_upper(core::trim_white_space(line)).starts_with("OK");
}

// Logs in at the owning cell with the client's own SASL PLAIN response and,
// once it is accepted, joins the client to that cell.
awaitable<void> run_proxy(Session& ss, const std::string& cell, const std::string& endpoint,
                          const std::string& response) {
  auto fail = [&](const std::string& error) -> awaitable<void> {
    MIRVAK_WARN(kLog, "managesieve proxy failed", {"error", error}, {"cell", cell});
    core::metrics::SIEVE_PROXY_ERRORS.inc();
    co_await ss.send(kTryLater);
  };
  auto up = co_await ss.s->dialer->connect(endpoint, 4190);
  if (!up) co_return co_await fail(up.error());
  linesrv::UpstreamReader reader{*up, {}};
  auto greeting = co_await read_to_status(reader, "greeting");
  if (!greeting) co_return co_await fail(greeting.error());
  if (!status_ok(*greeting)) co_return co_await fail("upstream did not greet: " + linesrv::debug_quoted(*greeting));
  if (linesrv::has_control(response) || response.find('"') != std::string::npos)
    co_return co_await fail("SASL blob contains a control character or quote");
  const std::string line = "AUTHENTICATE \"PLAIN\" \"" + response + "\"\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(*up, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await fail("upstream authenticate: " + ec.message());
  auto answer = co_await read_to_status(reader, "authenticate reply");
  if (!answer) co_return co_await fail(answer.error());
  if (!status_ok(*answer)) {
    MIRVAK_INFO(kLog, "owning cell refused the login", {"cell", cell});
    co_return co_await ss.send(*answer + "\r\n");
  }
  if (ss.admitted) ss.admitted->logged_in();  // logged in at the owning cell
  co_await ss.send("OK \"authenticated\"\r\n");
  if (!reader.buffer.empty()) co_await ss.send(reader.buffer);
  MIRVAK_INFO(kLog, "managesieve session proxied to the owning cell", {"cell", cell});
  core::metrics::SIEVE_PROXIED.inc();
  std::string pending = std::move(ss.c.buffer());
  ss.c.buffer().clear();
  std::expected<void, std::string> spliced;
  if (ss.c.tls())
    spliced = co_await cellproxy::splice(*ss.c.tls(), *up, std::move(pending));
  else
    spliced = co_await cellproxy::splice(ss.c.socket(), *up, std::move(pending));
  if (!spliced)
    MIRVAK_DEBUG(kLog, "managesieve proxied session ended with error", {"error", spliced.error()}, {"cell", cell});
}

// ---- Login ------------------------------------------------------------------

// A login is taken over TLS or on a loopback listener only, as IMAP does,
// whether or not a certificate is configured: a password is never read in
// clear text from across the network (RFC 5804 section 2.1).
bool login_allowed(const Session& ss) { return linesrv::login_allowed(ss.c.secure(), ss.loopback); }
// The hint to use STARTTLS only where the listener offers it (as POP3 drops
// its STLS hint): without a certificate, no login is taken off loopback.
std::string_view encrypt_needed(const Session& ss) {
  return ss.s->tls ? "NO (ENCRYPT-NEEDED) \"logins are disabled on a connection without TLS; use STARTTLS\"\r\n"
                   : "NO (ENCRYPT-NEEDED) \"logins are disabled on a connection without TLS\"\r\n";
}

// AUTHENTICATE; End when the session went to another cell and has ended.
awaitable<Next> cmd_authenticate(Session& ss) {
  // One login per session (RFC 5804 section 2.1).
  if (ss.identity) {
    co_await ss.send("NO \"already authenticated\"\r\n");
    co_return Next::Go;
  }
  auto mech_arg = co_await arg_string(ss);
  if (!mech_arg) {
    co_await ss.send("NO \"unsupported mechanism\"\r\n");
    co_return Next::Go;
  }
  const std::string mech = ascii_upper(*mech_arg);
  const bool bearer = mech == "XOAUTH2" || mech == "OAUTHBEARER";
  if (mech != "PLAIN" && !(bearer && ss.s->bearer())) {
    co_await ss.send("NO \"unsupported mechanism\"\r\n");
    co_return Next::Go;
  }
  // Refused before any response is read or asked for: an initial response
  // sent with the command is dropped with the rest of it, unexamined.
  if (!login_allowed(ss)) {
    co_await ss.send(encrypt_needed(ss));
    co_return Next::Go;
  }
  std::string response;
  if (!ss.pending.empty()) {
    response = std::move(*co_await arg_string(ss));
  } else {
    co_await ss.send("\"\"\r\n");
    if (ss.identity) ss.c.clear_deadline();  // logged in
    auto line = co_await read_line_bytes(ss.lines, ss.s->idle);
    if (!line) co_return Next::End;
    auto toks = tokenize(*line);
    if (!toks) ss.take_malformed(*line);
    if (!toks || toks->empty() || std::holds_alternative<Literal>(toks->front())) {
      if (toks) ss.take_tokens(std::move(*toks));
      co_await ss.send("NO \"bad response\"\r\n");
      co_return Next::Go;
    }
    response = core::decode_utf8_lossy(std::get<std::string>(toks->front()));
    ss.take_tokens(std::move(*toks));
    ss.pending.pop_front();
  }
  if (core::trim_white_space(response) == "*") {
    co_await ss.send("NO \"cancelled\"\r\n");
    co_return Next::Go;
  }
  std::string user, secret;
  if (bearer) {
    auto b = auth::parse_sasl_bearer(mech, response);
    if (!b) {
      co_await ss.send("NO \"bad response\"\r\n");
      co_return Next::Go;
    }
    user = std::move(b->user);
    secret = std::move(b->token);
  } else {
    auto p = decode_auth_plain(response);
    if (!p) {
      co_await ss.send("NO \"bad response\"\r\n");
      co_return Next::Go;
    }
    if (auth::plain_authzid_foreign(response)) {
      co_await ss.send("NO \"the authorization identity must be empty or the login name\"\r\n");
      co_return Next::Go;
    }
    user = std::move(p->first);
    secret = std::move(p->second);
  }
  if (!ss.peer_ip.empty() && ss.s->auth_blocked(ss.peer_ip)) {
    co_await ss.send("NO (TRYLATER) \"too many failed attempts, try later\"\r\n");
    co_return Next::Go;
  }
  if (ss.s->cells && user.find('@') != std::string::npos) {
    std::string domain = user.substr(user.rfind('@') + 1);
    for (auto& ch : domain)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    auto route = co_await ss.s->cells->route_for_domain(domain);
    if (!route) {
      MIRVAK_WARN(kLog, "cell routing unavailable", {"error", route.error().to_string()});
      co_await ss.send(kTryLater);
      co_return Next::Go;
    }
    if (auto* remote = std::get_if<cells::RouteRemote>(&*route)) {
      auto endpoint = remote->cell.endpoint(cells::CellService::Sieve);
      if (bearer || !endpoint || !ss.s->dialer) {
        MIRVAK_WARN(kLog, "cannot proxy to the owning cell", {"cell", remote->cell.id},
                    {"proxy_enabled", ss.s->dialer != nullptr});
        co_await ss.send(kTryLater);
        co_return Next::Go;
      }
      co_await run_proxy(ss, remote->cell.id, *endpoint, response);
      co_return Next::End;
    }
    if (auto* down = std::get_if<cells::RouteOwnerDown>(&*route)) {
      MIRVAK_WARN(kLog, "owning cell is not serving", {"cell", down->cell.id});
      co_await ss.send(kTryLater);
      co_return Next::Go;
    }
    if (auto* stale = std::get_if<cells::RouteStale>(&*route)) {
      if (stale->stale.age_ms)
        MIRVAK_WARN(kLog, "refusing login: cell map too stale to claim this domain",
                    {"age_ms", *stale->stale.age_ms}, {"limit_ms", stale->stale.limit_ms});
      else
        MIRVAK_WARN(kLog, "refusing login: cell map too stale to claim this domain",
                    {"limit_ms", stale->stale.limit_ms});
      co_await ss.send(kTryLater);
      co_return Next::Go;
    }
  }
  auto outcome = co_await auth::verify_login(ss.s->credentials, std::move(user), secret, bearer,
                                           auth::AuthSurface::ManageSieve, ss.peer_ip);
  if (!outcome) {
    if (auth::hash_busy(outcome.error())) {
      co_await ss.send("NO (TRYLATER) \"server busy, try later\"\r\n");
      co_return Next::Go;
    }
    MIRVAK_WARN(kLog, "managesieve auth backend unavailable", {"error", outcome.error().to_string()});
    co_await ss.send(kTryLater);
    co_return Next::Go;
  }
  using K = auth::AuthOutcome::Kind;
  switch (outcome->kind) {
    case K::Ok:
      if (!outcome->account) {
        co_await ss.send(kTryLater);
        break;
      }
      {
        auto taken = core::take_login({ss.s->per_account, ss.s->per_tenant, nullptr}, outcome->account->tenant_id,
                                      core::to_lower_full(outcome->account->address), {});
        if (auto* full = std::get_if<core::LoginFull>(&taken)) {
          if (*full == core::LoginFull::tenant) {
            static core::RefusalNote note(&core::metrics::TENANT_CAP_REFUSED_MANAGESIEVE);
            if (auto refused = note.note())
              MIRVAK_INFO(kLog,
                          "managesieve logins refused: a tenant holds its share of the sessions; it is told to try later",
                          {"tenant", outcome->account->tenant_id}, {"max_per_tenant", ss.s->per_tenant->max()},
                          {"refused", *refused});
            co_await ss.send("NO (TRYLATER) \"too many sessions for your organization, try later\"\r\n");
            // The connection ends with the answer: it does not hold its
            // place under the cap until the pre-login deadline.
            co_return Next::End;
          }
          static core::RefusalNote note(&core::metrics::ACCOUNT_CAP_REFUSED_MANAGESIEVE);
          if (auto refused = note.note())
            MIRVAK_INFO(kLog, "managesieve logins refused: an account is at its session limit; it is told to try later",
                        {"max_per_account", ss.s->per_account->max()}, {"refused", *refused});
          co_await ss.send("NO (TRYLATER) \"too many sessions for this account, try later\"\r\n");
          break;
        }
        ss.places = std::move(std::get<core::LoginPlaces>(taken));
        if (ss.admitted) ss.admitted->logged_in();
      }
      ss.standing = co_await auth::SessionStanding::open(ss.s->credentials, outcome->account->address,
                                                         std::move(secret), bearer);
      ss.identity = core::to_lower_full(outcome->account->address);
      co_await ss.send("OK \"authenticated\"\r\n");
      break;
    case K::BadCredentials:
      ss.s->record_auth_failure(ss.peer_ip);
      co_await ss.send("NO \"bad credentials\"\r\n");
      break;
    case K::Locked: co_await ss.send("NO \"account locked\"\r\n"); break;
    case K::PasswordLocked: co_await ss.send("NO \"password locked for logins from this network, try later\"\r\n"); break;
    case K::TotpRequired:
      co_await ss.send("NO \"this account uses two-factor authentication; use an application password\"\r\n");
      break;
    case K::WrongScope: co_await ss.send("NO \"that application password is not valid for mail\"\r\n"); break;
    case K::DirectoryUnavailable: co_await ss.send("NO (TRYLATER) \"the directory is unavailable\"\r\n"); break;
  }
  co_return Next::Go;
}

// ---- Command loop -----------------------------------------------------------

bool starttls_offered(const Session& ss) { return ss.s->tls && !ss.c.secure() && !ss.identity; }

awaitable<Next> handle_command(Session& ss, std::string w) {
  Next next = Next::Go;
  if (w == "NOOP") {
    // A NOOP with an argument gives it back as a TAG response code (RFC
    // 5804 section 2.11), which clients use to find the end of what the
    // server sent before (the capabilities after STARTTLS).
    auto tag = co_await arg_string(ss);
    if (!tag)
      co_await ss.send("OK \"noop\"\r\n");
    else if (tag->size() > 1024 || tag->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      co_await ss.send("NO \"bad tag\"\r\n");
    else
      co_await ss.send("OK (TAG " + quoted(*tag) + ") \"noop\"\r\n");
  } else if (w == "LOGOUT") {
    co_await ss.send("OK \"bye\"\r\n");
    next = Next::End;
  } else if (w == "CAPABILITY") {
    std::string lines = capability_lines(ss.s->bearer(), starttls_offered(ss), login_allowed(ss));
    lines += "OK \"capability done\"\r\n";
    co_await ss.send(lines);
  } else if (w == "AUTHENTICATE") {
    next = co_await cmd_authenticate(ss);
  } else if (w == "STARTTLS" && starttls_offered(ss)) {
    co_await ss.send("OK \"begin TLS negotiation\"\r\n");
    // Nothing sent before the handshake may count as sent over TLS.
    ss.c.buffer().clear();
    ss.pending.clear();
    ss.continues = false;
    const bool secured = co_await ss.c.start_tls(*ss.s->tls, kHandshakeLimit);
    if (!secured) {
      MIRVAK_DEBUG(kLog, "managesieve STARTTLS handshake failed", {"peer", ss.peer_ip});
      next = Next::End;
    } else {
      // The capabilities again, now over TLS (RFC 5804 section 2.2).
      std::string lines = capability_lines(ss.s->bearer(), false);
      lines += "OK \"TLS negotiation successful\"\r\n";
      co_await ss.send(lines);
    }
  } else if (is_script_command(w)) {
    using V = auth::SessionStanding::Verdict;
    const bool writes = w == "PUTSCRIPT" || w == "SETACTIVE" || w == "DELETESCRIPT" || w == "RENAMESCRIPT";
    V standing = V::Good;
    if (ss.identity && ss.standing) standing = co_await ss.standing->check(writes);
    if (!ss.identity) {
      co_await ss.send("NO \"authenticate first\"\r\n");
    } else if (standing != V::Good) {
      // The sign-in no longer holds: the command is not carried out.
      const std::string bye = "BYE " + quoted(std::string(auth::SessionStanding::text(standing))) + "\r\n";
      co_await ss.send(bye);
      next = Next::End;
    } else {
      co_await dispatch_authed(ss, w);
    }
  } else {
    co_await ss.send("NO \"unknown command\"\r\n");
  }
  co_return next;
}

// One command line: empty lines are ignored, malformed ones refused. A
// refused command's literals are read past with the rest of the command.
awaitable<Next> handle_line(Session& ss, std::string line) {
  if (line.empty()) co_return Next::Go;
  auto toks = tokenize(line);
  if (!toks || toks->empty() || std::holds_alternative<Literal>(toks->front())) {
    if (toks)
      ss.take_tokens(std::move(*toks));
    else
      ss.take_malformed(line);
    co_await ss.send("NO \"malformed command\"\r\n");
    co_return co_await finish_command(ss);
  }
  std::string word = ascii_upper(core::decode_utf8_lossy(std::get<std::string>(toks->front())));
  toks->erase(toks->begin());
  ss.take_tokens(std::move(*toks));
  Next next = Next::Go;
  bool too_large = false;
  try {
    next = co_await handle_command(ss, word);
  } catch (const LiteralTooLarge&) {
    too_large = true;
  }
  if (too_large) {
    const bool script = word == "PUTSCRIPT" || word == "CHECKSCRIPT";
    co_await ss.send(script ? kTooLarge : kLiteralTooLarge);
  }
  if (next == Next::End) co_return next;
  co_return co_await finish_command(ss);
}

awaitable<void> session_loop(Session& ss) {
  co_await ss.send(capability_lines(ss.s->bearer(), starttls_offered(ss), login_allowed(ss)) +
                   "OK \"Quorvel ManageSieve ready\"\r\n");
  for (;;) {
    if (ss.identity) ss.c.clear_deadline();  // logged in
    auto line = co_await read_line_bytes(ss.lines, ss.s->idle);
    if (!line) co_return;
    if (co_await handle_line(ss, std::move(*line)) == Next::End) co_return;
  }
}

awaitable<void> connection(std::shared_ptr<ManageSieveServer::State> s, tcp::socket sock, bool implicit_tls,
                           bool loopback, linesrv::Admitted guard) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  std::string peer_text = ec ? std::string("unknown") : linesrv::describe_peer(peer);
  std::string peer_ip = ec ? std::string() : peer.address().to_string();
  Conn conn(std::move(sock));
  // Taken from the part of the cap kept for logins: a short time to log in.
  const auto login_deadline = linesrv::set_login_deadline(conn, s->prelogin_deadline, guard);
  const char* what =
      implicit_tls ? "managesieve+tls session ended with error" : "managesieve session ended with error";
  co_await linesrv::serve_and_close(conn, kLog, what, peer_text, [&]() -> awaitable<bool> {
    if (implicit_tls && !co_await conn.start_tls(*s->tls, kHandshakeLimit)) {
      MIRVAK_DEBUG(kLog, "managesieve tls handshake failed", {"peer", peer_text}, {"error", "handshake failed"});
      co_await conn.shutdown();
      co_return true;
    }
    Session ss{s, conn, LineReader{conn}, peer_ip, loopback, std::nullopt, {}, false, std::nullopt, {}, &guard};
    co_await session_loop(ss);
    co_return false;
  });
  linesrv::note_login_deadline_close(
      conn, login_deadline, s->prelogin_deadline, kLog, "managesieve",
      {&core::metrics::PRELOGIN_DEADLINE_CLOSED_MANAGESIEVE, &core::metrics::LOGIN_RESERVE_CLOSED_MANAGESIEVE});
}

}  // namespace

std::expected<std::uint16_t, std::string> ManageSieveServer::listen(const asio::any_io_executor& ex,
                                                                    const std::string& addr, bool implicit_tls) {
  if (implicit_tls && !s_->tls) return std::unexpected("implicit TLS needs a TLS configuration");
  auto acceptor = linesrv::bind_address(ex, addr);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code ec;
  const auto local = (*acceptor)->local_endpoint(ec);
  auto bound = local.port();
  const bool loopback = !ec && local.address().is_loopback();
  linesrv::AcceptOptions options{
      kLog, "managesieve accept failed",
      implicit_tls ? "managesieve+tls connection refused by limiter" : "managesieve connection refused by limiter",
      "BYE (TRYLATER) \"too many connections, try later\"\r\n", s_->limiter, s_->conn_cap,
      "BYE (TRYLATER) \"too many connections, try later\"\r\n", "managesieve",
      &core::metrics::CONN_CAP_REFUSED_MANAGESIEVE, &core::metrics::ADDR_CAP_REFUSED_MANAGESIEVE, s_->per_address,
      "BYE (TRYLATER) \"too many connections from your address, try later\"\r\n", s_->pending_per_address,
      "BYE (TRYLATER) \"too many connections not logged in from your address, try later\"\r\n",
      &core::metrics::PENDING_ADDR_CAP_REFUSED_MANAGESIEVE};
  auto s = s_;
  asio::co_spawn(ex,
                 linesrv::accept_loop(*acceptor, std::move(options),
                                      [s, implicit_tls, loopback](tcp::socket sock,
                                                                  linesrv::Admitted guard) {
                                        auto strand = sock.get_executor();
                                        asio::co_spawn(strand,
                                                       connection(s, std::move(sock), implicit_tls, loopback,
                                                                  std::move(guard)),
                                                       asio::detached);
                                      }),
                 asio::detached);
  return bound;
}

}  // namespace mirvak::managesieve
