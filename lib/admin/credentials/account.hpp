// Password hashes: Argon2id PHC strings made and checked on the hashing pool.
//
// New hashes use Argon2id version 19, 19456 KiB, 2 iterations, 1 lane, a
// 16-byte random salt and a 32-byte output, stored as the 97-character PHC
// string "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Verification reads
// the parameters from the stored string, so hashes made with other Argon2
// parameters still verify; a stored text that is not a PHC string verifies as
// false.
//
// The blocking forms block the calling thread until a pool worker has
// answered (tools, blocking pools); the `_async` forms suspend the calling
// coroutine instead and are the ones runtime code uses.
#pragma once

#include "admin/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mirvak::admin::account {

// The PHC string of `secret`, or Invalid "hash: <library message>".
std::expected<std::string, AdminError> hash_secret(std::string_view secret);
boost::asio::awaitable<std::expected<std::string, AdminError>> hash_secret_async(std::string secret);

// Whether `secret` matches the stored PHC string.
bool verify_secret(std::string_view stored, std::string_view secret);
boost::asio::awaitable<bool> verify_secret_async(std::string stored, std::string secret);

// The same check of a login, within a wait: in `lane` of the pool (the
// client's network), and Busy, with nothing hashed, when the pool expects
// to take longer than `max_wait` to start it or has not started it within
// that time while other lanes' jobs wait, or when its lane holds
// kMaxLaneJobs already. `reserved`: in the pool's reserve (argon_pool.hpp),
// for a check the account's history vouches for. The lane of an IPv4
// address becomes its /24 while many lanes wait.
inline constexpr std::size_t kMaxLaneJobs = 1024;
enum class Checked { Verified, Mismatch, Busy };
boost::asio::awaitable<Checked> verify_secret_within(std::string stored, std::string secret, std::string network,
                                                     std::chrono::milliseconds max_wait, bool reserved = false);

// The jobs themselves, run on the calling thread (the pool runs these).
std::expected<std::string, AdminError> hash_now(std::string_view secret);
bool verify_now(std::string_view stored, std::string_view secret);

}  // namespace mirvak::admin::account
