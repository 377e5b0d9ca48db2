// The registry's stored records (accounts, tenants, groups, hosted domains), the
// address-index entry and the request bodies of its routes.
//
// Properties: a record that reads writes a text that reads back to an equal
// record; an address-index entry is an account or a group exactly as the
// record readers say; a refused body always says why. (A syntax error may
// name the member path where the parser stopped, as core's reader does.)
#include "admin/domains/record.hpp"
#include "admin/plans/model.hpp"
#include "admin/registry/bodies.hpp"
#include "admin/registry/records.hpp"
#include "fuzz_check.hpp"

using namespace mirvak;

namespace {

template <class R>
void round_trip(std::string_view text) {
  auto rec = R::decode(text);
  if (!rec) return;
  auto back = R::decode(rec->encode());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *rec);
  FUZZ_CHECK(back->encode() == rec->encode());
}

template <class B>
void body(std::string_view text) {
  auto r = core::from_json<B>(text);
  if (r) return;
  FUZZ_CHECK(!r.error().detail.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  round_trip<admin::AccountRecord>(text);
  round_trip<admin::TenantRecord>(text);
  round_trip<admin::GroupRecord>(text);
  round_trip<admin::DomainRecord>(text);

  if (auto entry = admin::AddressEntry::decode(text)) {
    if (const auto* g = entry->group()) {
      FUZZ_CHECK(g->entity == "group");
      FUZZ_CHECK(admin::GroupRecord::decode(text).has_value());
    } else {
      FUZZ_CHECK(admin::AccountRecord::decode(text).has_value());
    }
  }

  body<admin::BulkAccountsRequest>(text);
  body<admin::GroupCreate>(text);
  body<admin::SetSettingBody>(text);
  body<admin::DomainPatch>(text);
  body<admin::plans::PlanCreateBody>(text);
  body<admin::TenantPatchBody>(text);
  (void)admin::plans::decode_subscription(text);
  return 0;
}
