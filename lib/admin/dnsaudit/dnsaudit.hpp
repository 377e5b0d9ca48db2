// The DNS change audit: every change of a hosted domain's DNS data (custom
// record sets, the DNS mode, the domain's removal) leaves one entry under
// Keyspace::dns_audit(tenant, domain, at_millis, sequence), written in the
// same transaction as the change. Entries are never changed or cleared here.
//
// The actor names who acted: "client:<principal>" for an authenticated
// admin request, "unauthenticated" for an empty principal, "unattributed"
// for a request without a caller, "system:<word>" for the system itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admin/domains/registry.hpp"
#include "kv/database.hpp"

namespace mirvak::admin::dnsaudit {

using Actor = std::string;

inline Actor system_actor(std::string_view word) { return "system:" + std::string(word); }

// An entry stamped now (milliseconds since the epoch, 0 before it), with the
// record type's ASCII letters upper-cased.
ZoneChange change(Actor actor, std::string action, std::string name, std::string rtype,
                  std::vector<std::string> before, std::vector<std::string> after);

// Adds the entry to the caller's transaction. Two entries of one domain in
// the same millisecond get different keys: the sequence number is drawn at
// random for each write.
void record(kv::Transaction& tr, std::string_view tenant, std::string_view domain, const ZoneChange& entry);

}  // namespace mirvak::admin::dnsaudit
