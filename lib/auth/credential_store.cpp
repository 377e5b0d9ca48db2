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
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::auth {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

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

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += core::decode_utf8_one(s.substr(i)).length;
    ++n;
  }
  return n;
}

template <class T>
std::expected<T, admin::AdminError> admin_result(kv::Result<T> r) {
  if (!r) return std::unexpected(admin::AdminError(r.error()));
  return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

bool AppPasswordRecord::allows(admin::AppScope s) const { return std::find(scopes.begin(), scopes.end(), s) != scopes.end(); }
bool AppPasswordRecord::admits(admin::AppScope needed) const {
  return std::any_of(scopes.begin(), scopes.end(), [&](admin::AppScope s) { return admin::scope_admits(s, needed); });
}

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

std::uint64_t totp_pause_secs(std::uint32_t n) {
  std::uint64_t pause = kTotpPauseSecs;
  for (std::uint32_t i = 0; i < n && pause < kTotpMaxPauseSecs; ++i) pause *= 2;
  return std::min(pause, kTotpMaxPauseSecs);
}

std::string SessionRecord::to_json() const {
  return "{\"expires_at_secs\":" + std::to_string(expires_at_secs) +
         ",\"created_at_secs\":" + std::to_string(created_at_secs) + "}";
}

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
  if (network.empty()) return Keyspace::prov_authfail(login_name);
  std::string name(login_name);
  name.push_back('\0');
  name.append(network);
  return Keyspace::prov_authfail(name);
}

std::string CredentialStore::source_network(std::string_view address) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return {};
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) return ip.to_string();
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::pair<std::string, std::string> CredentialStore::authfail_range(std::string_view login_name) {
  const std::string own = Keyspace::prov_authfail(login_name);
  std::string sources = own;
  sources.push_back('\0');
  return {own, Keyspace::prefix_end(sources)};
}

CredAsync<authfail::Counter> CredentialStore::read_authfail(std::string key) const {
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<authfail::Counter>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    co_return authfail::decode(*v ? std::optional<std::string_view>(**v) : std::nullopt);
  });
  co_return admin_result(std::move(r));
}

CredAsync<bool> CredentialStore::record_authfail(std::string key, std::uint64_t now) const {
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    const auto previous = authfail::decode(*v ? std::optional<std::string_view>(**v) : std::nullopt);
    const auto next = authfail::next(previous, now);
    tr.set(key, authfail::encode(next));
    co_return next.locked_until > now;
  });
  // Now and then, clear counters nobody has failed on for a day, so records
  // of names that never come back do not pile up.
  static std::atomic<std::uint64_t> recorded{0};
  if (r && recorded.fetch_add(1, std::memory_order_relaxed) % 256 == 255)
    (void)co_await sweep_authfail(now, 86400, 512);
  co_return admin_result(std::move(r));
}

CredAsync<void> CredentialStore::clear_authfail(std::string key) const {
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.clear(key);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::expected<void, admin::AdminError>{};
}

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
    begin = cursor.empty() || cursor < family || cursor >= end ? family : cursor;
  }
  const std::size_t scan = std::max<std::size_t>(max_rows * 4, 64);
  std::string next;
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::size_t>> {
    auto rows = co_await tr.get_range(begin, end, scan);
    if (!rows) co_return std::unexpected(rows.error());
    std::size_t cleared = 0;
    next.clear();
    for (const auto& kv : rows->rows) {
      if (cleared >= max_rows) {
        next = kv.key;
        break;
      }
      const auto c = authfail::decode(std::string_view(kv.value));
      if (c.locked_until > now) continue;
      const std::uint64_t last = c.last_failure != 0 ? c.last_failure : c.locked_until;
      if (last == 0 || now < last || now - last < idle_secs) continue;
      tr.clear(kv.key);
      ++cleared;
    }
    if (next.empty() && rows->more && !rows->rows.empty()) next = rows->rows.back().key + '\0';
    co_return cleared;
  });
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
  const std::string key = Keyspace::app_password(account_id, admin::apppw::secret_hash(secret));
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  if (!*r) co_return std::optional<AppPasswordRecord>{};
  co_return AppPasswordRecord::from_json(**r);
}

asio::awaitable<void> CredentialStore::touch_app_password(std::string account_id, std::string secret) const {
  const std::string key = Keyspace::app_password(account_id, admin::apppw::secret_hash(secret));
  const std::uint64_t now = admin::now_secs();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    if (!*v) co_return kv::Result<void>{};
    auto rec = AppPasswordRecord::from_json(**v);
    if (!rec) co_return kv::Result<void>{};
    const std::uint64_t age = now > rec->last_used_secs ? now - rec->last_used_secs : 0;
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
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at_secs < b.created_at_secs; });
  co_return out;
}

CredAsync<std::expected<CreatedAppPassword, AppPasswordRefusal>> CredentialStore::create_app_password(
    std::string account_id, std::string label, std::vector<admin::AppScope> scopes) const {
  using Out = std::expected<CreatedAppPassword, AppPasswordRefusal>;
  if (scopes.empty()) co_return Out(std::unexpected(AppPasswordRefusal::NoScope));
  if (scalar_count(label) > kMaxLabelChars) co_return Out(std::unexpected(AppPasswordRefusal::LabelTooLong));
  auto existing = co_await list_app_passwords_of(account_id);
  if (!existing) co_return std::unexpected(existing.error());
  if (existing->size() >= kMaxAppPasswords) co_return Out(std::unexpected(AppPasswordRefusal::LimitReached));
  CreatedAppPassword made;
  made.secret = admin::apppw::generate_secret();
  const std::string digest = admin::apppw::secret_hash(made.secret);
  made.record.id = admin::apppw::app_password_id(digest);
  made.record.label = std::string(core::trim_white_space(label));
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

CredAsync<bool> CredentialStore::revoke_app_password_of(std::string account_id, std::string id) const {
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
    if (totp_key_.empty()) return std::nullopt;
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

CredAsync<TotpState> CredentialStore::totp_status(std::string account_id) const {
  auto rec = co_await totp_record(std::move(account_id));
  if (!rec) co_return std::unexpected(rec.error());
  if (!*rec) co_return TotpState::None;
  co_return (*rec)->confirmed ? TotpState::Enabled : TotpState::Pending;
}

CredAsync<std::optional<TotpEnrolment>> CredentialStore::totp_begin(std::string account_id) const {
  auto state = co_await totp_status(account_id);
  if (!state) co_return std::unexpected(state.error());
  if (*state == TotpState::Enabled) co_return std::optional<TotpEnrolment>{};
  TotpEnrolment e;
  e.secret = totp::generate_secret();
  TotpRecord rec;
  if (!totp_key_.empty()) rec.secret_sealed = totp::seal_secret(totp_key_, account_id, e.secret);
  else rec.secret_b32 = totp::base32_encode(e.secret);
  rec.created_at_secs = clock();
  for (std::size_t i = 0; i < totp::kRecoveryCodes; ++i) e.recovery_codes.push_back(totp::generate_recovery_code());
  const std::string value = rec.to_json();
  const std::string begin = Keyspace::prov_totp_recovery_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(Keyspace::prov_totp(account_id), value);
    tr.clear_range(begin, end);
    for (const auto& code : e.recovery_codes)
      tr.set(Keyspace::prov_totp_recovery(account_id, totp::recovery_hash(code)), "");
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::optional<TotpEnrolment>(std::move(e));
}

CredAsync<void> CredentialStore::write_totp(std::string account_id, TotpRecord record) const {
  const std::string value = record.to_json();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.set(Keyspace::prov_totp(account_id), value);
    co_return kv::Result<void>{};
  });
  if (!r) co_return std::unexpected(admin::AdminError(r.error()));
  co_return std::expected<void, admin::AdminError>{};
}

CredAsync<bool> CredentialStore::totp_confirm(std::string account_id, std::string code) const {
  auto rec = co_await totp_record(account_id);
  if (!rec) co_return std::unexpected(rec.error());
  if (!*rec) co_return false;
  auto secret = totp_secret(account_id, **rec);
  if (!secret) co_return false;
  const auto v = totp::verify(*secret, code, clock(), (*rec)->last_step);
  if (!v.accepted) co_return false;
  (*rec)->confirmed = true;
  (*rec)->last_step = v.step;
  auto w = co_await write_totp(account_id, **rec);
  if (!w) co_return std::unexpected(w.error());
  co_return true;
}

CredAsync<bool> CredentialStore::totp_check(std::string account_id, std::string code) const {
  auto v = co_await totp_verdict(std::move(account_id), std::move(code));
  if (!v) co_return std::unexpected(v.error());
  co_return v->kind == TotpVerdict::Kind::Accepted;
}

CredAsync<CredentialStore::TotpVerdict> CredentialStore::totp_verdict(std::string account_id, std::string code) const {
  using Verdict = TotpVerdict;
  auto rec = co_await totp_record(account_id);
  if (!rec) co_return std::unexpected(rec.error());
  if (!*rec || !(*rec)->confirmed) co_return Verdict{};
  auto secret = totp_secret(account_id, **rec);
  if (!secret) co_return Verdict{};
  const std::uint64_t now = clock();
  const std::string key = Keyspace::prov_totp(account_id);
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
    if (fresh && fresh->locked_until > now) co_return Verdict{Verdict::Kind::Paused, fresh->locked_until};
    if (fresh) {
      const auto ok = totp::verify(*secret, code, now, fresh->last_step);
      if (ok.accepted) {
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
      tr.clear(rkey);
      if (fresh && (fresh->failures != 0 || fresh->locked_until != 0 || fresh->pauses != 0)) {
        fresh->failures = 0;
        fresh->locked_until = 0;
        fresh->pauses = 0;
        tr.set(key, fresh->to_json());
      }
      co_return Verdict{Verdict::Kind::Accepted};
    }
    if (fresh) {
      fresh->failures = fresh->failures == UINT32_MAX ? UINT32_MAX : fresh->failures + 1;
      if (fresh->failures >= kTotpMaxFailures) {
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
  std::string token = admin::session::generate_token();
  const std::uint64_t now = clock();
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

CredAsync<bool> CredentialStore::session_valid(std::string account_id, std::string secret) const {
  const std::string key = Keyspace::prov_session(account_id, admin::session::session_hash(secret));
  const std::uint64_t now = clock();
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<bool>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(v.error());
    if (!*v) co_return false;
    auto rec = SessionRecord::from_json(**v);
    if (!rec || rec->expires_at_secs <= now) {
      tr.clear(key);
      co_return false;
    }
    co_return true;
  });
  co_return admin_result(std::move(r));
}

CredAsync<void> CredentialStore::end_sessions(std::string account_id, std::string keep) const {
  const std::string begin = Keyspace::prov_session_prefix(account_id);
  const std::string end = Keyspace::prefix_end(begin);
  const std::string kept =
      keep.empty() ? std::string() : Keyspace::prov_session(account_id, admin::session::session_hash(keep));
  auto r = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    std::optional<std::string> value;
    if (!kept.empty()) {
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
