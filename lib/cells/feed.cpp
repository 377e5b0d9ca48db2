// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cells/feed.hpp"

#include "core/expected.hpp"
#include "core/log.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::cells::cellfeed {

using store::Keyspace;
namespace asio = boost::asio;

namespace {
// The most records taken from one family. For digests it counts decoded digests, not stored rows.
constexpr std::uint64_t kScanCap = 100'000;
constexpr std::string_view kLog = "mirvak_admin::cells";
}  // namespace

// A value that does not decode is skipped and the scan goes on; a failed read ends it with the
// error and drops what was collected.
template <class T>
Async<std::vector<T>> scan(const kv::Database& db, std::string prefix) {
  std::vector<T> out;
  auto r = co_await page_prefix(db, prefix, kScanCap, [&](const kv::KeyValue& kv) {
    if (auto rec = core::from_json<T>(kv.value)) out.push_back(std::move(*rec));
    return true;
  });
  MIRVAK_CO_TRY(std::move(r));
  co_return out;
}

// The template's body is visible only in this source file, so other files can link only to the
// types instantiated here. A new record type needs its own line.
template Async<std::vector<CellRecord>> scan<CellRecord>(const kv::Database&, std::string);
template Async<std::vector<Binding>> scan<Binding>(const kv::Database&, std::string);

// Digests: the continuation parts of a large digest are not records of
// their own; a digest stored in parts is read whole in one transaction.
template <>
Async<std::vector<RecipientDigest>> scan<RecipientDigest>(const kv::Database& db, std::string prefix) {
  // The paging callback returns a plain bool and cannot await a second read, so digests in parts
  // are noted here and read after the scan.
  struct Found {
    RecipientDigest digest;
    bool in_parts = false;  // only the head was read
    std::string key_cell;
  };
  std::vector<Found> found;
  // The limit is not given to page_prefix here, since part rows and undecodable rows would use it
  // up. The callback counts instead and stops once 100000 digests are found.
  auto r = co_await page_prefix(db, prefix, 0, [&](const kv::KeyValue& kv) {
    if (is_digest_part_key(kv.key)) return true;
    auto rec = RecipientDigest::decode(kv.value);
    if (!rec) return true;
    const bool in_parts = rec->bits.empty() && kv.value.find("\"parts\":") != std::string::npos;
    found.push_back({std::move(*rec), in_parts, kv.key.substr(prefix.size())});
    return found.size() < kScanCap;
  });
  MIRVAK_CO_TRY(std::move(r));
  std::vector<RecipientDigest> out;
  out.reserve(found.size());
  for (auto& f : found) {
    if (!f.in_parts) {
      out.push_back(std::move(f.digest));
      continue;
    }
    const std::string cell = f.key_cell;
    auto read = co_await db.run(
        [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<RecipientDigest>, admin::AdminError>> {
          auto got = co_await read_digest(tr, cell);
          auto v = MIRVAK_CO_TRY(std::move(got));
          co_return v;
        });
    auto whole = MIRVAK_CO_TRY(std::move(read));
    // If the second read finds no digest any more, the cell is left out and the scan still
    // succeeds.
    if (whole) out.push_back(std::move(*whole));
  }
  co_return out;
}

// Each family is scanned by its own call on the database, not in one shared transaction, so a
// write in between may show in a later family only. The first error ends the whole snapshot.
Async<MapSnapshot> snapshot(const kv::Database& db, std::string local_cell_id) {
  MapSnapshot s;
  s.origin = std::move(local_cell_id);
  auto cells = co_await scan<CellRecord>(db, Keyspace::cell_record_prefix());
  s.cells = MIRVAK_CO_TRY(std::move(cells));
  auto tenants = co_await scan<Binding>(db, Keyspace::cell_binding_prefix());
  s.tenants = MIRVAK_CO_TRY(std::move(tenants));
  auto domains = co_await scan<Binding>(db, Keyspace::cell_domain_prefix());
  s.domains = MIRVAK_CO_TRY(std::move(domains));
  auto digests = co_await scan<RecipientDigest>(db, Keyspace::cell_digest_prefix());
  s.digests = MIRVAK_CO_TRY(std::move(digests));
  co_return s;
}

http::Router router(kv::Database db, std::shared_ptr<const std::string> local_cell_id) {
  http::Router r;
  // The handler keeps its own copies of the database handle and the id pointer, and builds a new
  // snapshot for each request.
  r.get("/cellmap", [db, local_cell_id](http::Request&) -> asio::awaitable<http::Response> {
    auto built = co_await snapshot(db, *local_cell_id);
    if (!built) {
      MIRVAK_WARN(kLog, "cell map feed could not read the map", {"error", built.error().to_string()});
      co_return http::Response::text(503, "could not read the cell map");
    }
    co_return http::Response::json(200, built->encode());
  });
  return r;
}

// Records merged before an error stay stored. Cells count every peer record merged without error,
// while tenants, domains and digests count only those whose merge or put returned true.
Async<ApplySummary> apply_snapshot(const CellRegistry& registry, const MapSnapshot& snapshot) {
  ApplySummary sum;
  const std::string& local = registry.local_cell_id();
  for (const auto& rec : snapshot.cells) {
    if (rec.id == local) continue;
    auto merged = co_await registry.merge_cell_record(rec);
    MIRVAK_CO_TRY(std::move(merged));
    ++sum.cells;
  }
  for (const auto& b : snapshot.tenants) {
    // A peer may update a binding to this cell but not introduce one. If cell-a holds t-home at
    // epoch 1, a peer's epoch 2 goes on to the merge; a binding of grab.com to cell-a, which
    // cell-a does not hold, is refused even at epoch 9.
    if (b.cell == local) {
      auto found = co_await registry.binding(b.tenant);
      auto stored = MIRVAK_CO_TRY(std::move(found));
      if (!stored) {
        ++sum.refused;
        continue;
      }
    }
    auto merged = co_await registry.merge_binding(b);
    if (MIRVAK_CO_TRY(std::move(merged))) ++sum.tenants;
  }
  for (const auto& b : snapshot.domains) {
    if (b.cell == local) {
      auto found = co_await registry.domain_binding(b.tenant);
      auto stored = MIRVAK_CO_TRY(std::move(found));
      if (!stored) {
        ++sum.refused;
        continue;
      }
    }
    auto merged = co_await registry.merge_domain_binding(b);
    if (MIRVAK_CO_TRY(std::move(merged))) ++sum.domains;
  }
  for (const auto& d : snapshot.digests) {
    // A digest is taken only from the cell it describes: in a snapshot from cell-b, that of cell-c
    // is refused. The second test covers a snapshot whose origin is this cell itself.
    if (d.cell != snapshot.origin || d.cell == local) {
      ++sum.refused;
      continue;
    }
    auto put = co_await registry.put_recipient_digest(d);
    if (MIRVAK_CO_TRY(std::move(put))) ++sum.digests;
  }
  co_return sum;
}

}  // namespace mirvak::cells::cellfeed
