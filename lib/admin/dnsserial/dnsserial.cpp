// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/dnsserial/dnsserial.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::dnsserial {

std::string content_hash(const dns::Zone& zone) {
  std::string text = zone.origin.text + "\n";
  for (const dns::Record& r : zone.records) {
    text += r.name.text;
    text += ' ';
    text += std::to_string(r.ttl);
    text += ' ';
    text += r.rdata.rtype();
    text += ' ';
    if (const auto* soa = r.rdata.get<dns::Rdata::Soa>()) {
      dns::Rdata::Soa zeroed = *soa;
      zeroed.serial = 0;
      text += dns::Rdata(zeroed).presentation();
    } else {
      text += r.rdata.presentation();
    }
    text += '\n';
  }
  return core::sha256(text);
}

std::string encode(std::uint32_t serial, std::string_view hash) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((serial >> shift) & 0xff));
  out.append(hash);
  return out;
}

std::optional<std::pair<std::uint32_t, std::string>> decode(std::string_view bytes) {
  if (bytes.size() != 36) return std::nullopt;
  std::uint32_t serial = 0;
  for (int i = 0; i < 4; ++i) serial = (serial << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return std::pair{serial, std::string(bytes.substr(4))};
}

std::uint32_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (s < 0) return 1;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(s) % 4294967295ull);
}

boost::asio::awaitable<std::expected<std::uint32_t, AdminError>> resolve(kv::Database db, std::string tenant,
                                                                        std::string domain, std::string hash) {
  const std::string key = store::Keyspace::dns_zone(tenant, domain);
  auto r = co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::uint32_t>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    std::optional<std::pair<std::uint32_t, std::string>> prev;
    if (*stored) prev = decode(**stored);
    if (prev && prev->second == hash) co_return prev->first;
    const std::uint32_t now = now_secs();
    std::uint32_t serial = now;
    if (prev) {
      const std::uint32_t next = prev->first + 1u;  // 4294967295 wraps to 0
      serial = next > now ? next : now;
    }
    tr.set(key, encode(serial, hash));
    co_return serial;
  });
  if (!r) co_return std::unexpected(AdminError(r.error()));
  co_return *r;
}

}  // namespace mirvak::admin::dnsserial
