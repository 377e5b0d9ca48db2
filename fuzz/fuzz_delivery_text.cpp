// The text work of local delivery on arbitrary received messages: the
// renaming of inbound spam status fields, the header look-up of vacation
// replies, and the reply built from them.
//
// Properties: renaming changes exactly the first seven bytes of each marked
// line into "X-Spam-Prev-" (the result is 5 bytes longer per line, and a
// second pass finds nothing more to rename); a header value looked up has
// no line feed; the vacation reply's header block has CR LF line ends only
// (no lone CR or LF from the received message's values).
#include "fuzz_check.hpp"
#include "smtp/spam.hpp"
#include "smtp/vacation.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string subject = in.ConsumeRandomLengthString(256);
  const std::string reason = in.ConsumeRandomLengthString(512);
  const std::string message = in.ConsumeRemainingBytesAsString();

  if (auto renamed = smtp::rename_inbound_spam_headers(message)) {
    FUZZ_CHECK(renamed->size() > message.size());
    FUZZ_CHECK((renamed->size() - message.size()) % 5 == 0);
    FUZZ_CHECK(!smtp::rename_inbound_spam_headers(*renamed));
  }

  for (std::string_view name : {"Message-ID", "References", "Subject"}) {
    if (auto v = smtp::vacation_header(message, name)) {
      FUZZ_CHECK(v->find('\n') == std::string::npos);
    }
  }

  const std::string reply = smtp::build_vacation_reply("me@example.org", "you@example.net",
                                                       smtp::vacation_subject(subject, message), reason, message,
                                                       static_cast<std::int64_t>(size) * 86400);
  const std::size_t blank = reply.find("\r\n\r\n");
  FUZZ_CHECK(blank != std::string::npos);
  const std::string_view head(reply.data(), blank + 2);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
  }
  return 0;
}
