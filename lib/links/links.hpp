// File links: the persisted link record with its malware verdict, the
// download token and the link id derived from it, the download audit row,
// and the link store (`Links`) whose transactions create, read, revoke,
// count and annotate links.
//
// A link is a file in the blob store reachable by whoever holds its download
// address until it expires, is revoked or has been downloaded as often as
// allowed. The token is handed out once, in the address; only its digest
// (the link id) is stored, so the store never holds what opens a link.
//
// Keys (store/keys/keyspace.hpp):
//   download_link(link id)                          the LinkRecord JSON
//   account_link(tenant, owner, created_ms, id)     empty; the owner's list
//   download_audit(tenant, owner, id, at_ms, seq)   one AuditRow per attempt
//
// lib/links: file links (records, conversion, creation, serving, the clamd
// client, the cross-cell download proxy).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/store.hpp"

namespace mirvak::links {

using LinkId = std::array<std::uint8_t, 32>;

// The malware verdict cached in a link record.
struct AvVerdict {
  std::string state;  // "clean" or "infected"
  std::optional<std::string> signature;
  std::string engine;
  std::optional<std::uint64_t> signatures;
  std::int64_t scanned_ms = 0;

  static AvVerdict clean(std::string engine, std::optional<std::uint64_t> signatures, std::int64_t scanned_ms);
  static AvVerdict infected(std::string signature, std::string engine, std::optional<std::uint64_t> signatures,
                            std::int64_t scanned_ms);
  friend bool operator==(const AvVerdict&, const AvVerdict&) = default;
};

// The SHA-256 of each piece of the file (store::BlobPieces), taken at
// upload: every piece but the last is `size` octets long. Records stored
// before piece digests existed have none; their file is checked whole.
struct LinkPieces {
  std::uint64_t size = 0;
  std::vector<std::string> sha256;  // 64 lower-case hex digits each, in order
  friend bool operator==(const LinkPieces&, const LinkPieces&) = default;
};

struct LinkRecord {
  std::string tenant;
  std::string owner;
  std::string blob_sha_hex;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;
  bool revoked = false;
  std::optional<std::int64_t> revoked_ms;
  std::optional<std::int64_t> reclaimed_ms;
  bool expiry_notified = false;
  std::uint64_t downloads = 0;
  std::optional<std::uint64_t> max_downloads;
  std::optional<AvVerdict> av;
  std::optional<std::string> password_phc;
  std::optional<LinkPieces> pieces;

  LinkRecord& with_av(AvVerdict verdict) {
    av = std::move(verdict);
    return *this;
  }
  friend bool operator==(const LinkRecord&, const LinkRecord&) = default;
};

// A new record: created now, expiring `ttl_secs` later (clamped to one
// minute .. 365 days), live, no cap, verdict or password.
LinkRecord new_record(std::string tenant, std::string owner, std::string blob_sha_hex, std::string filename,
                      std::string content_type, std::uint64_t size, std::int64_t ttl_secs);

// The compact JSON of a record (members in their fixed order, null for
// absent ones), and its strict reading: an object in any member order
// (unknown members skipped, a member twice refused) or the array of the
// values in order, which may end before "av", "password_phc" or "pieces".
std::string to_json(const LinkRecord& record);
std::optional<LinkRecord> parse_record(std::string_view text);

// The record's form of a file's piece digests, and back: none when the
// record has none or they do not describe a file of the record's size
// (then the file is checked whole).
LinkPieces link_pieces(const store::BlobPieces& pieces);
std::optional<store::BlobPieces> blob_pieces(const LinkRecord& record);

// One download attempt.
struct AuditRow {
  std::int64_t at_ms = 0;
  std::string peer;
  std::string user_agent;
  std::string outcome;
  std::uint64_t bytes = 0;
};
std::string to_json(const AuditRow& row);

// The state of a link at a time, in the order revoked, exhausted, expired,
// reclaimed, live.
enum class LinkState { Live, Expired, Revoked, Exhausted, Reclaimed };
std::string_view state_name(LinkState state);
LinkState state_at(const LinkRecord& record, std::int64_t now_ms);

// The secret part of a download address: 26 characters of
// "abcdefghjkmnpqrstuvwxyz23456789".
class Token {
 public:
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  // 16 random bytes written in base 31, least significant digit first.
  static Token generate();
  // The same from given bytes (tests).
  static Token from_bytes(const std::array<std::uint8_t, 16>& bytes);
  // ASCII letters and digits of `text`, lower-cased, at most 64 of them;
  // none when fewer than 16.
  static std::optional<Token> parse(std::string_view text);
  // SHA-256 of the fixed 14-byte label followed by the characters.
  LinkId hash() const;
  const std::string& text() const { return text_; }

 private:
  explicit Token(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The fixed label hashed in front of every token (14 bytes).
inline constexpr std::string_view kTokenLabel = "mirvak-link-v1";

// Milliseconds since the epoch; 0 before it.
std::int64_t now_ms();
// "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds).
std::string iso8601(std::int64_t ms);
// 32 bytes from exactly 64 hexadecimal digits of either case.
std::optional<LinkId> hex32(std::string_view text);
// 64 lower-case hexadecimal digits.
std::string hex(const LinkId& id);

class LinkError {
 public:
  enum class Kind { Store, NotFound, Malformed };
  static LinkError store(store::StoreError e) { return LinkError(Kind::Store, e.to_string()); }
  static LinkError not_found() { return LinkError(Kind::NotFound, {}); }
  static LinkError malformed() { return LinkError(Kind::Malformed, {}); }
  Kind kind() const { return kind_; }
  // "store: {}", "no such link", "malformed link record".
  std::string to_string() const;

 private:
  LinkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What counting one download found.
struct Claim {
  enum class Kind { Counted, Refused, Gone };
  Kind kind = Kind::Gone;
  std::uint64_t downloads = 0;       // Counted: the new count
  LinkState state = LinkState::Live;  // Refused: why
};

// The link store: transactions on the store's database.
class Links {
 public:
  explicit Links(store::Store store) : store_(std::move(store)) {}
  const store::Store& store() const { return store_; }

  // The record and the owner's row, in one transaction (plain sets, so a
  // rerun writes the same).
  boost::asio::awaitable<std::expected<void, LinkError>> create(LinkRecord record, LinkId id) const;
  // NotFound for no value, Malformed for one that does not read.
  boost::asio::awaitable<std::expected<LinkRecord, LinkError>> get_by_hash(LinkId id) const;
  // Sets "revoked" and "revoked_ms" unless the record is missing,
  // unreadable or already revoked; whether it changed the record.
  boost::asio::awaitable<std::expected<bool, store::StoreError>> revoke(LinkId id, std::int64_t at_ms) const;
  // Replaces the verdict; a missing or unreadable record is left alone.
  boost::asio::awaitable<std::expected<void, store::StoreError>> record_av(LinkId id, AvVerdict verdict) const;
  // One more download when the record is live at `now`.
  boost::asio::awaitable<std::expected<Claim, store::StoreError>> claim_download(LinkId id, std::int64_t now) const;
  // The same with the audit row of that download in the same transaction
  // (one commit for both), written only when the download was counted.
  boost::asio::awaitable<std::expected<Claim, store::StoreError>> claim_download(LinkId id, std::int64_t now,
                                                                                AuditRow served) const;
  // Turns "expiry_notified" from false to true; whether this call did.
  boost::asio::awaitable<std::expected<bool, store::StoreError>> claim_expiry_notice(LinkId id) const;
  // One audit row under the first free sequence number 0..64.
  boost::asio::awaitable<std::expected<void, store::StoreError>> audit(const LinkRecord& link, LinkId id,
                                                                       const AuditRow& row) const;
  // Removes every link of an account: each record named by the owner's
  // rows is deleted and its body reference released. Gives the count.
  boost::asio::awaitable<std::expected<std::uint64_t, store::StoreError>> remove_account_links(
      std::string tenant, std::string owner) const;

 private:
  boost::asio::awaitable<std::expected<Claim, store::StoreError>> claim(LinkId id, std::int64_t now,
                                                                       const AuditRow* served) const;
  store::Store store_;
};

}  // namespace mirvak::links
