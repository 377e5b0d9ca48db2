// Message summaries: compact records a front end derives from a message's
// stored bytes when the message is written, so that later reads (envelope,
// body structure, the header fields searched and sorted on) need not open
// and parse the message.
//
// The store keeps the bytes without reading them. They live beside the
// message's other records (Keyspace::message_summary), are written in the
// transaction that creates the message (append, delivery, copy, move) and
// removed in the one that removes it (expunge, mailbox clearing). The first
// byte is the summarizer's format version: a reader ignores a record of
// another version and reads the message instead, and the backfill
// (Store::summary_backfill_step) writes the records that messages stored
// before, or under another version, lack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::store {

class Summarizer {
 public:
  virtual ~Summarizer() = default;
  // The first byte of every record summarize gives.
  virtual std::uint8_t version() const = 0;
  // The record of a message's stored bytes (first byte version()), or empty
  // for none. Never throws; safe to call from any thread.
  virtual std::string summarize(std::string_view stored) const = 0;
};

// One step of the backfill: how far it came and what it did.
struct SummaryBackfillStep {
  bool done = false;             // every message has been looked at
  std::uint64_t messages = 0;    // message records looked at
  std::uint64_t written = 0;     // summaries written
};

}  // namespace mirvak::store
