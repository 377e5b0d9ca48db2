/*
 * Converts the cell map's records to and from compact JSON and holds the small checks and
 * conversions that keys and sync times are built with. Each encode() goes through core::to_json to
 * the type's write_json, and each decode() through core::from_json to its json_fields, so the two
 * functions of a type have to name the same members. Writers emit every member in a fixed order,
 * defaults included, while readers let optional members be absent. Nothing here keeps state, so
 * the calls can come in any order.
 */
#include "cells/records.hpp"

#include "core/text.hpp"
#include "core/bytes.hpp"
#include "core/unicode.hpp"

#include <chrono>

namespace mirvak::cells {

std::string_view to_string(CellStatus s) {
  // The argument of json_enum_names only selects the table by type; the match is made by the
  // comparison below.
  for (const auto& [v, word] : json_enum_names(s))
    if (v == s) return word;
  // Reached only by a value outside the three enumerators, such as a cast integer.
  return "active";
}

std::optional<std::string> CellRecord::endpoint(CellService service) const {
  const std::string* slot = nullptr;
  // There is no default label, so a compiler that checks enum switches can point out a service
  // added without a slot.
  switch (service) {
    case CellService::Smtp: slot = &smtp; break;
    case CellService::Https: slot = &https; break;
    case CellService::Imap: slot = &imap; break;
    case CellService::Pop3: slot = &pop3; break;
    case CellService::Sieve: slot = &sieve; break;
    case CellService::Download: slot = &download; break;
  }
  // Trimming decides only whether the slot counts as empty. " mx.c:25 " is returned with both of
  // its spaces, so a caller that needs a bare address has to trim it.
  if (slot == nullptr || core::trim_white_space(*slot).empty()) return std::nullopt;
  return *slot;
}

void json_fields(core::JsonFields& f, CellRecord& r) {
  f.required("id", r.id);
  f.required("status", r.status);
  f.optional("smtp", r.smtp);
  f.optional("https", r.https);
  f.optional("imap", r.imap);
  f.optional("pop3", r.pop3);
  f.optional("sieve", r.sieve);
  f.optional("download", r.download);
  f.optional("mailboxes", r.mailboxes);
  f.optional("capacity", r.capacity);
  f.optional("updated_ms", r.updated_ms);
}

void write_json(core::JsonWriter& w, const CellRecord& r) {
  w.begin_object();
  w.member("id", r.id);
  w.member("status", to_string(r.status));
  w.member("smtp", r.smtp);
  w.member("https", r.https);
  w.member("imap", r.imap);
  w.member("pop3", r.pop3);
  w.member("sieve", r.sieve);
  w.member("download", r.download);
  w.member("mailboxes", r.mailboxes);
  w.member("capacity", r.capacity);
  w.member("updated_ms", r.updated_ms);
  w.end_object();
}

std::string CellRecord::encode() const { return core::to_json(*this); }
std::expected<CellRecord, core::JsonError> CellRecord::decode(std::string_view json) {
  return core::from_json<CellRecord>(json);
}

void json_fields(core::JsonFields& f, Binding& r) {
  f.required("tenant", r.tenant);
  f.required("cell", r.cell);
  f.required("epoch", r.epoch);
  f.optional("updated_ms", r.updated_ms);
  f.optional("deleted", r.deleted);
}

void write_json(core::JsonWriter& w, const Binding& r) {
  w.begin_object();
  w.member("tenant", r.tenant);
  w.member("cell", r.cell);
  w.member("epoch", r.epoch);
  w.member("updated_ms", r.updated_ms);
  w.member("deleted", r.deleted);
  w.end_object();
}

std::string Binding::encode() const { return core::to_json(*this); }
std::expected<Binding, core::JsonError> Binding::decode(std::string_view json) {
  return core::from_json<Binding>(json);
}

void json_fields(core::JsonFields& f, PauseRecord& r) {
  f.required("domain", r.domain);
  f.required("until_ms", r.until_ms);
  f.required("set_at_ms", r.set_at_ms);
  f.required("reason", r.reason);
}

void write_json(core::JsonWriter& w, const PauseRecord& r) {
  w.begin_object();
  w.member("domain", r.domain);
  w.member("until_ms", r.until_ms);
  w.member("set_at_ms", r.set_at_ms);
  w.member("reason", r.reason);
  w.end_object();
}

std::string PauseRecord::encode() const { return core::to_json(*this); }
std::expected<PauseRecord, core::JsonError> PauseRecord::decode(std::string_view json) {
  return core::from_json<PauseRecord>(json);
}

void json_fields(core::JsonFields& f, AuditEntry& r) {
  f.required("at_ms", r.at_ms);
  f.required("command", r.command);
  // "operator" is a C++ keyword, so the field has another name than the JSON member; write_json
  // has to use the same member name.
  f.required("operator", r.operator_name);
  f.required("subject", r.subject);
  f.required("record", r.record);
}

void write_json(core::JsonWriter& w, const AuditEntry& r) {
  w.begin_object();
  w.member("at_ms", r.at_ms);
  w.member("command", r.command);
  w.member("operator", r.operator_name);
  w.member("subject", r.subject);
  w.member("record", r.record);
  w.end_object();
}

std::string AuditEntry::encode() const { return core::to_json(*this); }
std::expected<AuditEntry, core::JsonError> AuditEntry::decode(std::string_view json) {
  return core::from_json<AuditEntry>(json);
}

std::expected<void, admin::AdminError> validate_cell_id(std::string_view id) {
  // The id is trimmed for this test only. "Cell A" is valid, and " a" is valid too and remains a
  // different id from "a".
  if (core::trim_white_space(id).empty()) return std::unexpected(admin::AdminError::invalid("cell id must not be empty"));
  // Digest part keys put "/" between the cell id and the part number, and is_digest_part_key tells
  // them apart by that slash alone.
  if (id.find('\0') != std::string_view::npos || id.find('/') != std::string_view::npos)
    return std::unexpected(admin::AdminError::invalid("cell id must not contain NUL or '/'"));
  return {};
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The count is signed. Without the test, -1 ms would turn into 2^64 - 1, a time in the far
  // future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Example: 258 is 0x0102, so it becomes six zero bytes followed by 01 and 02.
std::string encode_sync_time(std::uint64_t ms) { return core::be64(ms); }

std::optional<std::uint64_t> decode_sync_time(std::string_view value) {
  // The length is settled first because get_be64 needs eight bytes to read.
  if (value.size() != 8) return std::nullopt;
  return core::get_be64(value);
}

std::string ascii_lower(std::string_view s) { return core::ascii_lower(s); }

// A name made only of white space comes out empty, which is what pause_domain tests for.
std::string normalise_domain(std::string_view name) { return ascii_lower(core::trim_white_space(name)); }

}  // namespace mirvak::cells
