// The outbound queue's record decoders (values read back from the store) and
// the functions that read remote servers' replies and returned messages into
// delivery status notifications.
//
// Properties: a queue entry, pause record or notification record that
// decodes re-encodes to a prefix of its input (trailing bytes are ignored);
// the status code is one of the accepted form or a default, and the
// status of a failed recipient the same code with class 5; a folded reply
// is at most 500 bytes, has no line breaks and stays UTF-8 when its input
// was; the header block is a prefix of the message of at most 8192 bytes.
#include "fuzz_check.hpp"
#include "core/unicode.hpp"
#include "queue/dsn.hpp"
#include "queue/entry.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::as_text(data, size);

  if (auto e = queue::QueueEntry::decode(in)) {
    const std::string again = e->encode();
    FUZZ_CHECK(in.substr(0, again.size()) == again);
    FUZZ_CHECK(queue::QueueEntry::decode(again) == e);
  }
  if (auto p = queue::decode_pause(in)) {
    const std::string again = queue::encode_pause(*p);
    FUZZ_CHECK(in.substr(0, again.size()) == again);
  }
  if (auto d = queue::DsnDue::decode(in)) {
    FUZZ_CHECK(queue::DsnDue::decode(d->encode()) == d);
    const std::string msg = queue::build_dsn("h.test", *d, std::string(queue::header_block(in)), 0);
    FUZZ_CHECK(msg.ends_with("--\r\n"));
  }

  const std::string status = queue::enhanced_status(in, size % 2 == 0);
  FUZZ_CHECK(status.size() >= 5 && (status[0] == '2' || status[0] == '4' || status[0] == '5'));
  FUZZ_CHECK(in.find(status) != std::string_view::npos || status == "5.0.0" || status == "5.4.7");
  // What a notification reports beside "Action: failed" is always permanent.
  const std::string failed = queue::failed_status(in, size % 2 == 0);
  FUZZ_CHECK(failed[0] == '5' && failed.substr(1) == status.substr(1));

  const std::string flat = queue::flat_reply(in);
  FUZZ_CHECK(flat.size() <= 500);
  FUZZ_CHECK(flat.find('\n') == std::string::npos && flat.find('\r') == std::string::npos);
  if (core::is_valid_utf8(in)) FUZZ_CHECK(core::is_valid_utf8(flat));

  const std::string_view block = queue::header_block(in);
  FUZZ_CHECK(block.size() <= 8192 && in.substr(0, block.size()) == block);
  return 0;
}
