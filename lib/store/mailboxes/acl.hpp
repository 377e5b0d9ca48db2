// Mailbox rights (RFC 4314), ACL rows, rights changes and the flag policy.
//
// Value types without input or output. `Rights` is a set of the eleven RFC 4314
// rights held as bits; "c" (k and x) and "d" (t and e) are accepted in input and
// shown in the displayed form, never stored. `AclEntry` is one stored ACL row
// (JSON); `AclChange` is a parsed "+rights" / "-rights" / "rights" change;
// `FlagPolicy` says which flags a user's rights let them change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::store {

// The most ACL rows one mailbox may hold, and the most mailboxes that may be
// shared with one account: listings read at most this many and refuse beyond.
inline constexpr std::size_t kMaxAclRows = 128;
inline constexpr std::size_t kMaxSharedWith = 512;

// The refusal of a rights text: the first character that is not a rights
// letter. Shown as: the 'q' right is not supported.
struct RightsError {
  char32_t ch = 0;
  std::string message() const;
  bool operator==(const RightsError&) const = default;
};

class Rights {
 public:
  enum Bit : std::uint16_t {
    kLookup = 1,      // l
    kRead = 2,        // r
    kSeen = 4,        // s
    kWrite = 8,       // w
    kInsert = 16,     // i
    kPost = 32,       // p
    kCreate = 64,     // k
    kDeleteMbox = 128,  // x
    kDeleteMsg = 256,   // t
    kExpunge = 512,   // e
    kAdmin = 1024,    // a
  };
  static constexpr std::uint16_t kAll = 2047;

  constexpr Rights() = default;
  constexpr explicit Rights(std::uint16_t bits) : bits_(bits & kAll) {}
  static constexpr Rights full() { return Rights(kAll); }
  static constexpr Rights none() { return Rights(); }

  // Letters l r s w i p k x t e a, plus c (= k x) and d (= t e); any other
  // character (capitals, white space, signs) fails on the first one.
  static std::expected<Rights, RightsError> parse_strict(std::string_view text);
  // The same, skipping characters that are not rights letters.
  static Rights parse_lenient(std::string_view text);

  // Canonical letters without c and d ("" for the empty set).
  std::string to_stored() const;
  // The stored form, then "c" when k or x is held, then "d" when t or e is.
  std::string to_letters() const;

  constexpr std::uint16_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool has(Bit b) const { return (bits_ & b) != 0; }
  constexpr bool contains(Rights other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr Rights operator|(Rights o) const { return Rights(bits_ | o.bits_); }
  constexpr Rights operator&(Rights o) const { return Rights(bits_ & o.bits_); }
  constexpr Rights without(Rights o) const { return Rights(bits_ & ~o.bits_); }
  constexpr bool operator==(const Rights&) const = default;

 private:
  std::uint16_t bits_ = 0;
};

// A rights change as IMAP SETACL and the admin API send it.
struct AclChange {
  enum class Kind { Add, Remove, Replace };
  Kind kind = Kind::Replace;
  Rights rights;

  // "" -> replace with nothing; "+..." add; "-..." remove; else replace. Only
  // the first character is a sign.
  static std::expected<AclChange, RightsError> parse(std::string_view text);
  // The rights after applying this change to `current`.
  Rights apply(Rights current) const;
  bool operator==(const AclChange&) const = default;
};

// One ACL row of a mailbox, stored as JSON with the members identifier,
// principal, rights, grantedBy, grantedAt in that order.
struct AclEntry {
  std::string identifier;   // the grantee, as in the row's key
  std::string principal;    // the grantee's identity at grant time
  std::string rights_text;  // stored form of the granted rights ("rights")
  std::string granted_by;   // "grantedBy"
  std::int64_t granted_at = 0;  // "grantedAt", seconds since the epoch

  // Nothing when the bytes are not a readable entry (logs the warning
  // "undecodable ACL row; granting nothing" with the reader's error).
  static std::optional<AclEntry> decode(std::string_view bytes);
  // The reader's error text, for callers that want it without the log line.
  static std::expected<AclEntry, std::string> parse(std::string_view bytes);
  // The stored form; fails only when a text member is not valid UTF-8.
  std::expected<std::string, std::string> encode() const;
  // The granted rights, read leniently.
  Rights rights() const { return Rights::parse_lenient(rights_text); }

  bool operator==(const AclEntry&) const = default;
};
}  // namespace mirvak::store

namespace mirvak::core {
class JsonFields;
class JsonWriter;
}  // namespace mirvak::core

namespace mirvak::store {
// The JSON form of AclEntry (core/json.hpp).
void json_fields(core::JsonFields& f, AclEntry& e);
void write_json(core::JsonWriter& w, const AclEntry& e);

// One mailbox shared with a viewer, from the viewer's sharing index.
struct SharedMailbox {
  std::string owner;    // the owning account
  std::string value;    // the index entry's value as text ("" from a grant)
  std::string mailbox;  // the owner's mailbox path
  bool operator==(const SharedMailbox&) const = default;
};

// Which message flags a user may change: \Seen needs s, \Deleted needs t,
// every other flag and keyword needs w.
struct FlagPolicy {
  bool seen = false;
  bool deleted = false;
  bool other = false;

  static FlagPolicy from_rights(Rights rights);
  bool permits(std::string_view flag) const;
  std::vector<std::string> filter(const std::vector<std::string>& flags) const;
  // The permitted part of a stored flag text. With every permission the bytes
  // come back unchanged; otherwise lossy UTF-8, split at white space, kept
  // names joined by one space.
  std::string filter_stored(std::string_view stored) const;

  bool all() const { return seen && deleted && other; }
  bool operator==(const FlagPolicy&) const = default;
};

}  // namespace mirvak::store
