// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/links.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include "store/blobs/blob_gc.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::links {

namespace asio = boost::asio;
using store::Keyspace;
using store::StoreError;

// ---- JSON forms -------------------------------------------------------------

void json_fields(core::JsonFields& f, AvVerdict& v) {
  f.required("state", v.state);
  f.optional("signature", v.signature);
  f.required("engine", v.engine);
  f.optional("signatures", v.signatures);
  f.required("scanned_ms", v.scanned_ms);
}

void write_json(core::JsonWriter& w, const AvVerdict& v) {
  w.begin_object();
  w.member("state", v.state);
  w.member("signature", v.signature);
  w.member("engine", v.engine);
  w.member("signatures", v.signatures);
  w.member("scanned_ms", v.scanned_ms);
  w.end_object();
}

void json_fields(core::JsonFields& f, LinkPieces& p) {
  f.required("size", p.size);
  f.required("sha256", p.sha256);
}

void write_json(core::JsonWriter& w, const LinkPieces& p) {
  w.begin_object();
  w.member("size", p.size);
  w.member("sha256", p.sha256);
  w.end_object();
}

// The order of these calls is part of the stored format, because in the positional form a field is
// found by its place. A new field must go at the end, be optional, and raise the 17 in
// parse_record.
void json_fields(core::JsonFields& f, LinkRecord& r) {
  f.allow_positional();
  f.required("tenant", r.tenant);
  f.required("owner", r.owner);
  f.required("blob_sha_hex", r.blob_sha_hex);
  f.required("filename", r.filename);
  f.required("content_type", r.content_type);
  f.required("size", r.size);
  f.required("created_ms", r.created_ms);
  f.required("expires_ms", r.expires_ms);
  f.required("revoked", r.revoked);
  f.optional("revoked_ms", r.revoked_ms);
  f.optional("reclaimed_ms", r.reclaimed_ms);
  f.required("expiry_notified", r.expiry_notified);
  f.required("downloads", r.downloads);
  f.optional("max_downloads", r.max_downloads);
  f.optional("av", r.av);
  f.optional("password_phc", r.password_phc);
  f.optional("pieces", r.pieces);
}

// Writes the object form, with the same names that json_fields reads. The two lists must change
// together, or a record written here will not read back whole.
void write_json(core::JsonWriter& w, const LinkRecord& r) {
  w.begin_object();
  w.member("tenant", r.tenant);
  w.member("owner", r.owner);
  w.member("blob_sha_hex", r.blob_sha_hex);
  w.member("filename", r.filename);
  w.member("content_type", r.content_type);
  w.member("size", r.size);
  w.member("created_ms", r.created_ms);
  w.member("expires_ms", r.expires_ms);
  w.member("revoked", r.revoked);
  w.member("revoked_ms", r.revoked_ms);
  w.member("reclaimed_ms", r.reclaimed_ms);
  w.member("expiry_notified", r.expiry_notified);
  w.member("downloads", r.downloads);
  w.member("max_downloads", r.max_downloads);
  w.member("av", r.av);
  w.member("password_phc", r.password_phc);
  w.member("pieces", r.pieces);
  w.end_object();
}

void write_json(core::JsonWriter& w, const AuditRow& r) {
  w.begin_object();
  w.member("at_ms", r.at_ms);
  w.member("peer", r.peer);
  w.member("user_agent", r.user_agent);
  w.member("outcome", r.outcome);
  w.member("bytes", r.bytes);
  w.end_object();
}

std::string to_json(const LinkRecord& record) { return core::to_json(record); }
std::string to_json(const AuditRow& row) { return core::to_json(row); }

// Reads either stored form of a record, an object or an array, and gives none for text that fits
// neither. The first character that is not blank decides which.
std::optional<LinkRecord> parse_record(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    // The positional form may stop before "av", "password_phc" or
    // "pieces": fill the missing tail with nulls so that every element is
    // declared.
    auto dom = core::parse_json_strict(text);
    if (!dom || !dom->is_array()) return std::nullopt;
    auto& a = dom->as_array();
    // 14 elements reach up to "max_downloads", and 17 are all the fields. An array of 15, which
    // has "av", gets two nulls.
    if (a.size() < 14 || a.size() > 17) return std::nullopt;
    while (a.size() < 17) a.emplace_back(nullptr);
    // The padded array goes back to text so that the same field declarations read both forms.
    auto r = core::from_json<LinkRecord>(boost::json::serialize(*dom));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  auto r = core::from_json<LinkRecord>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Keeps the piece size and the digests as hex. The total size is left out because the record has
// it already; blob_pieces puts it back.
LinkPieces link_pieces(const store::BlobPieces& pieces) {
  LinkPieces out;
  out.size = pieces.piece_size;
  out.sha256.reserve(pieces.digests.size());
  for (const auto& d : pieces.digests) out.sha256.push_back(d.hex());
  return out;
}

// The inverse of link_pieces. One unreadable digest, an empty list, or sizes that do not agree
// give none for the whole, so a caller does not get a partial list.
std::optional<store::BlobPieces> blob_pieces(const LinkRecord& record) {
  if (!record.pieces) return std::nullopt;
  store::BlobPieces out;
  out.size = record.size;
  out.piece_size = record.pieces->size;
  out.digests.reserve(record.pieces->sha256.size());
  for (const auto& h : record.pieces->sha256) {
    auto d = store::BlobId::from_hex(h);
    if (!d) return std::nullopt;
    out.digests.push_back(*d);
  }
  if (!out.consistent() || out.digests.empty()) return std::nullopt;
  return out;
}

AvVerdict AvVerdict::clean(std::string engine, std::optional<std::uint64_t> signatures, std::int64_t scanned_ms) {
  return AvVerdict{"clean", std::nullopt, std::move(engine), signatures, scanned_ms};
}
// Together with the factory above this ties the state text to the signature: "infected" carries
// one and "clean" has none.
AvVerdict AvVerdict::infected(std::string signature, std::string engine, std::optional<std::uint64_t> signatures,
                              std::int64_t scanned_ms) {
  return AvVerdict{"infected", std::move(signature), std::move(engine), signatures, scanned_ms};
}

LinkRecord new_record(std::string tenant, std::string owner, std::string blob_sha_hex, std::string filename,
                      std::string content_type, std::uint64_t size, std::int64_t ttl_secs) {
  LinkRecord r;
  r.tenant = std::move(tenant);
  r.owner = std::move(owner);
  r.blob_sha_hex = std::move(blob_sha_hex);
  r.filename = std::move(filename);
  r.content_type = std::move(content_type);
  r.size = size;
  r.created_ms = now_ms();
  // The lifetime is held between a minute and 365 days, so a ttl of 0 or less gives a link that
  // lives 60000 ms. Clamping before the multiplication also keeps a huge ttl from overflowing.
  r.expires_ms = r.created_ms + std::clamp<std::int64_t>(ttl_secs, 60, 31536000) * 1000;
  return r;
}

std::string_view state_name(LinkState state) {
  switch (state) {
    case LinkState::Live: return "live";
    case LinkState::Expired: return "expired";
    case LinkState::Revoked: return "revoked";
    case LinkState::Exhausted: return "exhausted";
    case LinkState::Reclaimed: return "reclaimed";
  }
  return "live";
}

// The order of the tests decides which reason is told when several hold: a revoked link that has
// also expired is Revoked, and Reclaimed shows only when none of the others applies.
LinkState state_at(const LinkRecord& r, std::int64_t now) {
  if (r.revoked) return LinkState::Revoked;
  // A limit of 3 is used up once downloads is 3. A limit of 0 is used up from the start.
  if (r.max_downloads && r.downloads >= *r.max_downloads) return LinkState::Exhausted;
  // The expiry millisecond itself already counts as expired.
  if (now >= r.expires_ms) return LinkState::Expired;
  if (r.reclaimed_ms) return LinkState::Reclaimed;
  return LinkState::Live;
}

// ---- Tokens -------------------------------------------------------------------

Token Token::from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  // Long division of the 128-bit big-endian number by 31, one digit a pass.
  std::array<std::uint8_t, 16> v = bytes;
  auto is_zero = [&] {
    for (auto b : v)
      if (b) return false;
    return true;
  };
  std::string text;
  // Runs at least once, so the number zero still gives a digit.
  do {
    unsigned rem = 0;
    for (auto& b : v) {
      // rem is at most 30, so cur is at most 30 * 256 + 255 = 7935 and the quotient at most 255,
      // which fits back into the byte.
      const unsigned cur = rem * 256 + b;
      b = static_cast<std::uint8_t>(cur / 31);
      rem = cur % 31;
    }
    // The lowest digit comes first. For the number 32 the first pass leaves quotient 1 and
    // remainder 1, the second quotient 0 and remainder 1, so the text is kAlphabet[1] twice and
    // then 24 times "a".
    text.push_back(kAlphabet[rem]);
  } while (!is_zero());
  while (text.size() < 26) text.push_back('a');
  // 31 to the power 26 is more than 2 to the power 128, so 26 digits hold any input and each token
  // made here has the same length.
  return Token(std::move(text));
}

Token Token::generate() {
  const std::string raw = core::random_bytes(16);
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(raw[i]);
  return from_bytes(bytes);
}

// Forgiving about how a token was typed or copied: case is folded and other characters are
// skipped, so "ABCD-efgh 1234-5678" is read as "abcdefgh12345678", which just reaches the minimum
// of 16. Membership in kAlphabet is not tested; a wrong token simply hashes to an id with no
// record.
std::optional<Token> Token::parse(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // Stops at 64 kept characters, which bounds the text that is hashed. What follows is ignored,
    // not refused.
    if (kept.size() >= 64) break;
    if (c >= 'A' && c <= 'Z') kept.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept.push_back(c);
  }
  if (kept.size() < 16) return std::nullopt;
  return Token(std::move(kept));
}

// The record is keyed by this digest, so the store's key does not reveal the token. The label is
// part of the hashed text: changing it, or the folding in parse, would make existing links
// impossible to find.
LinkId Token::hash() const {
  const std::string digest = core::sha256(std::string(kTokenLabel) + text_);
  LinkId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(digest[i]);
  return id;
}

// ---- Small helpers ----------------------------------------------------------------

std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock before 1970 gives 0, since these times are cast to unsigned when keys are built.
  return ms < 0 ? 0 : ms;
}

std::string iso8601(std::int64_t ms) {
  std::int64_t days = ms / 86400000;
  std::int64_t rem = ms % 86400000;
  // Division rounds towards zero, so times before 1970 are moved to the day below: -1 ms becomes
  // day -1 with 86399999 ms left, which prints as 1969-12-31T23:59:59Z. Fractions of a second are
  // dropped.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  const core::CivilDate c = core::civil_from_days(days);
  const std::int64_t secs = rem / 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

std::optional<LinkId> hex32(std::string_view text) {
  // Exactly 64 digits are asked for, so a shortened id is refused instead of being padded.
  if (text.size() != 64) return std::nullopt;
  auto raw = core::hex_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  LinkId id{};
  for (std::size_t i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>((*raw)[i]);
  return id;
}

std::string hex(const LinkId& id) {
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

std::string LinkError::to_string() const {
  switch (kind_) {
    case Kind::Store: return "store: " + text_;
    case Kind::NotFound: return "no such link";
    case Kind::Malformed: return "malformed link record";
  }
  return "malformed link record";
}

// ---- The link store -----------------------------------------------------------------

namespace {

template <class T>
using Txn = asio::awaitable<std::expected<T, StoreError>>;

}  // namespace

// Stores the record under its hash and an index row under its owner in one transaction.
// remove_account_links finds links through the row, so a record without one would be left behind
// there. An existing record with the same id is not looked for and would be replaced.
asio::awaitable<std::expected<void, LinkError>> Links::create(LinkRecord record, LinkId id) const {
  const std::string value = to_json(record);
  const std::string link_key = Keyspace::download_link(id);
  const std::string row_key =
      Keyspace::account_link(record.tenant, record.owner, static_cast<std::uint64_t>(record.created_ms), id);
  auto done = co_await store_.db().run([&](kv::Transaction& tr) -> Txn<void> {
    tr.set(link_key, value);
    // The value is empty because the key itself carries owner, time and id.
    tr.set(row_key, "");
    co_return std::expected<void, StoreError>{};
  });
  if (!done) co_return std::unexpected(LinkError::store(done.error()));
  co_return std::expected<void, LinkError>{};
}

// Tells a store failure, a missing record and an unreadable one apart. The state is not checked:
// revoked and expired links are returned too, and the caller must ask state_at.
asio::awaitable<std::expected<LinkRecord, LinkError>> Links::get_by_hash(LinkId id) const {
  const std::string key = Keyspace::download_link(id);
  auto value = co_await store_.db().run([&](kv::Transaction& tr) -> Txn<std::optional<std::string>> {
    auto got = co_await tr.get(key);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    co_return std::move(*got);
  });
  if (!value) co_return std::unexpected(LinkError::store(value.error()));
  if (!*value) co_return std::unexpected(LinkError::not_found());
  auto record = parse_record(**value);
  if (!record) co_return std::unexpected(LinkError::malformed());
  co_return std::move(*record);
}

namespace {

// One read-modify-write of a record: `change` returns whether to write.
template <class Change>
asio::awaitable<std::expected<bool, StoreError>> rewrite(const store::Store& st, LinkId id, Change change) {
  // The read and the write share one transaction, so `change` decides on the value that is
  // replaced. False covers three cases: no record, an unreadable one, or a change that declined.
  const std::string key = Keyspace::download_link(id);
  co_return co_await st.db().run([&](kv::Transaction& tr) -> Txn<bool> {
    auto got = co_await tr.get(key);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    if (!*got) co_return false;
    auto record = parse_record(**got);
    if (!record) co_return false;
    // `change` must not rely on running just once, since it belongs to the transaction's body.
    if (!change(*record)) co_return false;
    // Written in the object form, so a record read from the positional form is converted by its
    // first change.
    tr.set(key, to_json(*record));
    co_return true;
  });
}

}  // namespace

asio::awaitable<std::expected<bool, StoreError>> Links::revoke(LinkId id, std::int64_t at_ms) const {
  co_return co_await rewrite(store_, id, [at_ms](LinkRecord& r) {
    // The first revocation keeps its time; a second one writes nothing and gives false.
    if (r.revoked) return false;
    r.revoked = true;
    r.revoked_ms = at_ms;
    return true;
  });
}

asio::awaitable<std::expected<void, StoreError>> Links::record_av(LinkId id, AvVerdict verdict) const {
  auto done = co_await rewrite(store_, id, [&verdict](LinkRecord& r) {
    // Copied, not moved, so that the verdict is still there if the transaction's body runs again.
    r.av = verdict;
    return true;
  });
  // Whether a record was written is not passed on: a verdict for a link that is gone counts as
  // success.
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, StoreError>{};
}

// True goes to the caller that set the flag, so a notice is sent once even when several ask. The
// flag is set before the notice goes out, so one that fails afterwards cannot be claimed again.
asio::awaitable<std::expected<bool, StoreError>> Links::claim_expiry_notice(LinkId id) const {
  co_return co_await rewrite(store_, id, [](LinkRecord& r) {
    if (r.expiry_notified) return false;
    r.expiry_notified = true;
    return true;
  });
}

namespace {

// Sets the audit row under the first free sequence number 0..64 of its
// millisecond (none left: the row is dropped).
asio::awaitable<kv::Result<void>> put_audit_row(kv::Transaction& tr, const LinkRecord& link, LinkId id,
                                                const AuditRow& row, const std::string& value) {
  for (std::uint32_t seq = 0; seq <= 64; ++seq) {
    const std::string key =
        Keyspace::download_audit(link.tenant, link.owner, id, static_cast<std::uint64_t>(row.at_ms), seq);
    auto got = co_await tr.get(key);
    if (!got) co_return std::unexpected(std::move(got).error());
    // The place is taken by another row of the same link and millisecond, so the next number is
    // tried. Up to 65 rows fit.
    if (*got) continue;
    tr.set(key, value);
    break;
  }
  // Reached as success even when no number was free, so a full millisecond does not make a
  // download fail.
  co_return kv::Result<void>{};
}

}  // namespace

asio::awaitable<std::expected<Claim, StoreError>> Links::claim_download(LinkId id, std::int64_t now) const {
  co_return co_await claim(id, now, nullptr);
}

asio::awaitable<std::expected<Claim, StoreError>> Links::claim_download(LinkId id, std::int64_t now,
                                                                        AuditRow served) const {
  // served lives in this coroutine's frame until claim has finished, which keeps the pointer
  // valid.
  co_return co_await claim(id, now, &served);
}

// Checks the state and counts the download in one transaction, so the limit holds when several
// downloads start together. A missing or unreadable record gives a default Claim, and a link that
// is not live gives Refused with its state and writes nothing.
asio::awaitable<std::expected<Claim, StoreError>> Links::claim(LinkId id, std::int64_t now,
                                                               const AuditRow* served) const {
  const std::string key = Keyspace::download_link(id);
  const std::string row_value = served ? to_json(*served) : std::string();
  co_return co_await store_.db().run([&](kv::Transaction& tr) -> Txn<Claim> {
    auto got = co_await tr.get(key);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    if (!*got) co_return Claim{};
    auto record = parse_record(**got);
    if (!record) co_return Claim{};
    const LinkState state = state_at(*record, now);
    if (state != LinkState::Live) co_return Claim{Claim::Kind::Refused, record->downloads, state};
    // With a limit of 3 and 2 downloads so far, the link is still live, the count becomes 3, and
    // the next claim is refused as Exhausted.
    record->downloads += 1;
    tr.set(key, to_json(*record));
    if (served) {
      // In the same transaction as the count, so a counted download and its row are stored
      // together, and a store error here leaves the count as it was.
      auto put = co_await put_audit_row(tr, *record, id, *served, row_value);
      if (!put) co_return std::unexpected(StoreError(put.error()));
    }
    co_return Claim{Claim::Kind::Counted, record->downloads, LinkState::Live};
  });
}

// Adds a row without touching the count. Tenant and owner come from the caller's record, which is
// not read again.
asio::awaitable<std::expected<void, StoreError>> Links::audit(const LinkRecord& link, LinkId id,
                                                              const AuditRow& row) const {
  const std::string value = to_json(row);
  co_return co_await store_.db().run([&](kv::Transaction& tr) -> Txn<void> {
    auto put = co_await put_audit_row(tr, link, id, row, value);
    if (!put) co_return std::unexpected(StoreError(put.error()));
    co_return std::expected<void, StoreError>{};
  });
}

asio::awaitable<std::expected<std::uint64_t, StoreError>> Links::remove_account_links(std::string tenant,
                                                                                     std::string owner) const {
  // The owner's rows: the account key, "dl", then be64 time, a zero byte
  // and the 32-byte id.
  const LinkId zero{};
  const std::string any = Keyspace::account_link(tenant, owner, 0, zero);
  // Built with placeholder time and id, then cut back by their fixed length of 41 bytes. If the
  // tail of the account_link key changes, this sum, the length test and the id's position below
  // must change with it.
  const std::string prefix = any.substr(0, any.size() - 8 - 1 - 32);
  const std::string end = Keyspace::prefix_end(prefix);
  std::uint64_t removed = 0;
  for (;;) {
    // One link per transaction: the record, the row and the body's
    // reference go together, so a rerun finds only what is left.
    std::optional<store::BlobRelease> release;
    auto step = co_await store_.db().run([&](kv::Transaction& tr) -> Txn<bool> {
      // release is declared outside the transaction's body, so a value from an earlier run must go
      // before this one decides again.
      release.reset();
      // Asks for the first row left. Since that row is cleared in the same step, the next turn
      // finds the one after it, and the loop needs no cursor.
      auto rows = co_await tr.get_range(prefix, end, 1);
      if (!rows) co_return std::unexpected(StoreError(rows.error()));
      if (rows->rows.empty()) co_return false;
      const std::string row_key = rows->rows.front().key;
      tr.clear(row_key);
      // A row whose length does not fit holds no id that could be read, so the row alone is
      // cleared and the loop goes on.
      if (row_key.size() != prefix.size() + 8 + 1 + 32) co_return true;
      LinkId id{};
      const std::string_view raw = std::string_view(row_key).substr(row_key.size() - 32);
      for (std::size_t i = 0; i < 32; ++i) id[i] = static_cast<std::uint8_t>(raw[i]);
      const std::string link_key = Keyspace::download_link(id);
      auto got = co_await tr.get(link_key);
      if (!got) co_return std::unexpected(StoreError(got.error()));
      if (!*got) co_return true;
      // Cleared before it is parsed, so an unreadable record goes as well and cannot hold up the
      // removal.
      tr.clear(link_key);
      auto record = parse_record(**got);
      // A reclaimed record releases no blob here, so its reference is not given up a second time.
      if (!record || record->reclaimed_ms) co_return true;
      auto blob = store::BlobId::from_hex(record->blob_sha_hex);
      if (!blob) co_return true;
      auto released = co_await store::release_blob_in_txn(tr, *blob, store_.blob_gc_grace_secs(),
                                                          store_.blob_gc_eligible_at());
      if (!released) co_return std::unexpected(StoreError(released.error()));
      release = std::move(*released);
      co_return true;
    });
    // Links removed in earlier turns stay removed, though their number is not returned. Calling
    // again carries on with the rest.
    if (!step) co_return std::unexpected(step.error());
    if (!*step) break;
    // Comes after the transaction has succeeded, so the follow-up does not act on a release that
    // was not stored. release is empty when the row led to no blob.
    co_await store_.after_blob_release(std::move(release));
    // Counts cleared rows, not blobs: three rows of which one had no record give 3.
    ++removed;
  }
  co_return removed;
}

}  // namespace mirvak::links
