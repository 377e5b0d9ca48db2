/*
 * Loads the FoundationDB client library at run time, fills a table of its functions, starts its
 * network thread and turns its error codes into Error values. The load runs under one mutex and
 * publishes the table only after the network thread has started, so later callers get that same
 * table. Shutdown goes through one stop routine, reached by an explicit call, an exit handler or
 * the static object's destructor, whichever comes first; the later ones find nothing left to stop.
 */
#include "kv/fdb/capi.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mirvak::kv::fdb {
namespace {

// The standard name of the client library on Linux.
constexpr const char* kDefaultLibrary = "libfdb_c.so";

// Starts as the id of no thread, so the check in on_network_thread is false until the network
// thread has stored its own id. It is atomic because other threads read it without load_mutex.
std::atomic<std::thread::id> network_thread_id{};

// The client's network runs on one thread for the life of the process; at
// exit it is stopped and joined so the process ends cleanly (see
// stop_network_at_exit).
struct Network {
  Api api{};
  void* handle = nullptr;
  std::thread thread;
  std::once_flag exit_hook;
  void stop() {
    // True when the network never started or an earlier stop has joined or detached the thread,
    // which makes repeated stops harmless.
    if (!thread.joinable()) return;
    // The stop is asked from a thread of its own. The client serves the
    // request with per-thread state of the calling thread (its allocator's
    // free lists), and at exit the main thread's thread-local objects are
    // already destroyed when the exit handlers run.
    bool stopped = false;
    // The join makes the helper's write to stopped visible here and keeps the captured reference
    // valid. If the stop request was refused, the run loop may never return, so the thread is
    // detached: joining could hang the exit, and destroying a joinable std::thread terminates the
    // process.
    std::thread([&] { stopped = api.stop_network() == 0; }).join();
    if (stopped)
      thread.join();
    else
      thread.detach();
  }
  ~Network() { stop(); }
};

// Guards the three variables below. It is also held while the network thread is joined, so code
// that can run on that thread must not take it.
std::mutex load_mutex;
Network* network = nullptr;  // set once, lives until exit
// Means something only while load_failed is true; the two are set together.
Result<const Api*> load_error;
bool load_failed = false;

// Looks up one symbol and casts it to the slot's own function type. A missing name is appended to
// the list instead of ending the load, so a library without two of the functions yields "lacks
// fdb_transaction_watch, fdb_future_get_key" in one message. The caller tests the list, not the
// return value.
template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

Result<const Api*> do_load(const std::string& path) {
  const std::string name = path.empty() ? kDefaultLibrary : path;
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded afterwards.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(Error(Code::store_open_failed, "the FoundationDB client library " + name +
                                                              " could not be loaded: " + (why ? why : "unknown")));
  }
  static Network net;
  Api& a = net.api;
  std::string missing;
  bind(handle, "fdb_select_api_version_impl", a.select_api_version_impl, missing);
  bind(handle, "fdb_get_max_api_version", a.get_max_api_version, missing);
  bind(handle, "fdb_get_error", a.get_error, missing);
  bind(handle, "fdb_error_predicate", a.error_predicate, missing);
  bind(handle, "fdb_setup_network", a.setup_network, missing);
  bind(handle, "fdb_run_network", a.run_network, missing);
  bind(handle, "fdb_stop_network", a.stop_network, missing);
  bind(handle, "fdb_create_database", a.create_database, missing);
  bind(handle, "fdb_database_destroy", a.database_destroy, missing);
  bind(handle, "fdb_database_set_option", a.database_set_option, missing);
  bind(handle, "fdb_database_create_transaction", a.database_create_transaction, missing);
  bind(handle, "fdb_transaction_destroy", a.transaction_destroy, missing);
  bind(handle, "fdb_transaction_cancel", a.transaction_cancel, missing);
  bind(handle, "fdb_transaction_reset", a.transaction_reset, missing);
  bind(handle, "fdb_transaction_set_option", a.transaction_set_option, missing);
  bind(handle, "fdb_transaction_get_read_version", a.transaction_get_read_version, missing);
  bind(handle, "fdb_transaction_set_read_version", a.transaction_set_read_version, missing);
  bind(handle, "fdb_transaction_get", a.transaction_get, missing);
  bind(handle, "fdb_transaction_get_range", a.transaction_get_range, missing);
  bind(handle, "fdb_transaction_set", a.transaction_set, missing);
  bind(handle, "fdb_transaction_clear", a.transaction_clear, missing);
  bind(handle, "fdb_transaction_clear_range", a.transaction_clear_range, missing);
  bind(handle, "fdb_transaction_atomic_op", a.transaction_atomic_op, missing);
  bind(handle, "fdb_transaction_commit", a.transaction_commit, missing);
  bind(handle, "fdb_transaction_get_committed_version", a.transaction_get_committed_version, missing);
  bind(handle, "fdb_transaction_get_versionstamp", a.transaction_get_versionstamp, missing);
  bind(handle, "fdb_transaction_watch", a.transaction_watch, missing);
  bind(handle, "fdb_transaction_on_error", a.transaction_on_error, missing);
  bind(handle, "fdb_transaction_add_conflict_range", a.transaction_add_conflict_range, missing);
  bind(handle, "fdb_future_cancel", a.future_cancel, missing);
  bind(handle, "fdb_future_destroy", a.future_destroy, missing);
  bind(handle, "fdb_future_block_until_ready", a.future_block_until_ready, missing);
  bind(handle, "fdb_future_set_callback", a.future_set_callback, missing);
  bind(handle, "fdb_future_get_error", a.future_get_error, missing);
  bind(handle, "fdb_future_get_value", a.future_get_value, missing);
  bind(handle, "fdb_future_get_key", a.future_get_key, missing);
  bind(handle, "fdb_future_get_keyvalue_array", a.future_get_keyvalue_array, missing);
  if (!missing.empty())
    return std::unexpected(
        Error(Code::store_open_failed, "the FoundationDB client library " + name + " lacks " + missing));
  if (a.get_max_api_version() < kApiVersion)
    return std::unexpected(Error(Code::store_open_failed,
                                 "the FoundationDB client library " + name + " supports API versions up to " +
                                     std::to_string(a.get_max_api_version()) + ", 730 is needed"));
  // The client requires a version to be selected before the network is set up, and set-up before
  // the network runs, so these steps keep this order.
  if (auto e = a.select_api_version_impl(kApiVersion, kApiVersion); e != 0)
    return std::unexpected(Error(Code::store_open_failed,
                                 std::string("FoundationDB API version 730 not accepted: ") + a.get_error(e)));
  if (auto e = a.setup_network(); e != 0)
    return std::unexpected(
        Error(Code::store_open_failed, std::string("FoundationDB network set-up failed: ") + a.get_error(e)));
  net.handle = handle;
  net.thread = std::thread([run = a.run_network] {
    // The id is stored before run() so that a callback on this thread already sees
    // on_network_thread() as true; run() then blocks until the network is stopped.
    network_thread_id.store(std::this_thread::get_id());
    run();
  });
  // Set last: a non-null pointer tells load() that each earlier step succeeded.
  network = &net;
  return &net.api;
}

}  // namespace

// After the first success the path is ignored and the same table is returned.
Result<const Api*> load(const std::string& path) {
  std::lock_guard lock(load_mutex);
  if (network != nullptr) return &network->api;
  // The API version can be chosen once per process: a failure after that
  // point stays the answer.
  if (load_failed) return load_error;
  auto r = do_load(path);
  // The message text decides what is remembered: both version failures contain "API version",
  // while a library that could not be opened can be tried again with another path. Rewording those
  // messages changes this.
  if (!r && network == nullptr && r.error().detail().find("API version") != std::string::npos) {
    load_failed = true;
    load_error = r;
  }
  return r;
}

void stop_network_now() {
  std::lock_guard lock(load_mutex);
  if (network != nullptr) network->stop();
}

bool on_network_thread() { return network_thread_id.load() == std::this_thread::get_id(); }

void stop_network_at_exit() {
  Network* n = nullptr;
  {
    std::lock_guard lock(load_mutex);
    n = network;
  }
  if (n == nullptr) return;
  // Registers one handler however many stores are opened. It is registered after the static
  // Network was built, so at exit it runs before that object's destructor. std::atexit takes a
  // plain function, hence no captures and the read through the global.
  std::call_once(n->exit_hook, [] {
    std::atexit([] {
      std::lock_guard lock(load_mutex);
      if (network != nullptr) network->stop();
    });
  });
}

// Builds the error with the client's text first, because its name shows whether the code is known;
// a known code is then rebuilt with empty text. Both flags come from the client's own predicates.
Error error_from(const Api& api, fdb_error_t code) {
  const char* text = api.get_error(code);
  bool retryable = api.error_predicate(code::kPredicateRetryable, code) != 0;
  bool maybe = api.error_predicate(code::kPredicateMaybeCommitted, code) != 0;
  Error e = Error::foreign(code, text ? text : "", retryable, maybe);
  // Codes we know carry our own text; the client's would only repeat it.
  if (e.name() != "unknown_error") return Error::foreign(code, "", retryable, maybe);
  return e;
}

}  // namespace mirvak::kv::fdb
