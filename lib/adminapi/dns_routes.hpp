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

#include "adminapi/frame.hpp"
#include "http/message.hpp"

namespace mirvak::adminapi::dns_api {

using Handler = boost::asio::awaitable<http::Response>;

Handler get_domain_dns(const AdminState& s, http::Request& r);
Handler set_domain_dns(const AdminState& s, http::Request& r);
Handler put_domain_dns_record(const AdminState& s, http::Request& r);
Handler delete_domain_dns_record(const AdminState& s, http::Request& r);
Handler get_domain_dns_audit(const AdminState& s, http::Request& r);
Handler set_domain_ds_published(const AdminState& s, http::Request& r);

}  // namespace mirvak::adminapi::dns_api
