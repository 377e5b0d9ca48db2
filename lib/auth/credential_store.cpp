// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/credential_store.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "auth/totp.hpp"
#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::auth {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Boost.JSON keeps a whole number as int64 when it fits and as uint64 above that, so both kinds
// are read. Negative numbers, and doubles such as 1.0, give nullopt.
std::optional<std::uint64_t> json_u64(const boost::json::value& v) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::nullopt;
}

// Reads a strict JSON object; nullopt when it is not one (duplicates included).
std::optional<boost::json::object> json_object(std::string_view text) {
  auto v = core::parse_json_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// Counts characters as decoded, not bytes, so a two-byte letter counts once. The loop ends because
// it relies on each decoded length being at least 1.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += core::decode_utf8_one(s.substr(i)).length;
    ++n;
  }
  return n;
}

// Turns a database result into this store's error type and moves the value out. It does not fit a
// void result, so the methods returning one convert the error themselves.
template <class T>
std::expected<T, admin::AdminError> admin_result(kv::Result<T> r) {
  if (!r) return std::unexpected(admin::AdminError(r.error()));
  return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

bool AppPasswordRecord::allows(admin::AppScope s) const { return std::find(scopes.begin(), scopes.end(), s) != scopes.end(); }
// allows looks for the very scope in the list, while admits asks scope_admits about each one held,
// so one scope can cover another. An empty list admits nothing.
bool AppPasswordRecord::admits(admin::AppScope needed) const {
  return std::any_of(scopes.begin(), scopes.end(), [&](admin::AppScope s) { return admin::scope_admits(s, needed); });
}

// The counterpart of from_json: the scope names written here must be the ones read there, or the
// record is refused when it is next loaded.
std::string AppPasswordRecord::to_json() const {
  std::string out = "{\"id\":" + core::json_quote(id) + ",\"label\":" + core::json_quote(label) + ",\"scopes\":[";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i) out += ",";
    out += core::json_quote(admin::app_scope_name(scopes[i]));
  }
  out += "],\"created_at_secs\":" + std::to_string(created_at_secs) +
         ",\"last_used_secs\":" + std::to_string(last_used_secs) + "}";
  return out;
}

// Refuses the whole record when a required field is absent or a field has the wrong type. The
// last-use time alone may be absent and then keeps its initial value.
std::optional<AppPasswordRecord> AppPasswordRecord::from_json(std::string_view json) {
  auto o = json_object(json);
  if (!o) return std::nullopt;
  AppPasswordRecord r;
  auto id = o->find("id");
  auto label = o->find("label");
  auto scopes = o->find("scopes");
  auto created = o->find("created_at_secs");
  if (id == o->end() || label == o->end() || scopes == o->end() || created == o->end()) return std::nullopt;
  if (!id->value().is_string() || !label->value().is_string() || !scopes->value().is_array()) return std::nullopt;
  r.id = std::string(id->value().as_string());
  r.label = std::string(label->value().as_string());
  // An unknown scope name refuses the record instead of being skipped, so a password is never used
  // with a shorter list than was stored. A new scope must be added here as well as in
  // app_scope_name.
  for (const auto& s : scopes->value().as_array()) {
    if (!s.is_string()) return std::nullopt;
    if (s.as_string() == "mail") r.scopes.push_back(admin::AppScope::Mail);
    else if (s.as_string() == "dav") r.scopes.push_back(admin::AppScope::Dav);
    else if (s.as_string() == "calendar") r.scopes.push_back(admin::AppScope::Calendar);
    else if (s.as_string() == "contacts") r.scopes.push_back(admin::AppScope::Contacts);
    else return std::nullopt;
  }
  auto c = json_u64(created->value());
  if (!c) return std::nullopt;
  r.created_at_secs = *c;
  if (auto used = o->find("last_used_secs"); used != o->end()) {
    auto u = json_u64(used->value());
    if (!u) return std::nullopt;
    r.last_used_secs = *u;
  }
  return r;
}

// Writes one form of the secret: the sealed one when there is one, otherwise base32. The failure
// fields are left out at zero, and from_json reads an absent field as its initial value, so the
// round trip holds.
std::string TotpRecord::to_json() const {
  std::string out = "{";
  if (!secret_sealed.empty()) out += "\"secret_sealed\":" + core::json_quote(secret_sealed);
  else out += "\"secret_b32\":" + core::json_quote(secret_b32);
  out += std::string(",\"confirmed\":") + (confirmed ? "true" : "false") +
         ",\"last_step\":" + std::to_string(last_step) + ",\"created_at_secs\":" + std::to_string(created_at_secs);
  if (failures != 0) out += ",\"failures\":" + std::to_string(failures);
  if (locked_until != 0) out += ",\"locked_until\":" + std::to_string(locked_until);
  if (pauses != 0) out += ",\"pauses\":" + std::to_string(pauses);
  out += "}";
  return out;
}

// Needs at least one form of the secret and the creation time. The other fields may be absent, but
// one that is present with the wrong type refuses the record.
std::optional<TotpRecord> TotpRecord::from_json(std::string_view json) {
  auto o = json_object(json);
  if (!o) return std::nullopt;
  TotpRecord r;
  auto b32 = o->find("secret_b32");
  auto sealed = o->find("secret_sealed");
  if (b32 == o->end() && sealed == o->end()) return std::nullopt;
  if (b32 != o->end()) {
    if (!b32->value().is_string()) return std::nullopt;
    r.secret_b32 = std::string(b32->value().as_string());
  }
  if (sealed != o->end()) {
    if (!sealed->value().is_string()) return std::nullopt;
    r.secret_sealed = std::string(sealed->value().as_string());
  }
  auto created = o->find("created_at_secs");
  if (created == o->end()) return std::nullopt;
  auto c = json_u64(created->value());
  if (!c) return std::nullopt;
  r.created_at_secs = *c;
  if (auto conf = o->find("confirmed"); conf != o->end()) {
    if (!conf->value().is_bool()) return std::nullopt;
    r.confirmed = conf->value().as_bool();
  }
  if (auto step = o->find("last_step"); step != o->end()) {
    auto s = json_u64(step->value());
    if (!s) return std::nullopt;
    r.last_step = *s;
  }
  if (auto f = o->find("failures"); f != o->end()) {
    auto v = json_u64(f->value());
    // The field is 32 bits wide, so a larger number is refused; a cast would cut 4294967296 down
    // to 0.
    if (!v || *v > UINT32_MAX) return std::nullopt;
    r.failures = static_cast<std::uint32_t>(*v);
  }
  if (auto l = o->find("locked_until"); l != o->end()) {
    auto v = json_u64(l->value());
    if (!v) return std::nullopt;
    r.locked_until = *v;
  }
  if (auto n = o->find("pauses"); n != o->end()) {
    auto v = json_u64(n->value());
    if (!v || *v > UINT32_MAX) return std::nullopt;
    r.pauses = static_cast<std::uint32_t>(*v);
  }
  return r;
}

// The pause for an account that has had `n` pauses before: n = 0 gives kTotpPauseSecs, n = 1 twice
// that, n = 2 four times. The loop stops once the maximum is reached, so a huge n neither runs
// long nor overflows, and the final min trims the last doubling.
std::uint64_t totp_pause_secs(std::uint32_t n) {
  std::uint64_t pause = kTotpPauseSecs;
  for (std::uint32_t i = 0; i < n && pause < kTotpMaxPauseSecs; ++i) pause *= 2;
  return std::min(pause, kTotpMaxPauseSecs);
}

std::string SessionRecord::to_json() const {
  return "{\"expires_at_secs\":" + std::to_string(expires_at_secs) +
         ",\"created_at_secs\":" + std::to_string(created_at_secs) + "}";
}

// Both times are required. The braces below fill the record in member order, expiry first, so
// reordering the members would swap them silently.
std::optional<SessionRecord> SessionRecord::from_json(std::string_view json) {
  auto o = json_object(json);
  if (!o) return std::nullopt;
  auto e = o->find("expires_at_secs");
  auto c = o->find("created_at_secs");
  if (e == o->end() || c == o->end()) return std::nullopt;
  auto ev = json_u64(e->value());
  auto cv = json_u64(c->value());
  if (!ev || !cv) return std::nullopt;
  return SessionRecord{*ev, *cv};
}

// Gives a changed copy and leaves this store as it was, so the key must be set before the store is
// handed on.
CredentialStore CredentialStore::with_totp_key(std::string key) const {
  CredentialStore c = *this;
  c.totp_key_ = std::move(key);
  return c;
}

// ---------------------------------------------------------------------------
// Failure counters

std::string CredentialStore::authfail_key(std::string_view login_name) { return Keyspace::prov_authfail(login_name); }

// A login name holds no zero byte where it matters: the network text never
// does, so the last zero byte of the segment separates the two unambiguously.
std::string CredentialStore::authfail_key(std::string_view login_name, std::string_view network) {
  // Without a network the key is the plain name with no zero byte. That row sorts directly before
  // the name's per-network rows, which authfail_range relies on.
  if (network.empty()) return Keyspace::prov_authfail(login_name);
  std::string name(login_name);
  name.push_back('\0');
  name.append(network);
  return Keyspace::prov_authfail(name);
}

// Reduces a client address to the unit failures are counted by: a single IPv4 address or an IPv6
// /64. Text that is no address gives an empty string, which authfail_key and network_known treat
// as no network.
std::string CredentialStore::source_network(std::string_view address) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return {};
  // An IPv4 client that reaches an IPv6 socket shows up in mapped form. Without this step it would
  // get the /64 shared by every mapped address, and one client's failures would count against all
  // of them.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) return ip.to_string();
  auto bytes = ip.to_v6().to_bytes();
  // Bytes 8 to 15 are the interface half of the address. Zeroing them gives every host of one /64
  // the same text.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// The half-open key range of a name's plain row and its rows for each network. For "bob" it takes
// in "bob" and "bob", 00, network, but not "bobby", since the zero byte sorts before any letter.
std::pair<std::string, std::string> CredentialStore::authfail_range(std::string_view login_name) {
  const std::string own = Keyspace::prov_authfail(login_name);
  std::string sources = own;
  sources.push_back('\0');
  return {own, Keyspace::prefix_end(sources)};
}

// An absent record reads as a zero counter, so callers need no separate case for a name that has
// not failed. The key is taken by value because the coroutine uses it after suspending.
CredAsync<authfail::Counter> CredentialStore::read_authfail(std::string key) const {
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<authfail::Counter>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    co_return authfail::decode(*v ? std::optional<std::string_view>(**v) : std::nullopt);
  });
  co_return admin_result(std::move(r));
}

namespace {

// A network's counters are listed below its count row by the time of their
// last failure: row, 00, that time (big-endian), the login name.
std::string listed_at(std::string_view network, std::uint64_t at, std::string_view name) {
  std::string k = Keyspace::prov_authnet(network);
  k.push_back('\0');
  // Big-endian, so that byte order is time order and a forward range read meets the oldest failure
  // first.
  core::put_be64(k, at);
  k.append(name);
  return k;
}

// The same idea one level up: networks sorted by the time of their last failure. keep_counter
// moves a network's entry along as it fails, and drop_oldest_network takes from the front.
std::string aged_at(std::uint64_t at, std::string_view network) {
  std::string k = Keyspace::prov_authage_prefix();
  core::put_be64(k, at);
  k.append(network);
  return k;
}

// A network's count row: its counters listed, the time its age entry
// carries, and the time its list begins at (each a big-endian u64). The
// list is read from there on: the entries dropped before lie below it, and
// a read does not step over all their deletions again.
struct NetRow {
  std::uint64_t count = 0;
  std::uint64_t last = 0;
  std::uint64_t floor = 0;
};

NetRow decode_row(const std::optional<std::string>& v) {
  NetRow r;
  // Less than 16 bytes reads as an empty row. A row of 16 to 23 bytes carries no floor, which
  // stays 0, so its list is read from the beginning.
  if (!v || v->size() < 16) return r;
  r.count = *core::get_be64(*v);
  r.last = *core::get_be64(std::string_view(*v).substr(8));
  if (v->size() >= 24) r.floor = *core::get_be64(std::string_view(*v).substr(16));
  return r;
}

std::string encode_row(const NetRow& r) {
  std::string out;
  core::put_be64(out, r.count);
  core::put_be64(out, r.last);
  core::put_be64(out, r.floor);
  return out;
}

// The networks' age entries are read from after this one (its time and
// network), for the same reason.
std::string age_floor_key() { return Keyspace::prov_authtotal() + std::string("\0floor", 6); }

// The first key of the list at time `floor`. The bound is inclusive, so entries that share the
// floor's second with one already dropped are still found.
std::string list_from(const std::string& list, std::uint64_t floor) {
  std::string k = list;
  core::put_be64(k, floor);
  return k;
}

// The total is little-endian, unlike the other numbers in this file, because atomic_add maintains
// it. The cast brings back a negative sum, and a value that is absent or not 8 bytes long counts
// as 0.
std::int64_t total_of(const std::optional<std::string>& v) {
  if (!v || v->size() != 8) return 0;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>((*v)[static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(n);
}

}  // namespace

// Undoes authfail_key. A key with no zero byte gives an empty network, and a key outside the
// family gives two empty strings. The last zero byte is taken, so one inside the login name stays
// with the name.
std::pair<std::string, std::string> CredentialStore::split_authfail_key(std::string_view key) {
  const std::string family = Keyspace::prov_authfail("");
  std::string_view rest = key.starts_with(family) ? key.substr(family.size()) : std::string_view{};
  const auto zero = rest.rfind('\0');
  if (zero == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, zero)), std::string(rest.substr(zero + 1))};
}

namespace {

// The pseudo networks that hold a name's count across networks get no age entry and do not enter
// the total. drop_oldest_network therefore does not reach them, and only their own cap bounds
// them.
bool aged_network(std::string_view network) { return !CredentialStore::is_across_networks(network); }

// In `tr`: the counter of `name` from `network` gets `value` (the record
// whose previous last failure was `prev_last`, 0 for none), listed at
// `now`; past `cap` counters of the network, its oldest are dropped. Gives
// the change in the number of counters listed.
asio::awaitable<kv::Result<std::int64_t>> keep_counter(kv::Transaction& tr, std::string name, std::string network,
                                                       std::uint64_t prev_last, std::uint64_t now, std::string value,
                                                       std::size_t cap) {
  tr.set(CredentialStore::authfail_key(name, network), value);
  bool listed = false;
  // A record without a last-failure time was never listed, so it is counted as new below.
  if (prev_last != 0) {
    const std::string old = listed_at(network, prev_last, name);
    auto had = co_await tr.get(old);
    if (!had) co_return std::unexpected(had.error());
    listed = had->has_value();
    // The old entry is looked up instead of assumed, because it may have been dropped while the
    // counter stayed. When both failures fall in the same second the old and new entries are one
    // key, which must not be cleared.
    if (listed && prev_last != now) tr.clear(old);
  }
  const std::string fresh = listed_at(network, now, name);
  tr.set(fresh, "");
  const std::string row_key = Keyspace::prov_authnet(network);
  auto row_v = co_await tr.get(row_key);
  if (!row_v) co_return std::unexpected(row_v.error());
  NetRow row = decode_row(*row_v);
  std::int64_t added = 0;
  // Just a counter that was not yet listed raises the count; a repeated failure merely moves its
  // entry to a later time.
  if (!listed) {
    ++row.count;
    ++added;
  }
  // The floor may not lie above an entry still listed, or range reads would pass over it and it
  // would never be dropped.
  if (now < row.floor) row.floor = now;  // a clock set back
  if (row.count > cap) {
    // The network's counters failed on longest ago go first.
    const std::string list = row_key + std::string(1, '\0');
    // One more than the excess, because the entry just written may be among the oldest and is
    // skipped. With a cap of 2, counters at 10 and 20 and a new one at 30, count is 3 and two rows
    // are read: the one at 10 goes, the floor becomes 10 and `added` ends at 0. At most 64 go at a
    // time, so a sharply lowered cap is worked off over several failures.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(row.count - cap + 1, 64));
    auto oldest = co_await tr.get_range(list_from(list, row.floor), Keyspace::prefix_end(list), want);
    if (!oldest) co_return std::unexpected(oldest.error());
    for (const auto& kv : oldest->rows) {
      if (row.count <= cap) break;
      // The counter being recorded must survive its own cleanup. A key too short to hold a time
      // cannot be split, so it is passed over.
      if (kv.key == fresh || kv.key.size() < list.size() + 8) continue;
      const std::uint64_t at = *core::get_be64(std::string_view(kv.key).substr(list.size()));
      const std::string victim = CredentialStore::authfail_key(kv.key.substr(list.size() + 8), network);
      tr.clear(kv.key);
      --row.count;
      --added;
      // Raised to the time of the dropped entry and not beyond it, since others of the same second
      // may still be listed.
      row.floor = std::max(row.floor, at);
      // Its counter only when this entry lists its latest failure (a counter
      // cleared and made again since is listed anew).
      auto held = co_await tr.get(victim);
      if (!held) co_return std::unexpected(held.error());
      if (*held && authfail::decode(std::string_view(**held)).last_failure == at) tr.clear(victim);
    }
  }
  // Keeps one age entry per network: the old one is cleared as the new one is set. When the last
  // failure was in this same second, the entry is already in place.
  if (aged_network(network) && row.last != now) {
    if (row.last != 0) tr.clear(aged_at(row.last, network));
    tr.set(aged_at(now, network), "");
  }
  row.last = now;
  tr.set(row_key, encode_row(row));
  // Zero or negative when old counters were dropped. The caller applies this change to the total
  // of all networks.
  co_return added;
}

}  // namespace

// Assigns a login name to one of kAcrossBuckets pseudo networks, each with its own count row, so
// failures on names in different buckets do not write the same row. The assignment must stay
// stable, or counters already stored would no longer be found.
std::string CredentialStore::across_networks(std::string_view login_name) {
  // FNV-1a: the same number in every process and release.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : login_name) h = (h ^ c) * 1099511628211ull;
  // Two digits are written, so bucket 7 gives "*07"; kAcrossBuckets may not exceed 100, or the
  // first character would leave the digits.
  const unsigned bucket = static_cast<unsigned>(h % kAcrossBuckets);
  std::string out = "*";
  out.push_back(static_cast<char>('0' + bucket / 10));
  out.push_back(static_cast<char>('0' + bucket % 10));
  return out;
}

// Reads the two bounds, keeping the default for a setting that is absent, unreadable or 0. A bound
// of 0 would leave no room for any counter, so it is not accepted from the environment.
FailureBounds FailureBounds::from_env(const core::env::Source& env) {
  FailureBounds b;
  auto number = [&](std::string_view name, std::size_t fallback) -> std::size_t {
    auto v = core::env::get(env, name);
    if (!v) return fallback;
    auto n = core::env::parse_u64(core::trim_white_space(*v));
    // Capped at 2^32, which keeps the bound well within the signed 64-bit total it is compared
    // with.
    return n && *n != 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, 1ull << 32)) : fallback;
  };
  b.per_network = number("MIRVAK_AUTH_FAIL_RECORDS_PER_NETWORK", b.per_network);
  b.total = number("MIRVAK_AUTH_FAIL_RECORDS_MAX", b.total);
  return b;
}

// Like with_totp_key, this returns a changed copy and leaves the original store with its old
// bounds.
CredentialStore CredentialStore::with_failure_bounds(FailureBounds bounds) const {
  CredentialStore c = *this;
  c.bounds_ = bounds;
  return c;
}

// Counts a failure for a ready-made key, without a ceiling across networks, and tells whether the
// name is now locked from that network.
CredAsync<bool> CredentialStore::record_authfail(std::string key, std::uint64_t now) const {
  auto [name, network] = split_authfail_key(key);
  auto r = co_await record_failure(std::move(name), std::move(network), now, nullptr);
  if (!r) co_return std::unexpected(r.error());
  co_return r->locked;
}

// Counts one failed login in a single transaction: the counter for this name and network, the
// total and, given a ceiling, the name's count across networks. Together they commit or fail.
// Trimming old networks and sweeping idle records come afterwards in transactions of their own, so
// they cannot undo the count.
CredAsync<CredentialStore::Recorded> CredentialStore::record_failure(std::string login, std::string network,
                                                                     std::uint64_t now,
                                                                     std::shared_ptr<const NameCeiling> ceiling) const {
  const std::string key = authfail_key(login, network);
  const std::string across_net = across_networks(login);
  const std::string across = authfail_key(login, across_net);
  const bool aged = aged_network(network);
  // Assigned in the transaction and read after it. It stays 0 for a pseudo network, so the
  // trimming loop is then skipped.
  std::int64_t total = 0;
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<Recorded>> {
    Recorded out;
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    const auto previous = authfail::decode(*v ? std::optional<std::string_view>(**v) : std::nullopt);
    const auto next = authfail::next(previous, now);
    // Set on the failure that starts a lock, and also for one that arrives while a lock still
    // runs.
    out.locked = next.locked_until > now;
    auto added = co_await keep_counter(tr, login, network, previous.last_failure, now, authfail::encode(next),
                                       bounds_.per_network);
    if (!added) co_return std::unexpected(added.error());
    if (aged) {
      auto t = co_await tr.get(Keyspace::prov_authtotal(), true);
      if (!t) co_return std::unexpected(t.error());
      total = total_of(*t) + *added;
      // Added atomically instead of writing back the number read above, so failures in different
      // networks do not overwrite each other's change.
      if (*added != 0) tr.atomic_add(Keyspace::prov_authtotal(), *added);
    }
    if (ceiling) {
      auto c = co_await tr.get(across);
      if (!c) co_return std::unexpected(c.error());
      const auto before = authfail::decode(*c ? std::optional<std::string_view>(**c) : std::nullopt);
      const auto counted = ceiling->next(before, now);
      out.name_failures = counted.count;
      // Equality, not "at least", so this reports the moment the limit is reached and not each
      // later failure as well.
      out.reached_ceiling = counted.count == ceiling->limits().max_failures;
      // Each bucket gets its share of max_names, rounded up: a max_names below the number of
      // buckets still leaves a cap of 1 instead of 0.
      const std::size_t cap = (ceiling->limits().max_names + kAcrossBuckets - 1) / kAcrossBuckets;
      auto kept = co_await keep_counter(tr, login, across_net, before.last_failure, now, authfail::encode(counted),
                                        cap);
      // The change in listed counters is not used here, since pseudo networks stay out of the
      // total.
      if (!kept) co_return std::unexpected(kept.error());
    }
    co_return out;
  });
  if (!r) co_return admin_result(std::move(r));
  // Past the bound of all networks, the networks failed from longest ago
  // go with their counters (a few per failure, so the bound is kept).
  for (int round = 0; round < 4 && total > static_cast<std::int64_t>(bounds_.total); ++round) {
    auto dropped = co_await drop_oldest_network();
    // An error ends the trimming but is not passed on, because the failure itself is already
    // stored. A result of 0 means there was nothing left to drop.
    if (!dropped || *dropped == 0) break;
    total -= static_cast<std::int64_t>(*dropped);
  }
  // Now and then, clear counters nobody has failed on for a day, so records
  // of names that never come back do not pile up.
  static std::atomic<std::uint64_t> recorded{0};
  // The counter belongs to the process and fetch_add gives the value before adding, so the 4096th
  // failure is the first to sweep. The sweep clears at most 512 records, and its result is ignored
  // so that cleanup cannot fail a login.
  if (recorded.fetch_add(1, std::memory_order_relaxed) % 4096 == 4095) (void)co_await sweep_authfail(now, 86400, 512);
  co_return admin_result(std::move(r));
}

// Removes the network at the front of the age list together with its counters, at most 512 listed
// entries per call, and returns how many came off the total.
CredAsync<std::size_t> CredentialStore::drop_oldest_network() const {
  const std::string ages = Keyspace::prov_authage_prefix();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::size_t>> {
    auto floor_v = co_await tr.get(age_floor_key(), true);
    if (!floor_v) co_return std::unexpected(floor_v.error());
    // The floor holds the time and network of the entry last handled. Appending a zero byte gives
    // the smallest key after it, so the read starts just past that entry.
    const std::string from = *floor_v ? ages + **floor_v + std::string(1, '\0') : ages;
    auto first = co_await tr.get_range(from, Keyspace::prefix_end(ages), 1);
    if (!first) co_return std::unexpected(first.error());
    // Nothing after the floor (a clock set back wrote below it): from the start.
    if (first->rows.empty() && *floor_v) first = co_await tr.get_range(ages, Keyspace::prefix_end(ages), 1);
    if (!first) co_return std::unexpected(first.error());
    // Zero tells record_failure to stop its loop.
    if (first->rows.empty() || first->rows[0].key.size() < ages.size() + 8) co_return std::size_t{0};
    const std::string& age_key = first->rows[0].key;
    {
      // Droppers do not wait on one another for the floor: it only speeds
      // the read, and one a little low does no harm.
      tr.set_next_write_no_write_conflict_range();
      tr.set(age_floor_key(), std::string_view(age_key).substr(ages.size()));
    }
    const std::string network = age_key.substr(ages.size() + 8);
    const std::string row_key = Keyspace::prov_authnet(network);
    auto row_v = co_await tr.get(row_key);
    if (!row_v) co_return std::unexpected(row_v.error());
    NetRow row = decode_row(*row_v);
    const std::string list = row_key + std::string(1, '\0');
    auto listed = co_await tr.get_range(list_from(list, row.floor), Keyspace::prefix_end(list), 512);
    if (!listed) co_return std::unexpected(listed.error());
    std::size_t dropped = 0;
    for (const auto& kv : listed->rows) {
      tr.clear(kv.key);
      ++dropped;
      // A key too short to hold a time is cleared and counted, but names no counter to remove.
      if (kv.key.size() < list.size() + 8) continue;
      const std::uint64_t at = *core::get_be64(std::string_view(kv.key).substr(list.size()));
      const std::string victim = authfail_key(kv.key.substr(list.size() + 8), network);
      auto held = co_await tr.get(victim);
      if (!held) co_return std::unexpected(held.error());
      // As in keep_counter, the counter goes only if this entry lists its latest failure; one made
      // again later has another entry of its own.
      if (*held && authfail::decode(std::string_view(**held)).last_failure == at) tr.clear(victim);
    }
    std::int64_t gone = static_cast<std::int64_t>(dropped);
    if (listed->more) {
      // Entries remain, so the row is kept with a lower count. The min keeps the unsigned count
      // from wrapping below zero if it was less than what the list held.
      row.count -= std::min<std::uint64_t>(row.count, dropped);
      if (!listed->rows.empty() && listed->rows.back().key.size() >= list.size() + 8)
        row.floor = *core::get_be64(std::string_view(listed->rows.back().key).substr(list.size()));
      tr.set(row_key, encode_row(row));
    } else {
      // The list is exhausted, so the network goes entirely. The larger number is taken off: if
      // the row says 7 but 5 entries were found, the total had 7 for it and must fall by 7.
      gone = static_cast<std::int64_t>(std::max<std::uint64_t>(row.count, dropped));
      tr.clear(row_key);
      tr.clear(age_key);
    }
    // Made in the same transaction as the deletions, so the total and the lists move together.
    tr.atomic_add(Keyspace::prov_authtotal(), -gone);
    co_return static_cast<std::size_t>(gone);
  });
  co_return admin_result(std::move(r));
}

// The running total of listed counters over the real networks, kept up by atomic additions. The
// pseudo networks for counts across networks are not in it.
CredAsync<std::int64_t> CredentialStore::counted_failures() const {
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::int64_t>> {
    auto t = co_await tr.get(Keyspace::prov_authtotal(), true);
    if (!t) co_return std::unexpected(t.error());
    co_return total_of(*t);
  });
  co_return admin_result(std::move(r));
}

// Forgets a name's failures for one key, for instance when a login succeeds, and undoes what
// keep_counter wrote: the counter, its list entry, the network's count and the total. Clearing an
// absent counter changes nothing.
CredAsync<void> CredentialStore::clear_authfail(std::string key) const {
  auto [name, network] = split_authfail_key(key);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    if (!*v) co_return kv::Result<void>{};
    tr.clear(key);
    const auto c = authfail::decode(std::string_view(**v));
    // Without a last-failure time no list entry can belong to the counter, so there is no count to
    // lower.
    if (c.last_failure == 0) co_return kv::Result<void>{};
    const std::string entry = listed_at(network, c.last_failure, name);
    auto listed = co_await tr.get(entry);
    if (!listed) co_return std::unexpected(listed.error());
    // The entry was dropped earlier and the counts were lowered then; going on would take the same
    // counter off twice.
    if (!*listed) co_return kv::Result<void>{};
    tr.clear(entry);
    const std::string row_key = Keyspace::prov_authnet(network);
    auto row_v = co_await tr.get(row_key);
    if (!row_v) co_return std::unexpected(row_v.error());
    NetRow row = decode_row(*row_v);
    // This was the network's last counter, so its row and age entry go too. An age entry left
    // behind would lead drop_oldest_network to an empty network.
    if (row.count <= 1) {
      tr.clear(row_key);
      if (aged_network(network) && row.last != 0) tr.clear(aged_at(row.last, network));
    } else {
      --row.count;
      tr.set(row_key, encode_row(row));
    }
    if (aged_network(network)) tr.atomic_add(Keyspace::prov_authtotal(), std::int64_t{-1});
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::expected<void, admin::AdminError>{};
}

// ---------------------------------------------------------------------------
// Networks an account logged in from: (time, big-endian u64; length, one
// byte; the network) repeated, the most recent first.

namespace {

struct KnownNetwork {
  std::uint64_t at = 0;
  std::string network;
};

// Reads entries of 9 bytes plus the network text, so a 7-character network takes 16. It stops at
// an entry that is cut short and keeps those before it.
std::vector<KnownNetwork> decode_known(std::string_view v) {
  std::vector<KnownNetwork> out;
  while (v.size() >= 9) {
    const std::uint64_t at = *core::get_be64(v);
    const std::size_t len = static_cast<unsigned char>(v[8]);
    if (v.size() < 9 + len) break;
    out.push_back({at, std::string(v.substr(9, len))});
    v.remove_prefix(9 + len);
  }
  return out;
}

std::string encode_known(const std::vector<KnownNetwork>& nets) {
  std::string out;
  for (const auto& n : nets) {
    core::put_be64(out, n.at);
    // The length has one byte, so a network may be at most 255 characters long. note_login_network
    // turns longer ones away before they get here.
    out.push_back(static_cast<char>(n.network.size()));
    out.append(n.network);
  }
  return out;
}

}  // namespace

// Tells whether the account logged in from this network less than within_secs ago. An empty
// network, as source_network gives for unreadable text, is not known.
CredAsync<bool> CredentialStore::network_known(std::string account_id, std::string network, std::uint64_t now,
                                               std::uint64_t within_secs) const {
  if (network.empty()) co_return false;
  const std::string key = Keyspace::prov_known_networks(account_id);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    if (!*v) co_return false;
    // The min makes an entry dated after `now` count as age 0, where a plain unsigned subtraction
    // would wrap to a huge age. An age equal to within_secs no longer counts.
    for (const auto& n : decode_known(**v))
      if (n.network == network && now - std::min(now, n.at) < within_secs) co_return true;
    co_return false;
  });
  co_return admin_result(std::move(r));
}

// Moves the network to the front of the account's list after a login. A network that is empty or
// too long for the one-byte length is quietly left out, and that is not an error.
CredAsync<void> CredentialStore::note_login_network(std::string account_id, std::string network,
                                                    std::uint64_t now) const {
  if (network.empty() || network.size() > 255) co_return std::expected<void, admin::AdminError>{};
  const std::string key = Keyspace::prov_known_networks(account_id);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    std::vector<KnownNetwork> nets = *v ? decode_known(**v) : std::vector<KnownNetwork>{};
    auto it = std::find_if(nets.begin(), nets.end(), [&](const KnownNetwork& n) { return n.network == network; });
    // A recently noted network is not written again, so frequent logins cost a read and no write.
    // If the clock was set back, so that `now` lies before the stored time, the entry is rewritten
    // with the present time.
    if (it != nets.end() && now >= it->at && now - it->at < kKnownNetworkRefreshSecs) co_return kv::Result<void>{};
    if (it != nets.end()) nets.erase(it);
    nets.insert(nets.begin(), KnownNetwork{now, network});
    // The most recent are in front, so cutting the tail forgets the network used longest ago.
    if (nets.size() > kKnownNetworks) nets.resize(kKnownNetworks);
    tr.set(key, encode_known(nets));
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::expected<void, admin::AdminError>{};
}

// Clears counters that are not locked and have been idle for idle_secs, at most max_rows a call,
// and returns how many went. The cursor is shared by all stores in the process, so calls from
// different places take turns through the same family.
CredAsync<std::size_t> CredentialStore::sweep_authfail(std::uint64_t now, std::uint64_t idle_secs,
                                                      std::size_t max_rows) const {
  // Each sweep reads a bounded slice, going on where the previous one ended
  // and starting over at the end of the family.
  static std::mutex cursor_mu;
  static std::string cursor;
  const std::string family = Keyspace::prov_authfail("");
  const std::string end = Keyspace::prefix_end(family);
  std::string begin;
  {
    std::lock_guard lock(cursor_mu);
    // A cursor that is empty or outside the family starts at the beginning.
    begin = cursor.empty() || cursor < family || cursor >= end ? family : cursor;
  }
  // Reads four times as many rows as may be cleared, since many will still be in use: 512 gives
  // 2048. Small limits still read 64.
  const std::size_t scan = std::max<std::size_t>(max_rows * 4, 64);
  std::string next;
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::size_t>> {
    auto rows = co_await tr.get_range(begin, end, scan);
    if (!rows) co_return std::unexpected(rows.error());
    std::size_t cleared = 0;
    // Reset inside the transaction body, so a repeated run does not keep the position of an
    // earlier one.
    next.clear();
    for (const auto& kv : rows->rows) {
      if (cleared >= max_rows) {
        // This row has not been examined yet, so the next sweep must begin with it.
        next = kv.key;
        break;
      }
      const auto c = authfail::decode(std::string_view(kv.value));
      if (c.locked_until > now) continue;
      // A 12-byte record has no last-failure time, so the end of its lock stands in. With neither
      // there is nothing to judge its age by, and it stays. The test for `now < last` also keeps
      // the subtraction from wrapping.
      const std::uint64_t last = c.last_failure != 0 ? c.last_failure : c.locked_until;
      if (last == 0 || now < last || now - last < idle_secs) continue;
      // Just the counter is cleared. Its list entry and the network's count stay until
      // keep_counter or drop_oldest_network reaches the entry, and those compare times before they
      // touch a counter made since.
      tr.clear(kv.key);
      ++cleared;
    }
    // More rows follow, so go on directly after the last one read; the added zero byte gives the
    // next possible key. Otherwise `next` stays empty and the following sweep starts over.
    if (next.empty() && rows->more && !rows->rows.empty()) next = rows->rows.back().key + '\0';
    co_return cleared;
  });
  // The cursor moves only after a successful sweep, so a failed one repeats the same slice.
  if (r) {
    std::lock_guard lock(cursor_mu);
    cursor = next;
  }
  co_return admin_result(std::move(r));
}

// ---------------------------------------------------------------------------
// Application passwords

CredAsync<std::optional<AppPasswordRecord>> CredentialStore::find_app_password(std::string account_id,
                                                                               std::string secret) const {
  // The key is built from the account and the hash of the secret, so one read answers the question
  // without going through the account's passwords. A wrong secret leads to an absent key and gives
  // nullopt.
  const std::string key = Keyspace::app_password(account_id, admin::apppw::secret_hash(secret));
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  if (!*r) co_return std::optional<AppPasswordRecord>{};
  co_return AppPasswordRecord::from_json(**r);
}

// Records that an application password was used. It returns nothing and only logs an error, so a
// login does not fail over a missing time stamp.
asio::awaitable<void> CredentialStore::touch_app_password(std::string account_id, std::string secret) const {
  const std::string key = Keyspace::app_password(account_id, admin::apppw::secret_hash(secret));
  const std::uint64_t now = admin::now_secs();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    // The record is read again inside the transaction: if the password has been revoked meanwhile,
    // writing it back would revive it.
    if (!*v) co_return kv::Result<void>{};
    auto rec = AppPasswordRecord::from_json(**v);
    if (!rec) co_return kv::Result<void>{};
    const std::uint64_t age = now > rec->last_used_secs ? now - rec->last_used_secs : 0;
    // Less than a minute since the last stamp: no write, so a client that polls does not cause one
    // for each login. A stored time ahead of the clock gives age 0 and is left alone too.
    if (age < 60) co_return kv::Result<void>{};
    rec->last_used_secs = now;
    tr.set(key, rec->to_json());
    co_return kv::Result<void>{};
  });
  if (!r) {
    const std::string text = admin::AdminError(r.error()).to_string();
    core::log::emit(core::log::Level::debug, "mirvak_admin::apppw",
                    "could not stamp an application password's last use", {{"error", text}});
  }
}

// Lists an account's passwords, the oldest first. Rows that cannot be read are skipped, and
// create_app_password leaves them out of its limit in the same way.
CredAsync<std::vector<AppPasswordRecord>> CredentialStore::list_app_passwords_of(std::string account_id) const {
  const std::string begin = Keyspace::app_password_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<kv::RangeResult>> {
    co_return co_await tr.get_range(begin, end);
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  std::vector<AppPasswordRecord> out;
  for (const auto& row : r->rows)
    if (auto rec = AppPasswordRecord::from_json(row.value)) out.push_back(std::move(*rec));
  // The rows arrive in key order, which follows the hash of the secret. The stable sort keeps that
  // order for passwords created in the same second.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at_secs < b.created_at_secs; });
  co_return out;
}

// A refusal such as LimitReached is a normal result held in the inner expected; the outer error is
// for failures of the database. The secret is returned here once, as the record and its key hold
// only values derived from its hash.
CredAsync<std::expected<CreatedAppPassword, AppPasswordRefusal>> CredentialStore::create_app_password(
    std::string account_id, std::string label, std::vector<admin::AppScope> scopes) const {
  using Out = std::expected<CreatedAppPassword, AppPasswordRefusal>;
  if (scopes.empty()) co_return Out(std::unexpected(AppPasswordRefusal::NoScope));
  // Measured before the label is trimmed, so surrounding white space counts towards the limit.
  if (scalar_count(label) > kMaxLabelChars) co_return Out(std::unexpected(AppPasswordRefusal::LabelTooLong));
  auto existing = co_await list_app_passwords_of(account_id);
  if (!existing) co_return std::unexpected(existing.error());
  // Turns away a full account before a secret is generated; the check that decides is the one in
  // the transaction.
  if (existing->size() >= kMaxAppPasswords) co_return Out(std::unexpected(AppPasswordRefusal::LimitReached));
  CreatedAppPassword made;
  made.secret = admin::apppw::generate_secret();
  const std::string digest = admin::apppw::secret_hash(made.secret);
  made.record.id = admin::apppw::app_password_id(digest);
  made.record.label = std::string(core::trim_white_space(label));
  // Repeated scopes are stored once, in the order they were first given.
  for (auto s : scopes)
    if (!made.record.allows(s)) made.record.scopes.push_back(s);
  made.record.created_at_secs = admin::now_secs();
  const std::string key = Keyspace::app_password(account_id, digest);
  const std::string value = made.record.to_json();
  // The limit is checked again where the record is written, so parallel
  // creations cannot pass it together.
  const std::string begin = Keyspace::app_password_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
    auto rows = co_await tr.get_range(begin, end);
    if (!rows) co_return std::unexpected(rows.error());
    // Counts the rows as list_app_passwords_of does, so a user is not held to a limit by entries
    // the list does not show.
    std::size_t readable = 0;
    for (const auto& row : rows->rows)
      if (AppPasswordRecord::from_json(row.value)) ++readable;
    if (readable >= kMaxAppPasswords) co_return false;
    tr.set(key, value);
    co_return true;
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  if (!*r) co_return Out(std::unexpected(AppPasswordRefusal::LimitReached));
  co_return Out(std::move(made));
}

// Deletes the password with this id and returns false when the account has none. The rows are
// keyed by the secret's hash and not by id, so they are read in turn.
CredAsync<bool> CredentialStore::revoke_app_password_of(std::string account_id, std::string id) const {
  // Ids are compared in lower case, so one typed with capitals still matches. Only ASCII letters
  // are changed.
  for (auto& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string begin = Keyspace::app_password_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
    auto rows = co_await tr.get_range(begin, end);
    if (!rows) co_return std::unexpected(rows.error());
    for (const auto& row : rows->rows) {
      auto rec = AppPasswordRecord::from_json(row.value);
      if (rec && rec->id == id) {
        tr.clear(row.key);
        co_return true;
      }
    }
    co_return false;
  });
  co_return admin_result(std::move(r));
}

// ---------------------------------------------------------------------------
// TOTP

std::optional<std::string> CredentialStore::totp_secret(std::string_view account_id, const TotpRecord& record) const {
  if (!record.secret_sealed.empty()) {
    // A sealed secret without a key cannot be opened. Nullopt makes totp_confirm and totp_verdict
    // reject the code; the plain field is not tried instead.
    if (totp_key_.empty()) return std::nullopt;
    // The account id goes in when sealing as well, so both calls must pass the same one.
    return totp::open_secret(totp_key_, account_id, record.secret_sealed);
  }
  return totp::base32_decode(record.secret_b32);
}

CredAsync<std::optional<TotpRecord>> CredentialStore::totp_record(std::string account_id) const {
  const std::string key = Keyspace::prov_totp(account_id);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  if (!*r) co_return std::optional<TotpRecord>{};
  co_return TotpRecord::from_json(**r);
}

// Pending means an enrolment was begun but no code has confirmed it. totp_verdict accepts no code
// in that state.
CredAsync<TotpState> CredentialStore::totp_status(std::string account_id) const {
  auto rec = co_await totp_record(std::move(account_id));
  if (!rec) co_return std::unexpected(rec.error());
  if (!*rec) co_return TotpState::None;
  co_return (*rec)->confirmed ? TotpState::Enabled : TotpState::Pending;
}

// Starts an enrolment and returns the secret and recovery codes in clear, for the user to keep. An
// enabled account gives nullopt and is left unchanged; a pending one starts over with a new
// secret, which makes the earlier one useless.
CredAsync<std::optional<TotpEnrolment>> CredentialStore::totp_begin(std::string account_id) const {
  auto state = co_await totp_status(account_id);
  if (!state) co_return std::unexpected(state.error());
  if (*state == TotpState::Enabled) co_return std::optional<TotpEnrolment>{};
  TotpEnrolment e;
  e.secret = totp::generate_secret();
  TotpRecord rec;
  // The secret is sealed when the store has a key and otherwise stored as base32. totp_secret
  // tells the two apart by which field is filled.
  if (!totp_key_.empty()) rec.secret_sealed = totp::seal_secret(totp_key_, account_id, e.secret);
  else rec.secret_b32 = totp::base32_encode(e.secret);
  rec.created_at_secs = clock();
  for (std::size_t i = 0; i < totp::kRecoveryCodes; ++i) e.recovery_codes.push_back(totp::generate_recovery_code());
  const std::string value = rec.to_json();
  const std::string begin = Keyspace::prov_totp_recovery_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(Keyspace::prov_totp(account_id), value);
    // The old codes must be cleared before the new ones are set, because the range covers the new
    // keys as well. Codes of an abandoned enrolment therefore stop working.
    tr.clear_range(begin, end);
    // Only the hash of a code is stored, as part of the key. The value is empty, since the
    // presence of the key is all that matters.
    for (const auto& code : e.recovery_codes)
      tr.set(Keyspace::prov_totp_recovery(account_id, totp::recovery_hash(code)), "");
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::optional<TotpEnrolment>(std::move(e));
}

// Replaces the whole record, so the caller must pass one that carries every field it wants kept.
CredAsync<void> CredentialStore::write_totp(std::string account_id, TotpRecord record) const {
  const std::string value = record.to_json();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(Keyspace::prov_totp(account_id), value);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::expected<void, admin::AdminError>{};
}

// Completes an enrolment once the user shows a code made from the new secret. No record, a secret
// that cannot be opened and a wrong code all give false.
CredAsync<bool> CredentialStore::totp_confirm(std::string account_id, std::string code) const {
  auto rec = co_await totp_record(account_id);
  if (!rec) co_return std::unexpected(rec.error());
  if (!*rec) co_return false;
  auto secret = totp_secret(account_id, **rec);
  if (!secret) co_return false;
  // The accepted step is stored together with the confirmation, so the code that confirmed the
  // enrolment is not accepted again at the next login.
  const auto v = totp::verify(*secret, code, clock(), (*rec)->last_step);
  if (!v.accepted) co_return false;
  (*rec)->confirmed = true;
  (*rec)->last_step = v.step;
  auto w = co_await write_totp(account_id, **rec);
  if (!w) co_return std::unexpected(w.error());
  co_return true;
}

// A yes-or-no form of totp_verdict: a pause and a wrong code both give false. It counts failures
// and uses up codes just the same, so it is not a harmless query.
CredAsync<bool> CredentialStore::totp_check(std::string account_id, std::string code) const {
  auto v = co_await totp_verdict(std::move(account_id), std::move(code));
  if (!v) co_return std::unexpected(v.error());
  co_return v->kind == TotpVerdict::Kind::Accepted;
}

// Checks a code as a time-based one first and then as a recovery code. The read before the
// transaction serves to find the secret and to leave early; whatever decides the outcome is read
// again inside.
CredAsync<CredentialStore::TotpVerdict> CredentialStore::totp_verdict(std::string account_id, std::string code) const {
  using Verdict = TotpVerdict;
  auto rec = co_await totp_record(account_id);
  if (!rec) co_return std::unexpected(rec.error());
  if (!*rec || !(*rec)->confirmed) co_return Verdict{};
  auto secret = totp_secret(account_id, **rec);
  if (!secret) co_return Verdict{};
  const std::uint64_t now = clock();
  const std::string key = Keyspace::prov_totp(account_id);
  // The hash of the code is the end of the key, so looking up a recovery code is a single read.
  const std::string rkey = Keyspace::prov_totp_recovery(account_id, totp::recovery_hash(code));
  // One transaction reads the record, compares the code with the stored last
  // step and raises it (so a code is accepted once even under parallel
  // checks), consumes a recovery code, or counts the wrong code: after
  // kTotpMaxFailures wrong codes in a row, checks pause (kTotpPauseSecs the
  // first time, twice as long each further time until a code is accepted).
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<Verdict>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    std::optional<TotpRecord> fresh;
    if (*v) fresh = TotpRecord::from_json(**v);
    // The pause is tested before the code is looked at, so even a correct code or a recovery code
    // is refused until it ends. Such attempts are not counted and do not lengthen the pause.
    if (fresh && fresh->locked_until > now) co_return Verdict{Verdict::Kind::Paused, fresh->locked_until};
    if (fresh) {
      const auto ok = totp::verify(*secret, code, now, fresh->last_step);
      if (ok.accepted) {
        // Raising the last step is what prevents a second use of the code: a parallel check that
        // commits later sees the new step.
        fresh->last_step = ok.step;
        fresh->failures = 0;
        fresh->locked_until = 0;
        fresh->pauses = 0;
        tr.set(key, fresh->to_json());
        co_return Verdict{Verdict::Kind::Accepted};
      }
    }
    auto recovery = co_await tr.get(rkey);
    if (!recovery) co_return std::unexpected(recovery.error());
    if (*recovery) {
      // A recovery code works once. Clearing it in the transaction that accepts it means two
      // parallel logins cannot both use it.
      tr.clear(rkey);
      // The record is written only when there is something to reset. The last step stays as it
      // was, because no time-based code was used.
      if (fresh && (fresh->failures != 0 || fresh->locked_until != 0 || fresh->pauses != 0)) {
        fresh->failures = 0;
        fresh->locked_until = 0;
        fresh->pauses = 0;
        tr.set(key, fresh->to_json());
      }
      co_return Verdict{Verdict::Kind::Accepted};
    }
    // There is nothing to count on if the record was removed since the first read.
    if (fresh) {
      fresh->failures = fresh->failures == UINT32_MAX ? UINT32_MAX : fresh->failures + 1;
      if (fresh->failures >= kTotpMaxFailures) {
        // The pause is computed from the pauses so far and only then counted, so the first lasts
        // kTotpPauseSecs and the second twice that. The failure count starts again at 0, which
        // gives the user a full set of attempts after each pause.
        fresh->locked_until = now + totp_pause_secs(fresh->pauses);
        fresh->failures = 0;
        if (fresh->pauses < UINT32_MAX) ++fresh->pauses;
      }
      tr.set(key, fresh->to_json());
    }
    co_return Verdict{};
  });
  co_return admin_result(std::move(r));
}

// Removes the record and the recovery codes in one transaction, so no code outlives the enrolment
// it belongs to. Disabling twice does no harm.
CredAsync<void> CredentialStore::totp_disable(std::string account_id) const {
  const std::string begin = Keyspace::prov_totp_recovery_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.clear(Keyspace::prov_totp(account_id));
    tr.clear_range(begin, end);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::expected<void, admin::AdminError>{};
}

// An unused recovery code is one row, and totp_verdict clears the row when the code is used, so
// the number of rows is the number of codes left.
CredAsync<std::size_t> CredentialStore::totp_recovery_remaining(std::string account_id) const {
  const std::string begin = Keyspace::prov_totp_recovery_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::size_t>> {
    auto rows = co_await tr.get_range(begin, end, 0, false, true);
    if (!rows) co_return std::unexpected(rows.error());
    co_return rows->rows.size();
  });
  co_return admin_result(std::move(r));
}

// ---------------------------------------------------------------------------
// Sessions

CredAsync<std::string> CredentialStore::mint_session(std::string account_id) const {
  // The token goes to the caller only; the database key holds its hash, so a session cannot be
  // resumed from the stored rows.
  std::string token = admin::session::generate_token();
  const std::uint64_t now = clock();
  // Members are filled in order: the expiry first, then the creation time.
  const SessionRecord rec{now + admin::session::kLifetimeSecs, now};
  const std::string key = Keyspace::prov_session(account_id, admin::session::session_hash(token));
  const std::string value = rec.to_json();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return token;
}

// Looks the session up by the hash of its secret under the account, so a token minted for another
// account is not found.
CredAsync<bool> CredentialStore::session_valid(std::string account_id, std::string secret) const {
  const std::string key = Keyspace::prov_session(account_id, admin::session::session_hash(secret));
  const std::uint64_t now = clock();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    if (!*v) co_return false;
    auto rec = SessionRecord::from_json(**v);
    // The expiry is exclusive: a session that expires at 1000 is no longer valid at 1000. An
    // expired or unreadable record is cleared on the spot, so it is not met again.
    if (!rec || rec->expires_at_secs <= now) {
      tr.clear(key);
      co_return false;
    }
    co_return true;
  });
  co_return admin_result(std::move(r));
}

// Ends the account's sessions except the one whose token is `keep`; an empty `keep` ends them all.
CredAsync<void> CredentialStore::end_sessions(std::string account_id, std::string keep) const {
  const std::string begin = Keyspace::prov_session_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  const std::string kept =
      keep.empty() ? std::string() : Keyspace::prov_session(account_id, admin::session::session_hash(keep));
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    std::optional<std::string> value;
    if (!kept.empty()) {
      // Read before the range is cleared, as the range includes this row. The same value is then
      // written back, so the kept session retains its expiry. If it no longer exists nothing is
      // written, so an ended session does not come back.
      auto v = co_await tr.get(kept);
      if (!v) co_return std::unexpected(v.error());
      value = std::move(*v);
    }
    tr.clear_range(begin, end);
    if (value) tr.set(kept, *value);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::expected<void, admin::AdminError>{};
}

}  // namespace mirvak::auth
