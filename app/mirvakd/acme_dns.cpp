// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "acme_dns.hpp"

#include "acme.hpp"

#include "admin/dnsaudit/dnsaudit.hpp"
#include "admin/dnsrecords/dnsrecords.hpp"
#include "admin/domains/registry.hpp"
#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <limits>

namespace mirvak::daemon::acme {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr const char* kAcmeDnsLog = "mirvak_acme";

std::string quoted(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// Brings a name to the form it is compared in: "Mail.Example.COM." becomes "mail.example.com".
// Only ASCII letters are folded, independent of the locale.
std::string lower_trimmed(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// IPv6 addresses get brackets, the same form that nameservers() accepts, so an address in an error
// can be matched to the setting.
std::string endpoint_text(const udp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

// Skips a possibly compressed name at pos; false when malformed.
bool skip_name(std::string_view m, std::size_t& pos) {
  // Each turn reads one length byte. A name of at most 255 bytes has no more than 127 labels and
  // the closing zero, so 128 turns are enough for every valid name.
  for (int labels = 0; labels < 128; ++labels) {
    if (pos >= m.size()) return false;
    const auto len = static_cast<unsigned char>(m[pos]);
    if (len == 0) {
      ++pos;
      return true;
    }
    // A compression pointer is two bytes and ends the name. Its target is not followed, since only
    // the position after the name is wanted; this also rules out pointer loops.
    if ((len & 0xC0) == 0xC0) {
      if (pos + 2 > m.size()) return false;
      pos += 2;
      return true;
    }
    // The top bits 01 and 10 are neither a plain label nor a pointer.
    if (len & 0xC0) return false;
    // May step past the end of the message; the check at the top of the next turn catches that.
    pos += 1 + len;
  }
  return false;
}

// Big-endian, as DNS sends it: 0x01 0x2c reads as 300. The casts keep bytes from 0x80 up from
// being sign-extended.
std::optional<std::uint16_t> u16_at(std::string_view m, std::size_t pos) {
  if (pos + 2 > m.size()) return std::nullopt;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[pos]) << 8) | static_cast<unsigned char>(m[pos + 1]));
}

}  // namespace

// Builds a one-question query, or gives nullopt for a name DNS cannot carry. For
// "_acme-challenge.example.com" the labels are written with lengths 15, 7 and 3 and a closing
// zero, 29 bytes; with the 12-byte header and 4 bytes of type and class the message has 45.
std::optional<std::string> txt_query_message(std::uint16_t id, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Labels as they are (challenge names are ASCII, "_acme-challenge" included).
  std::string wire;
  for (std::size_t start = 0; !name.empty();) {
    const auto dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Two dots in a row or a leading dot give an empty label, whose zero length would end the name
    // early on the wire.
    if (label.empty() || label.size() > 63) return std::nullopt;
    wire += static_cast<char>(label.size());
    wire += label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  wire += '\0';
  // The limit counts the length bytes and the closing zero too, not just the visible text.
  if (wire.size() > 255) return std::nullopt;
  std::string m;
  m += static_cast<char>(id >> 8);
  m += static_cast<char>(id & 0xFF);
  // The explicit length is needed because the literal holds zero bytes. With no flags set,
  // recursion is not asked for, so the nameserver is to answer from its own data.
  m += std::string("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // no flags, one question
  m += wire;
  m += std::string("\x00\x10\x00\x01", 4);  // TXT, IN
  return m;
}

// Returns the TXT values of the answer section. nullopt means a malformed message, while a
// well-formed one without TXT records gives an empty list.
std::optional<std::vector<std::string>> txt_answers(std::string_view m) {
  auto qd = u16_at(m, 4);
  auto an = u16_at(m, 6);
  // The two counts end at byte 8, so the full 12-byte header has to be checked separately.
  if (!qd || !an || m.size() < 12) return std::nullopt;
  std::size_t pos = 12;
  for (unsigned i = 0; i < *qd; ++i) {
    if (!skip_name(m, pos) || pos + 4 > m.size()) return std::nullopt;
    pos += 4;
  }
  std::vector<std::string> out;
  for (unsigned i = 0; i < *an; ++i) {
    if (!skip_name(m, pos)) return std::nullopt;
    auto type = u16_at(m, pos);
    // Behind the name come type (2 bytes), class (2), TTL (4) and the data length (2), so the
    // length lies at offset 8 and the data starts at 10.
    auto rdlen = u16_at(m, pos + 8);
    if (!type || !rdlen || pos + 10 + *rdlen > m.size()) return std::nullopt;
    std::string_view rdata = m.substr(pos + 10, *rdlen);
    pos += 10 + *rdlen;
    // pos has already moved past the record, so other types such as a CNAME are skipped without
    // losing the place.
    if (*type != 16) continue;
    std::string text;
    // A TXT record is a row of strings, each led by a length byte, and they are joined without a
    // separator: 3 "abc" 2 "de" gives "abcde". This matters for values over 255 bytes, which must
    // be split.
    for (std::size_t r = 0; r < rdata.size();) {
      const auto len = static_cast<unsigned char>(rdata[r]);
      if (r + 1 + len > rdata.size()) return std::nullopt;
      text.append(rdata.substr(r + 1, len));
      r += 1 + len;
    }
    out.push_back(core::decode_utf8_lossy(text));
  }
  return out;
}

// Asks once over UDP and waits up to five seconds. It does not repeat a lost packet; set_txt()
// asks again in its next round. The arguments are by value because the coroutine outlives the call
// expression.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> query_txt(udp::endpoint nameserver,
                                                                               std::string name) {
  using namespace mirvak::core::awaitable_ops;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  auto query = txt_query_message(static_cast<std::uint16_t>(secs < 0 ? 0 : secs % 65536), name);
  if (!query) co_return std::unexpected(std::string("not a DNS name: ") + name);
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(nameserver.protocol(), ec);
  // Port 0 lets the system pick a free local port.
  if (!ec) socket.bind(udp::endpoint(nameserver.protocol(), 0), ec);
  if (ec) co_return std::unexpected(ec.message());
  auto [sec, sent] = co_await socket.async_send_to(asio::buffer(*query), nameserver, asio::as_tuple(asio::use_awaitable));
  if (sec) co_return std::unexpected(sec.message());
  std::string buf(4096, '\0');
  udp::endpoint from;
  asio::steady_timer timer(ex, std::chrono::seconds(5));
  // Whichever finishes first cancels the other. Index 0 is the receive and index 1 the timer,
  // which is why std::get<0> is used only after the timeout test.
  auto got = co_await (socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) co_return std::unexpected(std::string("timeout"));
  auto [rec, n] = std::get<0>(got);
  if (rec) co_return std::unexpected(rec.message());
  auto texts = txt_answers(std::string_view(buf).substr(0, n));
  if (!texts) co_return std::unexpected(std::string("malformed answer"));
  co_return std::move(*texts);
}

// Parses the comma-separated list and drops empty pieces. Only literal addresses are taken, since
// a host name fails in make_address().
std::expected<std::vector<udp::endpoint>, std::string> MirvakDns::nameservers(std::string_view check) {
  std::vector<udp::endpoint> servers;
  std::size_t start = 0;
  for (;;) {
    const auto comma = check.find(',', start);
    std::string_view piece = check.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) {
      auto hp = net::split_host_port(piece);
      boost::system::error_code ec;
      asio::ip::address addr;
      if (hp) addr = asio::ip::make_address(hp->first, ec);
      // An IPv6 address must stand in brackets and an IPv4 address must not, otherwise it is
      // unclear where the address ends and the port begins.
      if (!hp || ec || addr.is_v6() != piece.starts_with('['))
        return std::unexpected("MIRVAK_ACME_DNS_CHECK " + quoted(piece) + ": invalid socket address syntax");
      servers.emplace_back(addr, hp->second);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // An empty list must not get through: set_txt() would have no server pending and report success
  // at once.
  if (servers.empty()) return std::unexpected(std::string("MIRVAK_ACME_DNS_CHECK lists no nameservers"));
  return servers;
}

// Picks the most specific hosted zone. With example.com and eu.example.com both hosted,
// "_acme-challenge.mx.eu.example.com" goes to eu.example.com. Hosted names are compared as they
// are, so they must be in lower case to match.
asio::awaitable<std::expected<HostedZoneRecords::Domain, std::string>> MirvakDns::zone_of(std::string name) {
  const std::string norm = lower_trimmed(name);
  auto domains = co_await records_->hosted_domains();
  if (!domains) co_return std::unexpected(domains.error());
  std::optional<HostedZoneRecords::Domain> best;
  for (const auto& d : *domains) {
    if (d.tenant.empty() || d.domain.empty()) continue;
    // The added dot makes the match end on a label border, so "badexample.com" does not fall under
    // "example.com".
    const bool match = norm == d.domain || (norm.size() > d.domain.size() && norm.ends_with("." + d.domain));
    if (match && (!best || d.domain.size() > best->domain.size())) best = d;
  }
  if (!best) co_return std::unexpected("no hosted zone serves " + name);
  co_return *best;
}

// Stores the record first, then asks every nameserver in rounds until all of them return the
// value. Success therefore means that the record can be seen, not just that it was saved. A
// timeout leaves it stored; removing it is the job of clear_txt().
asio::awaitable<std::expected<void, std::string>> MirvakDns::set_txt(std::string name, std::string value) {
  auto zone = co_await zone_of(name);
  if (!zone) co_return std::unexpected(zone.error());
  auto stored = co_await records_->upsert_txt(*zone, name, value);
  if (!stored) co_return std::unexpected("store challenge TXT: " + stored.error());
  // The steady clock keeps the limit unaffected when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::vector<std::string> pending;
    // The servers are asked one after another, so three silent ones cost 15 seconds a round. The
    // deadline is tested only after a full round, so there is at least one round and the wait can
    // run past the limit.
    for (const auto& ns : nameservers_) {
      auto texts = co_await query_txt(ns, name);
      // Looks for the value among all those returned, as a server may still hold an older one. A
      // failed or timed-out query counts as not serving.
      const bool serves = texts && std::find(texts->begin(), texts->end(), value) != texts->end();
      if (!serves) pending.push_back(endpoint_text(ns));
    }
    if (pending.empty()) {
      MIRVAK_INFO(kAcmeDnsLog, "acme: challenge TXT serving from every nameserver", {"name", name});
      co_return std::expected<void, std::string>{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string list;
      for (const auto& p : pending) list += (list.empty() ? "" : ", ") + p;
      co_return std::unexpected("challenge TXT for " + name + " still not served by " + list + " after " +
                                std::to_string(wait_limit_.count()) +
                                "s; the CA may query any of them, so this cannot proceed");
    }
    pause.expires_after(std::chrono::seconds(5));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Does not wait for the nameservers to drop the record, unlike set_txt().
asio::awaitable<std::expected<void, std::string>> MirvakDns::clear_txt(std::string name) {
  auto zone = co_await zone_of(name);
  if (!zone) co_return std::unexpected(zone.error());
  co_return co_await records_->remove_txt(*zone, name);
}

namespace {

// The hosted zones' custom record store: the challenge set is written and
// removed through the same validation and audit trail as an administrator's
// record edit, by the system actor "acme".
class StoreZoneRecords final : public HostedZoneRecords {
 public:
  explicit StoreZoneRecords(kv::Database db) : db_(std::move(db)) {}

  asio::awaitable<std::expected<std::vector<Domain>, std::string>> hosted_domains() override {
    // Asks for every domain without a limit: from a partial list, zone_of() could miss the right
    // zone or settle for a less specific one.
    auto scanned = co_await admin::DomainRegistry(db_).scan(std::numeric_limits<std::size_t>::max());
    if (!scanned) co_return std::unexpected(scanned.error().to_string());
    std::vector<Domain> out;
    out.reserve(scanned->domains.size());
    for (auto& d : scanned->domains) out.push_back(Domain{std::move(d.tenant), std::move(d.domain)});
    co_return out;
  }

  asio::awaitable<std::expected<void, std::string>> upsert_txt(Domain zone, std::string owner,
                                                               std::string value) override {
    // The short TTL of 60 seconds keeps a resolver from holding on to an old challenge when the
    // next one is written under the same name.
    admin::dnsrecords::Proposed set{.name = std::move(owner), .type = "TXT", .values = {std::move(value)}, .ttl = 60};
    auto stored = co_await admin::dnsrecords::upsert_rrset(db_, zone.tenant, zone.domain, std::move(set),
                                                           admin::dnsaudit::system_actor("acme"));
    if (!stored) co_return std::unexpected(stored.error().to_string());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> remove_txt(Domain zone, std::string owner) override {
    // Names only owner and type, so it removes the TXT set as a whole and not one value.
    auto removed = co_await admin::dnsrecords::remove_rrset(db_, zone.tenant, zone.domain, std::move(owner), "TXT",
                                                            admin::dnsaudit::system_actor("acme"));
    if (!removed) co_return std::unexpected(removed.error().to_string());
    co_return std::expected<void, std::string>{};
  }

 private:
  kv::Database db_;
};

}  // namespace

std::shared_ptr<HostedZoneRecords> store_zone_records(kv::Database db) {
  return std::make_shared<StoreZoneRecords>(std::move(db));
}

// The list is parsed before the store is set up, so a bad setting is reported without touching the
// database.
std::expected<std::shared_ptr<mirvak::acme::Dns01Provider>, std::string> make_hosted_zone_provider(
    const core::env::Source&, std::string_view check, kv::Database db) {
  auto servers = MirvakDns::nameservers(check);
  if (!servers) return std::unexpected(servers.error());
  return std::make_shared<MirvakDns>(std::move(*servers), store_zone_records(std::move(db)));
}

}  // namespace mirvak::daemon::acme
