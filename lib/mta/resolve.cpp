// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mta/resolve.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "net/http_client.hpp"
#include "net/resolver.hpp"

namespace mirvak::mta {

namespace asio = boost::asio;

namespace {
// Removes however many dots end the name, so "example.org." and "example.org" become one spelling,
// and the root name "." becomes an empty string. hosts_for relies on that last case to recognise a
// null MX.
std::string strip_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
}  // namespace

std::string MxError::to_string() const {
  switch (kind) {
    case Kind::Dns: return "dns: " + text;
    case Kind::NoDomain: return fmt::format("domain {} does not exist", text);
    case Kind::NullMx: return fmt::format("domain {} accepts no mail (null MX)", text);
  }
  return text;
}

asio::awaitable<std::expected<std::vector<std::string>, MxError>> MxResolver::hosts_for(std::string domain) const {
  const std::string name = strip_dots(domain);
  auto got = co_await resolver_->query(name, net::DnsType::MX);
  if (!got) co_return std::unexpected(MxError{MxError::Kind::Dns, got.error().message()});
  if (got->nxdomain) co_return std::unexpected(MxError{MxError::Kind::NoDomain, name});
  struct Mx {
    std::uint16_t preference;
    std::string exchange;
  };
  std::vector<Mx> records;
  bool null_mx = false;
  for (const auto& rd : got->rdata) {
    // A usable record has two preference bytes and at least one byte of name; a shorter one is
    // skipped, so it cannot spoil the rest of the answer.
    if (rd.size() < 3) continue;
    // The preference is big-endian: bytes 0x01 0x2C give 300. The casts keep a byte of 0x80 or
    // above from being sign-extended where char is signed.
    auto pref = static_cast<std::uint16_t>((static_cast<unsigned char>(rd[0]) << 8) | static_cast<unsigned char>(rd[1]));
    auto exchange = net::name_from_wire(std::string_view(rd).substr(2));
    if (!exchange) continue;
    std::string host = strip_dots(*exchange);
    if (host.empty()) {
      null_mx = true;
      continue;
    }
    records.push_back({pref, std::move(host)});
  }
  // A null MX counts only when no named host was collected; next to a usable record it is ignored.
  if (records.empty()) {
    if (null_mx) co_return std::unexpected(MxError{MxError::Kind::NullMx, name});
    co_return std::vector<std::string>{domain};
  }
  // Preferences 20 a, 10 b, 10 c come out as b, c, a. The sort has to be stable for b to stay
  // ahead of c.
  std::ranges::stable_sort(records, {}, &Mx::preference);
  std::vector<std::string> hosts;
  for (auto& r : records) hosts.push_back(std::move(r.exchange));
  co_return hosts;
}

asio::awaitable<std::expected<TlsaResult, std::string>> LiveTlsa::lookup_tlsa(std::string host, std::uint16_t port) {
  const std::string name = fmt::format("_{}._tcp.{}.", port, strip_dots(host));
  auto got = co_await resolver_->query(name, net::DnsType::TLSA);
  if (!got) co_return std::unexpected(got.error().message());
  TlsaResult result;
  if (got->nxdomain) co_return result;
  for (const auto& rd : got->rdata) {
    // The first three bytes become the record's numeric fields and the remainder its data. A
    // record of exactly three bytes is kept, with empty data.
    if (rd.size() < 3) continue;
    result.records.push_back(TlsaRecord{rd.substr(3), static_cast<std::uint8_t>(rd[0]),
                                        static_cast<std::uint8_t>(rd[1]), static_cast<std::uint8_t>(rd[2])});
  }
  // A validated answer that yields no usable record is still reported as non-secure, so secure
  // implies at least one record.
  result.secure = got->secure && !result.records.empty();
  co_return result;
}

LiveSts::LiveSts(std::shared_ptr<net::Resolver> resolver, std::shared_ptr<net::HttpClient> http)
    : resolver_(std::move(resolver)), http_(std::move(http)) {}

asio::awaitable<std::optional<std::string>> LiveSts::lookup_txt(std::string name) {
  auto got = co_await resolver_->txt(std::move(name));
  if (!got || got->empty()) co_return std::nullopt;
  std::string joined;
  for (const auto& t : *got) joined += t;
  co_return joined;
}

asio::awaitable<std::optional<std::string>> LiveSts::fetch_policy(std::string domain) {
  net::HttpRequest request;
  request.url = fmt::format("https://mta-sts.{}/.well-known/mta-sts.txt", strip_dots(domain));
  request.headers.push_back({"Accept", "text/plain"});
  auto got = co_await http_->send(std::move(request));
  // The size is checked once the response is in hand; a body of exactly kMaxPolicyBytes is still
  // accepted.
  if (!got || got->status != 200 || got->body.size() > kMaxPolicyBytes) co_return std::nullopt;
  co_return std::move(got->body);
}

asio::awaitable<std::optional<Policy>> StsPolicies::policy_for(std::string domain, std::uint64_t now) {
  const std::string stripped = strip_dots(domain);
  // Taking the lock inside this lambda releases it before any co_await, so the coroutine never
  // suspends while holding the mutex. Two calls for one domain may therefore both miss and both
  // fetch.
  auto cached = [&](const std::optional<std::string>& id) {
    std::lock_guard lock(mutex_);
    return cache_.get(stripped, id, now);
  };
  auto txt = co_await lookup_->lookup_txt(fmt::format("_mta-sts.{}.", stripped));
  std::optional<std::string> id;
  if (txt) id = parse_sts_txt_id(*txt);
  // No usable record: the policy stored earlier holds until it expires.
  if (!id) co_return cached(std::nullopt);
  // A hit under the id just published saves the HTTPS request; a changed id misses and leads to a
  // fetch.
  if (auto hit = cached(id)) co_return hit;
  auto body = co_await lookup_->fetch_policy(stripped);
  std::optional<Policy> policy;
  if (body) policy = Policy::parse(*body);
  // A failed fetch and an unparsable body end alike: nothing is inserted, and the lookup without
  // an id falls back to the earlier policy.
  if (!policy) co_return cached(std::nullopt);
  {
    std::lock_guard lock(mutex_);
    cache_.insert(stripped, *id, *policy, now);
  }
  co_return policy;
}

}  // namespace mirvak::mta
