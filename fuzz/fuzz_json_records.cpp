// Real record readers on the strict JSON reader: the settings map, mailbox
// metadata, an ACL row, a staged-upload record and the usage meters' stock
// sample and frozen period. Every input goes to every reader.
//
// Properties: whatever a reader accepts, its writer writes as a text the same
// reader reads back to an equal record (what is stored reads back as it was);
// stored setting layers validate and resolve only to values of their
// setting's type and range.
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "settings/registry.hpp"
#include "settings/settings_map.hpp"
#include "store/mailboxes/acl.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/records/meter.hpp"
#include "store/blobs/upload.hpp"

using namespace mirvak;

namespace {

void check_in_type(const settings::Setting& setting, const settings::Value& value) {
  FUZZ_CHECK(value.kind() == setting.value_type.kind);
  if (setting.value_type.is_int())
    FUZZ_CHECK(value.as_int() >= setting.value_type.min && value.as_int() <= setting.value_type.max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto map = core::from_json<settings::SettingsMap>(text)) {
    auto back = core::from_json<settings::SettingsMap>(core::to_json(*map));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *map);
    // Stored layers of known settings: whatever they hold, validation accepts
    // only values of the row's type and range, and resolution never hands out
    // anything else.
    for (const auto& [key, layer] : *map) {
      const settings::Setting* setting = settings::registry::get(key);
      if (!setting) continue;
      for (auto scope : {settings::SettingScope::Platform, settings::SettingScope::Domain,
                         settings::SettingScope::Account}) {
        if (auto ok = setting->validate(scope, layer.value)) {
          FUZZ_CHECK(*ok == layer.value);
          check_in_type(*setting, *ok);
        } else {
          FUZZ_CHECK(!ok.error().message().empty());
        }
      }
      const auto resolved = setting->resolve(layer.value, layer, layer.value);
      check_in_type(*setting, resolved.value);
    }
  }

  {
    auto meta = store::MailboxMeta::decode(text);
    FUZZ_CHECK(store::MailboxMeta::decode(meta.encode()) == meta);
    (void)meta.effective_role(text);
  }

  if (auto entry = store::AclEntry::parse(text)) {
    auto stored = entry->encode();
    FUZZ_CHECK(stored.has_value());
    auto back = store::AclEntry::parse(*stored);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *entry);
    (void)entry->rights().to_letters();
  } else {
    FUZZ_CHECK(!entry.error().empty());
  }

  if (auto upload = store::parse_upload_record(text)) {
    auto back = store::parse_upload_record(store::upload_record_json(*upload));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *upload);
    (void)upload->sha();
  }

  if (auto sample = store::meter::decode_stock_sample(text)) {
    FUZZ_CHECK(store::meter::decode_stock_sample(store::meter::encode_stock_sample(*sample)) ==
               sample);
  }
  if (auto usage = store::meter::decode_period_usage(text)) {
    FUZZ_CHECK(store::meter::decode_period_usage(store::meter::encode_period_usage(*usage)) ==
               usage);
  }
  return 0;
}
