// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "adminapi/dns_routes.hpp"

#include "admin/dnskeys/dnskeys.hpp"
#include "admin/dnsrecords/dnsrecords.hpp"
#include "adminapi/problem.hpp"
#include "core/text.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::adminapi::dns_api {

void json_fields(core::JsonFields& f, SetMode& b) { f.required("mode", b.mode); }
void json_fields(core::JsonFields& f, SetDs& b) { f.required("published", b.published); }
void json_fields(core::JsonFields& f, PutRecord& b) {
  f.required("name", b.name);
  f.required("type", b.type);
  f.required("ttl", b.ttl);
  f.required("values", b.values);
}

// "  Internal " becomes "internal" and matches. Lowering covers ASCII letters alone, so a
// look-alike letter from another script is left as it is and the text is refused.
std::optional<admin::DnsMode> parse_dns_mode(std::string_view text, std::string& normalised) {
  normalised.assign(core::trim_white_space(text));
  core::ascii_lower_in_place(normalised);
  if (normalised == "internal") return admin::DnsMode::Internal;
  if (normalised == "external") return admin::DnsMode::External;
  return std::nullopt;
}

namespace {

// Returns an owned copy, so the value does not depend on the request's storage while a handler is
// suspended. A parameter the route does not have reads as the empty string.
std::string path_value(const http::Request& r, std::string_view name) {
  auto v = r.param(name);
  return v ? std::string(*v) : std::string();
}

// Shared first step of the handlers here: the error side already holds the finished response, so a
// caller just returns it. A store failure goes through problem_of, while a lookup that succeeds
// without a record becomes a 404.
boost::asio::awaitable<std::expected<admin::DomainRecord, http::Response>> domain_of(const AdminState& s,
                                                                                    const std::string& id) {
  auto rec = co_await s.domains.get_by_id(id);
  if (!rec) co_return std::unexpected(problem_of(rec.error()));
  if (!*rec) co_return std::unexpected(http::Response::problem(404, "not found", "domain " + id + " does not exist"));
  co_return std::move(**rec);
}

// The mode is a parameter of its own, not taken from a record, because set_domain_dns has to show
// a mode newer than the record it read.
std::string dns_view(const std::string& domain, admin::DnsMode mode, const std::vector<dns::CustomRrset>& sets) {
  core::JsonWriter w;
  w.begin_object();
  w.member("domain", domain);
  w.member("mode", std::string(mode == admin::DnsMode::Internal ? "internal" : "external"));
  w.member("nameservers", admin::dnsrecords::nameservers());
  // Count and array come from the same vector, so they agree within one answer.
  w.member("recordCount", static_cast<std::uint64_t>(sets.size()));
  w.key("records");
  w.begin_array();
  for (const auto& s : sets) w.raw(admin::dnsrecords::RecordView::from(s).to_json());
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

Handler get_domain_dns(const AdminState& s, http::Request& r) {
  auto rec = co_await domain_of(s, path_value(r, "domain_id"));
  if (!rec) co_return std::move(rec).error();
  auto sets = co_await admin::dnsrecords::load(s.domains.database(), rec->tenant, rec->domain);
  if (!sets) co_return problem_of(sets.error());
  co_return http::Response::json(200, dns_view(rec->domain, rec->dns_mode, *sets));
}

Handler set_domain_dns(const AdminState& s, http::Request& r) {
  const std::string id = path_value(r, "domain_id");
  auto body = co_await http::json<SetMode>(r);
  if (!body) co_return std::move(body).error();
  std::string mode;
  const auto parsed = parse_dns_mode(body->mode, mode);
  // The refusal quotes the normalised text, not the raw input: " Foo " is reported as "foo".
  if (!parsed)
    co_return http::Response::problem(400, "invalid mode",
                                      "mode must be `internal` or `external`, got " + core::env::debug_quote(mode));
  const admin::DnsMode wanted = *parsed;
  // Read for the tenant and name that the reload below needs, and to answer 404 before anything is
  // written.
  auto rec = co_await domain_of(s, id);
  if (!rec) co_return std::move(rec).error();
  auto set = co_await s.domains.set_dns_mode(id, wanted, caller_actor(r));
  if (!set) co_return problem_of(set.error());
  auto sets = co_await admin::dnsrecords::load(s.domains.database(), rec->tenant, rec->domain);
  // `rec` was read before the change and still carries the old mode, hence `wanted`. The mode is
  // already stored by now, so a failed reload does not turn the answer into an error; the record
  // list is then empty.
  co_return http::Response::json(
      200, dns_view(rec->domain, wanted, sets ? *sets : std::vector<dns::CustomRrset>{}));
}

Handler put_domain_dns_record(const AdminState& s, http::Request& r) {
  const std::string id = path_value(r, "domain_id");
  auto body = co_await http::json<PutRecord>(r);
  if (!body) co_return std::move(body).error();
  auto rec = co_await domain_of(s, id);
  if (!rec) co_return std::move(rec).error();
  // A named value: GCC 12 mishandles a braced temporary handed to a coroutine.
  admin::dnsrecords::Proposed proposed;
  proposed.name = std::move(body->name);
  proposed.type = std::move(body->type);
  proposed.values = std::move(body->values);
  proposed.ttl = body->ttl;
  auto stored = co_await admin::dnsrecords::upsert_rrset(s.domains.database(), rec->tenant, rec->domain,
                                                         std::move(proposed), caller_actor(r));
  if (!stored) {
    // Invalid means the set itself was refused, and the caller gets the store's own wording with a
    // 409. Other kinds are failures of another sort and keep the status problem_of gives them.
    if (stored.error().kind == admin::AdminError::Kind::Invalid)
      co_return http::Response::problem(409, "record refused", stored.error().text);
    co_return problem_of(stored.error());
  }
  // The view is built from the set the store returned, not from the body, so the caller sees what
  // was stored.
  co_return http::Response::json(200, admin::dnsrecords::RecordView::from(*stored).to_json());
}

Handler delete_domain_dns_record(const AdminState& s, http::Request& r) {
  const std::string record_id = path_value(r, "record_id");
  auto rec = co_await domain_of(s, path_value(r, "domain_id"));
  if (!rec) co_return std::move(rec).error();
  // The route names a set by its id, but remove_rrset wants name and type, so the sets are loaded
  // and searched for the id first.
  auto sets = co_await admin::dnsrecords::load(s.domains.database(), rec->tenant, rec->domain);
  if (!sets) co_return problem_of(sets.error());
  // Points into `sets`, which must stay unchanged until remove_rrset below has finished with the
  // name and type.
  const dns::CustomRrset* found = nullptr;
  for (const auto& set : *sets)
    if (set.id() == record_id) {
      found = &set;
      break;
    }
  if (!found) co_return http::Response::problem(404, "not found", "record " + record_id + " does not exist");
  auto removed = co_await admin::dnsrecords::remove_rrset(s.domains.database(), rec->tenant, rec->domain,
                                                          found->name.text, found->rtype, caller_actor(r));
  if (!removed) co_return problem_of(removed.error());
  co_return http::Response::empty(204);
}

Handler get_domain_dns_audit(const AdminState& s, http::Request& r) {
  auto rec = co_await domain_of(s, path_value(r, "domain_id"));
  if (!rec) co_return std::move(rec).error();
  const std::string begin = store::Keyspace::dns_audit_prefix(rec->tenant, rec->domain);
  // At most the newest 1000 entries, answered oldest first.
  auto rows = co_await s.domains.database().run(
      [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
        // The final `true` reads the range from its end, so the limit of 1000 drops the oldest
        // entries rather than the newest.
        co_return co_await tr.get_range(begin, store::Keyspace::prefix_end(begin), 1000, true);
      });
  if (!rows) co_return problem_of(admin::AdminError(rows.error()));
  core::JsonWriter w;
  w.begin_object();
  w.key("entries");
  w.begin_array();
  // Rows arrive newest first, so walking them backwards restores time order: rows 9, 8, 7 are
  // written as 7, 8, 9.
  for (auto it = rows->rows.rbegin(); it != rows->rows.rend(); ++it)
    if (core::JsonDocument::parse_borrowed(it->value)) w.raw(it->value);
  w.end_array();
  w.end_object();
  co_return http::Response::json(200, w.take());
}

Handler set_domain_ds_published(const AdminState& s, http::Request& r) {
  auto body = co_await http::json<SetDs>(r);
  if (!body) co_return std::move(body).error();
  auto rec = co_await domain_of(s, path_value(r, "domain_id"));
  if (!rec) co_return std::move(rec).error();
  // Has to come before set_ds_published, which replaces the tags; afterwards the old ones could no
  // longer be read for the audit entry.
  auto before = co_await admin::dnskeys::ds_published_tags(s.domains.database(), rec->tenant, rec->domain);
  auto tags = co_await admin::dnskeys::set_ds_published(s.domains.database(), rec->tenant, rec->domain,
                                                        body->published);
  if (!tags) {
    // The case is recognised by the error's text. Rewording that message in dnskeys would turn
    // this 409 into the 500 below.
    if (tags.error().to_string().find("no key record") != std::string::npos)
      co_return http::Response::problem(409, "not signed",
                                        "domain " + rec->domain +
                                            " has no zone keys yet: set its DNS mode to internal with DNSSEC "
                                            "signing on, and publish the DS the zone serves");
    co_return http::Response::problem(500, "internal error", tags.error().to_string());
  }
  // The change goes into the domain's DNS audit, as the key tags before and after.
  const auto texts = [](const std::vector<std::uint16_t>& t) {
    std::vector<std::string> out;
    for (auto v : t) out.push_back(std::to_string(v));
    return out;
  };
  // If the earlier read failed, the old side counts as empty and the request still goes on.
  const std::vector<std::string> was = before ? texts(*before) : std::vector<std::string>{};
  // Sending the same value twice leaves the tags equal, so the second request adds no audit entry.
  // The comparison is element by element, so order counts too.
  if (was != texts(*tags)) {
    const admin::ZoneChange entry =
        admin::dnsaudit::change(caller_actor(r), "ds-published", rec->domain, "DS", was, texts(*tags));
    auto audited = co_await s.domains.database().run(
        [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
          // The lambda captures by reference; `rec` and `entry` live in this handler's frame,
          // which stays suspended until run() returns.
          admin::dnsaudit::record(tr, rec->tenant, rec->domain, entry);
          co_return kv::Result<void>{};
        });
    if (!audited) co_return problem_of(admin::AdminError(audited.error()));
  }
  core::JsonWriter w;
  w.begin_object();
  w.member("domain", rec->domain);
  // Derived from the tags the store returned, not from the body: no tags reads as false, one or
  // more as true.
  w.member("dsPublished", !tags->empty());
  w.key("keyTags");
  w.begin_array();
  for (auto t : *tags) w.value(static_cast<std::uint64_t>(t));
  w.end_array();
  w.end_object();
  co_return http::Response::json(200, w.take());
}

}  // namespace mirvak::adminapi::dns_api
