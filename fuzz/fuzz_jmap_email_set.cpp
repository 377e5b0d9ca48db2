// Email/set input (jmap/email/build.hpp, jmap/email/ids.hpp) on JSON bodies
// shaped like Email/set arguments: every member of "create" goes through the
// message builder and the keyword mapping, every member of "update" through
// the Email id split and the keyword and mailbox checks of a patch.
//
// Properties: a built message is at most kMaxMessageBytes octets, ends its
// lines with CRLF only, starts with its Date field, carries one Message-ID
// and reads back through the MIME parser; the flags of a "keywords" value
// map back to keywords that give the same flags; an Email id that splits is
// rebuilt from its parts into one that splits to the same parts; the
// mailbox a "mailboxIds" value chooses is one of the account's.
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "jmap/email/build.hpp"
#include "jmap/email/ids.hpp"
#include "mime/message.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

using namespace mirvak;
namespace json = boost::json;

namespace {

const std::vector<std::string> kMailboxes = {"INBOX", "Archive", "Junk", "Trash", "Work/Projects"};

void check_keywords(const json::value* keywords) {
  const auto flags = jmap::keywords_to_flags(keywords);
  const json::value back = jmap::flags_to_keywords(flags);
  FUZZ_CHECK(jmap::keywords_to_flags(&back) == flags);
}

void check_message(const std::string& raw) {
  FUZZ_CHECK(raw.size() <= jmap::build::kMaxMessageBytes);
  FUZZ_CHECK(raw.starts_with("Date: "));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') FUZZ_CHECK(i > 0 && raw[i - 1] == '\r');
    if (raw[i] == '\r') FUZZ_CHECK(i + 1 < raw.size() && raw[i + 1] == '\n');
  }
  const std::size_t header_end = raw.find("\r\n\r\n");
  const std::string_view header(raw.data(), header_end == std::string::npos ? raw.size() : header_end);
  std::size_t ids = 0;
  for (std::size_t at = header.find("\r\nMessage-ID: "); at != std::string_view::npos;
       at = header.find("\r\nMessage-ID: ", at + 1))
    ++ids;
  FUZZ_CHECK(ids == 1);
  const mime::Message parsed = mime::parse(raw);
  (void)parsed;
}

void check_create(const json::value& object) {
  if (object.is_object()) check_keywords(object.get_object().if_contains("keywords"));
  auto built = jmap::build::build_message(object, 1700000000, "mail.example", {});
  if (built) check_message(*built);
  else FUZZ_CHECK(!built.error().property.empty());
}

void check_update(std::string_view id, const json::value& patch) {
  if (auto raw = jmap::parse_email_id(id)) {
    // One spelling per id: the text read back is the text given.
    FUZZ_CHECK(jmap::email_id(*raw) == id && jmap::is_id(id));
  }
  if (auto part = jmap::split_part_blob_id(id))
    FUZZ_CHECK(jmap::part_blob_id(part->first, part->second) == id && jmap::is_id(id));
  if (!patch.is_object()) return;
  const json::object& p = patch.get_object();
  if (p.contains("keywords")) check_keywords(p.if_contains("keywords"));
  if (const json::value* m = p.if_contains("mailboxIds")) {
    auto chosen = jmap::single_mailbox(m, kMailboxes);
    if (chosen) FUZZ_CHECK(std::find(kMailboxes.begin(), kMailboxes.end(), *chosen) != kMailboxes.end());
    else FUZZ_CHECK(chosen.error().is_object() && chosen.error().get_object().contains("type"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return 0;
  const json::object& args = v.get_object();
  if (const json::value* create = args.if_contains("create"); create && create->is_object())
    for (const auto& kv : create->get_object()) check_create(kv.value());
  if (const json::value* update = args.if_contains("update"); update && update->is_object())
    for (const auto& kv : update->get_object()) check_update(kv.key(), kv.value());
  return 0;
}
