// The set-up and the run of mirvak-seed, apart from the process frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "admin/registry/registry.hpp"
#include "options.hpp"
#include "store/store.hpp"

namespace mirvak::net {
class BlockingPool;
}

namespace mirvak::seed {

// The run's totals; each only ever grows by one at a time.
struct Totals {
  std::atomic<std::uint64_t> accounts{0};   // accounts this run created
  std::atomic<std::uint64_t> delivered{0};  // messages the store accepted
  std::atomic<std::uint64_t> errors{0};     // messages the store refused, refused passwords and scripts
  // New accounts whose password was refused (they have none), and why the
  // first refusal happened.
  std::atomic<std::uint64_t> passwords_refused{0};
  void password_refused(std::string why);
  std::string password_refusal() const;

 private:
  mutable std::mutex mu_;
  std::string first_refusal_;
};

// What the run works with.
struct RunInput {
  store::Store store;
  admin::ProvisionRegistry registry;
  std::string tenant_id;
  std::string domain;    // as registered: trimmed, lower-cased
  std::string password;  // never printed
  std::uint64_t start_index = 0;
  std::uint64_t mailboxes = 0;
  std::uint64_t msgs_per_mailbox = 0;
  std::uint64_t message_size = 256;
  std::uint64_t concurrency = 1;
  std::string sieve_script;  // made each account's active script when not empty
};

// The name the seeded Sieve script is stored under.
inline constexpr std::string_view kSeedScriptName = "seed";

// Messages of one account stored by one transaction, at most (fewer when
// their bodies pass 4 MiB).
inline constexpr std::size_t kMessagesPerCommit = 1024;

// The domain as account creation registers it: trimmed, lower-cased.
std::string normalised_domain(std::string_view domain);

// Makes sure the tenant's accounts may live under `domain`: when no tenant
// holds the domain yet, records it as a hosted domain of `tenant_id` (a
// domain record with a fresh id under the tenant's domain key, the name
// index and the id index, in one transaction). A domain of another tenant
// is refused.
boost::asio::awaitable<std::expected<void, std::string>> claim_domain(kv::Database db,
                                                                      std::string tenant_id,
                                                                      std::string domain);

// The accounts start_index .. start_index + mailboxes - 1, at most
// `concurrency` at a time, started in increasing order. Each is created
// (counted) and given the password when new, then receives its messages in
// order of their numbers, stored in groups of consecutive messages by one
// transaction each. Failures are counted or skipped, never fatal (a refused
// password counts as an error and in `passwords_refused`). Prints a
// progress line every ten seconds and the closing line.
boost::asio::awaitable<void> run(RunInput in, std::shared_ptr<Totals> totals);

// The whole set-up and run. Data: the embedded store in `data_dir`; bodies
// in the object store when MIRVAK_S3_ENDPOINT is set, else in files under
// `data_dir`. Errors carry the text to print after "Error: ": a failed
// set-up, or, after the run, new accounts left without a password.
boost::asio::awaitable<std::expected<void, std::string>> setup_and_run(
    Settings settings, std::filesystem::path data_dir, const core::env::Source& env,
    net::BlockingPool& pool);

}  // namespace mirvak::seed
