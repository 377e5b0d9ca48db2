// Conversation threading as the message write path calls it.
//
// Threads group messages by their Message-ID, In-Reply-To and References
// header fields. Two halves live here:
//
//   * The storage-free half: extract_ids pulls a message's identifiers out of
//     its header section while the raw bytes are at hand (before the write
//     transaction); msgid_hash turns an identifier into the 16-byte digest
//     that keys the Message-ID index; encode_hashes / decode_hashes give the
//     digest list stored with each thread member; root_thread_id names the
//     thread a message starts. All are total functions: no I/O, no failure.
//
//   * link_in_txn, called inside the write transaction, once per account with
//     every message of that account the transaction stores, whenever the
//     store's ThreadMode is not Off. It only adds reads and writes to the
//     caller's transaction and commits nothing; an error it returns fails the
//     caller's attempt, and the caller's retry loop decides whether to rerun.
//
// What a linked message leaves in the store (copy, move, expunge and the
// thread readers rely on it; all keys under the account):
//   message_thread(mailbox, uid)                 -> thread identifier
//   thread_member(thread, received, uid, mbox)   -> its digest list
//   thread_msgid(digest), one per identifier     -> a thread identifier
//   thread_alias(old thread)                     -> the thread it merged into
// A thread is named "T" + mailbox + ":" + decimal UID of the message that
// started it; the name is fixed at creation and may outlive that message.
// Message-ID index entries are never removed; an entry may name a thread
// whose members are all gone, and that thread is joined like any other.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/error.hpp"
#include "store/atrest.hpp"

namespace mirvak::kv {
class Transaction;
}

namespace mirvak::store::thread {

// ---- Identifiers ------------------------------------------------------------

// Bounds of the header scan.
inline constexpr std::size_t kScanBytes = 262144;        // bytes of the message read
inline constexpr std::size_t kMaxFields = 2000;          // relevant fields collected
inline constexpr std::size_t kMaxFieldValue = 262143;    // a value stops growing past this
inline constexpr std::size_t kMaxIdsPerValue = 40;       // identifiers one value keeps (the last)
inline constexpr std::size_t kMaxIdBytes = 512;
inline constexpr std::size_t kMaxParents = 10;

// The identifiers of one header value, in order of appearance, each distinct
// one once, at most the last kMaxIdsPerValue. A candidate is the text between
// "<" and the next ">", trimmed, 1..512 bytes, without white space or control
// characters. With `bare_fallback` (Message-ID, In-Reply-To) a value that
// yields none is taken whole when, trimmed, it is 1..512 bytes, holds "@" and
// no white space.
std::vector<std::string> ids_in(std::string_view value, bool bare_fallback);

// The message's own identifier (the first Message-ID field that yields one)
// and its parents, nearest first: In-Reply-To identifiers, then References
// identifiers from the last backwards, distinct, at most kMaxParents. Reads
// only the header section within the first kScanBytes. Never fails.
MessageIds extract_ids(std::string_view raw);

// ---- Digests and names ------------------------------------------------------

using Digest = std::array<std::uint8_t, 16>;

// First 16 bytes of SHA-256("mirvak-msgid-v1" 00 identifier).
Digest msgid_hash(std::string_view id);
// The digests of MessageIds::all, in that order.
std::vector<Digest> digests_of(const MessageIds& ids);
// Digests concatenated, 16 bytes each, nothing else (empty list: empty value).
std::string encode_hashes(std::span<const Digest> digests);
// Consecutive 16-byte pieces; trailing bytes that do not fill one are ignored.
std::vector<Digest> decode_hashes(std::string_view value);

// "T" + mailbox + ":" + decimal uid.
std::string root_thread_id(std::string_view mailbox, std::uint64_t uid);

// ---- Linking in the write transaction -----------------------------------------

// One stored message to file into its thread.
struct LinkItem {
  std::string mailbox;          // mailbox the message was stored in
  MessageIds ids;               // its identifiers (extract_ids)
  std::uint64_t uid = 0;        // its UID there
  std::int64_t received = 0;    // the received time stored in its message record
  std::uint64_t change_seq = 0; // the change-log sequence of its own entry (sub-index 0)
};

// One member of a thread, as read back or as added by the current call.
struct Member {
  std::string mailbox;
  std::vector<Digest> hashes;
  std::int64_t received = 0;
  std::uint64_t uid = 0;
  friend bool operator==(const Member&, const Member&) = default;
};

// Members one merge may move, all losers together; member lists are read
// with one row more, so a bigger thread reads as kMergeBudget + 1.
inline constexpr std::size_t kMergeBudget = 128;

// At most `limit` members of the thread in key order (received, uid,
// mailbox), one plain range read of `tr` (sees its own writes); rows that do
// not parse are skipped.
boost::asio::awaitable<kv::Result<std::vector<Member>>> read_members(kv::Transaction& tr,
                                                                     std::string tenant,
                                                                     std::string account,
                                                                     std::string thread,
                                                                     std::size_t limit);

// Files the items, strictly in order, into threads inside `tr`; gives the
// thread identifier of each item, in item order.
//
// Per item: the threads that the Message-ID index names for its digests are
// its candidates. None: it starts root_thread_id(mailbox, uid). One: it
// joins it. Several: they are merged into the biggest (ties: the smallest
// identifier by bytes), the smaller ones first while their members fit in
// kMergeBudget; a loser that does not fit stays a thread of its own (a
// warning and THREAD_MERGES_DECLINED). Each merged member gets its thread,
// member and index keys rewritten and an "updated" change entry at the
// item's change_seq, sub-indexes from 1 (none past 255); the loser gets an
// alias to the winner. A thread the index names that was merged away is
// followed through its aliases (plain reads, so a merge committing
// meanwhile makes the caller's transaction rerun). The item's own thread key
// is written without a write conflict range; its member key with one, so
// that a concurrent merge of that thread, which read its members, conflicts.
// Index entries are written only when they do not already name the chosen
// thread.
boost::asio::awaitable<kv::Result<std::vector<std::string>>> link_in_txn(
    kv::Transaction& tr, std::string tenant, std::string account, std::vector<LinkItem> items);

}  // namespace mirvak::store::thread
