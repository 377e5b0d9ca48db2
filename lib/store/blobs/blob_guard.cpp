// Object deletion against new holders: the collector's mark and epoch, the
// holder's claim and its check in the reference transaction (blob_gc.hpp),
// and the digest of large bodies on a pool thread (blob.hpp).
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
// once their allocation and release are inlined into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/bytes.hpp"
#include "core/awaitable_ops.hpp"
#include "core/crypto.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "kv/database.hpp"
#include "net/blocking.hpp"
#include "store/blobs/blob_gc.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

namespace mirvak::store {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

// ---- Digests off the runtime threads ------------------------------------------

namespace {

// Below this size hashing costs less than the hop to a pool thread.
constexpr std::size_t kInlineDigestMax = 64 * 1024;

// Shared by every caller on the runtime, and ended with it.
net::BlockingPool& digest_pool(const asio::any_io_executor& ex) { return net::named_pool(ex, "blob digest", 4); }

}  // namespace

awaitable<BlobId> digest_blob(std::string_view bytes) {
  if (bytes.size() <= kInlineDigestMax) co_return BlobId::for_bytes(bytes);
  auto& pool = digest_pool(co_await asio::this_coro::executor);
  co_return co_await net::run_blocking(pool, [bytes] { return BlobId::for_bytes(bytes); });
}

awaitable<void> digest_update(core::Sha256& digest, std::string_view bytes) {
  if (bytes.size() <= kInlineDigestMax) {
    digest.update(bytes);
    co_return;
  }
  auto& pool = digest_pool(co_await asio::this_coro::executor);
  co_await net::run_blocking(pool, [&digest, bytes] { digest.update(bytes); });
}

// ---- Piece digests --------------------------------------------------------------

bool BlobPieces::consistent() const {
  if (piece_size == 0) return false;
  const std::uint64_t count = size / piece_size + (size % piece_size != 0 ? 1 : 0);
  return digests.size() == count;
}

std::uint64_t piece_size_for(std::uint64_t size) {
  std::uint64_t piece = std::uint64_t{256} << 10;
  while (size / piece + (size % piece != 0 ? 1 : 0) > 128) piece *= 2;
  return piece;
}

namespace {

// The digests of pieces [first, last) of `bytes` into `out`.
void digest_range(std::string_view bytes, std::uint64_t piece, std::size_t first, std::size_t last,
                  std::vector<BlobId>& out) {
  for (std::size_t i = first; i < last; ++i)
    out[i] = BlobId::for_bytes(bytes.substr(static_cast<std::size_t>(i * piece), static_cast<std::size_t>(piece)));
}

BlobPieces empty_pieces(std::string_view bytes) {
  BlobPieces p;
  p.size = bytes.size();
  p.piece_size = piece_size_for(p.size);
  p.digests.resize(static_cast<std::size_t>(p.size / p.piece_size + (p.size % p.piece_size != 0 ? 1 : 0)));
  return p;
}

}  // namespace

BlobPieces pieces_of(std::string_view bytes) {
  BlobPieces p = empty_pieces(bytes);
  digest_range(bytes, p.piece_size, 0, p.digests.size(), p.digests);
  return p;
}

awaitable<BlobPieces> digest_pieces(std::string_view bytes) {
  if (bytes.size() <= kInlineDigestMax) co_return pieces_of(bytes);
  using namespace mirvak::core::awaitable_ops;
  BlobPieces p = empty_pieces(bytes);
  auto& pool = digest_pool(co_await asio::this_coro::executor);
  const std::size_t n = p.digests.size(), half = n / 2;
  const std::uint64_t piece = p.piece_size;
  if (half == 0) {
    co_await net::run_blocking(pool, [&] { digest_range(bytes, piece, 0, n, p.digests); });
    co_return p;
  }
  // Distinct elements of the vector, so that the halves never share one.
  co_await (net::run_blocking(pool, [&] { digest_range(bytes, piece, 0, half, p.digests); }) &&
            net::run_blocking(pool, [&] { digest_range(bytes, piece, half, n, p.digests); }));
  co_return p;
}

// ---- Spools kept in memory -------------------------------------------------------

namespace {

// The default spool: the pieces gathered in memory, put whole at publish.
class MemorySpool final : public BlobSpool {
 public:
  explicit MemorySpool(BlobStore& blobs) : blobs_(blobs) {}

  awaitable<std::expected<void, StoreError>> write(std::string_view piece) override {
    body_ += piece;
    co_return std::expected<void, StoreError>{};
  }
  awaitable<std::expected<BlobId, StoreError>> finish() override { co_return co_await digest_blob(body_); }
  awaitable<std::expected<void, StoreError>> publish() override {
    auto put = co_await blobs_.put(body_);
    if (!put) co_return std::unexpected(std::move(put).error());
    co_return std::expected<void, StoreError>{};
  }

 private:
  BlobStore& blobs_;
  std::string body_;
};

}  // namespace

std::unique_ptr<BlobSpool> BlobStore::spool() { return std::make_unique<MemorySpool>(*this); }

namespace {

class MemoryReader final : public BlobReader {
 public:
  explicit MemoryReader(std::string body) : size_(body.size()), body_(std::move(body)) {}
  std::uint64_t size() const override { return size_; }
  awaitable<std::expected<std::string, StoreError>> next() override {
    // The whole body at once: it is in memory already.
    co_return std::exchange(body_, std::string());
  }

 private:
  std::uint64_t size_;
  std::string body_;
};

}  // namespace

std::unique_ptr<BlobReader> memory_blob_reader(std::string body) {
  return std::make_unique<MemoryReader>(std::move(body));
}

awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> BlobStore::open(BlobId id) {
  auto body = co_await get(id);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return memory_blob_reader(std::move(*body));
}

awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> BlobStore::stream(BlobId id) {
  co_return co_await open(id);
}

awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> BlobStore::stream_pieces(BlobId id, BlobPieces) {
  co_return co_await stream(id);
}

awaitable<SpoolSweepReport> BlobStore::sweep_spool(std::int64_t) { co_return SpoolSweepReport{}; }

// ---- Deletion marks --------------------------------------------------------------

namespace {

// The mark's expiry (milliseconds), or none when it is unreadable.
std::optional<std::int64_t> mark_expiry(const std::string& value) {
  auto v = core::get_be64(value);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

bool in_progress(const std::optional<std::string>& mark, std::int64_t now_ms) {
  if (!mark) return false;
  auto expiry = mark_expiry(*mark);
  return expiry && *expiry > now_ms;
}

awaitable<void> sleep_ms(std::int64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

awaitable<std::expected<BlobClaim, StoreError>> claim_object(const kv::Database& db, BlobId id) {
  // Every body stored goes through here before it is written: while the
  // store refuses writes (a full disk) the holder's reference could not be
  // committed, and the body would take the space the store keeps free.
  if (auto refusing = db.refusing_writes()) co_return std::unexpected(StoreError(*refusing));
  const std::string mark_key = Keyspace::blob_deleting(id.bytes());
  const std::string epoch_key = Keyspace::blob_epoch(id.bytes());
  const std::vector<std::string> keys{mark_key, epoch_key};
  const core::MonoTime start = core::mono_now();
  std::int64_t pause = 10;
  for (;;) {
    bool busy = false;
    auto claim = co_await db.run(
        [&](kv::Transaction& tr) -> awaitable<std::expected<BlobClaim, StoreError>> {
          busy = false;
          auto got = co_await tr.get_many(keys);
          if (!got) co_return std::unexpected(StoreError(got.error()));
          if (in_progress((*got)[0], core::now_ms())) {
            busy = true;
            co_return BlobClaim{id, std::nullopt};
          }
          co_return BlobClaim{id, std::move((*got)[1])};
        });
    if (!claim || !busy) co_return claim;
    if (core::elapsed_ms(start) >= kBlobClaimWaitMs)
      co_return std::unexpected(StoreError::blob("object deletion in progress; try again"));
    co_await sleep_ms(pause);
    pause = std::min<std::int64_t>(pause * 2, 250);
  }
}

awaitable<std::expected<BlobClaim, StoreError>> store_object(
    const kv::Database& db, BlobStore& blobs, BlobId id, std::shared_ptr<const std::string> bytes) {
  auto claim = co_await claim_object(db, id);
  if (!claim) co_return claim;
  auto put = co_await blobs.put(*bytes);
  if (!put) co_return std::unexpected(std::move(put).error());
  co_return claim;
}

awaitable<std::expected<BlobClaim, StoreError>> store_spooled_object(const kv::Database& db, BlobSpool& spool,
                                                                     BlobId id) {
  auto claim = co_await claim_object(db, id);
  if (!claim) co_return claim;
  auto published = co_await spool.publish();
  if (!published) co_return std::unexpected(std::move(published).error());
  co_return claim;
}

awaitable<kv::Result<std::vector<BlobId>>> hold_objects_in_txn(kv::Transaction& tr,
                                                               const std::vector<BlobClaim>& claims) {
  std::vector<BlobId> moved;
  if (claims.empty()) co_return moved;
  std::vector<std::string> keys;
  keys.reserve(claims.size());
  for (const BlobClaim& c : claims) keys.push_back(Keyspace::blob_epoch(c.id.bytes()));
  auto got = co_await tr.get_many(std::move(keys));
  if (!got) co_return std::unexpected(std::move(got).error());
  for (std::size_t i = 0; i < claims.size(); ++i)
    if ((*got)[i] != claims[i].epoch) moved.push_back(claims[i].id);
  if (moved.empty())
    for (const BlobClaim& c : claims) tr.set(Keyspace::blob_object(c.id.bytes()), "");
  co_return moved;
}

awaitable<ObjectDeletion> delete_unheld_object(const kv::Database& db, BlobStore& blobs, BlobId id,
                                               std::string* error) {
  const std::string counter_key = Keyspace::blob(id.bytes());
  const std::string mark_key = Keyspace::blob_deleting(id.bytes());
  const std::string epoch_key = Keyspace::blob_epoch(id.bytes());
  const std::vector<std::string> keys{counter_key, mark_key};
  std::string mark;
  auto marked = co_await db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<ObjectDeletion, StoreError>> {
        auto got = co_await tr.get_many(keys);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        const auto& counter = (*got)[0];
        if (counter && core::le_counter(*counter) != 0) co_return ObjectDeletion::Held;
        const std::int64_t now = core::now_ms();
        if (in_progress((*got)[1], now)) co_return ObjectDeletion::Busy;
        mark = core::be64(static_cast<std::uint64_t>(now + kBlobDeleteLeaseMs));
        mark += core::random_bytes(16);
        tr.set(mark_key, mark);
        tr.atomic_add(epoch_key, std::int64_t{1});
        co_return ObjectDeletion::Deleted;
      });
  const core::MonoTime marked_at = core::mono_now();
  if (!marked) {
    if (error) *error = marked.error().to_string();
    co_return ObjectDeletion::Failed;
  }
  if (*marked != ObjectDeletion::Deleted) co_return *marked;

  ObjectDeletion outcome = ObjectDeletion::Deleted;
  // A delete issued late could outlast the lease, after which holders no
  // longer wait for it: give it up instead.
  if (core::elapsed_ms(marked_at) >= kBlobDeleteStartMs) {
    if (error) *error = "deletion not started within its lease";
    outcome = ObjectDeletion::Failed;
  } else {
    auto deleted = co_await blobs.delete_object(id);
    if (!deleted) {
      // The object store may still carry out a delete that failed here (a
      // time-out): the mark stays until its lease ends, so holders wait.
      if (error) *error = deleted.error().to_string();
      co_return ObjectDeletion::Failed;
    }
  }
  // Only our own mark goes: a later collector's stays.
  auto unmarked = co_await db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
        auto got = co_await tr.get(mark_key);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        if (*got == mark) tr.clear(mark_key);
        co_return std::expected<void, StoreError>{};
      });
  // A mark left behind only makes holders wait until its lease ends.
  (void)unmarked;
  co_return outcome;
}

// ---- The collection sweep ----------------------------------------------------------

void queue_blob_gc_in_txn(kv::Transaction& tr, std::uint64_t due, BlobId id) {
  tr.set(Keyspace::blob_gc(due, id.bytes()), "");
  tr.set(Keyspace::blob_gc_latest(id.bytes()), core::be64(due));
}

namespace {

enum class SweepStep { Gone, Kept, Busy, Marked };

// Clears the entry, and the latest record while it names this entry.
void clear_entry(kv::Transaction& tr, const std::string& entry_key, const std::string& latest_key,
                 const std::optional<std::string>& latest, std::uint64_t due) {
  tr.clear(entry_key);
  if (latest && core::get_be64(*latest) == due) tr.clear(latest_key);
}

// One due entry: decided in one transaction, then the delete outside it.
awaitable<void> sweep_entry(const kv::Database& db, BlobStore& blobs, std::uint64_t due, BlobId id, BlobSweep& out) {
  const std::string entry_key = Keyspace::blob_gc(due, id.bytes());
  const std::string counter_key = Keyspace::blob(id.bytes());
  const std::string latest_key = Keyspace::blob_gc_latest(id.bytes());
  const std::string mark_key = Keyspace::blob_deleting(id.bytes());
  const std::string epoch_key = Keyspace::blob_epoch(id.bytes());
  const std::vector<std::string> keys{entry_key, counter_key, latest_key, mark_key};
  std::string mark;
  auto decided = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<SweepStep, StoreError>> {
    auto got = co_await tr.get_many(keys);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    const auto& [entry, counter, latest, held_mark] = std::tie((*got)[0], (*got)[1], (*got)[2], (*got)[3]);
    if (!entry) co_return SweepStep::Gone;
    // Released again after this entry was written: the later entry's
    // grace holds the object.
    if (latest) {
      auto last = core::get_be64(*latest);
      if (last && *last != due) {
        tr.clear(entry_key);
        co_return SweepStep::Kept;
      }
    }
    if (counter && core::le_counter(*counter) != 0) {
      clear_entry(tr, entry_key, latest_key, latest, due);
      co_return SweepStep::Kept;
    }
    const std::int64_t now = core::now_ms();
    if (in_progress(held_mark, now)) co_return SweepStep::Busy;
    mark = core::be64(static_cast<std::uint64_t>(now + kBlobDeleteLeaseMs));
    mark += core::random_bytes(16);
    tr.set(mark_key, mark);
    tr.atomic_add(epoch_key, std::int64_t{1});
    co_return SweepStep::Marked;
  });
  const core::MonoTime marked_at = core::mono_now();
  if (!decided) {
    ++out.left;
    out.error = decided.error().to_string();
    co_return;
  }
  switch (*decided) {
    case SweepStep::Gone: co_return;
    case SweepStep::Kept: ++out.kept; co_return;
    case SweepStep::Busy: ++out.left; co_return;
    case SweepStep::Marked: break;
  }
  // A delete issued late could outlast the lease, after which holders no
  // longer wait for it: give it up (the entry stays for the next sweep).
  if (core::elapsed_ms(marked_at) >= kBlobDeleteStartMs) {
    ++out.left;
    out.error = "deletion not started within its lease";
    co_return;
  }
  auto deleted = co_await blobs.delete_object(id);
  if (!deleted) {
    // The object store may still carry out a delete that failed here: the
    // mark stays until its lease ends, and the entry for the next sweep.
    ++out.left;
    out.error = deleted.error().to_string();
    co_return;
  }
  auto cleared = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    std::vector<std::string> ks{mark_key, latest_key};
    auto got = co_await tr.get_many(std::move(ks));
    if (!got) co_return std::unexpected(StoreError(got.error()));
    if ((*got)[0] == mark) tr.clear(mark_key);
    clear_entry(tr, entry_key, latest_key, (*got)[1], due);
    co_return std::expected<void, StoreError>{};
  });
  ++out.deleted;
  core::metrics::BLOB_GC_DELETED.inc();
  // An entry left behind is swept again: the object is gone, so the next
  // sweep's delete finds nothing and clears it.
  if (!cleared) out.error = cleared.error().to_string();
}

}  // namespace

awaitable<std::expected<BlobSweep, StoreError>> sweep_blob_gc(const kv::Database& db, BlobStore& blobs,
                                                             std::uint64_t now, std::uint64_t limit) {
  BlobSweep out;
  const std::string prefix = Keyspace::blob_gc_prefix();
  std::string begin = prefix;
  const std::string end = Keyspace::blob_gc_due_end(now);
  std::uint64_t seen = 0;
  while (seen < limit) {
    const std::size_t page = static_cast<std::size_t>(std::min<std::uint64_t>(limit - seen, 1000));
    auto batch = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<kv::RangeResult, StoreError>> {
      auto range = co_await tr.get_range(begin, end, page, false, /*snapshot=*/true);
      if (!range) co_return std::unexpected(StoreError(range.error()));
      co_return std::move(*range);
    });
    if (!batch) co_return std::unexpected(std::move(batch).error());
    for (const auto& row : batch->rows) {
      ++seen;
      // "blobgc" 00, due (8 bytes), 00, the 32 raw bytes of the id.
      const std::string_view rest = std::string_view(row.key).substr(prefix.size());
      auto due = core::get_be64(rest.substr(0, 8));
      auto id = rest.size() == 8 + 1 + BlobId::kSize && rest[8] == '\0' ? BlobId::from_raw(rest.substr(9))
                                                                          : std::nullopt;
      if (!due || !id) continue;  // not written by this system: left alone
      co_await sweep_entry(db, blobs, *due, *id, out);
    }
    if (!batch->more) co_return out;
    if (batch->rows.empty()) break;
    begin = batch->rows.back().key;
    begin.push_back('\0');
  }
  out.more = true;
  co_return out;
}

}  // namespace mirvak::store
