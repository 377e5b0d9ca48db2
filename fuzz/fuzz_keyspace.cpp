// The key parsers of store/keys/keyspace.hpp and the undelete key and handle
// readers, on keys read back from the store (any bytes a store may hold).
//
// Property: a key that parses rebuilds, from its parts and with the builder
// of its family, to the very bytes it was read from (or, for the mailbox
// parser, which also accepts keys below a mailbox, to a prefix of them that
// ends at a segment boundary); prefix_end bounds every key that starts with
// its argument; and the other way round, texts without zero bytes build
// keys that parse back to the same texts.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/undelete.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <span>
#include <string>

using namespace mirvak;
using store::Keyspace;

namespace {

store::Raw16 raw16(const std::array<std::uint8_t, 16>& a) { return store::Raw16(a); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view whole = fuzz::as_text(data, size);

  // Parsers that take the whole key.
  if (auto parts = Keyspace::parse_mailbox_key(whole)) {
    const std::string built = Keyspace::mailbox(parts->tenant, parts->account, parts->mailbox);
    FUZZ_CHECK(whole.starts_with(built));
    FUZZ_CHECK(whole.size() == built.size() || whole[built.size()] == '\0');
    FUZZ_CHECK(parts->tenant.find('\0') == std::string::npos);
    FUZZ_CHECK(parts->account.find('\0') == std::string::npos);
    FUZZ_CHECK(parts->mailbox.find('\0') == std::string::npos);
  }
  if (auto due = Keyspace::parse_alarm_due(whole); due && due->due >= 0) {
    FUZZ_CHECK(Keyspace::alarm_due(due->due, due->tenant, due->account, due->collection,
                                   due->object) == whole);
  }
  if (auto hash = Keyspace::admin_token_index_hash(whole)) {
    FUZZ_CHECK(whole.ends_with(std::string_view(reinterpret_cast<const char*>(hash->data()), 32)));
  }
  if (whole.find_first_not_of('\xFF') != std::string_view::npos) {
    // (Keys of 0xFF bytes only have no end above them: "\xFF" by contract.)
    const std::string end = Keyspace::prefix_end(whole);
    FUZZ_CHECK(std::string_view(end) > whole);
    FUZZ_CHECK(std::string(whole) + "\xFF\xFF\xFF" < end);
  }
  if (auto handle = store::undelete::Deleted::parse_handle(whole)) {
    store::undelete::Deleted d;
    d.deleted_at = handle->first;
    d.uid = handle->second;
    FUZZ_CHECK(d.handle() == lower_ascii(whole));
  }
  if (auto split = store::undelete::split_suffix(whole)) {
    FUZZ_CHECK(Keyspace::undelete("t", "a", split->first, split->second)
                   .ends_with(whole));
  }

  // Parsers that take the key and the length of its family's prefix: the
  // prefix from fuzzed parents, the rest of the key from the remaining bytes.
  FuzzedDataProvider in(data, size);
  const std::string tenant = in.ConsumeRandomLengthString(16);
  const std::string account = in.ConsumeRandomLengthString(16);
  const std::string parent = in.ConsumeRandomLengthString(16);
  const std::uint64_t day = in.ConsumeIntegral<std::uint64_t>();
  const std::string rest = in.ConsumeRemainingBytesAsString();

  {
    const std::string prefix = Keyspace::shared_with_prefix(tenant, account);
    const std::string key = prefix + rest;
    if (auto p = Keyspace::parse_shared_with(key, prefix.size()))
      FUZZ_CHECK(Keyspace::shared_with(tenant, account, p->first, p->second) == key);
  }
  {
    const std::string prefix = Keyspace::thread_member_prefix(tenant, account, parent);
    const std::string key = prefix + rest;
    if (auto m = Keyspace::parse_thread_member(key, prefix.size()))
      FUZZ_CHECK(Keyspace::thread_member(tenant, account, parent, m->member_time, m->uid,
                                         m->mailbox) == key);
  }
  if (auto p = Keyspace::parse_fts_posting_suffix(rest)) {
    FUZZ_CHECK(Keyspace::fts_term_prefix(tenant, account, parent) + rest ==
               Keyspace::fts_posting(tenant, account, parent, p->first, p->second));
  }
  {
    const std::string key = Keyspace::dmarc_obs_day_prefix(day) + rest;
    if (auto o = Keyspace::parse_dmarc_obs_key(key, day))
      FUZZ_CHECK(Keyspace::dmarc_obs(day, o->domain, raw16(o->digest), o->count) == key);
  }

  // The other way round: texts that pass the check for outside input build
  // keys that parse back to those very texts.
  const bool clean = store::check_key_texts({{"tenant", tenant}, {"account", account},
                                             {"parent", parent}, {"rest", rest}})
                         .has_value();
  const std::string all = tenant + account + parent + rest;
  FUZZ_CHECK(clean == (all.find('\0') == std::string::npos));
  for (const std::string* text : {&tenant, &account, &parent, &rest})
    if (!core::is_valid_utf8(*text)) return 0;
  if (!clean) return 0;
  const std::uint64_t uid = day ^ 0x5555;
  if (!tenant.empty() && !account.empty() && !parent.empty()) {
    auto parts = Keyspace::parse_mailbox_key(Keyspace::message(tenant, account, parent, uid));
    FUZZ_CHECK(parts && *parts == (store::MailboxKeyParts{tenant, account, parent}));
  }
  if (!parent.empty() && !rest.empty()) {
    const std::string key = Keyspace::shared_with(tenant, account, parent, rest);
    auto p = Keyspace::parse_shared_with(key, Keyspace::shared_with_prefix(tenant, account).size());
    FUZZ_CHECK(p && p->first == parent && p->second == rest);
  }
  if (!rest.empty()) {
    const auto time = static_cast<std::int64_t>(day);
    const std::string key = Keyspace::thread_member(tenant, account, parent, time, uid, rest);
    auto m = Keyspace::parse_thread_member(
        key, Keyspace::thread_member_prefix(tenant, account, parent).size());
    FUZZ_CHECK(m && *m == (store::ThreadMemberKey{time, uid, rest}));
  }
  {
    const std::string key = Keyspace::fts_posting(tenant, account, parent, rest, uid);
    const std::string prefix = Keyspace::fts_term_prefix(tenant, account, parent);
    auto p = Keyspace::parse_fts_posting_suffix(std::string_view(key).substr(prefix.size()));
    FUZZ_CHECK(p && p->first == rest && p->second == uid);
  }
  {
    const auto due = static_cast<std::int64_t>(day >> 1);
    auto a = Keyspace::parse_alarm_due(Keyspace::alarm_due(due, tenant, account, parent, rest));
    FUZZ_CHECK(a && *a == (store::AlarmDueKey{tenant, account, parent, due, rest}));
  }
  if (!tenant.empty()) {  // (a domain: never empty)
    std::array<std::uint8_t, 16> digest{};
    for (std::size_t i = 0; i < digest.size() && i < rest.size(); ++i)
      digest[i] = static_cast<std::uint8_t>(rest[i]);
    auto o = Keyspace::parse_dmarc_obs_key(Keyspace::dmarc_obs(day, tenant, raw16(digest), uid & 1), day);
    FUZZ_CHECK(o && *o == (store::DmarcObsKey{tenant, digest, (uid & 1) != 0}));
  }
  return 0;
}
