// Operator-defined record sets of hosted domains: one stored RecordView per
// (domain, owner name, type) under Keyspace::dns_rrset(tenant, domain, owner,
// type), each change written with its DNS change audit entry in one
// transaction. The zone build merges the loaded sets into every zone it
// builds; the DNS records admin API lists, checks and replaces them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "admin/dnsaudit/dnsaudit.hpp"
#include "admin/error.hpp"
#include "dns/custom.hpp"
#include "kv/database.hpp"

namespace mirvak::admin::dnsrecords {

// One set as JSON: {"id","name","type","ttl","values"}; the stored value and
// the admin view. "values" are the texts of the parsed data that read back
// to the same data (value_text).
struct RecordView {
  std::string id;
  std::string name;
  std::string type;
  std::uint32_t ttl = 0;
  std::vector<std::string> values;
  static RecordView from(const dns::CustomRrset& set);
  std::string to_json() const;
  // None when the text is not a readable view (the stored "id" is not read).
  static std::optional<RecordView> parse(std::string_view json);
};

// The text of one value as the API shows and stores it: a TXT value's text
// itself (quoted only when empty or when it starts and ends with a double
// quote), any other the record data's presentation text.
std::string value_text(const dns::Rdata& d);

template <class T>
using RecordsAsync = boost::asio::awaitable<std::expected<T, AdminError>>;

// The domain's sets in key order; unreadable values are left out.
RecordsAsync<std::vector<dns::CustomRrset>> load(kv::Database db, std::string tenant, std::string domain);
std::optional<dns::CustomRrset> decode(const RecordView& view);
// The values of the listed set the new one replaces, or none.
std::vector<std::string> previous_values(const std::vector<dns::CustomRrset>& listed, const dns::CustomRrset& set);
std::vector<dns::custom::ExistingSet> existing_of(const std::vector<dns::CustomRrset>& listed);

RecordsAsync<void> store(kv::Database db, std::string tenant, std::string domain, dns::CustomRrset set,
                         std::vector<std::string> previous, dnsaudit::Actor actor);
// Clears the set (and audits it) when one with values is stored; success
// also when nothing was there.
RecordsAsync<void> remove_rrset(kv::Database db, std::string tenant, std::string domain, std::string name,
                                std::string type, dnsaudit::Actor actor);

struct Proposed {
  std::string name, type;
  std::vector<std::string> values;
  std::uint32_t ttl = 0;
};
// Lists, validates and stores in one transaction, so that the validation
// sees what it writes beside (the CNAME rules and the per-zone cap hold
// under concurrent writers). A refusal is Invalid with the refusal's text.
RecordsAsync<dns::CustomRrset> upsert_rrset(kv::Database db, std::string tenant, std::string domain, Proposed set,
                                            dnsaudit::Actor actor);

// MIRVAK_DNS_NS split at commas, each piece trimmed, empty pieces kept;
// empty when unset or empty.
std::vector<std::string> nameservers();

}  // namespace mirvak::admin::dnsrecords
