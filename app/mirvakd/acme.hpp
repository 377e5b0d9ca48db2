// The ACME renewal task: keeps the certificate of the TLS endpoints current
// when MIRVAK_ACME is "on". It issues a certificate for the configured names
// through the ACME client (dns-01), writes the chain and key over
// MIRVAK_TLS_CERT / MIRVAK_TLS_KEY and swaps them into the served TLS
// configuration, so new handshakes use them without a restart. It keeps the
// key in service whenever it can (a DANE TLSA record pins it). A failed
// attempt keeps the current certificate and is retried after an hour.
#pragma once

#include "acme/session.hpp"
#include "core/env.hpp"
#include "kv/database.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::http {
class TlsConfig;
}
namespace mirvak::net {
class BlockingPool;
}

namespace mirvak::daemon::acme {

// MIRVAK_ACME is exactly "on".
bool enabled(const core::env::Source& src);
// MIRVAK_ACME_DOMAINS when set (even empty), else MIRVAK_HELO or its default;
// split on ",", trimmed, empty pieces dropped.
std::vector<std::string> domains(const core::env::Source& src);
// MIRVAK_ACME_DIRECTORY: "production", "staging" or a URL.
std::string directory_url(const core::env::Source& src);

// Writes path + ".tmp" with the mode, then renames it over path.
std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view contents,
                                                   unsigned mode);

// Loads the PKCS#8 (DER) account key, or makes and stores a new one (0600).
std::expected<mirvak::acme::AccountKey, std::string> load_or_create_account(const std::string& path);

// Due when the cert file is missing, the state file is unreadable or not a
// number, or more than renew_days days have passed since the stored time.
bool renewal_due(const std::string& state_path, const std::string& cert_path, std::uint64_t renew_days,
                 std::uint64_t now);

// The dns-01 provider on the platform's own hosted zones, for
// MIRVAK_ACME_DNS=mirvak; `check` is MIRVAK_ACME_DNS_CHECK, the nameservers
// ("a.b.c.d:port" or "[v6]:port", comma-separated) that must all serve a
// challenge record before the authority is asked to look; `db` holds the
// hosted domains and their record sets.
std::expected<std::shared_ptr<mirvak::acme::Dns01Provider>, std::string> make_hosted_zone_provider(
    const core::env::Source& src, std::string_view check, kv::Database db);

// Starts the renewal task when MIRVAK_ACME is "on". The task holds what it
// uses (the TLS configuration, its settings, provider and key) and lives
// until the runtime stops.
void spawn_renewal(const boost::asio::any_io_executor& ex, const core::env::Source& src,
                   std::shared_ptr<http::TlsConfig> tls, net::BlockingPool& pool, kv::Database db);

}  // namespace mirvak::daemon::acme
