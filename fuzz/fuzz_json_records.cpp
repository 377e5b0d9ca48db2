// Real record readers on the strict JSON reader: the settings map, mailbox
// metadata, an ACL row and a staged-upload record. Every input goes to every
// reader.
//
// Property: whatever a reader accepts, its writer writes as a text the same
// reader reads back to an equal record (what is stored reads back as it was).
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "settings/settings_map.hpp"
#include "store/acl.hpp"
#include "store/mailbox.hpp"
#include "store/upload.hpp"

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto map = core::from_json<settings::SettingsMap>(text)) {
    auto back = core::from_json<settings::SettingsMap>(core::to_json(*map));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *map);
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

  return 0;
}
