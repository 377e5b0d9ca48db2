// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "admin/account/invite.hpp"

#include "admin/account/tokens.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

#include <array>

namespace mirvak::admin::account {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Domain separation of invitation digests; never changes once invitations are stored.
constexpr std::string_view kInviteLabel = "mirvak-invite-v1";

// Entries must be lower case, because is_reserved lower-cases its input and then compares exactly.
// Keep the array size equal to the number of entries: a larger size would leave empty views at the
// end, and an empty local part would then count as reserved.
constexpr std::array<std::string_view, 38> kReserved = {
    "postmaster", "hostmaster",    "webmaster",     "abuse",       "noc",       "security", "usenet",
    "news",       "uucp",          "ftp",           "www",         "info",      "marketing", "sales",
    "support",    "admin",         "administrator", "root",        "dmarc",     "dkim",     "spf",
    "tls-report", "mailer-daemon", "mailerdaemon",  "daemon",      "noreply",   "no-reply", "donotreply",
    "do-not-reply", "bounces",     "bounce",        "null",        "nobody",    "system",   "help",
    "billing",    "legal",         "privacy"};

// The decoded form of a stored record. It differs from InviteRecord in `id`, which is optional
// here so that a record without one can still be read.
struct InviteFields {
  std::optional<std::string> id;
  std::string tenant_id;
  std::string domain;
  std::uint64_t quota_bytes = 0;
  std::optional<std::int64_t> expires_at;
  std::uint32_t max_uses = 0;
  std::uint32_t used = 0;
  std::string note;
  std::int64_t created_at = 0;
};
// Names and types must agree with InviteRecord::to_json. A use taken or refunded rewrites the
// whole record, so a member known to only one side would be lost or make the record unreadable.
void json_fields(core::JsonFields& f, InviteFields& r) {
  f.optional("id", r.id);
  f.required("tenant_id", r.tenant_id);
  f.required("domain", r.domain);
  f.required("quota_bytes", r.quota_bytes);
  f.optional("expires_at", r.expires_at);
  f.required("max_uses", r.max_uses);
  f.required("used", r.used);
  f.required("note", r.note);
  f.required("created_at", r.created_at);
}

}  // namespace

std::string InviteRecord::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("id", id);
  w.member("tenant_id", tenant_id);
  w.member("domain", domain);
  w.key("quota_bytes").uint64(quota_bytes);
  // An absent expiry is written as null and not left out, so the written form has all nine
  // members.
  if (expires_at) {
    w.key("expires_at").int64(*expires_at);
  } else {
    w.key("expires_at").null();
  }
  w.key("max_uses").uint64(max_uses);
  w.key("used").uint64(used);
  w.member("note", note);
  w.key("created_at").int64(created_at);
  w.end_object();
  return w.take();
}

// Reads the text twice. The typed decoding leaves `id` empty for both a missing and a null member,
// so a second look at the document is needed to refuse null.
std::optional<InviteRecord> InviteRecord::from_json(std::string_view json) {
  auto r = core::from_json<InviteFields>(json);
  if (!r) return std::nullopt;
  // A null "id" is not one of the accepted forms (absent or a string).
  if (auto doc = core::JsonDocument::parse_borrowed(json); doc) {
    if (auto id = doc->root().find("id"); id && id->is_null()) return std::nullopt;
  }
  // A missing id becomes an empty string, and the next write stores it as "id":"".
  return InviteRecord{r->id.value_or(""), std::move(r->tenant_id), std::move(r->domain), r->quota_bytes,
                      r->expires_at,      r->max_uses,             r->used,              std::move(r->note),
                      r->created_at};
}

std::string_view invite_error_name(InviteError e) {
  switch (e) {
    case InviteError::Unknown: return "unknown";
    case InviteError::Expired: return "expired";
    case InviteError::Exhausted: return "exhausted";
  }
  // Reached just for a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "unknown";
}

// Example: "AB12-CD34" is hashed as the label, a zero byte and "ab12cd34". The zero byte marks
// where the label ends. Other bytes, including non-ASCII ones, are skipped, so a code without
// letters or digits hashes as the label and zero byte alone.
std::string code_hash(std::string_view code) {
  std::string input(kInviteLabel);
  input.push_back('\0');
  for (char c : code) {
    if (c >= 'A' && c <= 'Z') {
      input.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      input.push_back(c);
    }
  }
  return core::sha256(input);
}

std::string invite_key(std::string_view code) {
  const std::string digest = code_hash(code);
  // Relies on the digest being 32 raw bytes, not hex text, of which this would take only the first
  // half.
  return Keyspace::prov_invite(store::Raw32(reinterpret_cast<const std::uint8_t*>(digest.data()), 32));
}

// With max_uses 3, used 2 passes and used 3 is Exhausted; max_uses 0 admits nobody. With
// expires_at 1000, now 999 passes and now 1000 is Expired.
std::expected<void, InviteError> invite_usable(const InviteRecord& record, std::int64_t now) {
  if (!(record.used < record.max_uses)) return std::unexpected(InviteError::Exhausted);
  if (record.expires_at && !(now < *record.expires_at)) return std::unexpected(InviteError::Expired);
  return {};
}

// " Admin " is reserved, "admin2" is not: whole words are compared, not prefixes.
bool is_reserved(std::string_view local_part) {
  std::string word(core::trim_white_space(local_part));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto name : kReserved) {
    if (word == name) return true;
  }
  return false;
}

// Check and increment share one transaction, so two sign-ups cannot both take the last use.
// Refusals are returned as a successful transaction's value with nothing written, which keeps them
// apart from store errors in the outer result.
asio::awaitable<std::expected<InviteRecord, InviteError>> consume_invite(const ProvisionRegistry& registry,
                                                                       std::string code) {
  const std::int64_t now = unix_now();  // read once; reruns reuse it
  const std::string key = invite_key(code);
  using Outcome = std::expected<InviteRecord, InviteError>;
  auto r = co_await registry.database().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<Outcome>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return Outcome(std::unexpected(InviteError::Unknown));
    auto rec = InviteRecord::from_json(**stored);
    if (!rec) co_return Outcome(std::unexpected(InviteError::Unknown));
    if (auto ok = invite_usable(*rec, now); !ok) co_return Outcome(std::unexpected(ok.error()));
    // rec is decoded afresh on each run of the lambda, so a rerun does not count the use twice.
    rec->used += 1;
    tr.set(key, rec->to_json());
    co_return Outcome(std::move(*rec));
  });
  if (!r) {
    MIRVAK_WARN("mirvak_admin::invite", "invite consume failed", {"error", r.error().message()});
    co_return std::unexpected(InviteError::Unknown);
  }
  co_return std::move(*r);
}

// Expiry and limit are not checked, so a use can be given back to an invitation that has expired
// since it was taken.
asio::awaitable<void> refund_invite(const ProvisionRegistry& registry, std::string code) {
  const std::string key = invite_key(code);
  (void)co_await registry.database().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return kv::Result<void>{};
    auto rec = InviteRecord::from_json(**stored);
    if (!rec) co_return kv::Result<void>{};
    // The guard keeps the unsigned counter from wrapping round to its largest value at 0.
    if (rec->used > 0) rec->used -= 1;
    tr.set(key, rec->to_json());
    co_return kv::Result<void>{};
  });
}

// Makes no usability check: expired and used-up records are returned too, so a caller who cares
// must ask invite_usable. A use seen free here may be gone by the time consume_invite runs.
asio::awaitable<std::optional<InviteRecord>> peek_invite(const ProvisionRegistry& registry, std::string code) {
  const std::string key = invite_key(code);
  auto r = co_await registry.database().run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<InviteRecord>>> {
        auto stored = co_await tr.get(key, true);
        if (!stored) co_return std::unexpected(stored.error());
        if (!*stored) co_return std::optional<InviteRecord>{};
        co_return InviteRecord::from_json(**stored);
      });
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace mirvak::admin::account
