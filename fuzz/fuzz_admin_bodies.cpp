// Admin API request bodies beside their routes: an account to create, an
// account change, its status, its password, its Sieve script, a group
// change and a mailbox grant, with the grant's text check.
//
// Input: one byte choosing the body, then its JSON text.
//
// Properties: nothing throws; a refusal says why; a body that reads, written
// out again as an object of its members, reads back to the same members;
// "planOverrideId" counts exactly when it is given and not null; a status
// reads back from its own name; a text the grant route takes is valid UTF-8
// without control characters.
#include "adminapi/accounts.hpp"
#include "adminapi/group_routes.hpp"
#include "adminapi/sharing.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "fuzz_json_body.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace mirvak;
using namespace mirvak::adminapi;

namespace {

using fuzz::read;
using fuzz::strings;

void create(std::string_view text) {
  auto b = read<AccountCreateBody>(text);
  if (!b) return;
  core::JsonWriter w;
  w.begin_object();
  w.member("localPart", b->local_part);
  if (b->domain_id) w.member("domainId", *b->domain_id);
  if (b->domain) w.member("domain", *b->domain);
  w.member("displayName", b->display_name);
  if (b->quota_bytes) w.key("quotaBytes").uint64(*b->quota_bytes);
  strings(w, "aliases", b->aliases);
  if (b->password) w.member("password", *b->password);
  w.end_object();
  auto back = read<AccountCreateBody>(w.view());
  FUZZ_CHECK(back && back->local_part == b->local_part && back->domain_id == b->domain_id &&
             back->domain == b->domain && back->display_name == b->display_name &&
             back->quota_bytes == b->quota_bytes && back->aliases == b->aliases && back->password == b->password);
}

void patch(std::string_view text) {
  auto b = read<AccountPatchBody>(text);
  if (!b) return;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (!ec && v.is_object()) {
    const auto* plan = v.get_object().if_contains("planOverrideId");
    FUZZ_CHECK(b->plan_override == (plan && !plan->is_null()));
  }
  core::JsonWriter w;
  w.begin_object();
  if (b->display_name) w.member("displayName", *b->display_name);
  if (b->quota_bytes) w.key("quotaBytes").uint64(*b->quota_bytes);
  if (b->aliases) strings(w, "aliases", *b->aliases);
  if (b->plan_override) w.member("planOverrideId", std::string_view("p"));
  w.end_object();
  auto back = read<AccountPatchBody>(w.view());
  FUZZ_CHECK(back && back->display_name == b->display_name && back->quota_bytes == b->quota_bytes &&
             back->aliases == b->aliases && back->plan_override == b->plan_override);
}

void status(std::string_view text) {
  auto b = read<StatusBody>(text);
  if (!b) return;
  core::JsonWriter w;
  w.begin_object();
  w.member("status", admin::to_string(b->status));
  w.member("reason", b->reason);
  w.end_object();
  auto back = read<StatusBody>(w.view());
  FUZZ_CHECK(back && back->status == b->status && back->reason == b->reason);
}

void password_and_sieve(std::string_view text) {
  if (auto b = read<PasswordSetBody>(text)) {
    core::JsonWriter w;
    w.begin_object();
    if (b->password) w.member("password", *b->password);
    if (b->ticket_ref) w.member("ticketRef", *b->ticket_ref);
    w.end_object();
    auto back = read<PasswordSetBody>(w.view());
    FUZZ_CHECK(back && back->password == b->password && back->ticket_ref == b->ticket_ref);
  }
  if (auto b = read<SieveBody>(text)) {
    core::JsonWriter w;
    w.begin_object();
    w.member("script", b->script);
    w.end_object();
    auto back = read<SieveBody>(w.view());
    FUZZ_CHECK(back && back->script == b->script);
  }
}

void group(std::string_view text) {
  auto b = read<groups_api::GroupPatch>(text);
  if (!b) return;
  core::JsonWriter w;
  w.begin_object();
  if (b->members) strings(w, "members", *b->members);
  if (b->posting) w.member("posting", std::string_view(*b->posting == admin::Posting::Open ? "open" : "membersOnly"));
  if (b->display_name) w.member("displayName", *b->display_name);
  w.end_object();
  auto back = read<groups_api::GroupPatch>(w.view());
  FUZZ_CHECK(back && back->members == b->members && back->posting == b->posting &&
             back->display_name == b->display_name);
}

void grant(std::string_view text) {
  if (auto b = read<AclSetBody>(text)) {
    core::JsonWriter w;
    w.begin_object();
    w.member("mailbox", b->mailbox);
    w.member("identifier", b->identifier);
    w.member("rights", b->rights);
    w.end_object();
    auto back = read<AclSetBody>(w.view());
    FUZZ_CHECK(back && back->mailbox == b->mailbox && back->identifier == b->identifier &&
               back->rights == b->rights);
  }
  if (sharing_api::usable_text(text)) {
    FUZZ_CHECK(!text.empty() && core::is_valid_utf8(text));
    for (std::size_t i = 0; i < text.size();) {
      const auto d = core::decode_utf8_one(text.substr(i));
      FUZZ_CHECK(!(d.code_point <= 0x1f || (d.code_point >= 0x7f && d.code_point <= 0x9f)));
      i += d.length;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: create(text); break;
    case 1: patch(text); break;
    case 2: status(text); break;
    case 3: password_and_sieve(text); break;
    case 4: group(text); break;
    default: grant(text); break;
  }
  return 0;
}
