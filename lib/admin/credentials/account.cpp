#include "admin/credentials/account.hpp"

#include "admin/credentials/argon_pool.hpp"
#include "core/crypto.hpp"

#include <argon2.h>

#include <cstdint>

namespace mirvak::admin::account {

namespace {

constexpr std::uint32_t kIterations = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

AdminError vanished() { return AdminError::internal("argon2 pool worker vanished"); }

}  // namespace

std::expected<std::string, AdminError> hash_now(std::string_view secret) {
  const std::string salt = core::random_bytes(kSaltLen);
  const std::size_t len =
      argon2_encodedlen(kIterations, kMemoryKib, kLanes, kSaltLen, kHashLen, Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(kIterations, kMemoryKib, kLanes, secret.data(), secret.size(),
                                       salt.data(), salt.size(), kHashLen, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(AdminError::invalid(std::string("hash: ") + argon2_error_message(rc)));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_now(std::string_view stored, std::string_view secret) {
  argon2_type type;
  if (stored.starts_with("$argon2id$")) type = Argon2_id;
  else if (stored.starts_with("$argon2i$")) type = Argon2_i;
  else if (stored.starts_with("$argon2d$")) type = Argon2_d;
  else return false;
  const std::string text(stored);  // argon2_verify wants a terminated string
  if (text.find('\0') != std::string::npos) return false;
  // argon2_verify parses the PHC string, recomputes with its parameters and
  // compares in constant time; any parse failure is a mismatch here.
  return argon2_verify(text.c_str(), secret.data(), secret.size(), type) == ARGON2_OK;
}

std::expected<std::string, AdminError> hash_secret(std::string_view secret) {
  using R = std::expected<std::string, AdminError>;
  return argon_pool::run<R>([s = std::string(secret)] { return hash_now(s); }, std::unexpected(vanished()));
}

boost::asio::awaitable<std::expected<std::string, AdminError>> hash_secret_async(std::string secret) {
  using R = std::expected<std::string, AdminError>;
  // Locals, not temporaries inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto job = [s = std::move(secret)] { return hash_now(s); };
  R gone = std::unexpected(vanished());
  auto answer = co_await argon_pool::run_async<R>(std::move(job), std::move(gone));
  co_return answer;
}

bool verify_secret(std::string_view stored, std::string_view secret) {
  return argon_pool::run<bool>([st = std::string(stored), s = std::string(secret)] { return verify_now(st, s); },
                               false);
}

boost::asio::awaitable<bool> verify_secret_async(std::string stored, std::string secret) {
  auto job = [st = std::move(stored), s = std::move(secret)] { return verify_now(st, s); };
  const bool answer = co_await argon_pool::run_async<bool>(std::move(job), false);
  co_return answer;
}

}  // namespace mirvak::admin::account

namespace mirvak::admin::account {

boost::asio::awaitable<Checked> verify_secret_within(std::string stored, std::string secret, std::string network,
                                                     std::chrono::milliseconds max_wait, bool reserved) {
  // Waiting long is refused only while other networks' checks wait too: a
  // burst from one network alone (a client pool opening its sessions)
  // waits its turn, bounded by kMaxLaneJobs.
  auto& pool = argon_pool::queue();
  std::string lane = pool.lane_for(network, reserved);
  if (pool.lane_jobs(lane, reserved) >= kMaxLaneJobs) co_return Checked::Busy;
  if (pool.expected_wait(lane, reserved) > max_wait && pool.other_lanes(lane, reserved) != 0) co_return Checked::Busy;
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  auto job = [&pool, st = std::move(stored), s = std::move(secret), lane, deadline, reserved] {
    // Taken too late while others wait: better answered "try later" now
    // than after a hash.
    if (std::chrono::steady_clock::now() > deadline && pool.other_lanes(lane, reserved) != 0) return Checked::Busy;
    return verify_now(st, s) ? Checked::Verified : Checked::Mismatch;
  };
  const Checked answer =
      co_await argon_pool::run_async<Checked>(std::move(job), Checked::Mismatch, std::move(lane), reserved);
  co_return answer;
}

}  // namespace mirvak::admin::account
