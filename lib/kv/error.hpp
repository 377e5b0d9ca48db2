// Errors of the key-value engine.
//
// Every operation of lib/kv reports failure as a `kv::Error` value. The codes
// are FoundationDB's (so that code written against the embedded engine sees
// the same numbers, names and classes as on a FoundationDB cluster), plus a
// few of our own above 5000 for things FoundationDB has no word for (opening a
// store directory).
//
// The two classes that matter to callers:
//   retryable()        the transaction may succeed when run again from its
//                      first step (conflict, too old, commit result unknown);
//                      `Database::run` does this by itself.
//   maybe_committed()  the commit may have taken effect although it reported
//                      an error: a rerun must recognise its own earlier work
//                      when the work is not idempotent.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mirvak::kv {

enum class Code : int {
  operation_failed = 1000,
  transaction_too_old = 1007,
  not_committed = 1020,
  commit_unknown_result = 1021,
  transaction_cancelled = 1025,
  transaction_timed_out = 1031,
  too_many_watches = 1032,
  watches_disabled = 1034,
  operation_cancelled = 1101,
  io_error = 1510,
  client_invalid_operation = 2000,
  key_outside_legal_range = 2004,
  inverted_range = 2005,
  used_during_commit = 2017,
  transaction_too_large = 2101,
  key_too_large = 2102,
  value_too_large = 2103,
  internal_error = 4100,
  // Ours.
  store_in_use = 5001,     // another process holds the store directory
  store_open_failed = 5002,
  read_only = 5003,        // a write through a read-only view
  // The store takes no writes for now: a write to its disk failed (a full
  // disk) and it refuses commits until a probe write succeeds again. The
  // refused commit did not happen. Not retryable at once.
  store_unavailable = 5004,
};

class Error {
 public:
  Error() = default;
  explicit Error(Code code) : code_(code) {}
  // `detail` is appended to the standard description after ": ".
  Error(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}
  // An error of the FoundationDB client with its own number, description
  // and classes (the number need not be one of the codes above).
  static Error foreign(int number, std::string description, bool retryable, bool maybe_committed) {
    Error e(static_cast<Code>(number), std::move(description));
    e.foreign_retryable_ = retryable;
    e.foreign_maybe_committed_ = maybe_committed;
    return e;
  }

  Code code() const { return code_; }
  int number() const { return static_cast<int>(code_); }
  // FoundationDB's identifier of the code, e.g. "not_committed".
  std::string_view name() const;
  // Description, e.g. "Transaction not committed due to conflict with another
  // transaction", followed by ": <detail>" when there is one.
  std::string message() const;
  const std::string& detail() const { return detail_; }

  // Running the transaction again may succeed (1007, 1020, 1021, and the
  // client's other retryable errors).
  bool retryable() const;
  // The commit may have been applied although it failed (1021, and what the
  // client classes so).
  bool maybe_committed() const { return foreign_maybe_committed_ || code_ == Code::commit_unknown_result; }

  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_; }
  friend bool operator==(const Error& a, Code c) { return a.code_ == c; }

 private:
  Code code_ = Code::internal_error;
  std::string detail_;
  bool foreign_retryable_ = false;
  bool foreign_maybe_committed_ = false;
};

// "<message> (<name> <number>)", for logs.
std::string to_string(const Error& e);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace mirvak::kv
