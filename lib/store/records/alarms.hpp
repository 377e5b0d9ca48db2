// Calendar alarm slots and their claim.
//
// Every calendar object with a next alarm has two records: its alarm record
// (Keyspace::alarm_at: the next alarm time, 8 bytes big-endian) and an entry
// in the global due index (Keyspace::alarm_due: time, then the object's four
// texts; value the single byte 01). Schedulers on several instances scan the
// due index and claim each due slot with Store::alarm_claim; exactly one
// claimer wins a slot (see store.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "store/keys/keyspace.hpp"

namespace mirvak::store {

// One scheduled alarm of one calendar object.
struct AlarmSlot {
  std::string tenant;
  std::string account;
  std::string collection;
  std::string object;
  // The alarm time the slot was scheduled for, in the due index's unit.
  std::int64_t due = 0;

  std::string at_key() const { return Keyspace::alarm_at(tenant, account, collection, object); }
  std::string due_key() const {
    return Keyspace::alarm_due(due, tenant, account, collection, object);
  }
  // A slot from a due-index key (nullopt for keys that do not parse).
  static std::optional<AlarmSlot> from_due_key(std::string_view key) {
    auto p = Keyspace::parse_alarm_due(key);
    if (!p) return std::nullopt;
    return AlarmSlot{std::move(p->tenant), std::move(p->account), std::move(p->collection),
                     std::move(p->object), p->due};
  }

  friend bool operator==(const AlarmSlot&, const AlarmSlot&) = default;
};

}  // namespace mirvak::store
