// The FoundationDB client library (libfdb_c), loaded at run time.
//
// We declare the part of its documented C API (API version 730) that the
// backend uses and fill a table of function pointers with dlsym, so the
// project builds and runs where the library is not installed. Types are
// opaque pointers; FDBKeyValue keeps the library's 4-byte packing.
#pragma once

#include "kv/error.hpp"

#include <cstdint>
#include <string>

namespace mirvak::kv::fdb {

inline constexpr int kApiVersion = 730;

struct FDBFuture;
struct FDBDatabase;
struct FDBTransaction;
using fdb_error_t = int;
using fdb_bool_t = int;
using FDBCallback = void (*)(FDBFuture* future, void* parameter);

#pragma pack(push, 4)
struct FDBKeyValue {
  const std::uint8_t* key;
  int key_length;
  const std::uint8_t* value;
  int value_length;
};
#pragma pack(pop)
static_assert(sizeof(FDBKeyValue) == 24);

// Option and enumeration codes of the C API.
namespace code {
inline constexpr int kDbMaxWatches = 20;
inline constexpr int kTrNextWriteNoWriteConflictRange = 30;
inline constexpr int kTrTimeout = 500;
inline constexpr int kStreamingWantAll = -2;
inline constexpr int kStreamingIterator = -1;
inline constexpr int kMutationAdd = 2;
inline constexpr int kConflictRead = 0;
inline constexpr int kConflictWrite = 1;
inline constexpr int kPredicateRetryable = 50000;
inline constexpr int kPredicateMaybeCommitted = 50001;
}  // namespace code

struct Api {
  fdb_error_t (*select_api_version_impl)(int runtime_version, int header_version);
  int (*get_max_api_version)();
  const char* (*get_error)(fdb_error_t code);
  fdb_bool_t (*error_predicate)(int predicate_test, fdb_error_t code);
  fdb_error_t (*setup_network)();
  fdb_error_t (*run_network)();
  fdb_error_t (*stop_network)();

  fdb_error_t (*create_database)(const char* cluster_file_path, FDBDatabase** out);
  void (*database_destroy)(FDBDatabase* d);
  fdb_error_t (*database_set_option)(FDBDatabase* d, int option, const std::uint8_t* value, int length);
  fdb_error_t (*database_create_transaction)(FDBDatabase* d, FDBTransaction** out);

  void (*transaction_destroy)(FDBTransaction* tr);
  void (*transaction_cancel)(FDBTransaction* tr);
  void (*transaction_reset)(FDBTransaction* tr);
  fdb_error_t (*transaction_set_option)(FDBTransaction* tr, int option, const std::uint8_t* value, int length);
  FDBFuture* (*transaction_get_read_version)(FDBTransaction* tr);
  void (*transaction_set_read_version)(FDBTransaction* tr, std::int64_t version);
  FDBFuture* (*transaction_get)(FDBTransaction* tr, const std::uint8_t* key, int key_length, fdb_bool_t snapshot);
  FDBFuture* (*transaction_get_range)(FDBTransaction* tr, const std::uint8_t* begin_key, int begin_key_length,
                                      fdb_bool_t begin_or_equal, int begin_offset, const std::uint8_t* end_key,
                                      int end_key_length, fdb_bool_t end_or_equal, int end_offset, int limit,
                                      int target_bytes, int mode, int iteration, fdb_bool_t snapshot,
                                      fdb_bool_t reverse);
  void (*transaction_set)(FDBTransaction* tr, const std::uint8_t* key, int key_length, const std::uint8_t* value,
                          int value_length);
  void (*transaction_clear)(FDBTransaction* tr, const std::uint8_t* key, int key_length);
  void (*transaction_clear_range)(FDBTransaction* tr, const std::uint8_t* begin_key, int begin_key_length,
                                  const std::uint8_t* end_key, int end_key_length);
  void (*transaction_atomic_op)(FDBTransaction* tr, const std::uint8_t* key, int key_length,
                                const std::uint8_t* param, int param_length, int operation_type);
  FDBFuture* (*transaction_commit)(FDBTransaction* tr);
  fdb_error_t (*transaction_get_committed_version)(FDBTransaction* tr, std::int64_t* out_version);
  FDBFuture* (*transaction_get_versionstamp)(FDBTransaction* tr);
  FDBFuture* (*transaction_watch)(FDBTransaction* tr, const std::uint8_t* key, int key_length);
  FDBFuture* (*transaction_on_error)(FDBTransaction* tr, fdb_error_t error);
  fdb_error_t (*transaction_add_conflict_range)(FDBTransaction* tr, const std::uint8_t* begin_key,
                                                int begin_key_length, const std::uint8_t* end_key,
                                                int end_key_length, int type);

  void (*future_cancel)(FDBFuture* f);
  void (*future_destroy)(FDBFuture* f);
  fdb_error_t (*future_block_until_ready)(FDBFuture* f);
  fdb_error_t (*future_set_callback)(FDBFuture* f, FDBCallback callback, void* parameter);
  fdb_error_t (*future_get_error)(FDBFuture* f);
  fdb_error_t (*future_get_value)(FDBFuture* f, fdb_bool_t* out_present, const std::uint8_t** out_value,
                                  int* out_value_length);
  fdb_error_t (*future_get_key)(FDBFuture* f, const std::uint8_t** out_key, int* out_key_length);
  fdb_error_t (*future_get_keyvalue_array)(FDBFuture* f, const FDBKeyValue** out_kv, int* out_count,
                                           fdb_bool_t* out_more);
};

// Loads the library (`path`, or libfdb_c.so by its standard name when
// empty), selects API version 730 and starts the client's network thread.
// Done once per process: later calls give the same table, whatever their
// `path`. Fails with store_open_failed naming what is missing.
Result<const Api*> load(const std::string& path);

// Stops and joins the client's network at exit, before the client
// library's own objects are destroyed: the client creates some of them on
// first use, after it was loaded, and its network thread still reads them
// when it stops. Called once the first database answered; later calls do
// nothing.
void stop_network_at_exit();

// Stops and joins the client's network now, when this process started it
// (nothing otherwise; later calls and the exit hook do nothing).
void stop_network_now();

// Whether the calling thread is the client's network thread (callbacks run
// there; nothing may block or destroy a future on it).
bool on_network_thread();

// Our error for a client library code: FoundationDB's own number and
// description, with the library's retryable and maybe-committed classes.
Error error_from(const Api& api, fdb_error_t code);

}  // namespace mirvak::kv::fdb
