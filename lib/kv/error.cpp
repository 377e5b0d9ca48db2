/*
 * Turns an error code into its identifier, its message text and its retry class. One switch maps
 * each code to a pair of strings, and name() and message() both read from it, so the two can't
 * drift apart. The log form is then built from these two and the number.
 */
#include "kv/error.hpp"

#include <string>

namespace mirvak::kv {
namespace {

// Both views point at string literals, so what name() returns stays valid after the Error is gone.
struct Info {
  std::string_view name;
  std::string_view text;
};

Info info(Code c) {
  switch (c) {
    case Code::operation_failed: return {"operation_failed", "Operation failed"};
    case Code::transaction_too_old:
      return {"transaction_too_old", "Transaction is too old to perform reads or be committed"};
    case Code::not_committed:
      return {"not_committed", "Transaction not committed due to conflict with another transaction"};
    case Code::commit_unknown_result:
      return {"commit_unknown_result", "Transaction may or may not have committed"};
    case Code::transaction_cancelled:
      return {"transaction_cancelled", "Operation aborted because the transaction was cancelled"};
    case Code::transaction_timed_out:
      return {"transaction_timed_out", "Operation aborted because the transaction timed out"};
    case Code::too_many_watches: return {"too_many_watches", "Too many watches currently set"};
    case Code::watches_disabled:
      return {"watches_disabled", "Watches cannot be set on this database"};
    case Code::operation_cancelled:
      return {"operation_cancelled", "Asynchronous operation cancelled"};
    case Code::io_error: return {"io_error", "Disk i/o operation failed"};
    case Code::client_invalid_operation: return {"client_invalid_operation", "Invalid API call"};
    case Code::key_outside_legal_range:
      return {"key_outside_legal_range", "Key outside legal range"};
    case Code::inverted_range: return {"inverted_range", "Range begin key larger than end key"};
    case Code::used_during_commit:
      return {"used_during_commit", "Operation issued while a commit was outstanding"};
    case Code::transaction_too_large: return {"transaction_too_large", "Transaction exceeds byte limit"};
    case Code::key_too_large: return {"key_too_large", "Key length exceeds limit"};
    case Code::value_too_large: return {"value_too_large", "Value length exceeds limit"};
    case Code::internal_error: return {"internal_error", "An internal error occurred"};
    case Code::store_in_use: return {"store_in_use", "store in use"};
    case Code::store_open_failed: return {"store_open_failed", "store could not be opened"};
    case Code::read_only: return {"read_only", "store is open read-only"};
    case Code::store_unavailable: return {"store_unavailable", "store takes no writes for now"};
  }
  // Reached by numbers that Error::foreign casts into Code without a matching enumerator. The
  // enum's underlying type is fixed as int, so holding such a number is well defined.
  return {"unknown_error", ""};
}

}  // namespace

std::string_view Error::name() const { return info(code_).name; }

std::string Error::message() const {
  std::string out(info(code_).text);
  // A code of the client library that we have no text for: its own
  // description is the message.
  if (out.empty()) return detail_.empty() ? std::string("Unknown error") : detail_;
  // Skipped without a detail, so the message never ends in a bare ": ". With detail "disk 2",
  // io_error gives "Disk i/o operation failed: disk 2".
  if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  return out;
}

// The foreign flag can only widen the result: an error built by Error::foreign with number 1020
// and retryable false still returns true here.
bool Error::retryable() const {
  return foreign_retryable_ || code_ == Code::not_committed || code_ == Code::transaction_too_old ||
         code_ == Code::commit_unknown_result;
}

// For example, Error(Code::read_only) gives "store is open read-only (read_only 5003)". The number
// still identifies a code whose name is just "unknown_error".
std::string to_string(const Error& e) {
  return e.message() + " (" + std::string(e.name()) + " " + std::to_string(e.number()) + ")";
}

}  // namespace mirvak::kv
