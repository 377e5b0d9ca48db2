// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "store/dav/batch.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

namespace mirvak::store::dav {

using boost::asio::awaitable;

awaitable<std::expected<std::vector<std::optional<DavObject>>, StoreError>> get_objects(
    const Store& store, std::string tenant, std::string account, DavKind kind, std::string collection,
    std::vector<std::string> names) {
  for (const auto& name : names)
    MIRVAK_CO_TRY(check_key_texts(
        {{"tenant", tenant}, {"account", account}, {"collection", collection}, {"object name", name}}));
  // The loop above checks nothing when no names are given, so the shared parts are checked once
  // more by themselves.
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}, {"collection", collection}}));
  const auto word = kind_word(kind);
  std::vector<std::string> keys;
  keys.reserve(names.size());
  // Keys are built in the order of the names, and the results below are matched to the names by
  // index alone.
  for (const auto& name : names) keys.push_back(Keyspace::dav_object(tenant, account, word, collection, name));
  co_return co_await store.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<std::optional<DavObject>>, StoreError>> {
        auto got = co_await tr.get_many(keys);
        auto values = MIRVAK_CO_TRY(std::move(got));
        std::vector<std::optional<DavObject>> out(names.size());
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
          const auto& v = values[i];
          // A value starts with the 16 raw bytes of the entity tag; one too short to hold them is
          // answered like a missing object.
          if (!v || v->size() < 16) continue;
          std::string tag = hex(std::string_view(*v).substr(0, 16));
          // Anything after the tag is the body itself: a value of 20 bytes is a tag and a 4-byte
          // body. A value of exactly 16 bytes means that the body lies in chunk rows.
          if (v->size() > 16) {
            out[i] = DavObject{names[i], std::move(tag), v->substr(16)};
            continue;
          }
          const std::string chunk_prefix =
              Keyspace::dav_object_chunk_prefix(tenant, account, word, collection, names[i]);
          // Read through the same transaction as the tag, so that tag and chunks belong to one
          // state of the object.
          auto chunks = co_await range_kv(tr, chunk_prefix, Keyspace::prefix_end(chunk_prefix), false);
          auto rows = MIRVAK_CO_TRY(std::move(chunks));
          std::string body;
          for (const auto& row : rows) body += row.value;
          // The tag is the start of the body's SHA-256, so a lost, extra or misplaced chunk shows
          // up here. One such object fails the whole batch instead of leaving a gap that would
          // look like a missing object.
          if (core::sha256(body).substr(0, 16) != std::string_view(*v).substr(0, 16))
            co_return std::unexpected(StoreError::corruption("dav object " + names[i] + ": " +
                                                             std::to_string(body.size()) +
                                                             " reassembled bytes do not match etag " + tag));
          out[i] = DavObject{names[i], std::move(tag), std::move(body)};
        }
        // Counts the objects found, not the names asked for.
        store.count_dav_objects_read(static_cast<std::size_t>(
            std::count_if(out.begin(), out.end(), [](const auto& o) { return o.has_value(); })));
        co_return out;
      });
}

}  // namespace mirvak::store::dav
