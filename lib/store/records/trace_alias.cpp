// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "store/records/trace_alias.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::store::trace {

namespace {

// Length and content are checked on the id before the prefix goes on, so a full 998-byte id gives
// an alias of 1002 bytes with its four-byte "rid:" or "mid:".
std::optional<std::string> alias(std::string_view kind, std::string_view id) {
  if (id.empty() || id.size() > kTraceAliasLength) return std::nullopt;
  // The explicit length 3 matters: the literal starts with NUL, so a view built without it would
  // be empty and match nothing.
  if (id.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
  std::string out(kind);
  out += id;
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> reply_alias(std::string_view reply_id) { return alias("rid:", trim(reply_id)); }

std::optional<std::string> message_id_alias(std::string_view message_id) {
  std::string_view id = trim(message_id);
  // The size test keeps front() and back() off an empty view. White space inside the brackets goes
  // too, so "< a@b >" becomes "a@b", while "<>" becomes empty and alias() refuses it.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = trim(id.substr(1, id.size() - 2));
  return alias("mid:", id);
}

// Empty lines are dropped and a last line without a line break still counts, so "a\n\nb" gives "a"
// and "b".
std::vector<std::string> decode(std::string_view value) {
  std::vector<std::string> ids;
  while (!value.empty()) {
    const std::size_t nl = value.find('\n');
    const std::string_view line = value.substr(0, nl);
    if (!line.empty()) ids.emplace_back(line);
    if (nl == std::string_view::npos) break;
    value.remove_prefix(nl + 1);
  }
  return ids;
}

boost::asio::awaitable<kv::Result<void>> note(kv::Transaction& tr, const std::string& alias,
                                              const std::vector<std::string>& ids) {
  const std::string key = Keyspace::trace_alias(alias);
  auto got = co_await tr.get(key);
  if (!got) co_return std::unexpected(got.error());
  std::vector<std::string> all = *got ? decode(**got) : std::vector<std::string>{};
  for (const auto& id : ids) {
    // The line break is the record's separator: an id holding one would read back as two ids, so
    // it is left out without an error.
    if (id.empty() || id.find('\n') != std::string::npos) continue;
    // An id already listed keeps its old place, so noting it again does not make it newer.
    if (std::find(all.begin(), all.end(), id) == all.end()) all.push_back(id);
  }
  // New ids go to the back, so the oldest are at the front: of 40 ids the first 8 are dropped.
  if (all.size() > kTraceAliasMax) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(kTraceAliasMax));
  std::string value;
  for (const auto& id : all) {
    value += id;
    value += '\n';
  }
  tr.set(key, value);
  co_return kv::Result<void>{};
}

std::string reply_id(std::string_view blob_raw, std::uint64_t uid) {
  // Six bytes give 12 hex digits: bytes 01 to 06 with UID 42 give "010203040506-42".
  return core::hex_encode(blob_raw.substr(0, 6)) + "-" + std::to_string(uid);
}

boost::asio::awaitable<kv::Result<void>> note_stored(kv::Transaction& tr, const Note& note, std::string_view blob_raw,
                                                     std::uint64_t uid) {
  for (const auto& a : note.aliases) {
    // The parameter `note` hides the function of that name, hence the qualified call.
    // `note.written` is left alone here, as the caller's transaction has not committed yet.
    auto one = co_await trace::note(tr, a, note.ids);
    if (!one) co_return one;
  }
  if (note.of_stored_copy)
    if (auto a = reply_alias(reply_id(blob_raw, uid))) {
      auto one = co_await trace::note(tr, *a, note.ids);
      if (!one) co_return one;
    }
  co_return kv::Result<void>{};
}

boost::asio::awaitable<kv::Result<std::vector<std::string>>> read(kv::Transaction& tr, const std::string& alias) {
  auto got = co_await tr.get(Keyspace::trace_alias(alias));
  if (!got) co_return std::unexpected(got.error());
  // A missing record is an empty list, not an error.
  co_return *got ? decode(**got) : std::vector<std::string>{};
}

}  // namespace mirvak::store::trace
