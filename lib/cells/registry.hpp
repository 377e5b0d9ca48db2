// lib/cells, the cells of a platform: the cell map and its records, domain
// routing and the write fence (this file), the cell-map feed and its
// mutual-TLS client, and the recipient digests. It builds on admin/ (its
// error type), core, kv, store, net and http (the feed's own route), never
// on auth/ or adminapi/.
//
// CellRegistry: the handle through which the daemon reads and changes the
// cell map kept in this cell's store, routes domains, audits what it holds
// against the map, merges peers' maps and keeps recipient digests.
//
// Copies are cheap and share the database handle and the fence state; each
// copy has its own local cell id and serving staleness limit. Nothing is
// cached: every operation reads the store in its own transaction(s), run in
// the store's retry loop with a time limit, so a stalled store ends an
// operation with an Fdb error instead of hanging it.
#pragma once

#include "cells/digest.hpp"
#include "cells/records.hpp"
#include "admin/error.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirvak::cells {

template <class T>
using Async = boost::asio::awaitable<std::expected<T, admin::AdminError>>;

// How many other cells exist and when the map was last synced. Each field is
// one atomic word; readers see no consistent snapshot of the three.
class FenceState {
 public:
  // Sets the peer count and the sync time (0 when none), and makes the state known.
  void update(std::uint64_t peers, std::optional<std::uint64_t> last_sync_ms);
  // Sets the peer count and the sync time to `now`, and makes the state known.
  void note_sync(std::uint64_t peers, std::uint64_t now);

  std::uint64_t peers() const { return peers_.load(); }
  std::uint64_t last_sync_ms() const { return last_sync_ms_.load(); }
  bool known() const { return known_.load(); }

 private:
  std::atomic<std::uint64_t> peers_{0};
  std::atomic<std::uint64_t> last_sync_ms_{0};
  std::atomic<bool> known_{false};
};

struct StaleMap {
  std::optional<std::uint64_t> age_ms;  // none: peers exist, never synced
  std::uint64_t limit_ms = 0;
  friend bool operator==(const StaleMap&, const StaleMap&) = default;
};

struct RouteLocal {
  friend bool operator==(const RouteLocal&, const RouteLocal&) = default;
};
struct RouteRemote {
  CellRecord cell;
  friend bool operator==(const RouteRemote&, const RouteRemote&) = default;
};
struct RouteOwnerDown {
  CellRecord cell;
  friend bool operator==(const RouteOwnerDown&, const RouteOwnerDown&) = default;
};
struct RouteUnknown {
  friend bool operator==(const RouteUnknown&, const RouteUnknown&) = default;
};
struct RouteStale {
  StaleMap stale;
  friend bool operator==(const RouteStale&, const RouteStale&) = default;
};
struct RoutePaused {
  std::uint64_t until_ms = 0;
  friend bool operator==(const RoutePaused&, const RoutePaused&) = default;
};
// Where a domain is served right now.
using CellRoute = std::variant<RouteLocal, RouteRemote, RouteOwnerDown, RouteUnknown, RouteStale, RoutePaused>;

struct FencedDomain {
  std::string domain;  // trimmed, ASCII lower-cased
  std::string owner;
  std::uint64_t epoch = 0;
  friend bool operator==(const FencedDomain&, const FencedDomain&) = default;
};

struct FenceReport {
  std::uint64_t checked = 0;
  std::uint64_t peers = 0;
  std::optional<std::uint64_t> map_age_ms;
  bool never_synced = false;
  std::vector<FencedDomain> fenced;
};

// Who made an operator's change and with which command: given to the writes
// of the operations tool, it becomes an AuditEntry stored in the same
// transaction as the change.
struct OperatorNote {
  std::string command;
  std::string operator_name;
};

// The longest write pause: 300 seconds.
inline constexpr std::uint64_t kMaxPauseMs = 300'000;

inline constexpr std::uint64_t kDefaultServingStalenessMs = 21'600'000;
// The address-index scan cap of a digest rebuild.
inline constexpr std::uint64_t kDigestScanCap = 5'000'000;

class CellRegistry {
 public:
  CellRegistry(kv::Database db, std::string local_cell_id);

  const std::string& local_cell_id() const { return local_; }
  const kv::Database& database() const { return db_; }
  FenceState& fence_state() const { return *fence_; }

  std::uint64_t serving_staleness_ms() const { return staleness_ms_; }
  void set_serving_staleness_ms(std::uint64_t ms) { staleness_ms_ = ms; }

  // Tests: the wall clock in milliseconds (default now_ms), shared by copies
  // made afterwards.
  void set_clock(std::function<std::uint64_t()> clock);
  std::uint64_t now() const;
  // The time one store operation may take, its retries included (default
  // 10 seconds); beyond it the operation ends with an Fdb error.
  void set_store_timeout(std::chrono::milliseconds timeout) { store_timeout_ = timeout; }
  std::chrono::milliseconds store_timeout() const { return store_timeout_; }
  // Tests: a lower address-index scan cap for digest rebuilds.
  void set_digest_scan_cap(std::uint64_t cap) { digest_scan_cap_ = cap; }

  // ---- Lookups -----------------------------------------------------------------
  // Cell records in key order, at most 10000; undecodable ones left out.
  Async<std::vector<CellRecord>> list_cells() const;
  Async<std::optional<CellRecord>> get_cell(std::string id) const;
  // The live binding of a domain (name trimmed and ASCII lower-cased).
  Async<std::optional<Binding>> domain_binding(std::string domain) const;
  // Every write pause in force at now_ms, in key order. All of them: the
  // listing pages through the family rather than stopping at a row limit,
  // so a pause is never dropped from the set because others came first.
  Async<std::vector<PauseRecord>> list_pauses(std::uint64_t now_ms) const;

  // The write pause of a domain (name normalised) while it is in force.
  Async<std::optional<PauseRecord>> domain_pause(std::string domain) const;

  // ---- Operator changes (mirvak-cell-ops) -------------------------------------------
  // Each is one transaction; with a note, the AuditEntry of the change is
  // written in that same transaction, so no change commits unrecorded.
  //
  // Refuses an id validate_cell_id refuses; stamps updated_ms with the
  // registry clock and writes the record whatever is stored (the last writer
  // wins). Gives the record as written.
  Async<CellRecord> put_cell(CellRecord record, std::optional<OperatorNote> note = {}) const;
  // Writes the live binding of the normalised domain to `cell` (as given),
  // its epoch one above the stored record's (a tombstone's included), else
  // 1. Invalid "domain and cell must not be empty" when either is empty
  // after trimming, "domain must not contain NUL" for a NUL byte. The cell's
  // existence is not checked here.
  Async<Binding> bind_domain(std::string domain, std::string cell, std::optional<OperatorNote> note = {}) const;
  // Writes a tombstone in place of the domain's record: the stored cell
  // (empty when none), epoch one above the stored one (else 1). Invalid
  // "domain must not be empty" after trimming. The record is never removed.
  Async<Binding> unbind_domain(std::string domain, std::optional<OperatorNote> note = {}) const;
  // Sets the domain's write pause until `until_ms`, replacing any record.
  // Invalid, in this order: "domain must not be empty"; "the pause would
  // already have expired; nothing was written"; "a write-pause may not
  // exceed 300s (asked for Ns)"; "a pause must carry a reason; it will be
  // the only explanation anyone finds in a log". The reason is stored
  // trimmed.
  Async<PauseRecord> pause_domain(std::string domain, std::uint64_t until_ms, std::string reason,
                                  std::optional<OperatorNote> note = {}) const;
  // Clears the domain's pause record; an absent record is no error.
  Async<void> resume_domain(std::string domain, std::optional<OperatorNote> note = {}) const;
  // The operator trail, oldest first: the last `limit` entries (all when 0).
  Async<std::vector<AuditEntry>> audit_trail(std::uint64_t limit) const;

  // ---- Routing -----------------------------------------------------------------
  Async<CellRoute> route_for_domain(std::string domain) const;
  std::optional<StaleMap> guard_local() const;

  // ---- Fencing -------------------------------------------------------------------
  Async<FenceReport> audit_local_ownership(std::vector<std::string> domains) const;
  // Milliseconds since the stored map-sync time; none when no usable time is stored.
  Async<std::optional<std::uint64_t>> map_age_ms() const;

  // ---- Merging a peer's map -----------------------------------------------------
  Async<void> merge_cell_record(CellRecord record) const;
  Async<std::optional<Binding>> binding(std::string tenant) const;
  Async<bool> merge_binding(Binding binding) const;
  Async<bool> merge_domain_binding(Binding binding) const;
  Async<void> mark_map_synced() const;

  // ---- Recipient digests -----------------------------------------------------------
  Async<std::optional<RecipientDigest>> recipient_digest(std::string cell) const;
  // False when a digest at least as new is stored already.
  Async<bool> put_recipient_digest(RecipientDigest digest) const;
  Async<RecipientDigest> rebuild_recipient_digest() const;

 private:
  // bind_domain (a cell) and unbind_domain (none: the tombstone keeps the
  // last cell) after their argument checks: the next epoch, written with
  // its operator note.
  Async<Binding> write_binding(std::string domain, std::optional<std::string> cell,
                               std::optional<OperatorNote> note) const;

  kv::Database db_;
  std::string local_;
  std::shared_ptr<FenceState> fence_;
  std::uint64_t staleness_ms_ = kDefaultServingStalenessMs;
  std::shared_ptr<const std::function<std::uint64_t()>> clock_;
  std::uint64_t digest_scan_cap_ = kDigestScanCap;
  std::chrono::milliseconds store_timeout_{10'000};
};

// ---- Store helpers shared with the feed ------------------------------------------

// Reads every row whose key begins with `prefix`, page by page (each page
// its own transaction), stopping after `cap` rows (0: no cap). Hands each
// row to `take`, which returns false to stop early.
boost::asio::awaitable<std::expected<void, admin::AdminError>> page_prefix(
    const kv::Database& db, std::string prefix, std::uint64_t cap,
    std::function<bool(const kv::KeyValue&)> take,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

// The stored digest of a cell read in the caller's transaction: the plain
// JSON value, or a head naming further parts for a digest larger than one
// stored value. None when absent or undecodable.
boost::asio::awaitable<kv::Result<std::optional<RecipientDigest>>> read_digest(kv::Transaction& tr,
                                                                               std::string cell);
// True when a key under "celldigest/" is a continuation part, not a digest.
bool is_digest_part_key(std::string_view key);

}  // namespace mirvak::cells
