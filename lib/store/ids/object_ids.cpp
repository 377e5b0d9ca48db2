// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "store/ids/object_ids.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "kv/transaction.hpp"
#include "store/ids/object_ids_internal.hpp"
#include "store/keys/keyspace.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>

namespace mirvak::store {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string family(std::string_view tenant, std::string_view account, char kind) {
  std::string k = Keyspace::account(tenant, account);
  k.push_back('\0');
  k.append("oid");
  k.push_back('\0');
  k.push_back(kind);
  k.push_back('\0');
  return k;
}

// Listings derive an id for every message they name (ten thousand for a
// client's newest ten thousand): SHA-256's own functions over one buffer,
// some two and a half times faster for these short inputs than the
// provider layer (EVP), whose dispatch, checks and cleansing cost more than
// the one block of hashing. OpenSSL 3 marks these functions deprecated in
// favour of EVP; they compute the same digest with the same code.
std::string digest12_of(std::string_view input) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool done = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, input.data(), input.size()) == 1 &&
                    SHA256_Final(out, &ctx) == 1;
#pragma GCC diagnostic pop
  if (!done) return core::sha256(input).substr(0, 12);
  return std::string(reinterpret_cast<const char*>(out), 12);
}

// The digest of `domain` 00 and the parts, joined in room on the stack when
// they fit (a derived id's input is some 35 bytes).
std::string digest12(std::string_view domain, std::initializer_list<std::string_view> parts) {
  std::size_t size = domain.size() + 1;
  for (auto p : parts) size += p.size();
  char room[256];
  std::string large;
  char* at = room;
  if (size > sizeof room) {
    large.resize(size);
    at = large.data();
  }
  const char* const begin = at;
  std::memcpy(at, domain.data(), domain.size());
  at += domain.size();
  *at++ = '\0';
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  return digest12_of(std::string_view(begin, size));
}

}  // namespace

std::string ObjectIdKeys::email_id(sv t, sv a, sv id) { return family(t, a, 'e') + std::string(id); }
std::string ObjectIdKeys::email_place(sv t, sv a, sv mailbox, std::uint64_t uid) {
  return family(t, a, 'p') + encode_place(mailbox, uid);
}
std::string ObjectIdKeys::mailbox_id(sv t, sv a, sv id) { return family(t, a, 'm') + std::string(id); }
std::string ObjectIdKeys::mailbox_path(sv t, sv a, sv path) { return family(t, a, 'n') + std::string(path); }
std::string ObjectIdKeys::mailbox_path_prefix(sv t, sv a) { return family(t, a, 'n'); }
std::string ObjectIdKeys::thread_id(sv t, sv a, sv id) { return family(t, a, 't') + std::string(id); }
std::string ObjectIdKeys::mailbox_indexed(sv t, sv a, sv mailbox) { return family(t, a, 'i') + std::string(mailbox); }

std::string encode_place(std::string_view mailbox, std::uint64_t uid) {
  std::string out(mailbox);
  out.push_back('\0');
  core::put_be64(out, uid);
  return out;
}

std::optional<Place> decode_place(std::string_view value) {
  if (value.size() < 9 || value[value.size() - 9] != '\0') return std::nullopt;
  auto uid = core::get_be64(value.substr(value.size() - 8));
  if (!uid) return std::nullopt;
  return Place{std::string(value.substr(0, value.size() - 9)), *uid};
}

std::string email_id_at(std::string_view mailbox, std::uint64_t uid) {
  // The place as encode_place writes it: mailbox 00 be64 uid.
  char tail[9] = {'\0'};
  for (int i = 0; i < 8; ++i) tail[1 + i] = static_cast<char>(uid >> (56 - 8 * i));
  return digest12("mirvak-email-id-v1", {mailbox, std::string_view(tail, sizeof tail)});
}

std::string thread_id_of(std::string_view thread_name) { return digest12("mirvak-thread-id-v1", {thread_name}); }

// ---- Inside the writers' transactions -----------------------------------------

namespace ids {

namespace {

// The id of a message just stored at mailbox:uid, given what its derived
// id's entry held (`taken`) and whether another message stored by the same
// transaction took that id: the derived id, or a random one recorded in a
// place entry when the derived one is held by another message. Writes the
// id entry.
std::string settle_email_id(kv::Transaction& tr, std::string_view tenant, std::string_view account,
                            std::string_view mailbox, std::uint64_t uid, std::string id,
                            const std::optional<std::string>& taken, bool taken_here) {
  const std::string place = encode_place(mailbox, uid);
  if (taken_here || (taken && *taken != place)) {
    // Another message holds the derived id: this one takes a random id,
    // which its place entry records.
    id = core::random_bytes(kEmailIdBytes);
    tr.set(ObjectIdKeys::email_place(tenant, account, mailbox, uid), id);
    tr.set(ObjectIdKeys::email_id(tenant, account, id), place);
    return id;
  }
  tr.set(ObjectIdKeys::email_id(tenant, account, id), place);
  return id;
}

}  // namespace

awaitable<kv::Result<std::string>> assign_email_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                       std::string_view account, std::string_view mailbox,
                                                       std::uint64_t uid) {
  std::string id = email_id_at(mailbox, uid);
  auto taken = co_await tr.get(ObjectIdKeys::email_id(tenant, account, id));
  if (!taken) co_return std::unexpected(std::move(taken).error());
  co_return settle_email_id(tr, tenant, account, mailbox, uid, std::move(id), *taken, false);
}

awaitable<kv::Result<void>> assign_emails_in_txn(kv::Transaction& tr, const std::vector<StoredEmail>& stored) {
  std::vector<std::string> ids;
  std::vector<std::string> keys;
  ids.reserve(stored.size());
  keys.reserve(stored.size());
  for (const StoredEmail& m : stored) {
    ids.push_back(email_id_at(m.mailbox, m.uid));
    keys.push_back(ObjectIdKeys::email_id(m.tenant, m.account, ids.back()));
  }
  auto got = co_await tr.get_many(keys);
  if (!got) co_return std::unexpected(std::move(got).error());
  // A derived id another message of this transaction took first (the read
  // above cannot have seen it) counts as held.
  std::set<std::string_view> given;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const StoredEmail& m = stored[i];
    const bool taken_here = !given.insert(keys[i]).second;
    settle_email_id(tr, m.tenant, m.account, m.mailbox, m.uid, std::move(ids[i]), (*got)[i], taken_here);
  }
  co_return kv::Result<void>{};
}

namespace {

// The id of the message at a place: its place entry, else the derived id.
awaitable<kv::Result<std::string>> id_at_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                std::string_view account, std::string_view mailbox,
                                                std::uint64_t uid) {
  auto entry = co_await tr.get(ObjectIdKeys::email_place(tenant, account, mailbox, uid));
  if (!entry) co_return std::unexpected(std::move(entry).error());
  if (*entry && (*entry)->size() == kEmailIdBytes) co_return std::move(**entry);
  co_return email_id_at(mailbox, uid);
}

}  // namespace

awaitable<kv::Result<std::string>> carry_email_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                      std::string_view account, std::string_view from,
                                                      std::uint64_t uid, std::string_view to, std::uint64_t n) {
  auto id = co_await id_at_in_txn(tr, tenant, account, from, uid);
  if (!id) co_return std::unexpected(std::move(id).error());
  tr.set(ObjectIdKeys::email_place(tenant, account, to, n), *id);
  tr.set(ObjectIdKeys::email_id(tenant, account, *id), encode_place(to, n));
  co_return std::move(*id);
}

awaitable<kv::Result<void>> drop_email_in_txn(kv::Transaction& tr, std::string_view tenant,
                                              std::string_view account, std::string_view mailbox,
                                              std::uint64_t uid) {
  auto id = co_await id_at_in_txn(tr, tenant, account, mailbox, uid);
  if (!id) co_return std::unexpected(std::move(id).error());
  const std::string id_key = ObjectIdKeys::email_id(tenant, account, *id);
  auto at = co_await tr.get(id_key);
  if (!at) co_return std::unexpected(std::move(at).error());
  if (*at && **at == encode_place(mailbox, uid)) tr.clear(id_key);
  co_return kv::Result<void>{};
}

void note_thread_in_txn(kv::Transaction& tr, std::string_view tenant, std::string_view account,
                        std::string_view thread_name) {
  tr.set_next_write_no_write_conflict_range();
  tr.set(ObjectIdKeys::thread_id(tenant, account, thread_id_of(thread_name)), thread_name);
}

awaitable<kv::Result<void>> drop_mailbox_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                std::string_view account, std::string_view path) {
  const std::string path_key = ObjectIdKeys::mailbox_path(tenant, account, path);
  auto id = co_await tr.get(path_key);
  if (!id) co_return std::unexpected(std::move(id).error());
  if (!*id) co_return kv::Result<void>{};
  const std::string id_key = ObjectIdKeys::mailbox_id(tenant, account, **id);
  auto named = co_await tr.get(id_key);
  if (!named) co_return std::unexpected(std::move(named).error());
  if (*named && **named == path) tr.clear(id_key);
  tr.clear(path_key);
  co_return kv::Result<void>{};
}

}  // namespace ids

// ---- Reads and first-sight assignment ------------------------------------------

namespace {

std::expected<void, StoreError> check_account(std::string_view tenant, std::string_view account) {
  return check_key_texts({{"tenant", tenant}, {"account", account}});
}

}  // namespace

namespace {

// UIDs looked at per transaction by the pass that gives a mailbox's older
// mail its id entries.
constexpr std::size_t kIndexChunk = 1024;

// Messages among `places` (canonical, one mailbox or several) whose derived
// id has no id entry (stored before the index) get their entries now, with
// the id entry of their thread, where a message still lies at the place and
// nothing gave it an id meanwhile: one read, then one write transaction
// when such messages exist. `ids` holds each place's id as read (its place
// entry, else the derived id) and is brought up to date.
awaitable<std::expected<void, StoreError>> assign_missing(const Store& store, const std::string& tenant,
                                                          const std::string& account, const std::vector<Place>& places,
                                                          std::vector<std::string>& ids,
                                                          std::vector<std::size_t> derived) {
  auto read = co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    std::vector<std::string> id_keys;
    id_keys.reserve(derived.size());
    for (auto i : derived) id_keys.push_back(ObjectIdKeys::email_id(tenant, account, ids[i]));
    auto have = co_await tr.get_many(std::move(id_keys), /*snapshot=*/true);
    auto present = MIRVAK_CO_TRY(detail::lift(std::move(have)));
    std::vector<std::size_t> missing;
    for (std::size_t k = 0; k < derived.size(); ++k)
      if (!present[k]) missing.push_back(derived[k]);
    derived = std::move(missing);
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(read));
  if (derived.empty()) co_return std::expected<void, StoreError>{};
  co_return co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    for (auto i : derived) {
      const auto& [mailbox, uid] = places[i];
      auto message = co_await tr.get(Keyspace::message(tenant, account, mailbox, uid));
      if (!MIRVAK_CO_TRY(detail::lift(std::move(message)))) continue;
      auto entry = co_await tr.get(ObjectIdKeys::email_place(tenant, account, mailbox, uid));
      if (auto e = MIRVAK_CO_TRY(detail::lift(std::move(entry))); e && e->size() == kEmailIdBytes) {
        ids[i] = std::move(*e);
        continue;
      }
      auto given = co_await ids::assign_email_in_txn(tr, tenant, account, mailbox, uid);
      ids[i] = MIRVAK_CO_TRY(detail::lift(std::move(given)));
      auto thread = co_await tr.get(Keyspace::message_thread(tenant, account, mailbox, uid));
      if (auto name = MIRVAK_CO_TRY(detail::lift(std::move(thread))); name && !name->empty())
        ids::note_thread_in_txn(tr, tenant, account, *name);
    }
    co_return std::expected<void, StoreError>{};
  });
}

// Gives every message of the mailbox that lacks its id entry its entries, a
// chunk of UIDs at a time, then marks the mailbox indexed. A message stored
// or moved here meanwhile got its entry from its writer.
awaitable<std::expected<void, StoreError>> index_mailbox(const Store& store, const std::string& tenant,
                                                         const std::string& account, const std::string& mailbox) {
  auto listed = co_await store.list_uids(tenant, account, mailbox);
  const auto uids = MIRVAK_CO_TRY(std::move(listed));
  for (std::size_t at = 0; at < uids.size(); at += kIndexChunk) {
    const std::size_t end = std::min(uids.size(), at + kIndexChunk);
    std::vector<Place> places;
    places.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) places.emplace_back(mailbox, uids[i]);
    // Read as the callers read them: a moved-in message's id is in its
    // place entry and has its id entry already.
    std::vector<std::string> ids(places.size());
    std::vector<std::size_t> derived;
    auto read = co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      derived.clear();
      std::string end_key = ObjectIdKeys::email_place(tenant, account, mailbox, places.back().second);
      end_key.push_back('\0');
      auto got = co_await tr.get_range(ObjectIdKeys::email_place(tenant, account, mailbox, places.front().second),
                                       std::move(end_key), 0, false, /*snapshot=*/true);
      auto rows = MIRVAK_CO_TRY(detail::lift(std::move(got)));
      std::size_t k = 0;
      for (const auto& row : rows.rows) {
        const auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
        if (!uid || row.value.size() != kEmailIdBytes) continue;
        while (k < places.size() && places[k].second < *uid) ++k;
        if (k < places.size() && places[k].second == *uid) ids[k] = row.value;
      }
      for (std::size_t i = 0; i < places.size(); ++i)
        if (ids[i].empty()) {
          ids[i] = email_id_at(mailbox, places[i].second);
          derived.push_back(i);
        }
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(read));
    if (!derived.empty()) {
      auto assigned = co_await assign_missing(store, tenant, account, places, ids, std::move(derived));
      MIRVAK_CO_TRY(std::move(assigned));
    }
  }
  co_return co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    tr.set(ObjectIdKeys::mailbox_indexed(tenant, account, mailbox), "");
    co_return std::expected<void, StoreError>{};
  });
}

// The place entries (ids) of one mailbox's UIDs into out: by_uid pairs a
// UID with the slot of out it answers, sorted by UID; a UID without an entry
// leaves its slot as it was. Place entries are few (moved messages only):
// UIDs close together are read as one range of them, others by point reads.
template <class Out>
awaitable<std::expected<void, StoreError>> read_place_entries(
    kv::Transaction& tr, const std::string& tenant, const std::string& account, const std::string& mailbox,
    const std::vector<std::pair<std::uint64_t, std::size_t>>& by_uid, Out& out) {
  if (by_uid.empty()) co_return std::expected<void, StoreError>{};
  const std::uint64_t lo = by_uid.front().first, hi = by_uid.back().first;
  if (hi - lo < 2 * by_uid.size() + 16) {
    std::string end = ObjectIdKeys::email_place(tenant, account, mailbox, hi);
    end.push_back('\0');
    auto got = co_await tr.get_range(ObjectIdKeys::email_place(tenant, account, mailbox, lo), std::move(end), 0, false,
                                     /*snapshot=*/true);
    auto rows = MIRVAK_CO_TRY(detail::lift(std::move(got)));
    std::size_t k = 0;
    for (const auto& row : rows.rows) {
      const auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
      if (!uid || row.value.size() != kEmailIdBytes) continue;
      while (k < by_uid.size() && by_uid[k].first < *uid) ++k;
      for (std::size_t j = k; j < by_uid.size() && by_uid[j].first == *uid; ++j) out[by_uid[j].second] = row.value;
    }
  } else {
    std::vector<std::string> keys;
    keys.reserve(by_uid.size());
    for (const auto& [uid, slot] : by_uid) keys.push_back(ObjectIdKeys::email_place(tenant, account, mailbox, uid));
    auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
    auto entries = MIRVAK_CO_TRY(detail::lift(std::move(got)));
    for (std::size_t k = 0; k < by_uid.size(); ++k)
      if (entries[k] && entries[k]->size() == kEmailIdBytes) out[by_uid[k].second] = std::move(*entries[k]);
  }
  co_return std::expected<void, StoreError>{};
}

// While the store takes no writes (a full disk), the messages at the
// `derived` places, which have no id entry yet, cannot be given one: their
// derived ids are what they get once it does, unless another message holds
// such an id (then a random one is given). Whether none does: the derived
// ids may be answered as they are, without storing them.
awaitable<std::expected<bool, StoreError>> derived_ids_stand(const Store& store, const std::string& tenant,
                                                             const std::string& account,
                                                             const std::vector<Place>& places,
                                                             const std::vector<std::string>& ids,
                                                             const std::vector<std::size_t>& derived) {
  bool stand = true;
  auto read = co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    std::vector<std::string> id_keys;
    id_keys.reserve(derived.size());
    for (auto i : derived) id_keys.push_back(ObjectIdKeys::email_id(tenant, account, ids[i]));
    auto have = co_await tr.get_many(std::move(id_keys), /*snapshot=*/true);
    auto held = MIRVAK_CO_TRY(detail::lift(std::move(have)));
    stand = true;
    for (std::size_t k = 0; k < derived.size(); ++k)
      if (held[k] && *held[k] != encode_place(places[derived[k]].first, places[derived[k]].second)) stand = false;
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(read));
  co_return stand;
}

// The ids of places already canonical and checked; see email_ids_of.
awaitable<std::expected<std::vector<std::string>, StoreError>> ids_of_places(const Store& store,
                                                                             const std::string& tenant,
                                                                             const std::string& account,
                                                                             const std::vector<Place>& places,
                                                                             bool assign, bool may_index) {
  std::vector<std::string> ids(places.size());
  // The positions of each mailbox's places, mailboxes in first-seen order.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < places.size(); ++i) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == places[i].first; });
    if (g == groups.end()) g = groups.insert(groups.end(), {places[i].first, {}});
    g->second.push_back(i);
  }
  std::vector<bool> indexed(groups.size()), lacking(groups.size());
  // Places whose message may lack its id entry: those with derived ids in
  // mailboxes not marked indexed.
  std::vector<std::size_t> derived;
  auto read = co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    derived.clear();
    std::fill(ids.begin(), ids.end(), std::string());
    std::fill(lacking.begin(), lacking.end(), false);
    if (assign) {
      std::vector<std::string> marks;
      for (const auto& g : groups) marks.push_back(ObjectIdKeys::mailbox_indexed(tenant, account, g.first));
      auto got = co_await tr.get_many(std::move(marks), /*snapshot=*/true);
      auto marked = MIRVAK_CO_TRY(detail::lift(std::move(got)));
      for (std::size_t m = 0; m < groups.size(); ++m) indexed[m] = marked[m].has_value();
    }
    for (const auto& [mailbox, at] : groups) {
      std::vector<std::pair<std::uint64_t, std::size_t>> by_uid;
      by_uid.reserve(at.size());
      for (auto i : at) by_uid.emplace_back(places[i].second, i);
      std::sort(by_uid.begin(), by_uid.end());
      auto found = co_await read_place_entries(tr, tenant, account, mailbox, by_uid, ids);
      MIRVAK_CO_TRY(std::move(found));
    }
    for (std::size_t m = 0; m < groups.size(); ++m)
      for (auto i : groups[m].second)
        if (ids[i].empty()) {
          ids[i] = email_id_at(places[i].first, places[i].second);
          if (assign && !indexed[m]) {
            derived.push_back(i);
            lacking[m] = true;
          }
        }
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(read));
  if (!assign || derived.empty()) co_return ids;

  // Messages stored before the index: the mailboxes they lie in get their
  // entries, all at once, and are marked so that no later read looks for
  // them again. A paused tenant is written nothing: its reads go on with
  // the ids as derived.
  if (!store.fence_check(tenant)) co_return ids;
  const auto kept = ids;
  if (!may_index) {
    auto assigned = co_await assign_missing(store, tenant, account, places, ids, derived);
    if (!assigned && assigned.error().unavailable()) {
      auto stand = co_await derived_ids_stand(store, tenant, account, places, kept, derived);
      MIRVAK_CO_TRY(std::move(stand));
      if (*stand) co_return kept;
    }
    MIRVAK_CO_TRY(std::move(assigned));
    co_return ids;
  }
  for (std::size_t m = 0; m < groups.size(); ++m) {
    if (!lacking[m]) continue;
    auto done = co_await index_mailbox(store, tenant, account, groups[m].first);
    if (!done && done.error().unavailable()) {
      auto stand = co_await derived_ids_stand(store, tenant, account, places, kept, derived);
      MIRVAK_CO_TRY(std::move(stand));
      if (*stand) co_return kept;
    }
    MIRVAK_CO_TRY(std::move(done));
  }
  // Read again: a message may have been given a random id.
  co_return co_await ids_of_places(store, tenant, account, places, assign, false);
}

}  // namespace

awaitable<std::expected<std::vector<std::string>, StoreError>> email_ids_of(const Store& store, std::string tenant,
                                                                            std::string account,
                                                                            std::vector<Place> places, bool assign) {
  MIRVAK_CO_TRY(check_account(tenant, account));
  for (auto& p : places) {
    p.first = canonical_mailbox_path(p.first);
    MIRVAK_CO_TRY(check_key_text("mailbox", p.first));
  }
  if (places.empty()) co_return std::vector<std::string>{};
  co_return co_await ids_of_places(store, tenant, account, places, assign, true);
}

awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> email_place_entries(
    const Store& store, std::string tenant, std::string account, std::string mailbox, std::vector<std::uint64_t> uids) {
  MIRVAK_CO_TRY(check_account(tenant, account));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_key_text("mailbox", mailbox));
  std::vector<std::optional<std::string>> out(uids.size());
  if (uids.empty()) co_return out;
  // By UID, as ids_of_places reads a mailbox's places.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_uid;
  by_uid.reserve(uids.size());
  for (std::size_t i = 0; i < uids.size(); ++i) by_uid.emplace_back(uids[i], i);
  std::sort(by_uid.begin(), by_uid.end());
  auto read = co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    std::fill(out.begin(), out.end(), std::nullopt);
    co_return co_await read_place_entries(tr, tenant, account, mailbox, by_uid, out);
  });
  MIRVAK_CO_TRY(std::move(read));
  co_return out;
}

awaitable<std::expected<std::vector<std::optional<Place>>, StoreError>> email_places_of(const Store& store,
                                                                                        std::string tenant,
                                                                                        std::string account,
                                                                                        std::vector<std::string> ids) {
  MIRVAK_CO_TRY(check_account(tenant, account));
  co_return co_await store.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<std::optional<Place>>, StoreError>> {
        std::vector<std::string> keys;
        keys.reserve(ids.size());
        for (const auto& id : ids) keys.push_back(ObjectIdKeys::email_id(tenant, account, id));
        auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
        auto values = MIRVAK_CO_TRY(detail::lift(std::move(got)));
        std::vector<std::optional<Place>> out(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
          if (ids[i].size() == kEmailIdBytes && values[i]) out[i] = decode_place(*values[i]);
        co_return out;
      });
}

awaitable<std::expected<std::vector<std::string>, StoreError>> mailbox_ids(const Store& store, std::string tenant,
                                                                         std::string account,
                                                                         std::vector<std::string> paths) {
  MIRVAK_CO_TRY(check_account(tenant, account));
  for (auto& p : paths) {
    p = canonical_mailbox_path(p);
    MIRVAK_CO_TRY(check_key_text("mailbox", p));
  }
  std::vector<std::string> ids(paths.size());
  std::vector<std::size_t> missing;
  auto read = co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    missing.clear();
    std::vector<std::string> keys;
    for (const auto& p : paths) keys.push_back(ObjectIdKeys::mailbox_path(tenant, account, p));
    auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
    auto values = MIRVAK_CO_TRY(detail::lift(std::move(got)));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (values[i] && values[i]->size() == kMailboxIdBytes) ids[i] = std::move(*values[i]);
      else missing.push_back(i);
    }
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(read));
  if (missing.empty()) co_return ids;

  MIRVAK_CO_TRY(store.fence_check(tenant));
  // Fresh ids are drawn before the transaction, so that a rerun gives the
  // same ones.
  std::map<std::size_t, std::string> fresh;
  for (auto i : missing) fresh[i] = core::random_bytes(kMailboxIdBytes);
  auto wrote = co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    for (auto i : missing) {
      const std::string& path = paths[i];
      ids[i].clear();
      const std::string path_key = ObjectIdKeys::mailbox_path(tenant, account, path);
      auto entry = co_await tr.get(path_key);
      if (auto e = MIRVAK_CO_TRY(detail::lift(std::move(entry))); e && e->size() == kMailboxIdBytes) {
        ids[i] = std::move(*e);
        continue;
      }
      if (!is_inbox(path)) {
        // Only a mailbox that exists gets an id (a plain read: a removal
        // committing meanwhile makes this rerun).
        const std::string base = Keyspace::mailbox(tenant, account, path);
        auto rows = co_await tr.get_range(base + '\x00', base + '\x01', 1);
        if (!rows) co_return std::unexpected(StoreError(std::move(rows).error()));
        if (rows->rows.empty()) continue;
      }
      ids[i] = fresh[i];
      tr.set(path_key, ids[i]);
      tr.set(ObjectIdKeys::mailbox_id(tenant, account, ids[i]), path);
    }
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(wrote));
  co_return ids;
}

awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> mailbox_paths_of(
    const Store& store, std::string tenant, std::string account, std::vector<std::string> ids) {
  MIRVAK_CO_TRY(check_account(tenant, account));
  co_return co_await store.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
        std::vector<std::string> keys;
        keys.reserve(ids.size());
        for (const auto& id : ids) keys.push_back(ObjectIdKeys::mailbox_id(tenant, account, id));
        auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
        auto paths = MIRVAK_CO_TRY(detail::lift(std::move(got)));
        // The path must still name the mailbox by this id.
        std::vector<std::string> back;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < ids.size(); ++i)
          if (ids[i].size() == kMailboxIdBytes && paths[i]) {
            back.push_back(ObjectIdKeys::mailbox_path(tenant, account, *paths[i]));
            at.push_back(i);
          }
        auto named = co_await tr.get_many(std::move(back), /*snapshot=*/true);
        auto names = MIRVAK_CO_TRY(detail::lift(std::move(named)));
        std::vector<std::optional<std::string>> out(ids.size());
        for (std::size_t k = 0; k < at.size(); ++k)
          if (names[k] && *names[k] == ids[at[k]]) out[at[k]] = std::move(paths[at[k]]);
        co_return out;
      });
}

awaitable<std::expected<void, StoreError>> carry_mailbox_id(const Store& store, std::string tenant,
                                                            std::string account, std::string from, std::string to) {
  from = canonical_mailbox_path(from);
  to = canonical_mailbox_path(to);
  if (is_inbox(from) || from == to) co_return std::expected<void, StoreError>{};
  MIRVAK_CO_TRY(check_account(tenant, account));
  MIRVAK_CO_TRY(check_key_texts({{"mailbox", from}, {"mailbox", to}}));
  MIRVAK_CO_TRY(store.fence_check(tenant));
  co_return co_await store.db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    const std::string from_key = ObjectIdKeys::mailbox_path(tenant, account, from);
    auto got = co_await tr.get(from_key);
    auto id = MIRVAK_CO_TRY(detail::lift(std::move(got)));
    if (!id || id->size() != kMailboxIdBytes) co_return std::expected<void, StoreError>{};
    // Whatever id the new path had before (a mailbox removed without its
    // entries) no longer names it.
    auto dropped = co_await ids::drop_mailbox_in_txn(tr, tenant, account, to);
    MIRVAK_CO_TRY(detail::lift(std::move(dropped)));
    tr.clear(from_key);
    tr.set(ObjectIdKeys::mailbox_path(tenant, account, to), *id);
    tr.set(ObjectIdKeys::mailbox_id(tenant, account, *id), to);
    co_return std::expected<void, StoreError>{};
  });
}

awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> thread_names_of(
    const Store& store, std::string tenant, std::string account, std::vector<std::string> ids) {
  MIRVAK_CO_TRY(check_account(tenant, account));
  co_return co_await store.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
        std::vector<std::string> keys;
        for (const auto& id : ids) keys.push_back(ObjectIdKeys::thread_id(tenant, account, id));
        auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
        auto values = MIRVAK_CO_TRY(detail::lift(std::move(got)));
        std::vector<std::optional<std::string>> out(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
          if (ids[i].size() == kThreadIdBytes) out[i] = std::move(values[i]);
        co_return out;
      });
}

}  // namespace mirvak::store
