// The ids, dates and states of JMAP method arguments: Email, Mailbox and
// Thread ids, UTCDate and Date values, and the groupware since-states.
// Properties: nothing throws; an id reads only when it is the one spelling
// of its bytes (so the "is the id of" test agrees), and the ids of any bytes
// read back as them; a UTCDate that reads prints back to the same instant;
// a Date's offset is within a day; a state written for any positions reads
// back as those positions; a collection slug keeps to its alphabet.
#include "fuzz_check.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/groupware/groupware.hpp"
#include "store/ids/object_ids.hpp"

#include <string>
#include <vector>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto raw = jmap::parse_email_id(text)) {
    FUZZ_CHECK(jmap::is_email_id_of(text, *raw) && jmap::email_id(*raw) == text);
  }
  if (auto raw = jmap::parse_mailbox_id(text)) FUZZ_CHECK(jmap::mailbox_id(*raw) == text);
  if (auto raw = jmap::parse_thread_id(text)) FUZZ_CHECK(raw->size() == store::kThreadIdBytes);
  if (size >= store::kEmailIdBytes) {
    const std::string raw(text.substr(0, store::kEmailIdBytes));
    FUZZ_CHECK(jmap::parse_email_id(jmap::email_id(raw)) == raw);
    FUZZ_CHECK(jmap::is_email_id_of(jmap::email_id(raw), raw));
    FUZZ_CHECK(jmap::parse_thread_id(jmap::thread_id(raw)).has_value());
  }
  if (size >= store::kMailboxIdBytes) {
    const std::string raw(text.substr(0, store::kMailboxIdBytes));
    FUZZ_CHECK(jmap::parse_mailbox_id(jmap::mailbox_id(raw)) == raw);
  }

  if (auto t = jmap::date::parse_utc(text)) {
    std::string out;
    jmap::date::append_utc(out, *t);
    FUZZ_CHECK(jmap::date::parse_utc(out) == t);
  }
  if (auto d = jmap::date::parse_date(text)) FUZZ_CHECK(d->second > -24 * 60 && d->second < 24 * 60);

  (void)jmap::groupware::parse_state(text);
  std::vector<jmap::groupware::Position> positions;
  for (std::size_t at = 0; at + 6 <= size && positions.size() < 8; at += 6) {
    jmap::groupware::Position p;
    p.id = jmap::groupware::slug(text.substr(at, 2));
    if (p.id.empty()) continue;
    p.token = data[at + 2] | data[at + 3] << 8;
    p.tag = data[at + 4] | data[at + 5] << 8;
    positions.push_back(std::move(p));
  }
  if (!positions.empty()) {
    auto back = jmap::groupware::parse_state(jmap::groupware::encode_state(positions));
    FUZZ_CHECK(back && back->positions == positions);
  }
  for (char c : jmap::groupware::slug(text)) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  return 0;
}
