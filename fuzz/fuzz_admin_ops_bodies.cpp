// Admin API bodies beside their routes, read before any store work: a
// domain to add and its at-rest policy, a domain's DNS mode, DS flag and
// custom record set, the queue's pause and cancel bodies with their reason,
// a platform, domain or account setting, a spam-training lesson and a
// delegation.
//
// Input: one byte choosing the body (and, for a setting, the row), then its
// JSON text.
//
// Properties: nothing throws; a refusal says why; a body that reads, written
// out again as an object of its members, reads back to the same members; a
// DNS mode reads from its own name in any case; a reason the queue takes is
// UTF-8 text of at most 200 characters without control characters or white
// space at its ends, also after the cut (it goes into a bounce's Diagnostic-Code header); a
// setting's value that its row takes at a scope is of the row's type and
// within its range, and its JSON text reads back to the same value; a
// training class reads from its normalised form; a delegation the route
// takes names a tenant or domain (the path's tenant by default) with no zero
// byte in it or the principal, and a scope that reads from its own name.
#include "adminapi/account/settings_routes.hpp"
#include "adminapi/account/spamtrain.hpp"
#include "adminapi/dns_routes.hpp"
#include "adminapi/domain_routes.hpp"
#include "adminapi/lifecycle_routes.hpp"
#include "adminapi/ops/queue_routes.hpp"
#include "adminapi/settings_routes.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "fuzz_json_body.hpp"
#include "settings/registry.hpp"
#include "settings/value.hpp"

#include <string>
#include <vector>

using namespace mirvak;
using namespace mirvak::adminapi;

namespace {

using fuzz::read;
using fuzz::strings;

void domain(std::string_view text) {
  if (auto b = read<domains_api::AddDomainBody>(text)) {
    core::JsonWriter w;
    w.begin_object();
    w.member("domain", b->domain);
    w.member("tenant", b->tenant);
    strings(w, "selectors", b->selectors);
    w.key("verified").boolean(b->verified);
    w.end_object();
    auto back = read<domains_api::AddDomainBody>(w.view());
    FUZZ_CHECK(back && back->domain == b->domain && back->tenant == b->tenant && back->selectors == b->selectors &&
               back->verified == b->verified);
  }
  if (auto b = read<domains_api::SetDomainEncryption>(text)) {
    core::JsonWriter w;
    w.begin_object();
    w.member("policy", std::string_view(b->policy == admin::DomainAtRest::Required ? "required" : "optional"));
    w.key("acknowledgeMailWillBeRefused").boolean(b->acknowledge);
    w.end_object();
    auto back = read<domains_api::SetDomainEncryption>(w.view());
    FUZZ_CHECK(back && back->policy == b->policy && back->acknowledge == b->acknowledge);
  }
}

void dns(std::string_view text) {
  if (auto b = read<dns_api::SetMode>(text)) {
    std::string normalised;
    if (auto mode = dns_api::parse_dns_mode(b->mode, normalised)) {
      FUZZ_CHECK(normalised == (*mode == admin::DnsMode::Internal ? "internal" : "external"));
      std::string again;
      FUZZ_CHECK(dns_api::parse_dns_mode(normalised == "internal" ? "INTERNAL" : "External", again) == mode);
    }
  }
  if (auto b = read<dns_api::SetDs>(text)) {
    core::JsonWriter w;
    w.begin_object().key("published").boolean(b->published).end_object();
    auto back = read<dns_api::SetDs>(w.view());
    FUZZ_CHECK(back && back->published == b->published);
  }
  if (auto b = read<dns_api::PutRecord>(text)) {
    core::JsonWriter w;
    w.begin_object();
    w.member("name", b->name);
    w.member("type", b->type);
    w.member("ttl", b->ttl);
    strings(w, "values", b->values);
    w.end_object();
    auto back = read<dns_api::PutRecord>(w.view());
    FUZZ_CHECK(back && back->name == b->name && back->type == b->type && back->ttl == b->ttl &&
               back->values == b->values);
  }
}

void reason_holds(const std::optional<std::string>& given) {
  auto r = ops::operator_reason(given);
  if (!r) {
    FUZZ_CHECK(!r.error().empty());
    return;
  }
  FUZZ_CHECK(core::is_valid_utf8(*r));
  FUZZ_CHECK(core::trim_white_space(*r) == *r);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < r->size(); ++chars) {
    const auto d = core::decode_utf8_one(std::string_view(*r).substr(i));
    FUZZ_CHECK(!(d.code_point <= 0x1f || (d.code_point >= 0x7f && d.code_point <= 0x9f)));
    i += d.length;
  }
  FUZZ_CHECK(chars <= ops::kReasonChars);
  // Taken again, a reason stays as it is.
  auto again = ops::operator_reason(*r);
  FUZZ_CHECK(again && *again == *r);
}

void queue_bodies(std::string_view text) {
  if (auto b = read<SetQueuePause>(text)) {
    core::JsonWriter w;
    w.begin_object().key("paused").boolean(b->paused);
    if (b->reason) w.member("reason", *b->reason);
    w.end_object();
    auto back = read<SetQueuePause>(w.view());
    FUZZ_CHECK(back && back->paused == b->paused && back->reason == b->reason);
    reason_holds(b->reason);
  }
  if (auto b = read<CancelQueueMessage>(text)) reason_holds(b->reason);
  // The reason as raw text too, beyond what JSON escapes let through.
  reason_holds(std::string(text));
}

void value_holds(const settings::Setting& row, settings::SettingScope scope, const settings::Value& v, bool lock) {
  auto checked = row.validate_write(scope, v, lock);
  if (!checked) {
    FUZZ_CHECK(!checked.error().message().empty());
    return;
  }
  FUZZ_CHECK(*checked == v && row.scopes.contains(scope));
  FUZZ_CHECK(v.kind() == row.value_type.kind);
  if (row.value_type.is_int()) FUZZ_CHECK(v.as_int() >= row.value_type.min && v.as_int() <= row.value_type.max);
}

template <class B>
void value_round_trip(const B& b) {
  auto back = read<B>("{\"value\":" + b.value.to_json() + "}");
  FUZZ_CHECK(back && back->value == b.value);
}

void setting(std::uint8_t which, std::string_view text) {
  const settings::Setting& row = *settings::registry::ALL[which % settings::registry::ALL.size()];
  if (auto b = read<settings_api::SetPlatformSetting>(text)) {
    value_round_trip(*b);
    value_holds(row, settings::SettingScope::Platform, b->value, false);
  }
  if (auto b = read<settings_api::DomainSettingBody>(text)) {
    value_round_trip(*b);
    value_holds(row, settings::SettingScope::Domain, b->value, b->locked);
  }
  if (auto b = read<account::SetMySettingBody>(text)) {
    value_round_trip(*b);
    value_holds(row, settings::SettingScope::Account, b->value, false);
  }
}

void training(std::string_view text) {
  auto b = read<spamtrain::TrainRequest>(text);
  if (!b) return;
  core::JsonWriter w;
  w.begin_object().member("messageId", b->message_id).member("class", b->cls).end_object();
  auto back = read<spamtrain::TrainRequest>(w.view());
  FUZZ_CHECK(back && back->message_id == b->message_id && back->cls == b->cls);
  const std::string word = spamtrain::normalise_class(b->cls);
  FUZZ_CHECK(spamtrain::normalise_class(word) == word);
  if (auto lesson = spamtrain::lesson_of(word))
    FUZZ_CHECK(spamtrain::lesson_of(*lesson == store::spam::Training::Spam ? "spam" : "ham") == lesson);
  if (auto target = spamtrain::split_message_id(b->message_id)) {
    FUZZ_CHECK(!target->first.empty());
    auto again = spamtrain::split_message_id(target->first + ":" + std::to_string(target->second));
    FUZZ_CHECK(again && *again == *target);
  }
}

void delegation(std::string_view text) {
  auto b = read<admin::CreateDelegationBody>(text);
  if (!b) return;
  constexpr std::string_view kTenant = "t-path";
  auto asked = lifecycle_api::check_delegation_body(*b, kTenant);
  if (!asked) {
    FUZZ_CHECK(!asked.error().empty());
    return;
  }
  FUZZ_CHECK(asked->subject.kind != admin::Subject::Kind::Platform && !asked->subject.id.empty());
  FUZZ_CHECK(asked->subject.id.find('\0') == std::string::npos &&
             b->principal_client_id.find('\0') == std::string::npos);
  if (!b->subject_id) FUZZ_CHECK(asked->subject.id == kTenant);
  FUZZ_CHECK(admin::parse_scope(admin::scope_name(asked->scope)) == asked->scope);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: domain(text); break;
    case 1: dns(text); break;
    case 2: queue_bodies(text); break;
    case 3: setting(static_cast<std::uint8_t>(data[0] / 6), text); break;
    case 4: training(text); break;
    default: delegation(text); break;
  }
  return 0;
}
