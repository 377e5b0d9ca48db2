// The cell map's stored records: one CellRecord per cell, one Binding per
// tenant and per hosted domain, one PauseRecord per domain whose writes are
// held still while its tenant moves, and the time of the last map sync.
//
// The same compact JSON is stored and published to peer cells. Readers take
// members in any order, skip members they do not know, refuse a member given
// twice, a missing required member, a wrong JSON type and an unknown status
// word; nothing else is checked while decoding.
#pragma once

#include "admin/error.hpp"
#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::cells {

enum class CellStatus { Active, Draining, Down };
constexpr std::array<std::pair<CellStatus, std::string_view>, 3> json_enum_names(CellStatus) {
  return {{{CellStatus::Active, "active"}, {CellStatus::Draining, "draining"}, {CellStatus::Down, "down"}}};
}
std::string_view to_string(CellStatus s);

// The endpoint slots of a cell record, in record order.
enum class CellService { Smtp, Https, Imap, Pop3, Sieve, Download };

struct CellRecord {
  std::string id;
  CellStatus status = CellStatus::Active;
  std::string smtp;
  std::string https;
  std::string imap;
  std::string pop3;
  std::string sieve;
  std::string download;
  std::uint64_t mailboxes = 0;
  std::uint64_t capacity = 0;
  std::uint64_t updated_ms = 0;

  // The endpoint text unchanged, or none when it is empty or only white space.
  std::optional<std::string> endpoint(CellService service) const;

  std::string encode() const;
  static std::expected<CellRecord, core::JsonError> decode(std::string_view json);
  friend bool operator==(const CellRecord&, const CellRecord&) = default;
};
void json_fields(core::JsonFields& f, CellRecord& r);
void write_json(core::JsonWriter& w, const CellRecord& r);

// A tenant or domain bound to a cell. `tenant` holds the tenant id or the
// domain name; the key (or the list of the published map) says which.
struct Binding {
  std::string tenant;
  std::string cell;
  std::uint64_t epoch = 0;
  std::uint64_t updated_ms = 0;
  bool deleted = false;  // a tombstone: stored and published, but unbound

  std::string encode() const;
  static std::expected<Binding, core::JsonError> decode(std::string_view json);
  friend bool operator==(const Binding&, const Binding&) = default;
};
void json_fields(core::JsonFields& f, Binding& r);
void write_json(core::JsonWriter& w, const Binding& r);

// A write pause of one domain, in force while now < until_ms.
struct PauseRecord {
  std::string domain;
  std::uint64_t until_ms = 0;
  std::uint64_t set_at_ms = 0;
  std::string reason;

  std::string encode() const;
  static std::expected<PauseRecord, core::JsonError> decode(std::string_view json);
  friend bool operator==(const PauseRecord&, const PauseRecord&) = default;
};
void json_fields(core::JsonFields& f, PauseRecord& r);
void write_json(core::JsonWriter& w, const PauseRecord& r);

// One change an operator made to this cell's map with mirvak-cell-ops,
// stored beside the change, in the same transaction, under
// Keyspace::cell_audit. `record` is the JSON of what was written (empty when
// a pause was lifted); `operator_name` ("operator" in JSON) is the login
// that ran the tool, as the system reported it.
struct AuditEntry {
  std::uint64_t at_ms = 0;
  std::string command;
  std::string operator_name;
  std::string subject;  // the cell id or the normalised domain name
  std::string record;

  std::string encode() const;
  static std::expected<AuditEntry, core::JsonError> decode(std::string_view json);
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};
void json_fields(core::JsonFields& f, AuditEntry& r);
void write_json(core::JsonWriter& w, const AuditEntry& r);

// Nothing when the id is valid; else Invalid "cell id must not be empty" or
// "cell id must not contain NUL or '/'".
std::expected<void, admin::AdminError> validate_cell_id(std::string_view id);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

// The map-sync value: 8 bytes, big-endian milliseconds.
std::string encode_sync_time(std::uint64_t ms);
// Exactly 8 bytes give the time; any other length is not a sync time.
std::optional<std::uint64_t> decode_sync_time(std::string_view value);

// A domain name as the cell-map keys hold it: Unicode white space trimmed at
// both ends, ASCII letters lower-cased.
std::string normalise_domain(std::string_view name);
// ASCII letters lower-cased, nothing else changed.
std::string ascii_lower(std::string_view s);

}  // namespace mirvak::cells
