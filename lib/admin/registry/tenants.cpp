// Tenant lookup by name, tenant creation, and the paged listings of tenants
// and groups.
#include "admin/registry/registry.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/unicode.hpp"

#include <algorithm>
#include <string>
#include <vector>
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {

using store::Keyspace;

Async<std::optional<std::string>> ProvisionRegistry::tenant_id_by_name(std::string name) const {
  if (name.find('\0') != std::string::npos) co_return std::nullopt;  // no key can hold it
  const std::string key = Keyspace::prov_tenant_name(name);
  // The body borrows key from this coroutine's frame, which stays alive while run is awaited.
  auto got = co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    co_return std::move(*v);
  });
  if (!got) co_return std::unexpected(std::move(got).error());
  if (!*got) co_return std::nullopt;
  co_return core::decode_utf8_lossy(**got);
}

Async<TenantRecord> ProvisionRegistry::create_tenant(std::string name_in, std::string plan_id) const {
  // Trimming comes before the empty check, so a name of blanks alone is refused and "  Acme \t" is
  // stored and indexed as "Acme". The lookup by name does not trim, so its callers must pass the
  // trimmed form.
  const std::string name(core::trim_white_space(name_in));
  if (name.empty()) co_return std::unexpected(AdminError::invalid("tenant name must not be empty"));
  if (name.find('\0') != std::string::npos || plan_id.find('\0') != std::string::npos)
    co_return std::unexpected(AdminError::invalid("tenant name must not contain a zero byte"));
  TenantRecord rec;
  // The id and the times are fixed before the transaction starts. Were the id drawn inside the
  // body, a rerun could not recognise its own earlier commit and would report a conflict with
  // itself.
  rec.id = new_uuid();
  rec.name = name;
  rec.status = TenantStatus::Active;
  rec.plan_id = std::move(plan_id);
  rec.home_cell = "cell-dev-1";
  rec.created_at_secs = now_secs();
  rec.created_at = rfc3339(rec.created_at_secs);
  const std::string json = rec.encode();

  const std::string name_key = Keyspace::prov_tenant_name(name);
  auto done = co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    auto held = co_await tr.get(name_key);
    if (!held) co_return std::unexpected(AdminError(held.error()));
    if (*held) {
      // A rerun after a commit whose outcome was unknown finds its own id.
      if (**held == rec.id) co_return std::expected<void, AdminError>{};
      // The conflict carries the holder's id as well as the text, so a caller can go on with the
      // existing tenant.
      co_return std::unexpected(AdminError::conflict("tenant name already exists: " + name,
                                                     core::decode_utf8_lossy(**held)));
    }
    // The name entry and the record are set in one transaction, so neither is ever committed
    // without the other.
    tr.set(name_key, rec.id);
    tr.set(Keyspace::prov_tenant(rec.id), json);
    co_return std::expected<void, AdminError>{};
  });
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return rec;
}

namespace {

// One page of the records under `prefix`: the first `limit` rows (0 reads as
// 1, above 200 as 200) after `after`'s key; a row that does not decode still
// takes its place, so the cursor never passes over a row it has not read.
template <class Rec, class KeyOf, class CursorOf>
Async<Page<Rec>> scan_page(const kv::Database& db, const std::string& prefix, std::uint64_t limit,
                           const std::optional<std::string>& after, KeyOf key_of, CursorOf cursor_of) {
  const std::size_t l = limit == 0 ? 1 : (limit > 200 ? 200 : static_cast<std::size_t>(limit));
  std::string end = prefix;
  // Raising the last byte gives a bound just past the keys that start with the prefix: one ending
  // in byte 0x2F gets an end in 0x30. The prefix must not be empty, and its last byte must not be
  // 0xFF.
  end.back() = static_cast<char>(end.back() + 1);
  std::string begin = prefix;
  if (after && !after->empty()) {
    begin = key_of(*after);
    // A key with a zero byte appended is the smallest key after it, so the scan resumes right
    // behind the cursor even if no row has that key.
    begin.push_back('\0');
  }
  auto rows = co_await db.run([&](kv::Transaction& tr) -> Async<std::vector<std::string>> {
    // One row beyond the page shows whether more follow without a second read; a limit of 2 reads
    // up to 3.
    auto r = co_await tr.get_range(begin, end, l + 1);
    if (!r) co_return std::unexpected(AdminError(r.error()));
    std::vector<std::string> values;
    values.reserve(r->rows.size());
    for (auto& kv : r->rows) values.push_back(std::move(kv.value));
    co_return values;
  });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  Page<Rec> page;
  const std::size_t n = std::min(rows->size(), l);
  for (std::size_t i = 0; i < n; ++i)
    if (auto rec = Rec::decode((*rows)[i])) page.items.push_back(std::move(*rec));
  // The cursor comes from the last decoded row, not the last row read. With a limit of 2 and rows
  // A, broken, B, the page answers A with cursor A, and the next page starts at the broken row and
  // reaches B.
  if (rows->size() > l && !page.items.empty()) page.next_cursor = cursor_of(page.items.back());
  co_return page;
}

}  // namespace

Async<Page<TenantRecord>> ProvisionRegistry::list_tenants(std::uint64_t limit,
                                                          std::optional<std::string> after) const {
  co_return co_await scan_page<TenantRecord>(
      db_, Keyspace::prov_tenant_prefix(), limit, after, [](std::string_view id) { return Keyspace::prov_tenant(id); },
      [](const TenantRecord& t) { return t.id; });
}

Async<Page<GroupRecord>> ProvisionRegistry::list_groups(std::string tenant_id, std::uint64_t limit,
                                                        std::optional<std::string> after) const {
  if (tenant_id.find('\0') != std::string::npos) co_return Page<GroupRecord>{};
  // The tenant is fixed by the prefix, so the address alone serves as the cursor.
  co_return co_await scan_page<GroupRecord>(
      db_, Keyspace::prov_group_prefix(tenant_id), limit, after,
      [&](std::string_view address) { return Keyspace::prov_group(tenant_id, address); },
      [](const GroupRecord& g) { return g.address; });
}

}  // namespace mirvak::admin
