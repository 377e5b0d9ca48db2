// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/dnsrecords/dnsrecords.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "dns/generate.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::dnsrecords {

namespace asio = boost::asio;
using store::Keyspace;

namespace {
// A stored set must fit one value of the store with room to spare (its
// audit entry sums up values that would not fit beside each other).
constexpr std::size_t kMaxStoredSetBytes = 64000;
}  // namespace

void json_fields(core::JsonFields& f, RecordView& v) {
  f.required("id", v.id);
  f.required("name", v.name);
  f.required("type", v.type);
  f.required("ttl", v.ttl);
  f.required("values", v.values);
}

RecordView RecordView::from(const dns::CustomRrset& set) {
  RecordView v;
  v.id = set.id();
  v.name = set.name.text;
  v.type = set.rtype;
  v.ttl = set.ttl;
  for (const auto& d : set.rdata) v.values.push_back(value_text(d));
  return v;
}

std::string value_text(const dns::Rdata& d) {
  const auto* txt = d.get<dns::Rdata::Txt>();
  if (!txt) return d.presentation();
  // A TXT value is its text exactly as served: no escapes, one pair of
  // double quotes around it only where reading it back would otherwise take
  // off quotes of its own (or where it is empty).
  const std::string& t = txt->text;
  if (t.empty() || (t.size() >= 2 && t.front() == '"' && t.back() == '"')) return "\"" + t + "\"";
  return t;
}

std::string RecordView::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("id", id);
  w.member("name", name);
  w.member("type", type);
  w.member("ttl", ttl);
  w.member("values", values);
  w.end_object();
  return w.take();
}

std::optional<RecordView> RecordView::parse(std::string_view json) {
  auto v = core::from_json<RecordView>(json);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<dns::CustomRrset> decode(const RecordView& view) {
  auto parsed = dns::custom::parse_values(view.type, view.values);
  if (!parsed) return std::nullopt;
  return dns::CustomRrset{dns::Name::make(view.name), view.type, std::move(*parsed), view.ttl};
}

std::vector<std::string> previous_values(const std::vector<dns::CustomRrset>& listed, const dns::CustomRrset& set) {
  for (const auto& s : listed)
    if (s.name.text == set.name.text && s.rtype == set.rtype) return RecordView::from(s).values;
  return {};
}

std::vector<dns::custom::ExistingSet> existing_of(const std::vector<dns::CustomRrset>& listed) {
  std::vector<dns::custom::ExistingSet> out;
  out.reserve(listed.size());
  for (const auto& s : listed) out.push_back({s.name.text, s.rtype, dns::custom::wire_bytes(s)});
  return out;
}

namespace {

asio::awaitable<kv::Result<std::vector<dns::CustomRrset>>> load_in(kv::Transaction& tr, const std::string& tenant,
                                                                   const std::string& domain) {
  const std::string begin = Keyspace::dns_rrset_prefix(tenant, domain);
  std::string end = begin;
  end.back() = '\x01';
  auto rows = co_await tr.get_range(begin, end);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<dns::CustomRrset> out;
  for (const auto& row : rows->rows) {
    auto view = RecordView::parse(row.value);
    if (!view) continue;
    if (auto set = decode(*view)) out.push_back(std::move(*set));
  }
  co_return out;
}

void write_set(kv::Transaction& tr, const std::string& tenant, const std::string& domain,
               const dns::CustomRrset& set, const std::string& json, ZoneChange entry) {
  tr.set(Keyspace::dns_rrset(tenant, domain, set.name.text, set.rtype), json);
  dnsaudit::record(tr, tenant, domain, entry);
}

}  // namespace

RecordsAsync<std::vector<dns::CustomRrset>> load(kv::Database db, std::string tenant, std::string domain) {
  auto r = co_await db.run([&](kv::Transaction& tr) { return load_in(tr, tenant, domain); });
  if (!r) co_return std::unexpected(AdminError(r.error()));
  co_return std::move(*r);
}

RecordsAsync<void> store(kv::Database db, std::string tenant, std::string domain, dns::CustomRrset set,
                         std::vector<std::string> previous, dnsaudit::Actor actor) {
  const RecordView view = RecordView::from(set);
  const std::string json = view.to_json();
  const ZoneChange entry = dnsaudit::change(std::move(actor), "upsert", set.name.text, set.rtype, std::move(previous),
                                            view.values);
  auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    write_set(tr, tenant, domain, set, json, entry);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(AdminError(r.error()));
  co_return std::expected<void, AdminError>{};
}

RecordsAsync<void> remove_rrset(kv::Database db, std::string tenant, std::string domain, std::string name,
                                std::string type, dnsaudit::Actor actor) {
  const dns::Name owner = dns::Name::make(name);
  std::string t(core::trim_white_space(type));
  core::ascii_upper_in_place(t);
  const std::string key = Keyspace::dns_rrset(tenant, domain, owner.text, t);
  auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return kv::Result<void>{};
    auto view = RecordView::parse(**stored);
    if (!view || view->values.empty()) co_return kv::Result<void>{};
    tr.clear(key);
    dnsaudit::record(tr, tenant, domain, dnsaudit::change(actor, "remove", owner.text, t, view->values, {}));
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(AdminError(r.error()));
  co_return std::expected<void, AdminError>{};
}

RecordsAsync<dns::CustomRrset> upsert_rrset(kv::Database db, std::string tenant, std::string domain, Proposed p,
                                            dnsaudit::Actor actor) {
  const dns::Zone managed = dns::dnsplane::managed_zone(domain);
  const dns::Name apex = dns::Name::make(domain);
  using Out = std::expected<dns::CustomRrset, AdminError>;
  co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<Out> {
    auto listed = co_await load_in(tr, tenant, domain);
    if (!listed) co_return std::unexpected(AdminError(listed.error()));
    auto set = dns::custom::validate(apex, managed, existing_of(*listed), p.name, p.type, p.ttl, p.values);
    if (!set) co_return std::unexpected(AdminError::invalid(set.error().message()));
    // A name at or below a hosted child zone is answered by that zone: a
    // record for it here would never be served.
    const std::string& owner = set->name.text;
    for (std::size_t at = 0; owner.size() > domain.size() + 1 && at < owner.size() - domain.size() - 1;) {
      const std::string candidate = owner.substr(at);
      auto stored = co_await tr.get(Keyspace::domain_index(candidate));
      if (!stored) co_return std::unexpected(AdminError(stored.error()));
      if (*stored)
        if (auto child = DomainRecord::decode(**stored); child && child->dns_mode == DnsMode::Internal)
          co_return std::unexpected(AdminError::invalid(
              dns::Refusal{dns::Refusal::Kind::Occluded, owner, candidate}.message()));
      const std::size_t dot = owner.find('.', at);
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    const RecordView view = RecordView::from(*set);
    if (const std::size_t stored_bytes = view.to_json().size(); stored_bytes > kMaxStoredSetBytes)
      co_return std::unexpected(AdminError::invalid(
          "this record set takes " + std::to_string(stored_bytes) + " octets as stored; the limit is " +
          std::to_string(kMaxStoredSetBytes) + " (use fewer or shorter values)"));
    write_set(tr, tenant, domain, *set, view.to_json(),
              dnsaudit::change(actor, "upsert", set->name.text, set->rtype, previous_values(*listed, *set),
                               view.values));
    co_return std::move(*set);
  });
}

std::vector<std::string> nameservers() {
  const char* raw = std::getenv("MIRVAK_DNS_NS");
  std::vector<std::string> out;
  if (!raw || !*raw || !core::is_valid_utf8(raw)) return out;
  std::string_view v = raw;
  while (true) {
    const std::size_t comma = v.find(',');
    out.emplace_back(core::trim_white_space(v.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace mirvak::admin::dnsrecords
