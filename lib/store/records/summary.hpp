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
//
// So is the texts record (Keyspace::message_texts, when the summarizer
// gives one): what a FETCH of envelopes and body structures answers, and
// nothing else, for the reader of a whole mailbox's envelopes. A message
// stored before texts records existed has none until the backfill gives it
// one; readers fall back on the whole summary meanwhile.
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
  // The texts record of one of summarize's records of the current version
  // (first byte version() too), or empty for none. Never throws; safe to
  // call from any thread.
  virtual std::string texts(std::string_view summary) const {
    (void)summary;
    return {};
  }
  // The sort numbers of one of summarize's records (of a version it
  // reads), kept per message in the mailbox's key column
  // (records/key_column.hpp) for readers of a whole mailbox's sort keys:
  // at most 255 bytes, empty for none. Never throws; safe to call from any
  // thread.
  virtual std::string sort_numbers(std::string_view summary) const {
    (void)summary;
    return {};
  }
  // The sort texts record of a message's stored bytes
  // (Keyspace::message_sort_texts): what a front end sorting on header
  // texts compares, so that a sort of a whole mailbox reads a small record
  // per message instead of opening each. Its first byte is
  // sort_texts_format(); empty for none (a reader then opens the message).
  // Never throws; safe to call from any thread.
  virtual std::string sort_texts(std::string_view stored) const {
    (void)stored;
    return {};
  }
  // The first byte of every sort_texts record; 0 when there are none. A
  // record of another first byte is taken as missing, and the backfill
  // (Store::sort_texts_backfill_step) writes it again.
  virtual std::uint8_t sort_texts_format() const { return 0; }
  // A record of an earlier version whose contents the current version
  // keeps as they are, given the current version (the message need not be
  // read again); empty when the message has to be summarized anew. Never
  // throws; safe to call from any thread.
  virtual std::string upgrade(std::string_view summary) const {
    (void)summary;
    return {};
  }
};

// The keys of a message's summary records, and of its sort texts record,
// which is removed with them (and written from the stored bytes, or
// copied, on its own).
struct SummaryKeys {
  std::string summary, compact, texts, sort_texts;
};
SummaryKeys summary_keys(std::string_view tenant, std::string_view account, std::string_view mailbox,
                         std::uint64_t uid);

namespace detail {
// Writes a message's summary (brought to the current version when the
// summarizer can) and its compact and texts records in `tr`.
template <typename Txn>
void set_summary_records(Txn& tr, const Summarizer* summarizer, const SummaryKeys& keys, const std::string& summary) {
  std::string upgraded = summarizer ? summarizer->upgrade(summary) : std::string();
  const std::string& current = upgraded.empty() ? summary : upgraded;
  tr.set(keys.summary, current);
  std::string compact = summarizer ? summarizer->compact(current) : std::string();
  if (compact.empty()) tr.clear(keys.compact);
  else tr.set(keys.compact, compact);
  std::string texts = summarizer ? summarizer->texts(current) : std::string();
  if (texts.empty()) tr.clear(keys.texts);
  else tr.set(keys.texts, texts);
}
// Removes them.
template <typename Txn>
void clear_summary_records(Txn& tr, const SummaryKeys& keys) {
  tr.clear(keys.summary);
  tr.clear(keys.compact);
  tr.clear(keys.texts);
  tr.clear(keys.sort_texts);
}
}  // namespace detail

// One step of the sort texts backfill: how far it came and what it did.
struct SortTextsBackfillStep {
  bool done = false;           // every message has been looked at
  std::uint64_t messages = 0;  // message records looked at
  std::uint64_t written = 0;   // records written
};

// One step of the backfill: how far it came and what it did.
struct SummaryBackfillStep {
  bool done = false;             // every message has been looked at
  std::uint64_t messages = 0;    // message records looked at
  std::uint64_t written = 0;     // summaries written
  std::uint64_t upgraded = 0;    // of them, brought from an earlier version without reading the message
};

}  // namespace mirvak::store
