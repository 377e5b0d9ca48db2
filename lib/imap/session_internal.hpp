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

#include "cellproxy/dialer.hpp"
#include "hygiene/limits.hpp"
#include "imap/parse.hpp"
#include "imap/server.hpp"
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
  std::optional<admin::Credentials> credentials;
  std::shared_ptr<ssl::context> tls;
  std::optional<admin::cells::CellRegistry> cells;
  std::shared_ptr<const cellproxy::CellDialer> dialer;
  ImapLimits limits;
  std::shared_ptr<const hygiene::ConnLimiter> limiter;
  bool utf8_accept = false;
  std::atomic<std::uint64_t> sessions{0};

  // Failed logins per client address: count and the start of the window.
  std::mutex fail_mu;
  std::unordered_map<std::string, std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> fails;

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

  bool auth_blocked(const std::string& ip) {
    if (limiter) {
      auto key = hygiene::IpKey::parse(ip);
      return key && limiter->auth_blocked(*key, std::chrono::steady_clock::now());
    }
    if (limits.auth_fail_limit == 0 || ip.empty()) return false;
    std::lock_guard lock(fail_mu);
    auto it = fails.find(ip);
    if (it == fails.end()) return false;
    if (std::chrono::steady_clock::now() - it->second.second >= limits.auth_fail_window) {
      fails.erase(it);
      return false;
    }
    return it->second.first >= limits.auth_fail_limit;
  }
  void record_auth_failure(const std::string& ip) {
    if (limiter) {
      if (auto key = hygiene::IpKey::parse(ip)) limiter->record_auth_failure(*key, std::chrono::steady_clock::now());
      return;
    }
    if (limits.auth_fail_limit == 0 || ip.empty()) return;
    std::lock_guard lock(fail_mu);
    auto now = std::chrono::steady_clock::now();
    // Old windows go, so the table stays bounded by recent offenders.
    if (fails.size() > 100000)
      std::erase_if(fails, [&](const auto& e) { return now - e.second.second >= limits.auth_fail_window; });
    auto& e = fails[ip];
    if (e.first == 0 || now - e.second >= limits.auth_fail_window) e = {0, now};
    ++e.first;
  }
};

// ---------------------------------------------------------------------------
// One connection: plain TCP, or TLS from the start or after STARTTLS. Every
// read and write has a deadline; a read can also be interrupted by another
// task of the same strand (IDLE's change notices).

enum class Fill { Data, Eof, TimedOut, Interrupted };

struct IoClosed {};  // the session ends quietly (end of input)

class Conn {
 public:
  explicit Conn(tcp::socket sock) : sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : sock_; }
  bool secure() const { return tls_ != nullptr; }
  cellproxy::TlsStream* tls() { return tls_.get(); }
  std::string& buffer() { return buf_; }

  // Starts TLS on the connection; false when the handshake failed or took
  // too long.
  awaitable<bool> start_tls(ssl::context& ctx, std::chrono::seconds limit) {
    tls_ = std::make_unique<cellproxy::TlsStream>(std::move(sock_), ctx);
    arm(limit);
    boost::system::error_code ec;
    co_await tls_->async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    ++generation_;
    timer_.cancel();
    co_return !ec && !timed_out_;
  }

  // Reads more bytes into the buffer.
  awaitable<Fill> fill(std::chrono::seconds limit) {
    char chunk[16384];
    arm(limit);
    interrupted_ = false;
    reading_ = true;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_)
      n = co_await tls_->async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    else
      n = co_await socket().async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    reading_ = false;
    ++generation_;
    timer_.cancel();
    buf_.append(chunk, n);
    if (n > 0) co_return Fill::Data;
    if (timed_out_) co_return Fill::TimedOut;
    if (ec == asio::error::operation_aborted && interrupted_) co_return Fill::Interrupted;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
      co_return Fill::Eof;
    if (ec) throw boost::system::system_error(ec);
    co_return Fill::Data;
  }

  // Cancels a pending read, which then answers Interrupted; does nothing
  // while no read is pending (a write in progress is left alone).
  void interrupt() {
    if (!reading_) return;
    interrupted_ = true;
    boost::system::error_code ec;
    socket().cancel(ec);
  }

  // The next line, LF included, or none at end of input. A line longer
  // than `max` is a LineTooLong.
  struct LineTooLong {};
  struct TimedOut {};
  std::optional<std::string> take_line(std::size_t max) {
    auto lf = buf_.find('\n');
    if (lf == std::string::npos) {
      if (buf_.size() >= max) throw LineTooLong{};
      return std::nullopt;
    }
    if (lf + 1 > max) throw LineTooLong{};
    std::string line = buf_.substr(0, lf + 1);
    buf_.erase(0, lf + 1);
    return line;
  }

  awaitable<std::optional<std::string>> read_line(std::size_t max, std::chrono::seconds limit) {
    for (;;) {
      if (auto line = take_line(max)) co_return line;
      auto f = co_await fill(limit);
      if (f == Fill::Eof) co_return std::nullopt;
      if (f == Fill::TimedOut) throw TimedOut{};
      if (f == Fill::Interrupted) continue;
    }
  }

  // Exactly n octets.
  awaitable<std::string> read_exact(std::size_t n, std::chrono::seconds limit) {
    std::string out(n, '\0');
    std::size_t have = std::min(n, buf_.size());
    std::copy_n(buf_.data(), have, out.data());
    buf_.erase(0, have);
    while (have < n) {
      auto f = co_await fill(limit);
      if (f == Fill::Eof) throw IoClosed{};
      if (f == Fill::TimedOut) throw TimedOut{};
      std::size_t take = std::min(n - have, buf_.size());
      std::copy_n(buf_.data(), take, out.data() + have);
      buf_.erase(0, take);
      have += take;
    }
    co_return out;
  }

  awaitable<void> write(std::string_view text, std::chrono::seconds limit) {
    arm(limit);
    boost::system::error_code ec;
    if (tls_)
      co_await asio::async_write(*tls_, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    else
      co_await asio::async_write(socket(), asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    ++generation_;
    timer_.cancel();
    if (ec) throw boost::system::system_error(ec);
  }

  awaitable<void> shutdown() {
    boost::system::error_code ec;
    if (tls_) {
      arm(std::chrono::seconds(5));
      co_await tls_->async_shutdown(asio::redirect_error(use_awaitable, ec));
      timer_.cancel();
    }
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

 private:
  void arm(std::chrono::seconds limit) {
    timed_out_ = false;
    timer_.expires_after(limit);
    // A wait that expired just as its operation finished must not cut the
    // next operation short.
    auto generation = ++generation_;
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != generation_) return;
      timed_out_ = true;
      boost::system::error_code ignored;
      socket().cancel(ignored);
    });
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  std::unique_ptr<cellproxy::TlsStream> tls_;
  std::string buf_;
  bool timed_out_ = false;
  bool interrupted_ = false;
  bool reading_ = false;
  std::uint64_t generation_ = 0;
};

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
  std::optional<Selected> sel;
  bool condstore = false;
  bool qresync = false;  // ENABLE QRESYNC: SELECT may carry the QRESYNC parameter
  bool utf8 = false;

  // The time allowed for each read and write: short before login.
  std::chrono::seconds io() const { return account ? s->limits.idle_timeout : s->limits.prelogin_idle_timeout; }
  awaitable<void> send(std::string_view text) { co_await c.write(text, io()); }
  awaitable<void> reply(const std::string& tag, std::string_view text) {
    std::string line = tag;
    line += ' ';
    line += text;
    line += "\r\n";
    co_await c.write(line, io());
  }
};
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
// EXPUNGE and EXISTS responses for what changed.
awaitable<void> sync_selected(Session& ss);

// Command families in their own source files. Each answers the commands it
// knows and gives true, or gives false without sending anything when `word`
// is not one of its commands. `uid` is set for the UID form, whose `cmd.args`
// then start after the subcommand word.
awaitable<bool> run_message_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid);
awaitable<bool> run_mailbox_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid);
awaitable<bool> run_search_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid);

}  // namespace mirvak::imap
