// The zone build: in one pass over the domain registry, the complete zones
// of every domain the platform serves itself (DNS mode internal) and of the
// names the operator lists, ready to answer from: the default records of the
// DNS plane, the operator's record sets, delegations to hosted child zones
// of the same tenant (NS and DS), DKIM keys, DNSKEY records, signatures and
// an SOA serial agreed through the store.
//
// It is also the one scheduler of key lifecycles: each run advances DKIM
// rotation, records the active DKIM selector, mints zone keys for newly
// served domains, advances the ZSK rollover and writes new serials.
//
// It never fails as a whole. A zone it cannot build correctly is left out:
// listed in `kept` when the consumer must go on serving its previous copy (a
// zone whose DS is published, by the parent we serve or as recorded, is never
// served unsigned), and `complete` says whether the registry walk was whole.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/dkimkeys/master_key.hpp"
#include "admin/dnskeys/dnskeys.hpp"
#include "admin/domains/registry.hpp"
#include "dns/refresh.hpp"

namespace mirvak::admin::zonebuild {

// Key lifetime and hold of both the DKIM rotation and the ZSK rollover.
inline constexpr std::uint64_t kLifetimeSecs = 7776000;
inline constexpr std::uint64_t kHoldSecs = 7200;

// Signed zones of earlier builds, kept by the process that builds: a zone
// whose unsigned content, serial and keys are unchanged is not signed again
// for one to two days (by its name; its signatures run seven), so a build
// re-signs only the zones that changed and, spread over the days, each zone.
// Entries of origins a build did not produce go at the end of that build.
// Safe for concurrent builds.
class SignCache {
 public:
  static constexpr std::uint32_t kReuseSecs = 86400;
  std::optional<dns::Zone> find(const std::string& origin, const std::string& digest, std::uint32_t now) const;
  // The last signed copy of the origin, whatever its age.
  std::optional<dns::Zone> last(const std::string& origin) const;
  // The same copy as held here (shared, not copied), or none.
  std::shared_ptr<const dns::Zone> shared(const std::string& origin) const;
  void store(const std::string& origin, std::string digest, dns::Zone signed_zone, std::uint32_t signed_at);
  // Keeps only the given origins.
  void keep_only(const std::vector<std::string>& origins);
  std::size_t size() const;

 private:
  struct Entry {
    std::string digest;
    std::uint32_t signed_at = 0;
    std::shared_ptr<const dns::Zone> zone;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// How long a ZSK signs and how long a published or retiring ZSK waits;
// the defaults above unless the operator shortens them. With a cache, zones
// whose content and keys did not change are taken from it.
struct BuildPolicy {
  std::uint64_t zsk_lifetime_secs = kLifetimeSecs;
  std::uint64_t zsk_hold_secs = kHoldSecs;
  std::shared_ptr<SignCache> cache;
  // Opened zone keys, by their stored record (with the signed-zone cache).
  std::shared_ptr<dnskeys::KeySetCache> keys = std::make_shared<dnskeys::KeySetCache>();
  // Worker threads that build the zones. 0: the build builds them itself,
  // one after another, in the thread that runs it. N > 0: each build starts
  // N threads, which end with it, and builds up to 8N zones at once on them
  // (each zone whole: its store transactions, its keys minted or opened, its
  // signing); the zones still come out in build order. The threads start
  // with the scheduling priority of the thread that starts the build.
  std::size_t threads = 0;
};
// MIRVAK_DNS_ZSK_LIFETIME_SECS and MIRVAK_DNS_ZSK_HOLD_SECS (decimal; a
// value that does not parse, or a hold of 0, keeps the default);
// MIRVAK_DNS_BUILD_THREADS (decimal, at most 256; unset, 0 or a value that
// does not parse: the CPUs this process may run on).
BuildPolicy policy_from_env();

// The SOA serial when no stored serial can be used: dnsserial::now_secs.
std::uint32_t fallback_serial();

// Whether the master key is the one the stored zone keys were sealed with:
// an error when there are stored keys and it opens none of them (a wrong
// key file would otherwise leave every signed zone unrebuildable).
boost::asio::awaitable<std::expected<void, std::string>> check_master_key(DomainRegistry registry, MasterKey master);

// With DNSSEC off (no master key) every zone is served unsigned. The hosted
// zones whose DS is recorded as published at the parent (a validating
// resolver then refuses every answer from them), and the warning lines that
// name them (at most 20 names, then how many more).
boost::asio::awaitable<std::vector<std::string>> published_ds_zones(DomainRegistry registry);
std::vector<std::string> unsigned_ds_warnings(const std::vector<std::string>& zones);

boost::asio::awaitable<dns::BuiltZones> build_zones_checked(DomainRegistry registry,
                                                            std::vector<std::string> also_serve,
                                                            std::optional<MasterKey> master,
                                                            BuildPolicy policy = {});

}  // namespace mirvak::admin::zonebuild
