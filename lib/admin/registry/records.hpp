// The registry's stored records: accounts, tenants and distribution groups,
// and the address-index entry that names the owner of an address.
//
// Every record is stored as compact JSON with its members in declaration
// order. Reading is strict about what it knows (types, enumeration words,
// duplicate members, required members) and skips members it does not know,
// so a record written by a newer version still reads.
#pragma once

#include "admin/error.hpp"
#include "admin/stamps.hpp"
#include "core/json.hpp"
#include "settings/settings_map.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::admin {

enum class AccountStatus { Active, Suspended, Locked, Maintenance, Deleted };
constexpr std::array<std::pair<AccountStatus, std::string_view>, 5> json_enum_names(AccountStatus) {
  return {{{AccountStatus::Active, "active"},
           {AccountStatus::Suspended, "suspended"},
           {AccountStatus::Locked, "locked"},
           {AccountStatus::Maintenance, "maintenance"},
           {AccountStatus::Deleted, "deleted"}}};
}
std::string_view to_string(AccountStatus s);

enum class TenantStatus { Active, Suspended, Deprovisioning };
constexpr std::array<std::pair<TenantStatus, std::string_view>, 3> json_enum_names(TenantStatus) {
  return {{{TenantStatus::Active, "active"},
           {TenantStatus::Suspended, "suspended"},
           {TenantStatus::Deprovisioning, "deprovisioning"}}};
}
std::string_view to_string(TenantStatus s);

enum class MigrationPhase { Pending, Migrating, Dual, Cutover, RolledBack };
constexpr std::array<std::pair<MigrationPhase, std::string_view>, 5> json_enum_names(MigrationPhase) {
  return {{{MigrationPhase::Pending, "pending"},
           {MigrationPhase::Migrating, "migrating"},
           {MigrationPhase::Dual, "dual"},
           {MigrationPhase::Cutover, "cutover"},
           {MigrationPhase::RolledBack, "rolled_back"}}};
}

enum class Posting { Open, MembersOnly };
constexpr std::array<std::pair<Posting, std::string_view>, 2> json_enum_names(Posting) {
  return {{{Posting::Open, "open"}, {Posting::MembersOnly, "membersOnly"}}};
}

// Migration state of an account whose mail also lives on another system.
struct Coexistence {
  MigrationPhase phase = MigrationPhase::Pending;
  std::string relay_to;
  std::string relay_host;
  friend bool operator==(const Coexistence&, const Coexistence&) = default;
};
void json_fields(core::JsonFields& f, Coexistence& c);
void write_json(core::JsonWriter& w, const Coexistence& c);

struct AccountRecord {
  std::string id;
  std::string tenant_id;
  std::string address;  // the primary address
  std::string domain;
  std::string domain_id;
  std::string display_name;
  AccountStatus status = AccountStatus::Active;
  std::uint64_t quota_bytes = 0;
  std::vector<std::string> aliases;
  std::uint64_t created_at_secs = 0;
  std::string created_at;
  std::optional<Coexistence> coexistence;  // written only when present
  settings::SettingsMap settings;          // written only when not empty

  // Compact JSON in member order.
  std::string encode() const;
  static std::expected<AccountRecord, core::JsonError> decode(std::string_view json);

  friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};
void json_fields(core::JsonFields& f, AccountRecord& r);
void write_json(core::JsonWriter& w, const AccountRecord& r);

struct TenantRecord {
  std::string id;
  std::string name;
  TenantStatus status = TenantStatus::Active;
  std::string plan_id;
  std::string home_cell;
  std::uint64_t created_at_secs = 0;
  std::string created_at;

  std::string encode() const;
  static std::expected<TenantRecord, core::JsonError> decode(std::string_view json);

  friend bool operator==(const TenantRecord&, const TenantRecord&) = default;
};
void json_fields(core::JsonFields& f, TenantRecord& r);
void write_json(core::JsonWriter& w, const TenantRecord& r);

// A distribution group: an address of a tenant that stands for its members.
struct GroupRecord {
  std::string entity = "group";
  std::string id;
  std::string tenant_id;
  std::string address;
  std::string domain;
  std::string domain_id;
  std::string display_name;
  std::vector<std::string> members;
  std::string owner;
  Posting posting = Posting::Open;
  std::uint64_t created_at_secs = 0;
  std::string created_at;

  std::string encode() const;
  static std::expected<GroupRecord, core::JsonError> decode(std::string_view json);

  // "<" + address with every "@" replaced by "." + ">".
  std::string list_id() const;
  // Whether `sender` may post: anyone to an open group; the owner and the
  // members (ASCII letters compared without case) to a members-only one.
  bool may_post(std::string_view sender) const;

  friend bool operator==(const GroupRecord&, const GroupRecord&) = default;
};
void json_fields(core::JsonFields& f, GroupRecord& r);
void write_json(core::JsonWriter& w, const GroupRecord& r);

// What an address-index entry names.
struct AddressEntry {
  std::variant<AccountRecord, GroupRecord> owner;

  const AccountRecord* account() const { return std::get_if<AccountRecord>(&owner); }
  const GroupRecord* group() const { return std::get_if<GroupRecord>(&owner); }

  // An object whose "entity" is the string "group" reads as a group, anything
  // else as an account; whatever does not read gives none.
  static std::optional<AddressEntry> decode(std::string_view bytes);
};

// One page of a listing.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> next_cursor;
};
template <class T>
void write_json(core::JsonWriter& w, const Page<T>& p) {
  w.begin_object();
  w.member("items", p.items);
  w.member("nextCursor", p.next_cursor);
  w.end_object();
}

// ---- Address rules shared by the group code -------------------------------

// The longest address anything holds (an account, an alias, a group, a
// member): a 64-byte local part, "@" and a 255-byte domain.
inline constexpr std::size_t kMaxAddressBytes = 320;

// Usable as a group, owner or member address: 1 to 320 bytes, an "@" that is
// neither first nor last, no control character and none of
// space " # % , / < > ? backslash.
bool valid_address(std::string_view text);
// Trimmed of Unicode white space, then fully lower-cased.
std::string normalise_address(std::string_view text);
// The first character of `text` that shows as nothing or as a blank although
// it is no white space: a default-ignorable one (U+200B, U+00AD, U+3164 ...)
// or U+2800. None when there is none (or the text is not UTF-8).
std::optional<char32_t> invisible_character(std::string_view text);
// Members normalised, invalid ones refused, duplicates and empty entries
// dropped, at most 500.
std::expected<std::vector<std::string>, AdminError> normalise_members(
    const std::vector<std::string>& members);

// The largest value the store takes; records above it are refused.
inline constexpr std::size_t kMaxRecordBytes = 100'000;

}  // namespace mirvak::admin
