/*
 * Packs what a purge keeps of a message into one byte string, unpacks it again, and finds a free
 * key for it. The deletion time and UID are not in the value: they come from the key through
 * split_suffix, or from a handle's text through parse_handle, and decode only carries them into
 * its result. put_in_txn takes a value that is already encoded and compares it byte for byte with
 * what the key holds, so encode must give the same bytes for the same input.
 */
#include "store/records/undelete.hpp"

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store::undelete {

namespace {
// Does not check the length: an empty text would give 0, and digits beyond 16 would push the first
// ones out. parse_handle passes exactly 16.
std::optional<std::uint64_t> parse_hex16(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}
}  // namespace

std::string Deleted::handle() const { return fmt::format("{:016x}-{:016x}", deleted_at, uid); }

std::optional<std::pair<std::uint64_t, std::uint64_t>> Deleted::parse_handle(std::string_view text) {
  // find gives the first dash, so one before index 16 fails here; a second dash later on lands in
  // the UID half, where parse_hex16 refuses it.
  if (text.size() != 33 || text.find('-') != 16) return std::nullopt;
  auto at = parse_hex16(text.substr(0, 16));
  auto uid = parse_hex16(text.substr(17));
  if (!at || !uid) return std::nullopt;
  return std::pair{*at, *uid};
}

std::uint64_t Deleted::size() const {
  if (meta.size() < 40) return 0;
  return *core::get_be64(std::string_view(meta).substr(32));
}

std::string encode(std::string_view mailbox, std::string_view meta, std::string_view flags) {
  // The cap also keeps the length within the be16 field below.
  std::string_view name = mailbox.substr(0, std::min(mailbox.size(), kMaxMailboxBytes));
  std::string out;
  // 11 is the fixed part: 1 version byte, 2 for the name length and 4 for each of the other two
  // lengths.
  out.reserve(11 + name.size() + meta.size() + flags.size());
  out.push_back('\x01');
  core::put_be16(out, static_cast<std::uint16_t>(name.size()));
  out.append(name);
  core::put_be32(out, static_cast<std::uint32_t>(meta.size()));
  out.append(meta);
  core::put_be32(out, static_cast<std::uint32_t>(flags.size()));
  out.append(flags);
  return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> split_suffix(std::string_view suffix) {
  if (suffix.size() != 16) return std::nullopt;
  return std::pair{*core::get_be64(suffix), *core::get_be64(suffix.substr(8))};
}

std::optional<Deleted> decode(std::uint64_t deleted_at, std::uint64_t uid, std::string_view value) {
  if (value.size() < 3 || value[0] != '\x01') return std::nullopt;
  std::size_t n = *core::get_be16(value.substr(1));
  if (value.size() < 3 + n) return std::nullopt;
  std::string_view mailbox = value.substr(3, n);
  if (!detail::is_valid_utf8(mailbox)) return std::nullopt;
  if (value.size() < 7 + n) return std::nullopt;
  std::size_t m = *core::get_be32(value.substr(3 + n));
  // m comes from the stored bytes, so it is compared with what is left, not added to an offset;
  // the check before makes the subtraction unable to wrap.
  if (value.size() - (7 + n) < m) return std::nullopt;
  if (value.size() - (7 + n) - m < 4) return std::nullopt;
  std::size_t k = *core::get_be32(value.substr(7 + n + m));
  if (value.size() - (11 + n + m) != k) return std::nullopt;
  return Deleted{std::string(mailbox), std::string(value.substr(7 + n, m)),
                 std::string(value.substr(11 + n + m, k)), deleted_at, uid};
}

boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> put_in_txn(
    kv::Transaction& tr, std::string tenant, std::string account, std::uint64_t deleted_at,
    std::uint64_t uid, std::string value) {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  std::uint64_t at = deleted_at;
  // The first probe is deleted_at itself. With 100 taken by another record and 101 free, the
  // record goes to 101 and 101 is returned; 163 is the last second tried.
  for (std::uint64_t probe = 0; probe < kMaxSlotProbes; ++probe) {
    std::string key = Keyspace::undelete(tenant, account, at, uid);
    auto try_5 = co_await tr.get(key);
    auto existing = MIRVAK_CO_TRY(std::move(try_5));
    if (!existing || *existing == value) {
      tr.set(key, value);
      co_return at;
    }
    // Stops before the time wraps to 0, which would list the record as the oldest.
    if (at == std::numeric_limits<std::uint64_t>::max()) break;
    ++at;
  }
  co_return std::unexpected(StoreError::policy(
      false, "too many recoverable deletions of one message at once, try later"));
}

}  // namespace mirvak::store::undelete
