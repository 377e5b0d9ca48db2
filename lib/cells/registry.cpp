// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cells/registry.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace mirvak::cells {

using store::Keyspace;
namespace asio = boost::asio;

namespace {

// Rows per page when a family is read page by page.
constexpr std::size_t kPageRows = 2'000;
// The value size the store takes; larger digests are stored in parts.
constexpr std::size_t kMaxValue = 100'000;
// Parts hold raw filter bytes, not base64, and stay below kMaxValue. The largest filter, 67108864
// bits or 8,388,608 bytes, makes 94 parts.
constexpr std::size_t kPartBytes = 90'000;

// Every registry transaction gives up after the registry's store timeout,
// retries included, so a stalled store is an error for the caller rather
// than a hang (and never an answer read from nothing).
kv::RunOptions run_options(std::chrono::milliseconds timeout) {
  // The timeout covers one run() call. A walk over several pages makes one such call per page, so
  // the whole walk may take longer.
  kv::RunOptions o;
  o.timeout = timeout;
  return o;
}

// The key just after every key that begins with `prefix`.
std::string prefix_end(std::string prefix) { return prefix + '\xff'; }

// Reads one key in a transaction of its own. An absent key is an empty optional and a failed read
// is an error, and callers depend on that difference. The lambda may hold `key` by reference
// because run() is awaited before this coroutine's frame goes away.
asio::awaitable<std::expected<std::optional<std::string>, admin::AdminError>> read_key(
    const kv::Database& db, std::string key, std::chrono::milliseconds timeout) {
  co_return co_await db.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<std::string>, admin::AdminError>> {
        auto got = co_await tr.get(key);
        auto v = MIRVAK_CO_TRY(std::move(got));
        co_return v;
      },
      run_options(timeout));
}

// The continuation keys of a cell's digest: "celldigest/<cell>/NNNNNN".
// Cell ids hold no "/", so these never collide with another cell's key.
std::string digest_part_prefix(std::string_view cell) { return Keyspace::cell_digest(cell) + "/"; }
// The zeros make byte order equal to number order: unpadded, part 10 would sort before part 2.
// Example: 12 becomes "000012". read_digest relies on this order when it joins the parts.
std::string digest_part_key(std::string_view cell, std::size_t i) {
  std::string n = std::to_string(i);
  return digest_part_prefix(cell) + std::string(n.size() < 6 ? 6 - n.size() : 0, '0') + n;
}

// The head of a digest stored in parts: the digest's JSON with "bits" empty
// and two more members. A reader that knows nothing of parts reads it as an
// empty filter, which may contain every address: it never refuses real mail.
struct DigestHead {
  std::string cell;
  std::uint64_t built_ms = 0;
  std::uint64_t entries = 0;
  // Raw bytes once decoded, and empty when the filter is stored in parts.
  std::string bits;
  // 0 means that `bits` is the whole filter.
  std::uint64_t parts = 0;
  // The length of all the parts joined together, which read_digest compares with what it has read.
  std::uint64_t bytes = 0;
};
void json_fields(core::JsonFields& f, DigestHead& r) {
  f.required("cell", r.cell);
  f.required("built_ms", r.built_ms);
  f.required("entries", r.entries);
  // The member is base64 text, so it needs its own reader; bad base64 becomes a JSON error at this
  // member and refuses the whole record.
  f.required("bits", r.bits, [](core::JsonValue v, std::string& out) -> std::expected<void, core::JsonError> {
    if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a string"));
    auto bytes = b64::decode(v.as_string());
    if (!bytes) return std::unexpected(core::json_error_at(v, "recipient digest: bad base64"));
    out = std::move(*bytes);
    return {};
  });
  // These two are optional so that one type reads both stored forms: a plain digest lacks them and
  // leaves parts at 0.
  f.optional("parts", r.parts);
  f.optional("bytes", r.bytes);
}

std::string encode_head(const RecipientDigest& d, std::uint64_t parts) {
  core::JsonWriter w;
  w.begin_object();
  w.member("cell", d.cell);
  w.member("built_ms", d.built_ms);
  w.member("entries", d.entries);
  // Has to stay present though empty, since "bits" is a required member for readers.
  w.member("bits", std::string_view{});
  w.member("parts", parts);
  w.member("bytes", static_cast<std::uint64_t>(d.bits.size()));
  w.end_object();
  return w.take();
}

// Where and what an operator's note becomes: the key is fixed before the
// transaction, so a rerun after an unknown commit result writes the same
// entry again rather than a second one.
struct PendingNote {
  std::string key;
  AuditEntry entry;
};
std::optional<PendingNote> pending(const std::optional<OperatorNote>& note, std::uint64_t at_ms,
                                   std::string subject) {
  if (!note) return std::nullopt;
  PendingNote p;
  // Keyed by the wall clock in microseconds, so that the entries of runs
  // a moment apart still sort in the order they were made.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The random bytes keep two entries of the same microsecond under different keys. The key takes
  // its time from the system clock, while at_ms comes from the registry's clock, so a clock given
  // to set_clock() does not change the sort order.
  p.key = Keyspace::cell_audit(us < 0 ? 0 : static_cast<std::uint64_t>(us),
                               core::hex_encode(core::random_bytes(8)));
  p.entry = AuditEntry{at_ms, note->command, note->operator_name, std::move(subject), {}};
  return p;
}
void write_note(kv::Transaction& tr, const std::optional<PendingNote>& note, std::string record) {
  if (!note) return;
  // The entry is copied, not moved, because the transaction body may run again and a second run
  // needs the note intact.
  AuditEntry entry = note->entry;
  entry.record = std::move(record);
  tr.set(note->key, entry.encode());
}

std::expected<void, admin::AdminError> refuse_nul(std::string_view domain) {
  if (domain.find('\0') != std::string_view::npos)
    return std::unexpected(admin::AdminError::invalid("domain must not contain NUL"));
  return {};
}

}  // namespace

// ---- FenceState -----------------------------------------------------------------

void FenceState::update(std::uint64_t peers, std::optional<std::uint64_t> last_sync_ms) {
  // A last sync of 0 stands for "never synced", which guard_local answers as stale when there are
  // peers.
  peers_.store(peers);
  last_sync_ms_.store(last_sync_ms.value_or(0));
  // The flag is raised after both values, so a reader that finds known() true does not act on the
  // values from before the first update.
  known_.store(true);
}

// For a sync that has just finished: unlike update(), it always has a time to record. The flag
// goes last here too.
void FenceState::note_sync(std::uint64_t peers, std::uint64_t now) {
  peers_.store(peers);
  last_sync_ms_.store(now);
  known_.store(true);
}

// ---- Shared helpers -----------------------------------------------------------------

asio::awaitable<std::expected<void, admin::AdminError>> page_prefix(const kv::Database& db, std::string prefix,
                                                             std::uint64_t cap,
                                                             std::function<bool(const kv::KeyValue&)> take,
                                                             std::chrono::milliseconds timeout) {
  // Walks the family in key order, one transaction per page, so the walk is not a single snapshot:
  // a row written behind the current position is missed, one written ahead of it is seen. A `cap`
  // of 0 means no limit.
  std::string begin = prefix;
  const std::string end = prefix_end(prefix);
  std::uint64_t seen = 0;
  for (;;) {
    std::size_t limit = kPageRows;
    // `seen` is below `cap` whenever the loop comes back here, so the subtraction cannot wrap.
    // With a cap of 5,000 the pages ask for 2,000, 2,000 and 1,000 rows.
    if (cap != 0) limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, cap - seen));
    auto page = co_await db.run(
        [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, admin::AdminError>> {
          auto got = co_await tr.get_range(begin, end, limit);
          auto r = MIRVAK_CO_TRY(std::move(got));
          co_return r;
        },
        run_options(timeout));
    auto rows = MIRVAK_CO_TRY(std::move(page));
    // Rows are handed to `take` after the transaction has ended, so a retried page does not
    // deliver its rows twice.
    for (const auto& kv : rows.rows) {
      ++seen;
      // A false from `take` ends the walk early and counts as success.
      if (!take(kv)) co_return std::expected<void, admin::AdminError>{};
    }
    // The test for an empty page also protects the back() call below.
    if (!rows.more || rows.rows.empty() || (cap != 0 && seen >= cap)) break;
    // The last key plus a NUL byte is the smallest key after it, so the next page neither repeats
    // nor skips a row.
    begin = rows.rows.back().key + '\0';
  }
  co_return std::expected<void, admin::AdminError>{};
}

// Tells part keys from head keys in a walk over the digest family, which holds both: the head of
// "c1" has no slash after the family prefix, its parts have one. This works because cell ids
// cannot contain "/".
bool is_digest_part_key(std::string_view key) {
  const std::string prefix = Keyspace::cell_digest_prefix();
  if (key.substr(0, prefix.size()) != prefix) return false;
  return key.substr(prefix.size()).find('/') != std::string_view::npos;
}

// A digest that is absent, unreadable or incomplete comes back as none; only a failed store read
// is an error. Head and parts are read in the caller's one transaction, so they belong to the same
// write.
asio::awaitable<kv::Result<std::optional<RecipientDigest>>> read_digest(kv::Transaction& tr, std::string cell) {
  auto got = co_await tr.get(Keyspace::cell_digest(cell));
  auto value = MIRVAK_CO_TRY(std::move(got));
  if (!value) co_return std::optional<RecipientDigest>{};
  auto head = core::from_json<DigestHead>(*value);
  if (!head) co_return std::optional<RecipientDigest>{};
  RecipientDigest d{std::move(head->cell), head->built_ms, head->entries, std::move(head->bits)};
  // The plain form: the filter came with the head, and there is nothing more to read.
  if (head->parts == 0) co_return std::optional<RecipientDigest>{std::move(d)};
  const std::string prefix = digest_part_prefix(cell);
  // Asks for one row more than expected, so that a surplus part shows up as a wrong count. With 3
  // parts the limit is 4, and reading 4 rows fails the test below.
  auto range = co_await tr.get_range(prefix, prefix_end(prefix), head->parts + 1);
  auto rows = MIRVAK_CO_TRY(std::move(range));
  if (rows.rows.size() != head->parts) co_return std::optional<RecipientDigest>{};
  std::string bits;
  bits.reserve(head->bytes);
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    // The count alone would let parts 0, 1 and 3 pass for three parts; here the third row fails
    // because its key is not that of part 2.
    if (rows.rows[i].key != digest_part_key(cell, i)) co_return std::optional<RecipientDigest>{};
    bits += rows.rows[i].value;
  }
  // The last part may be shorter than the others, so only the total length can show that a value
  // is incomplete.
  if (bits.size() != head->bytes) co_return std::optional<RecipientDigest>{};
  d.bits = std::move(bits);
  co_return std::optional<RecipientDigest>{std::move(d)};
}

// ---- CellRegistry -----------------------------------------------------------------------

CellRegistry::CellRegistry(kv::Database db, std::string local_cell_id)
    : db_(std::move(db)), local_(std::move(local_cell_id)), fence_(std::make_shared<FenceState>()) {}

void CellRegistry::set_clock(std::function<std::uint64_t()> clock) {
  clock_ = std::make_shared<const std::function<std::uint64_t()>>(std::move(clock));
}

// The one time source for stamps, expiry and ages in the registry, so a clock set through
// set_clock() moves them all together.
std::uint64_t CellRegistry::now() const { return clock_ ? (*clock_)() : now_ms(); }

// Rows that do not decode are left out without failing the list. The walk ends after 10,000 rows.
Async<std::vector<CellRecord>> CellRegistry::list_cells() const {
  std::vector<CellRecord> out;
  auto r = co_await page_prefix(db_, Keyspace::cell_record_prefix(), 10'000, [&](const kv::KeyValue& kv) {
    if (auto rec = CellRecord::decode(kv.value)) out.push_back(std::move(*rec));
    return true;
  }, store_timeout_);
  MIRVAK_CO_TRY(std::move(r));
  co_return out;
}

// A record that does not decode is reported like a missing one, and route_for_domain then answers
// RouteUnknown for it.
Async<std::optional<CellRecord>> CellRegistry::get_cell(std::string id) const {
  auto got = co_await read_key(db_, Keyspace::cell_record(id), store_timeout_);
  auto value = MIRVAK_CO_TRY(std::move(got));
  if (!value) co_return std::optional<CellRecord>{};
  auto rec = CellRecord::decode(*value);
  if (!rec) co_return std::optional<CellRecord>{};
  co_return std::optional<CellRecord>{std::move(*rec)};
}

// Normalises the name itself, so callers may pass it as typed. A tombstone reads as unbound here,
// while stored_binding still returns it for the sake of its epoch.
Async<std::optional<Binding>> CellRegistry::domain_binding(std::string domain) const {
  auto got = co_await read_key(db_, Keyspace::cell_domain(normalise_domain(domain)), store_timeout_);
  auto value = MIRVAK_CO_TRY(std::move(got));
  if (!value) co_return std::optional<Binding>{};
  auto b = Binding::decode(*value);
  if (!b || b->deleted) co_return std::optional<Binding>{};
  co_return std::optional<Binding>{std::move(*b)};
}

Async<std::vector<PauseRecord>> CellRegistry::list_pauses(std::uint64_t now) const {
  std::vector<PauseRecord> out;
  auto r = co_await page_prefix(db_, Keyspace::domain_pause_prefix(), 0, [&](const kv::KeyValue& kv) {
    // `now` is the caller's parameter and hides the method of that name. A pause ending at 5,000
    // is listed at 4,999 and no longer at 5,000.
    if (auto rec = PauseRecord::decode(kv.value); rec && rec->until_ms > now) out.push_back(std::move(*rec));
    return true;
  }, store_timeout_);
  MIRVAK_CO_TRY(std::move(r));
  co_return out;
}

Async<std::optional<PauseRecord>> CellRegistry::domain_pause(std::string domain) const {
  auto got = co_await read_key(db_, Keyspace::domain_pause(normalise_domain(domain)), store_timeout_);
  auto value = MIRVAK_CO_TRY(std::move(got));
  if (!value) co_return std::optional<PauseRecord>{};
  auto pause = PauseRecord::decode(*value);
  // Expired pauses stay stored, so the end time has to be tested on each read.
  if (!pause || pause->until_ms <= now()) co_return std::optional<PauseRecord>{};
  co_return std::optional<PauseRecord>{std::move(*pause)};
}

// ---- Operator changes --------------------------------------------------------------------

Async<CellRecord> CellRegistry::put_cell(CellRecord record, std::optional<OperatorNote> note) const {
  // Checked before the id goes into a key. The write that follows reads nothing first: a cell
  // record has no epoch, and the last write wins.
  auto valid = validate_cell_id(record.id);
  MIRVAK_CO_TRY(std::move(valid));
  const std::uint64_t at = now();
  // Replaces whatever time the caller put in the record.
  record.updated_ms = at;
  const std::string key = Keyspace::cell_record(record.id);
  const std::string value = record.encode();
  // Time, value and audit key are all fixed before the transaction, so a rerun writes the same
  // bytes under the same keys.
  const auto audit = pending(note, at, record.id);
  auto written = co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, admin::AdminError>> {
        tr.set(key, value);
        write_note(tr, audit, value);
        co_return std::expected<void, admin::AdminError>{};
      },
      run_options(store_timeout_));
  MIRVAK_CO_TRY(std::move(written));
  // Returns the record as stored, with its new updated_ms.
  co_return record;
}

namespace {
// The stored record under `key` read as a binding, tombstones included.
asio::awaitable<kv::Result<std::optional<Binding>>> stored_binding(kv::Transaction& tr, const std::string& key) {
  auto got = co_await tr.get(key);
  auto value = MIRVAK_CO_TRY(std::move(got));
  if (!value) co_return std::optional<Binding>{};
  auto b = Binding::decode(*value);
  if (!b) co_return std::optional<Binding>{};
  co_return std::optional<Binding>{std::move(*b)};
}
}  // namespace

Async<Binding> CellRegistry::bind_domain(std::string domain, std::string cell, std::optional<OperatorNote> note) const {
  if (core::trim_white_space(domain).empty() || core::trim_white_space(cell).empty())
    co_return std::unexpected(admin::AdminError::invalid("domain and cell must not be empty"));
  // Nothing checks that the cell has a record. Until it has one, route_for_domain answers
  // RouteUnknown for the domain.
  co_return co_await write_binding(std::move(domain), std::move(cell), std::move(note));
}

Async<Binding> CellRegistry::unbind_domain(std::string domain, std::optional<OperatorNote> note) const {
  if (core::trim_white_space(domain).empty())
    co_return std::unexpected(admin::AdminError::invalid("domain must not be empty"));
  // The missing cell is what tells write_binding to store a tombstone.
  co_return co_await write_binding(std::move(domain), std::nullopt, std::move(note));
}

Async<Binding> CellRegistry::write_binding(std::string domain, std::optional<std::string> cell,
                                           std::optional<OperatorNote> note) const {
  auto clean = refuse_nul(domain);
  MIRVAK_CO_TRY(std::move(clean));
  const std::string name = normalise_domain(domain);
  const std::string key = Keyspace::cell_domain(name);
  const std::uint64_t at = now();
  const auto audit = pending(note, at, name);
  co_return co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<Binding, admin::AdminError>> {
        auto read = co_await stored_binding(tr, key);
        auto stored = MIRVAK_CO_TRY(std::move(read));
        // A tombstone keeps the count going: bind, unbind and bind again give epochs 1, 2 and 3.
        // If unbinding removed the row, the new binding would start at 1, and merge_by_epoch would
        // refuse it wherever epoch 2 is already stored.
        const std::uint64_t epoch = stored ? stored->epoch + 1 : 1;
        // A tombstone keeps the name of the cell that held the domain. A domain that was never
        // bound still gets one, with an empty cell and epoch 1.
        Binding b = cell ? Binding{name, *cell, epoch, at, false}
                         : Binding{name, stored ? stored->cell : std::string(), epoch, at, true};
        const std::string value = b.encode();
        tr.set(key, value);
        write_note(tr, audit, value);
        co_return b;
      },
      run_options(store_timeout_));
}

Async<PauseRecord> CellRegistry::pause_domain(std::string domain, std::uint64_t until_ms, std::string reason,
                                              std::optional<OperatorNote> note) const {
  const std::string name = normalise_domain(domain);
  if (name.empty()) co_return std::unexpected(admin::AdminError::invalid("domain must not be empty"));
  auto clean = refuse_nul(domain);
  MIRVAK_CO_TRY(std::move(clean));
  const std::uint64_t at = now();
  // Has to come before the subtraction below: with `until_ms` 900 and `at` 1,000 the unsigned
  // difference would wrap to a huge number and be reported as an overlong pause.
  if (until_ms <= at)
    co_return std::unexpected(admin::AdminError::invalid("the pause would already have expired; nothing was written"));
  if (until_ms - at > kMaxPauseMs)
    co_return std::unexpected(admin::AdminError::invalid("a write-pause may not exceed " +
                                                         std::to_string(kMaxPauseMs / 1000) + "s (asked for " +
                                                         std::to_string((until_ms - at) / 1000) + "s)"));
  // A view into `reason`, which lives as long as this coroutine; the record takes its own copy.
  const std::string_view trimmed = core::trim_white_space(reason);
  if (trimmed.empty())
    co_return std::unexpected(admin::AdminError::invalid(
        "a pause must carry a reason; it will be the only explanation anyone finds in a log"));
  // Replaces any pause already stored for the domain, so the same call lengthens or shortens one.
  PauseRecord record{name, until_ms, at, std::string(trimmed)};
  const std::string key = Keyspace::domain_pause(name);
  const std::string value = record.encode();
  const auto audit = pending(note, at, name);
  auto written = co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, admin::AdminError>> {
        tr.set(key, value);
        write_note(tr, audit, value);
        co_return std::expected<void, admin::AdminError>{};
      },
      run_options(store_timeout_));
  MIRVAK_CO_TRY(std::move(written));
  co_return record;
}

Async<void> CellRegistry::resume_domain(std::string domain, std::optional<OperatorNote> note) const {
  auto clean = refuse_nul(domain);
  MIRVAK_CO_TRY(std::move(clean));
  const std::string name = normalise_domain(domain);
  const std::string key = Keyspace::domain_pause(name);
  // Nothing checks whether a pause was in force, so the note is written either way.
  const auto audit = pending(note, now(), name);
  co_return co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, admin::AdminError>> {
        tr.clear(key);
        // The empty record is how the audit trail shows a lifted pause.
        write_note(tr, audit, std::string());
        co_return std::expected<void, admin::AdminError>{};
      },
      run_options(store_timeout_));
}

Async<std::vector<AuditEntry>> CellRegistry::audit_trail(std::uint64_t limit) const {
  std::vector<AuditEntry> out;
  auto r = co_await page_prefix(db_, Keyspace::cell_audit_prefix(), 0, [&](const kv::KeyValue& kv) {
    if (auto entry = AuditEntry::decode(kv.value)) out.push_back(std::move(*entry));
    return true;
  }, store_timeout_);
  MIRVAK_CO_TRY(std::move(r));
  // Keys sort by time, so the newest entries are at the end. With 5 entries and a limit of 2 the
  // first 3 are erased, and the rest stay oldest first. A limit of 0 keeps them all.
  if (limit != 0 && out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  co_return out;
}

// ---- Routing -----------------------------------------------------------------------------

std::optional<StaleMap> CellRegistry::guard_local() const {
  // Decides from the shared fence state alone, without a store read, whether the map is too old to
  // vouch for local ownership. A limit of 0 turns the check off.
  const std::uint64_t limit = staleness_ms_;
  if (limit == 0) return std::nullopt;
  // Before the first update() or note_sync() there is nothing to judge by, so the local answer
  // stands.
  if (!fence_->known()) return std::nullopt;
  // Without peers there is no other cell the domain could have moved to.
  if (fence_->peers() == 0) return std::nullopt;
  const std::uint64_t last = fence_->last_sync_ms();
  // Peers exist but no sync was ever recorded: stale, with no age to report.
  if (last == 0) {
    core::metrics::CELL_ROUTE_STALE.inc();
    return StaleMap{std::nullopt, limit};
  }
  const std::uint64_t now_value = now();
  if (now_value == 0) return std::nullopt;
  // A sync time ahead of the clock counts as age 0; the plain subtraction would wrap and fence the
  // cell.
  const std::uint64_t age = now_value > last ? now_value - last : 0;
  // The limit itself is still fresh: with 60,000 ms, an age of 60,000 passes and 60,001 is stale.
  if (age <= limit) return std::nullopt;
  core::metrics::CELL_ROUTE_STALE.inc();
  return StaleMap{age, limit};
}

// Looks up the binding first and then follows one of three paths: no binding, bound to this cell,
// or bound to another. Store errors end the call and are never turned into a route.
Async<CellRoute> CellRegistry::route_for_domain(std::string domain) const {
  auto bound = co_await domain_binding(domain);
  auto binding = MIRVAK_CO_TRY(std::move(bound));
  if (!binding) {
    auto listed = co_await list_cells();
    auto cells = MIRVAK_CO_TRY(std::move(listed));
    // One other known cell is enough to answer RouteUnknown, since the domain may belong there.
    // Only a cell that knows no other takes an unbound domain as its own.
    for (const auto& c : cells)
      if (c.id != local_) co_return CellRoute{RouteUnknown{}};
    co_return CellRoute{RouteLocal{}};
  }
  if (binding->cell == local_) {
    // A failed read of the pause ends the call with the error: the domain
    // is never answered as writable because its pause could not be read.
    auto got = co_await read_key(db_, Keyspace::domain_pause(normalise_domain(domain)), store_timeout_);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (value) {
      // The pause ends exactly at until_ms. A pause record that does not decode is passed over.
      if (auto pause = PauseRecord::decode(*value); pause && now() < pause->until_ms)
        co_return CellRoute{RoutePaused{pause->until_ms}};
    }
    // Asked after the pause, so a domain that is both paused and stale is reported as paused.
    if (auto stale = guard_local()) co_return CellRoute{RouteStale{*stale}};
    co_return CellRoute{RouteLocal{}};
  }
  auto owner = co_await get_cell(binding->cell);
  auto cell = MIRVAK_CO_TRY(std::move(owner));
  // The domain is bound to a cell whose record is absent or unreadable, so there is nowhere to
  // send the caller.
  if (!cell) co_return CellRoute{RouteUnknown{}};
  // Only Down stops routing; a Draining cell is still answered as RouteRemote.
  if (cell->status == CellStatus::Down) co_return CellRoute{RouteOwnerDown{std::move(*cell)}};
  co_return CellRoute{RouteRemote{std::move(*cell)}};
}

// ---- Fencing --------------------------------------------------------------------------------

Async<std::optional<std::uint64_t>> CellRegistry::map_age_ms() const {
  auto got = co_await read_key(db_, Keyspace::cell_map_sync(), store_timeout_);
  auto value = MIRVAK_CO_TRY(std::move(got));
  if (!value) co_return std::optional<std::uint64_t>{};
  // A value that is not 8 bytes long is treated like a map that was never synced.
  auto at = decode_sync_time(*value);
  if (!at) co_return std::optional<std::uint64_t>{};
  const std::uint64_t now_value = now();
  co_return std::optional<std::uint64_t>{now_value > *at ? now_value - *at : 0};
}

Async<FenceReport> CellRegistry::audit_local_ownership(std::vector<std::string> domains) const {
  // Compares the given domains with the stored map, reports those bound to another cell, and
  // refreshes the fence state that guard_local reads.
  FenceReport report;
  auto listed = co_await list_cells();
  auto cells = MIRVAK_CO_TRY(std::move(listed));
  for (const auto& c : cells)
    if (c.id != local_) ++report.peers;
  auto aged = co_await map_age_ms();
  report.map_age_ms = MIRVAK_CO_TRY(std::move(aged));
  for (const auto& name : domains) {
    const std::string_view trimmed = core::trim_white_space(name);
    // Blank names are not looked up, though `checked` below counts them with the rest.
    if (trimmed.empty()) continue;
    const std::string looked_up = ascii_lower(trimmed);
    auto bound = co_await domain_binding(looked_up);
    auto binding = MIRVAK_CO_TRY(std::move(bound));
    // An unbound domain is not fenced; only a binding that names another cell is evidence against
    // local ownership.
    if (!binding || binding->cell == local_) continue;
    report.fenced.push_back({looked_up, binding->cell, binding->epoch});
  }
  std::optional<std::uint64_t> sync;
  if (report.map_age_ms) {
    const std::uint64_t now_value = now();
    // Works the sync time back from the age: at 10,000 with an age of 4,000 the map was synced at
    // 6,000.
    sync = now_value > *report.map_age_ms ? now_value - *report.map_age_ms : 0;
  }
  // Reached only when all the reads above succeeded, so a store error leaves the earlier fence
  // state in place.
  fence_->update(report.peers, sync);
  report.checked = domains.size();
  // A cell without peers has nothing to sync with, so a missing sync time is not reported for it.
  report.never_synced = report.peers > 0 && !report.map_age_ms;
  co_return report;
}

// ---- Merging ------------------------------------------------------------------------------------

Async<void> CellRegistry::merge_cell_record(CellRecord record) const {
  auto valid = validate_cell_id(record.id);
  MIRVAK_CO_TRY(std::move(valid));
  // Stamps the local time of the merge, not the time the sender wrote. There is no epoch to
  // compare, so the record merged last stays.
  record.updated_ms = now();
  const std::string key = Keyspace::cell_record(record.id);
  const std::string value = record.encode();
  co_return co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, admin::AdminError>> {
        tr.set(key, value);
        co_return std::expected<void, admin::AdminError>{};
      },
      run_options(store_timeout_));
}

// Unlike domain_binding, this returns tombstones too, so the caller has to look at `deleted`. The
// tenant id is used exactly as given.
Async<std::optional<Binding>> CellRegistry::binding(std::string tenant) const {
  auto got = co_await read_key(db_, Keyspace::cell_binding(tenant), store_timeout_);
  auto value = MIRVAK_CO_TRY(std::move(got));
  if (!value) co_return std::optional<Binding>{};
  auto b = Binding::decode(*value);
  if (!b) co_return std::optional<Binding>{};
  co_return std::optional<Binding>{std::move(*b)};
}

namespace {
// Writes `incoming` under `key` unless the stored binding's epoch is at
// least as high: an older (or equal) epoch never replaces a newer one.
asio::awaitable<std::expected<bool, admin::AdminError>> merge_by_epoch(const kv::Database& db, std::string key,
                                                                const Binding& incoming,
                                                                std::chrono::milliseconds timeout) {
  const std::string value = incoming.encode();
  co_return co_await db.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<bool, admin::AdminError>> {
        auto got = co_await tr.get(key);
        auto stored = MIRVAK_CO_TRY(std::move(got));
        if (stored) {
          // With epoch 4 stored, an incoming 4 is refused and a 5 is written. Tombstones follow
          // the same rule, so a late copy of an old binding cannot bring a deleted one back. A
          // stored value that does not decode is replaced.
          if (auto b = Binding::decode(*stored); b && b->epoch >= incoming.epoch) co_return false;
        }
        tr.set(key, value);
        co_return true;
      },
      run_options(timeout));
}
}  // namespace

Async<bool> CellRegistry::merge_binding(Binding b) const {
  co_return co_await merge_by_epoch(db_, Keyspace::cell_binding(b.tenant), b, store_timeout_);
}

Async<bool> CellRegistry::merge_domain_binding(Binding b) const {
  // Lower-cased so that domain_binding finds it under the key it builds; the stored value keeps
  // the name as it was sent.
  co_return co_await merge_by_epoch(db_, Keyspace::cell_domain(ascii_lower(b.tenant)), b, store_timeout_);
}

Async<void> CellRegistry::mark_map_synced() const {
  // Only the store is changed here. guard_local goes on using its earlier sync time until
  // note_sync() or audit_local_ownership() brings the fence state up to date.
  const std::string value = encode_sync_time(now());
  co_return co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, admin::AdminError>> {
        tr.set(Keyspace::cell_map_sync(), value);
        co_return std::expected<void, admin::AdminError>{};
      },
      run_options(store_timeout_));
}

// ---- Recipient digests -------------------------------------------------------------------------

Async<std::optional<RecipientDigest>> CellRegistry::recipient_digest(std::string cell) const {
  co_return co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<RecipientDigest>, admin::AdminError>> {
        // Runs in one transaction, so a digest replaced at the same moment cannot mix an old head
        // with new parts.
        auto got = co_await read_digest(tr, cell);
        auto d = MIRVAK_CO_TRY(std::move(got));
        co_return d;
      },
      run_options(store_timeout_));
}

Async<bool> CellRegistry::put_recipient_digest(RecipientDigest digest) const {
  // The id becomes part of the key, and a "/" in it would make the head look like a part.
  if (!validate_cell_id(digest.cell))
    co_return std::unexpected(admin::AdminError::invalid("recipient digest: bad cell id"));
  // A digest whose JSON fits one stored value is stored as that JSON. A
  // larger one is stored whole in parts (raw filter bytes) under a head
  // record, in the same transaction, rather than failing and leaving peers
  // with an ageing digest.
  std::string head = digest.encode();
  std::vector<std::string> parts;
  // The test is on the JSON, where base64 makes three bytes into four characters: a filter of
  // 75,000 bytes, about 37,500 addresses, already fills 100,000 characters and is split.
  if (head.size() > kMaxValue) {
    for (std::size_t at = 0; at < digest.bits.size(); at += kPartBytes)
      parts.push_back(digest.bits.substr(at, kPartBytes));
    head = encode_head(digest, parts.size());
  }
  const std::string key = Keyspace::cell_digest(digest.cell);
  const std::string part_prefix = digest_part_prefix(digest.cell);
  co_return co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<bool, admin::AdminError>> {
        auto got = co_await tr.get(key);
        auto stored = MIRVAK_CO_TRY(std::move(got));
        if (stored) {
          // DigestHead reads both stored forms. An equal build time is refused too, and the false
          // result says that nothing was written.
          if (auto h = core::from_json<DigestHead>(*stored); h && h->built_ms >= digest.built_ms) co_return false;
        }
        tr.set(key, head);
        // Has to come before the new parts are set, or it would erase them. It runs for a plain
        // digest as well: if 5 parts were replaced by 3 without it, parts 3 and 4 would remain and
        // read_digest would reject the digest for its count.
        tr.clear_range(part_prefix, prefix_end(part_prefix));
        for (std::size_t i = 0; i < parts.size(); ++i) tr.set(digest_part_key(digest.cell, i), parts[i]);
        co_return true;
      },
      run_options(store_timeout_));
}

Async<RecipientDigest> CellRegistry::rebuild_recipient_digest() const {
  std::vector<std::string> addresses;
  const std::uint64_t cap = digest_scan_cap_;
  // The index is read page by page: a large index would not fit one
  // transaction's time limit.
  auto r = co_await page_prefix(db_, Keyspace::prov_addr_prefix(), cap, [&](const kv::KeyValue& kv) {
    // The address is whatever follows the last NUL in the key; a key without one holds no address
    // and is passed over.
    const auto nul = kv.key.rfind('\0');
    if (nul == std::string::npos) return true;
    std::string address = kv.key.substr(nul + 1);
    if (!core::is_valid_utf8(address)) return true;
    addresses.push_back(std::move(address));
    return true;
  }, store_timeout_);
  MIRVAK_CO_TRY(std::move(r));
  if (addresses.size() >= cap)
    co_return std::unexpected(admin::AdminError::invalid(
        "address index reached the " + std::to_string(cap) +
        " scan cap; refusing to publish a digest that would omit real addresses and refuse their mail"));
  auto digest = RecipientDigest::build(local_, addresses, now());
  // A stored digest that is as new or newer makes this a successful call that writes nothing, and
  // the digest just built is returned all the same.
  auto put = co_await put_recipient_digest(digest);
  MIRVAK_CO_TRY(std::move(put));
  co_return digest;
}

}  // namespace mirvak::cells
