// Stable object ids: the index that gives each message and each mailbox of
// an account an id that outlives moves and renames.
//
// A message's records are keyed by its place (mailbox path and UID), which
// a move changes; a mailbox's records by its path, which a rename changes.
// The JMAP layer names objects by ids that must stay the same, so this
// index keeps, per account, beside the records and without changing them:
//
//   A 00 "oid" 00 "e" 00 id          -> mailbox 00 be64 uid   (where the
//                                       message with that id is now)
//   A 00 "oid" 00 "p" 00 mailbox 00 be64 uid -> id           (the id of the
//                                       message that came to that place by
//                                       a move, or of a place whose derived
//                                       id was taken)
//   A 00 "oid" 00 "m" 00 id          -> mailbox path
//   A 00 "oid" 00 "n" 00 path        -> id                    (mailboxes)
//   A 00 "oid" 00 "t" 00 id          -> stored thread name    (threads)
//   A 00 "oid" 00 "i" 00 path        -> empty                 (the mailbox's
//                                       messages all have their id entries)
//
// (A = the account key.) A message id is 12 bytes: unless a place entry
// says otherwise, the id of the message at a place is derived from the
// place where it was stored (email_id_at), so a message that never moved
// needs only its id entry, and a place of the change log keeps naming the
// id its message had there (places never repeat: UIDs are never reused in
// a mailbox). Place entries are kept after the message leaves the place,
// for the change log; id entries go when the message is expunged. A
// mailbox id is 8 random bytes given when the mailbox is created (or first
// seen, for mailboxes older than the index), carried by a rename and
// removed with the mailbox (mailboxes get theirs when first listed, by
// mailbox_ids). A thread id is 12 bytes derived from the stored
// thread name.
//
// Writers: every transaction that stores a message (append, delivery,
// copy, restore) gives it its id entry; a move carries the id; an expunge
// removes its id entry; mailbox creation, rename and removal keep the
// mailbox entries. Mail and mailboxes stored before the index existed gets its entries
// when it is first listed (email_ids_of with `assign`, mailbox_ids): the
// first listing that meets such a message in a mailbox gives every message
// of that mailbox its entries, a chunk at a time, and then marks the
// mailbox ("i"), so that listings after it read only the place entries
// (one range read where the UIDs lie close together) and derive the rest.
// The mark stays true for whatever the path holds later: every writer
// gives the messages it stores or moves their entries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/error.hpp"

namespace mirvak::store {

class Store;

inline constexpr std::size_t kEmailIdBytes = 12;
inline constexpr std::size_t kMailboxIdBytes = 8;
inline constexpr std::size_t kThreadIdBytes = 12;

// A message's place: mailbox path and UID.
using Place = std::pair<std::string, std::uint64_t>;

struct ObjectIdKeys {
  ObjectIdKeys() = delete;
  using sv = std::string_view;
  static std::string email_id(sv tenant, sv account, sv id);
  static std::string email_place(sv tenant, sv account, sv mailbox, std::uint64_t uid);
  static std::string mailbox_id(sv tenant, sv account, sv id);
  static std::string mailbox_path(sv tenant, sv account, sv path);
  static std::string mailbox_path_prefix(sv tenant, sv account);
  static std::string thread_id(sv tenant, sv account, sv id);
  static std::string mailbox_indexed(sv tenant, sv account, sv path);
};

// The id derived from the place a message was stored at: the first 12
// bytes of SHA-256("mirvak-email-id-v1" 00 mailbox 00 be64 uid).
std::string email_id_at(std::string_view mailbox, std::uint64_t uid);
// The id of a stored thread name: the first 12 bytes of
// SHA-256("mirvak-thread-id-v1" 00 name).
std::string thread_id_of(std::string_view thread_name);

// place entry value / id entry value codecs: mailbox 00 be64 uid.
std::string encode_place(std::string_view mailbox, std::uint64_t uid);
std::optional<Place> decode_place(std::string_view value);

// ---- Reads (and first-sight assignment) -------------------------------------

// The ids of the messages at `places` (one per place, in order). With
// `assign`, a message that is stored at its place but has no id entry yet
// (stored before the index existed) gets it now, with the id entry of its
// thread, and so does every other message of its mailbox that lacks it
// (then the mailbox is marked): write transactions only when such messages
// exist. While the store takes no writes (a full disk) they are given the
// ids they get once it does, without storing them, unless another message
// holds such an id (then the store's refusal). A place that holds no
// message still gives the id its message had there.
boost::asio::awaitable<std::expected<std::vector<std::string>, StoreError>> email_ids_of(
    const Store& store, std::string tenant, std::string account, std::vector<Place> places, bool assign);

// The place entries at these UIDs of one mailbox (one per UID, in order;
// none where there is none, so that the id of the message there is the one
// derived from its place). One snapshot read, nothing given: what
// email_ids_of without `assign` reads of those places, before it derives
// the other ids.
boost::asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> email_place_entries(
    const Store& store, std::string tenant, std::string account, std::string mailbox, std::vector<std::uint64_t> uids);

// Where the message with each id is now; none for an id that names no
// message. One snapshot read.
boost::asio::awaitable<std::expected<std::vector<std::optional<Place>>, StoreError>> email_places_of(
    const Store& store, std::string tenant, std::string account, std::vector<std::string> ids);

// The ids of the mailboxes at `paths` (in order); a path without one (a
// mailbox older than the index, or the INBOX before anything was stored
// under it) is given a new one, in one transaction, when the mailbox exists
// (always for the INBOX); otherwise its entry is the empty text.
boost::asio::awaitable<std::expected<std::vector<std::string>, StoreError>> mailbox_ids(
    const Store& store, std::string tenant, std::string account, std::vector<std::string> paths);

// The paths of the mailboxes with these ids, in order; none for an id that
// names no mailbox (no entry, or the path's own entry gives another id). One
// snapshot read; nothing is given.
boost::asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> mailbox_paths_of(
    const Store& store, std::string tenant, std::string account, std::vector<std::string> ids);

// A rename: the mailbox id of `from` (if it has one) becomes that of `to`,
// in one transaction. The INBOX keeps its id (renaming it moves its
// messages, not the mailbox).
boost::asio::awaitable<std::expected<void, StoreError>> carry_mailbox_id(const Store& store, std::string tenant,
                                                                         std::string account, std::string from,
                                                                         std::string to);

// The stored thread name of each thread id; none when unknown.
boost::asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> thread_names_of(
    const Store& store, std::string tenant, std::string account, std::vector<std::string> ids);

}  // namespace mirvak::store
