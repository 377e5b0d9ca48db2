// The binary value decoders of store/keys/values.hpp and store/records/undelete.hpp, on
// values read back from the store, plus the append-token check (client
// input).
//
// Property: a value that decodes re-encodes to the bytes it was decoded from
// (the message metadata to the bytes it reads: 40 or 48); take_str consumes
// exactly its length field and text; an append token passes the check
// exactly when it is 1..200 printable ASCII characters without spaces.
#include "fuzz_check.hpp"
#include "store/records/undelete.hpp"
#include "store/keys/values.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::as_text(data, size);

  if (auto meta = store::decode_message_meta(value)) {
    const std::size_t used = value.size() >= 48 ? 48 : 40;
    FUZZ_CHECK(store::encode_message_meta(meta->blob, meta->size, meta->internal_date) ==
               value.substr(0, used));
  } else {
    FUZZ_CHECK(value.size() < 40);
  }
  if (auto change = store::decode_email_change(value)) {
    FUZZ_CHECK(store::encode_email_change(change->kind, change->mailbox, change->uid) == value);
  }
  if (auto token = store::decode_append_token_value(value)) {
    FUZZ_CHECK(store::encode_append_token_value(token->first, token->second) == value);
  }
  if (auto audit = store::decode_audit(value)) {
    FUZZ_CHECK(audit->state <= store::kAuditQuarantined);
    FUZZ_CHECK(store::encode_audit(audit->state, audit->number) == value);
  }
  {
    std::string_view cursor = value;
    if (auto text = store::take_str(cursor)) {
      FUZZ_CHECK(cursor.size() == value.size() - 2 - text->size());
      FUZZ_CHECK(value.substr(2, text->size()) == *text);
    } else {
      FUZZ_CHECK(cursor.size() == value.size());
    }
  }
  if (auto d = store::undelete::decode(7, 9, value)) {
    FUZZ_CHECK(d->deleted_at == 7 && d->uid == 9);
    // The encoder keeps at most kMaxMailboxBytes of the name; the decoder
    // reads longer ones too.
    if (d->mailbox.size() <= store::undelete::kMaxMailboxBytes)
      FUZZ_CHECK(store::undelete::encode(d->mailbox, d->meta, d->flags) == value);
    (void)d->size();
  }

  bool printable = !value.empty() && value.size() <= 200;
  for (unsigned char c : value) printable = printable && c >= 0x21 && c <= 0x7E;
  auto checked = store::validate_token(value);
  FUZZ_CHECK(checked.has_value() == printable);
  return 0;
}
