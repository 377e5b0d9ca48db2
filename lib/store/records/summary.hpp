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
//
// Beside each summary the store keeps the summarizer's compact record of it
// (Keyspace::message_compact, when the summarizer gives one): the few
// fields that readers of many messages at once (sorting, header search)
// need, so that they read a small record per message instead of the whole
// summary. It is written, copied and removed with the summary.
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
  // The compact record of one of summarize's records (first byte version()
  // too), or empty for none. Never throws; safe to call from any thread.
  virtual std::string compact(std::string_view summary) const {
    (void)summary;
    return {};
  }
};

namespace detail {
// Writes a message's summary and its compact record in `tr`.
template <typename Txn>
void set_summary_records(Txn& tr, const Summarizer* summarizer, const std::string& summary_key,
                         const std::string& compact_key, const std::string& summary) {
  tr.set(summary_key, summary);
  std::string compact = summarizer ? summarizer->compact(summary) : std::string();
  if (compact.empty()) tr.clear(compact_key);
  else tr.set(compact_key, compact);
}
}  // namespace detail

// One step of the backfill: how far it came and what it did.
struct SummaryBackfillStep {
  bool done = false;             // every message has been looked at
  std::uint64_t messages = 0;    // message records looked at
  std::uint64_t written = 0;     // summaries written
};

}  // namespace mirvak::store
