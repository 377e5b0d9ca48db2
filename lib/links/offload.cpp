// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/offload.hpp"


#include <fmt/format.h>

#include "admin/credentials/account.hpp"
#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "links/convert.hpp"
#include "settings/registry.hpp"
#include "settings/resolver.hpp"
#include "store/blobs/blob_gc.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::links {

namespace asio = boost::asio;
using store::BlobId;
using store::Keyspace;
using store::StoreError;

namespace {

// `process` passes smaller messages through before it looks up the policy, so ordinary mail costs
// no settings read.
constexpr std::uint64_t kMinThreshold = 65536;  // the threshold row's minimum
// The highest download cap an uploader may ask for when the policy sets none.
constexpr std::int64_t kMaxDownloadsRow = 1000000;

// The order is a contract: `map_policy` picks its values by position, and `as_count` uses the same
// position to find a row's default. A new row belongs at the end, or every index after it must
// change too.
const settings::Setting* const kPolicyRows[] = {
    &settings::registry::LINKS_THRESHOLD_BYTES, &settings::registry::LINKS_HARD_CAP_BYTES,
    &settings::registry::LINKS_MAX_OUTBOUND_BYTES, &settings::registry::LINKS_TTL_DAYS,
    &settings::registry::LINKS_MAX_DOWNLOADS, &settings::registry::LINKS_AV_FAIL_OPEN};

// Reads the resolved value at position `i`, falling back to the row's own default when it is
// absent or not an integer. A negative value becomes 0, since casting -1 to unsigned would turn it
// into an enormous limit.
std::uint64_t as_count(const std::vector<settings::Resolved>& got, std::size_t i) {
  const settings::Setting& row = *kPolicyRows[i];
  std::int64_t v = 0;
  if (i < got.size() && got[i].value.is_int()) v = got[i].value.as_int();
  else if (row.default_value.is_int()) v = row.default_value.as_int();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

LinkPolicy map_policy(const std::vector<settings::Resolved>& got) {
  LinkPolicy p;
  p.threshold_bytes = as_count(got, 0);
  p.hard_cap_bytes = as_count(got, 1);
  p.max_outbound_bytes = as_count(got, 2);
  std::int64_t days = 30;
  // A missing or non-integer lifetime leaves 30 days, which is 2592000 seconds.
  if (got.size() > 3 && got[3].value.is_int()) days = got[3].value.as_int();
  p.ttl_secs = days * 86400;
  p.max_downloads = as_count(got, 4);
  // Absent counts as off, so without this setting a file that cannot be scanned is refused.
  p.av_fail_open = got.size() > 5 && got[5].value.truth();
  return p;
}

// Counts decoded characters and not bytes: a letter of two UTF-8 bytes counts once. The loop ends
// only because each decoding step takes at least one byte off the front.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto one = core::decode_utf8_one(s);
    s.remove_prefix(one.length);
    ++n;
  }
  return n;
}

}  // namespace

// The numbers change meaning with the kind: for TooLarge `a` is the file's size and `b` the limit,
// for OutOfRange `a` and `b` are the bounds and `c` the value asked for, for PasswordLength they
// are the bounds alone. Code that builds an error must fill them to match.
std::string CreateError::to_string() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("this file is {} bytes and the largest this domain allows is {}", a, b);
    case Kind::OutOfRange:
      return fmt::format("{} must be between {} and {} on this domain; {} was asked for", field, a, b, c);
    case Kind::Infected: return fmt::format("\"{}\" matched a malware signature ({}), so no link was created", name, detail);
    case Kind::Unscannable:
      return fmt::format("\"{}\" could not be checked for malware ({}), so no link was created — try again", name,
                         detail);
    case Kind::Empty: return "there were no bytes to store";
    case Kind::PasswordLength: return fmt::format("a link password must be between {} and {} characters", a, b);
    case Kind::Store: return fmt::format("the link could not be stored ({})", detail);
  }
  return "the link could not be stored";
}

// Stores a body under its SHA-256 and adds one reference to it, so equal files share one body and
// the counter tells how many references it has. Small bodies go into the database with their
// counter; larger ones go to the object store first and are counted afterwards. The caller owns
// the new reference once an id is returned.
asio::awaitable<std::expected<BlobId, StoreError>> put_blob_referenced(const store::Store& st, std::string bytes,
                                                                      store::BlobPieces* pieces) {
  BlobId id;
  // Piece digests are made only for bodies too large to be kept inline. For a small one `*pieces`
  // is left as the caller passed it, which is how callers see an empty table.
  if (pieces != nullptr && bytes.size() > st.inline_max()) {
    using namespace mirvak::core::awaitable_ops;
    auto [whole, parts] = co_await (store::digest_blob(bytes) && store::digest_pieces(bytes));
    id = whole;
    *pieces = std::move(parts);
  } else {
    id = co_await store::digest_blob(bytes);
  }
  const std::string counter = Keyspace::blob(id.bytes());
  if (bytes.size() <= st.inline_max()) {
    const std::string data_key = Keyspace::blob_data(id.bytes());
    // The counter and the data are written in one transaction, so neither can exist without the
    // other. The data key comes from the content, so a second upload of the same file writes the
    // same bytes again and only the counter moves.
    auto done = co_await st.db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<void, StoreError>> {
      tr.atomic_add(counter, std::int64_t{1});
      tr.set(data_key, bytes);
      co_return std::expected<void, StoreError>{};
    });
    if (!done) co_return std::unexpected(done.error());
    co_return id;
  }
  if (!st.blobs_handle()) co_return std::unexpected(StoreError::blob(std::string(store::kNoObjectStoreText)));
  // Through a spool, piece by piece: the object store takes no copy of the
  // body, and it is let go before the record is written.
  auto spool = st.blobs().spool();
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // The last piece may be short, as `substr` stops at the end: 5 MiB and 3 bytes take six writes,
  // the last of 3 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    auto written = co_await spool->write(std::string_view(bytes).substr(at, kPiece));
    if (!written) co_return std::unexpected(written.error());
  }
  auto finished = co_await spool->finish();
  if (!finished) co_return std::unexpected(finished.error());
  // The spool's digest of what it was given must equal the one taken from memory. The check comes
  // before any object or reference is made, so a damaged copy is never counted.
  if (*finished != id) co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
  // Swapping with an empty string gives the memory back, where `clear()` may keep the capacity.
  // From here on the spool holds the only copy, and `bytes` must not be read again.
  std::string().swap(bytes);
  // The object can be lost between being stored and being counted. Each round stores it again from
  // the spool and tries once more to hold it, up to a fixed number of rounds.
  for (int round = 0; round < store::kBlobHoldRounds; ++round) {
    auto claim = co_await store::store_spooled_object(st.db(), *spool, id);
    if (!claim) co_return std::unexpected(claim.error());
    const std::vector<store::BlobClaim> claims{*claim};
    // Holding the object and adding the reference share one transaction, so a reference is never
    // added for an object that could not be held. False means the claim no longer stands and
    // another round is needed; an error ends the attempt at once.
    auto held = co_await st.db().run([&](kv::Transaction& tr) -> asio::awaitable<std::expected<bool, StoreError>> {
      auto moved = co_await store::hold_objects_in_txn(tr, claims);
      if (!moved) co_return std::unexpected(StoreError(moved.error()));
      if (!moved->empty()) co_return false;
      tr.atomic_add(counter, std::int64_t{1});
      co_return true;
    });
    if (!held) co_return std::unexpected(held.error());
    if (*held) co_return id;
  }
  co_return std::unexpected(StoreError::blob(std::string(store::kBodyDeletedText)));
}

Offloader::Offloader(std::string base_url, std::optional<std::string> cell_id,
                     std::shared_ptr<const settings::SettingsResolver> resolver, store::Store store, Links links,
                     std::shared_ptr<const Clamd> scanner)
    : base_url_(std::move(base_url)),
      cell_id_(std::move(cell_id)),
      resolver_(std::move(resolver)),
      store_(std::move(store)),
      links_(std::move(links)),
      scanner_(std::move(scanner)) {}

// Trailing slashes of the base are dropped so that the path does not start with two. With a cell
// id "c1" the path is "/d/c1/" and the token, without one "/d/" and the token. The result contains
// the secret token and is not something to log.
std::string Offloader::download_url(const Token& token) const {
  std::string_view base = base_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += "/d/";
  if (cell_id_) url += *cell_id_ + "/";
  url += token.text();
  return url;
}

asio::awaitable<LinkPolicy> Offloader::policy_for(std::string owner) const {
  // Without a resolver the defaults of `LinkPolicy` apply.
  if (!resolver_) co_return LinkPolicy{};
  auto got = co_await resolver_->for_account_many(kPolicyRows, std::move(owner));
  co_return map_policy(got);
}

// Turns the scanner's answer and the policy into one decision. A signature match refuses the file
// whatever the policy says; `av_fail_open` matters only when there is no verdict at all. Both
// callers ask only when a scanner is set, so the default outcome returned without one is not used
// by them.
asio::awaitable<ScanOutcome> Offloader::scan(const LinkPolicy& policy, std::string_view bytes) const {
  ScanOutcome out;
  if (!scanner_) co_return out;
  // Taken before the scan, so the stored verdict carries the time the scan began and not when it
  // ended.
  const std::int64_t at = now_ms();
  // A body over the scanner's cap is refused without asking the scanner
  // anything.
  std::optional<EngineVersion> version;
  if (bytes.size() <= scanner_->max_scan_bytes()) version = co_await scanner_->engine_version();
  auto verdict = co_await scanner_->scan(bytes);
  if (verdict) {
    if (const auto* hit = std::get_if<Infected>(&*verdict)) {
      core::metrics::LINK_AV_INFECTED.inc();
      MIRVAK_WARN(kTarget, "refused to store a link-attachment: it matched a malware signature",
                  {"detection", hit->signature});
      out.kind = ScanOutcome::Kind::Infected;
      out.signature = hit->signature;
      co_return out;
    }
    out.kind = ScanOutcome::Kind::Clean;
    // The engine version is only a note on the verdict. If it could not be read, the file still
    // counts as clean, with an empty engine name and no signature count.
    out.verdict = AvVerdict::clean(version ? version->engine : std::string(),
                                   version ? version->signatures : std::nullopt, at);
    co_return out;
  }
  const Unavailable& why = verdict.error();
  if (policy.av_fail_open) {
    core::metrics::LINK_AV_FAIL_OPEN_SERVED.inc();
    MIRVAK_WARN(kTarget,
                "STORING A LINK-ATTACHMENT WITH NO MALWARE VERDICT because links.av_fail_open is on: " + why.message(),
                {"reason", why.kind_name()});
    // No verdict is set here, so the record is stored without one and is not mistaken for a file
    // found clean.
    out.kind = ScanOutcome::Kind::Allowed;
    co_return out;
  }
  core::metrics::LINK_AV_UNAVAILABLE.inc();
  MIRVAK_WARN(kTarget,
              "refused to store a link-attachment because it could not be scanned and links.av_fail_open is off: " +
                  why.message(),
              {"reason", why.kind_name()});
  out.kind = ScanOutcome::Kind::Unscannable;
  // Set for this kind only; callers dereference `reason` without a check after testing for
  // Unscannable.
  out.reason = why;
  co_return out;
}

// Creates one link from an owner's direct upload. Size, expiry, download cap and password are
// checked before the scan, and the scan before anything is stored, so a refused upload leaves
// neither body nor record. The body is stored before the record that names it, and the address is
// built only once the record is written.
asio::awaitable<std::expected<Created, CreateError>> Offloader::create_link(std::string tenant, std::string owner,
                                                                            Upload upload) const {
  using K = CreateError::Kind;
  if (upload.body.empty()) {
    CreateError empty;
    empty.kind = K::Empty;
    co_return std::unexpected(std::move(empty));
  }
  const LinkPolicy policy = co_await policy_for(owner);
  if (upload.body.size() > policy.hard_cap_bytes)
    co_return std::unexpected(CreateError{K::TooLarge, {}, {}, {}, static_cast<std::int64_t>(upload.body.size()),
                                          static_cast<std::int64_t>(policy.hard_cap_bytes)});
  const std::int64_t max_days = policy.ttl_secs / 86400;
  // An upload that names no lifetime gets the longest one the policy allows.
  std::int64_t days = max_days;
  if (upload.expires_days) {
    if (*upload.expires_days < 1 || *upload.expires_days > max_days)
      co_return std::unexpected(CreateError{K::OutOfRange, "expiresDays", {}, {}, 1, max_days, *upload.expires_days});
    days = *upload.expires_days;
  }
  std::uint64_t cap = policy.max_downloads;
  if (upload.max_downloads) {
    // A cap of 0 means unlimited, so it may be asked for only where the policy is unlimited too. A
    // policy of 10 allows 1 to 10; a policy of 0 allows 0 to 1000000.
    const std::int64_t lo = policy.max_downloads > 0 ? 1 : 0;
    const std::int64_t hi =
        policy.max_downloads > 0 ? static_cast<std::int64_t>(policy.max_downloads) : kMaxDownloadsRow;
    if (*upload.max_downloads < lo || *upload.max_downloads > hi)
      co_return std::unexpected(CreateError{K::OutOfRange, "maxDownloads", {}, {}, lo, hi, *upload.max_downloads});
    cap = static_cast<std::uint64_t>(*upload.max_downloads);
  }
  std::optional<std::string> phc;
  if (upload.password) {
    // The length is measured in characters: eight letters of two bytes each pass, though they take
    // 16 bytes.
    const std::size_t n = scalar_count(*upload.password);
    if (n < 8 || n > 256) co_return std::unexpected(CreateError{K::PasswordLength, {}, {}, {}, 8, 256});
    // Only the hash goes into the record; the password itself is not stored.
    auto hashed = co_await admin::account::hash_secret_async(*upload.password);
    if (!hashed) co_return std::unexpected(CreateError{K::Store, {}, {}, hashed.error().to_string()});
    phc = std::move(*hashed);
  }
  std::optional<AvVerdict> verdict;
  if (scanner_) {
    auto scanned = co_await scan(policy, upload.body);
    switch (scanned.kind) {
      case ScanOutcome::Kind::Infected:
        co_return std::unexpected(CreateError{K::Infected, {}, upload.filename, scanned.signature});
      case ScanOutcome::Kind::Unscannable:
        co_return std::unexpected(CreateError{K::Unscannable, {}, upload.filename, scanned.reason->message()});
      case ScanOutcome::Kind::Clean: verdict = scanned.verdict; break;
      case ScanOutcome::Kind::Allowed: break;
    }
  }
  // Must be read before the body is moved away in the call below.
  const std::uint64_t size = upload.body.size();
  store::BlobPieces pieces;
  auto blob = co_await put_blob_referenced(store_, std::move(upload.body), &pieces);
  if (!blob) co_return std::unexpected(CreateError{K::Store, {}, {}, blob.error().to_string()});
  LinkRecord record = new_record(tenant, owner, blob->hex(), upload.filename, upload.content_type, size,
                                 days * 86400);
  // Empty for a body stored inline; the record then has no table and the file is checked whole.
  if (!pieces.digests.empty()) record.pieces = link_pieces(pieces);
  // 0 stays out of the record, because there an absent cap is what means unlimited.
  if (cap > 0) record.max_downloads = cap;
  if (verdict) record.with_av(*verdict);
  record.password_phc = phc;
  const Token token = Token::generate();
  // The store gets only this digest. The token leaves through the returned address alone, so it
  // cannot be recovered later from the record or the log line.
  const LinkId id = token.hash();
  auto written = co_await links_.create(record, id);
  if (!written) co_return std::unexpected(CreateError{K::Store, {}, {}, written.error().to_string()});
  MIRVAK_INFO(kTarget, "a link-attachment was created directly by its owner",
              {"owner", core::logsafe::Addr(owner)},
              {"size", size}, {"expiry_days", days}, {"max_downloads", cap},
              {"protected", phc.has_value()}, {"scanned", verdict.has_value()});
  Created c;
  c.max_downloads = record.max_downloads;
  c.url = download_url(token);
  c.filename = upload.filename;
  c.content_type = upload.content_type;
  c.id = hex(id);
  c.size = size;
  c.expires_ms = record.expires_ms;
  c.expiry_days = days;
  c.password_set = phc.has_value();
  c.scanned = verdict.has_value();
  co_return c;
}

// Replaces oversized attachments of an outgoing message with download links. A default result
// means the message goes out as it came, Rewritten carries the new text, and Refused carries the
// reason for the sender. `message` is a view that is read again after suspensions, so the caller
// must keep its text alive until the coroutine ends.
asio::awaitable<OffloadResult> Offloader::process(std::string tenant, std::string sender,
                                                  std::string_view message) const {
  using R = OffloadResult;
  if (message.size() < kMinThreshold) co_return R{};
  const LinkPolicy policy = co_await policy_for(sender);
  // The lower of the two limits decides: with a threshold of 10 MB and an outbound limit of 5 MB,
  // a message of 6 MB is already looked at.
  if (message.size() < std::min(policy.threshold_bytes, policy.max_outbound_bytes)) co_return R{};
  auto chosen = convert::convert_oversized(message, policy.threshold_bytes, policy.max_outbound_bytes);
  if (const auto* refusal = std::get_if<convert::Refusal>(&chosen)) {
    // Being unable to convert is no reason to stop a message that fits the hard cap; it passes
    // unchanged. Only above the cap is it refused, with signed and encrypted messages explained as
    // such and other causes given as nothing to convert.
    if (message.size() <= policy.hard_cap_bytes) co_return R{};
    const convert::Refusal kind = *refusal == convert::Refusal::Signed || *refusal == convert::Refusal::Encrypted
                                      ? *refusal
                                      : convert::Refusal::NothingToConvert;
    co_return R{R::Kind::Refused, convert::explain(kind, policy.hard_cap_bytes)};
  }
  const auto& parts = std::get<std::vector<convert::Oversized>>(chosen);
  std::string work(message);
  // The offsets refer to the original message, so parts are replaced from the last to the first.
  // With parts at 100 and 500, shortening the first by 60 bytes would move the second to 440;
  // starting at 500 leaves 100 valid.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const convert::Oversized& part = *it;
    auto decoded =
        convert::decode_part(message.substr(part.body_start, part.body_end - part.body_start), part.encoding);
    if (!decoded) {
      MIRVAK_WARN(kTarget, "could not decode an oversized part; leaving it in place", {"filename", part.filename},
                  {"encoding", part.encoding});
      // One part that does not decode stays as it was, and the remaining parts are still
      // converted.
      continue;
    }
    std::optional<AvVerdict> verdict;
    if (scanner_) {
      auto scanned = co_await scan(policy, *decoded);
      if (scanned.kind == ScanOutcome::Kind::Infected)
        co_return R{R::Kind::Refused,
                    fmt::format("The attachment \"{}\" matched a malware signature ({}), so the message was NOT "
                                "sent. Nothing was delivered.",
                                part.filename, scanned.signature)};
      if (scanned.kind == ScanOutcome::Kind::Unscannable)
        co_return R{R::Kind::Refused,
                    fmt::format("The attachment \"{}\" could not be checked for malware, so the message was NOT "
                                "sent ({}). Nothing was delivered — try again.",
                                part.filename, scanned.reason->message())};
      if (scanned.kind == ScanOutcome::Kind::Clean) verdict = scanned.verdict;
    }
    // Taken before the move below empties the buffer. This is the decoded size, which differs from
    // the encoded length in the message.
    const std::uint64_t decoded_size = decoded->size();
    store::BlobPieces pieces;
    auto blob = co_await put_blob_referenced(store_, std::move(*decoded), &pieces);
    if (!blob)
      co_return R{R::Kind::Refused,
                  fmt::format("The attachment \"{}\" could not be stored, so the message was not sent ({}). Nothing "
                              "was delivered — try again.",
                              part.filename, blob.error().to_string())};
    LinkRecord record = new_record(tenant, sender, blob->hex(), part.filename, part.content_type, decoded_size,
                                   policy.ttl_secs);
    if (policy.max_downloads > 0) record.max_downloads = policy.max_downloads;
    if (verdict) record.with_av(*verdict);
    if (!pieces.digests.empty()) record.pieces = link_pieces(pieces);
    const Token token = Token::generate();
    // The link must exist before its address goes into the text. On failure the rewritten copy is
    // dropped and the message refused, so no recipient gets an address without a record.
    auto written = co_await links_.create(record, token.hash());
    if (!written)
      co_return R{R::Kind::Refused, fmt::format("The download link for \"{}\" could not be created, so the message "
                                                "was not sent ({}).",
                                                part.filename, written.error().to_string())};
    const std::string replacement = convert::replacement_part(part.filename, decoded_size, download_url(token),
                                                              convert::human_date(record.expires_ms));
    // The range starts at `part_start` and not `body_start`, so the old part's headers go with its
    // body and the replacement has to bring its own.
    work.replace(part.part_start, part.body_end - part.part_start, replacement);
  }
  // The text is still equal when no part could be decoded; the message is then reported as
  // untouched, not as rewritten.
  if (work == message) co_return R{};
  co_return R{R::Kind::Rewritten, std::move(work)};
}

}  // namespace mirvak::links
