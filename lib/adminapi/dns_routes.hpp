// Handlers of a hosted domain's DNS routes (under "/admin/api", behind the
// bearer and authorization layers, which admit tenant and domain
// administrators of the domain's tenant):
//
//   GET    /domains/{domain_id}/dns                       DNS mode, name servers, custom record sets
//   PUT    /domains/{domain_id}/dns                       {"mode": "internal"|"external"}
//   PUT    /domains/{domain_id}/dns/records               {"name","type","ttl","values"}: add or replace a set
//   DELETE /domains/{domain_id}/dns/records/{record_id}   remove a set
//   GET    /domains/{domain_id}/dns/audit                 the domain's DNS change audit, oldest first
//   PUT    /domains/{domain_id}/dns/ds                    {"published": bool}: whether the parent publishes
//                                                         the zone's DS (a zone so marked is never served
//                                                         unsigned)
//
// Every change is stored with its audit entry, naming the caller, in one
// transaction. Nothing here builds a zone: the next zone build picks the
// change up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "admin/domains/record.hpp"
#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {
class JsonFields;
}

namespace mirvak::adminapi::dns_api {

// The bodies, read before the domain is looked up.
struct SetMode {
  std::string mode;
};
void json_fields(core::JsonFields& f, SetMode& b);
struct SetDs {
  bool published = false;
};
void json_fields(core::JsonFields& f, SetDs& b);
// The set's texts are checked against the zone by the records store.
struct PutRecord {
  std::string name;
  std::string type;
  std::uint32_t ttl = 0;
  std::vector<std::string> values;
};
void json_fields(core::JsonFields& f, PutRecord& b);

// "internal" or "external", any case, trimmed of Unicode white space;
// `normalised` gets the text compared (for the refusal).
std::optional<admin::DnsMode> parse_dns_mode(std::string_view text, std::string& normalised);

using Handler = boost::asio::awaitable<http::Response>;

Handler get_domain_dns(const AdminState& s, http::Request& r);
Handler set_domain_dns(const AdminState& s, http::Request& r);
Handler put_domain_dns_record(const AdminState& s, http::Request& r);
Handler delete_domain_dns_record(const AdminState& s, http::Request& r);
Handler get_domain_dns_audit(const AdminState& s, http::Request& r);
Handler set_domain_ds_published(const AdminState& s, http::Request& r);

}  // namespace mirvak::adminapi::dns_api
