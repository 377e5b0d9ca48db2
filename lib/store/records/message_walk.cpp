// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "store/records/message_walk.hpp"

#include <string_view>
#include <utility>

#include "core/bytes.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::store::detail {

namespace {

// Keys read per range read of the walk.
constexpr std::size_t kScanLimit = 1024;

// The next key after `key` in byte order.
std::string after(std::string_view key) {
  std::string out(key);
  out.push_back('\0');
  return out;
}

std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  for (;;) {
    auto zero = key.find('\0');
    if (zero == std::string_view::npos) {
      out.push_back(key);
      return out;
    }
    out.push_back(key.substr(0, zero));
    key.remove_prefix(zero + 1);
  }
}

// What the walk makes of one key: a message record (its mailbox and UID), or
// the next key at which message records may start (always after `key`).
struct Seen {
  bool message = false;
  WalkedMessage at;
  std::string jump;
};

Seen classify(std::string_view key) {
  Seen s;
  // t 00 tenant 00 "acct" 00 account 00 "mbox" 00 mailbox 00 "uid" 00 be64.
  const auto segs = segments(key);
  if (segs.size() < 2 || segs[0] != "t") {
    s.jump = message_walk_end();
    return s;
  }
  const std::string tenant_root = Keyspace::tenant_root(segs[1]);
  const std::string accounts = tenant_root + std::string("\0acct\0", 6);
  if (segs.size() < 4 || segs[2] != "acct") {
    s.jump = key < std::string_view(accounts) ? accounts : Keyspace::prefix_end(tenant_root + '\0');
    return s;
  }
  const std::string account_root = Keyspace::account(segs[1], segs[3]);
  const std::string mailboxes = Keyspace::account_mbox_prefix(segs[1], segs[3]);
  if (segs.size() < 6 || segs[4] != "mbox") {
    s.jump = key < std::string_view(mailboxes) ? mailboxes : Keyspace::prefix_end(account_root + '\0');
    if (s.jump <= key) s.jump = after(key);
    return s;
  }
  const std::string uids = Keyspace::message_uid_prefix(segs[1], segs[3], segs[5]);
  // The UID's 8 bytes may hold zero bytes: the key is matched whole.
  if (key.size() == uids.size() + 8 && key.starts_with(uids)) {
    s.message = true;
    s.at.tenant = segs[1];
    s.at.account = segs[3];
    s.at.mailbox = segs[5];
    s.at.uid = core::get_be64(key.substr(key.size() - 8)).value_or(0);
    s.jump = after(key);
    return s;
  }
  s.jump = key < std::string_view(uids) ? uids : Keyspace::mailbox_scan_skip(segs[1], segs[3], segs[5]);
  if (s.jump <= key) s.jump = after(key);
  return s;
}

}  // namespace

const std::string& message_walk_begin() {
  static const std::string k("t\0", 2);
  return k;
}
const std::string& message_walk_end() {
  static const std::string k("t\x01", 2);
  return k;
}

boost::asio::awaitable<std::expected<WalkPiece, StoreError>> walk_messages(kv::Transaction& tr, std::string from,
                                                                           std::size_t max_messages,
                                                                           std::size_t max_reads) {
  WalkPiece piece;
  if (from < message_walk_begin()) from = message_walk_begin();
  for (std::size_t reads = 0; reads < max_reads && piece.found.size() < max_messages; ++reads) {
    if (from >= message_walk_end()) {
      piece.exhausted = true;
      break;
    }
    auto got = co_await tr.get_range(from, message_walk_end(), kScanLimit, false, /*snapshot=*/true);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    if (got->rows.empty()) {
      from = message_walk_end();
      piece.exhausted = true;
      break;
    }
    bool jumped = false;
    for (const auto& row : got->rows) {
      Seen s = classify(row.key);
      from = std::move(s.jump);
      if (!s.message) {
        jumped = true;
        break;
      }
      piece.found.push_back(std::move(s.at));
      if (piece.found.size() >= max_messages) break;
    }
    if (!jumped && !got->more && piece.found.size() < max_messages) {
      from = message_walk_end();
      piece.exhausted = true;
      break;
    }
  }
  piece.next = piece.exhausted ? message_walk_end() : std::move(from);
  co_return piece;
}

}  // namespace mirvak::store::detail
