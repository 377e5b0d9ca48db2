// The SOA serial of every zone the platform builds, agreed through the store:
// per domain the last serial with the SHA-256 of the content it was given
// for, 36 bytes under Keyspace::dns_zone(tenant, domain) (serial big-endian,
// then the digest). Equal content keeps the stored serial; other content takes
// max(now, stored + 1) and stores it, so every builder in every process gives
// unchanged content the same serial and never moves a serial backwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "admin/error.hpp"
#include "dns/model.hpp"
#include "kv/database.hpp"

namespace mirvak::admin::dnsserial {

// SHA-256 over the origin and one line per record ("name ttl TYPE data"),
// every SOA serial counted as 0.
std::string content_hash(const dns::Zone& zone);
std::string encode(std::uint32_t serial, std::string_view hash);
std::optional<std::pair<std::uint32_t, std::string>> decode(std::string_view bytes);
// Unix seconds modulo 4294967295; 1 before the epoch.
std::uint32_t now_secs();

boost::asio::awaitable<std::expected<std::uint32_t, AdminError>> resolve(kv::Database db, std::string tenant,
                                                                        std::string domain, std::string hash);

}  // namespace mirvak::admin::dnsserial
