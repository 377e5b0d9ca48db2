// The readers of JMAP arguments that sit beside their methods: Email/import
// (one EmailImport object and the octets' first line), Mailbox/set create
// (one Mailbox object, the order of the creations), the EventSource query
// (types, ping), the upload's Content-Length and Content-Type, the download's
// file name and media type, and Quota/query's filter.
//
// Input: one byte choosing the reader, then its text (JSON for the object
// readers).
//
// Properties: an import read names the blobId given and exactly one of the
// account's Mailboxes, keywords that pass the keyword check and a
// receivedAt only when one was a string; a refusal is invalidProperties
// naming one property. The first-line check agrees with a plain reading of
// the rule. A Mailbox create read has the name given, a valid mailbox name;
// the creation order is a permutation of the ids, and a creation runs before
// its "#k" parent only when the two are in a parent cycle. EventSource types
// are push types, each once; a ping is 1..3600 or none, refused exactly for
// what is not at most ten decimal digits. A declared length is the decimal
// value of the trimmed text; a stored media type is "application/octet-stream"
// or one lower-case type/subtype of token characters. A download's
// Content-Disposition and Content-Type carry no CR, LF, NUL or other control
// character, its quoted file name no quote or backslash, and the cleaned name
// is not empty, at most 120 characters, without control characters, quotes,
// slashes, leading or trailing dots. A Quota filter that is not an object
// matches; one with an unknown member does not.
#include "fuzz_check.hpp"
#include "jmap/blob/upload.hpp"
#include "jmap/email/download.hpp"
#include "jmap/email/import.hpp"
#include "jmap/email/set.hpp"
#include "jmap/mailbox/set_args.hpp"
#include "jmap/push.hpp"
#include "jmap/quota/methods.hpp"
#include "store/mailboxes/mailbox.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace mirvak;
namespace json = boost::json;

namespace {

const std::vector<std::string> kMailboxes = {"Ma", "Mb1", "Mzz"};

std::optional<json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

void check_set_error(const json::value& e, std::initializer_list<std::string_view> properties) {
  FUZZ_CHECK(e.is_object());
  const auto& o = e.get_object();
  FUZZ_CHECK(o.contains("type") && o.at("type").is_string());
  FUZZ_CHECK(o.at("type").get_string() == "invalidProperties");
  const auto* props = o.if_contains("properties");
  FUZZ_CHECK(props && props->is_array() && props->get_array().size() == 1);
  const auto& p = props->get_array()[0];
  FUZZ_CHECK(p.is_string());
  FUZZ_CHECK(std::find(properties.begin(), properties.end(), std::string_view(p.get_string())) != properties.end());
}

void email_import(std::string_view text) {
  auto v = parse(text);
  if (!v) return;
  auto r = jmap::read_email_import(*v, kMailboxes);
  if (!r) {
    check_set_error(r.error(), {"blobId", "mailboxIds", "receivedAt", "keywords"});
    return;
  }
  const auto& o = v->get_object();
  FUZZ_CHECK(o.at("blobId").is_string() && r->blob_id == std::string_view(o.at("blobId").get_string()));
  FUZZ_CHECK(std::find(kMailboxes.begin(), kMailboxes.end(), r->mailbox_id) != kMailboxes.end());
  const auto* ids = o.at("mailboxIds").if_object();
  FUZZ_CHECK(ids && ids->contains(r->mailbox_id));
  FUZZ_CHECK(jmap::check_keywords(r->flags).has_value());
  const auto* received = o.if_contains("receivedAt");
  FUZZ_CHECK(r->received_at.has_value() == (received && received->is_string()));
}

// The rule, read plainly: a first line (up to the first LF) with a colon
// within its first 1000 octets, preceded by at least one octet, all of them
// visible ASCII.
bool plain_field_start(std::string_view octets) {
  const auto lf = octets.find('\n');
  const std::string_view line = lf == std::string_view::npos ? octets : octets.substr(0, lf);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon >= 1000) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 33 || c > 126) return false;
  }
  return true;
}

void mailbox_create(std::string_view text) {
  auto v = parse(text);
  if (!v || !v->is_object()) return;
  const auto& o = v->get_object();
  // The whole text as one Mailbox object.
  auto r = jmap::read_mailbox_create(o);
  if (!r) {
    check_set_error(r.error(), {"name"});
  } else {
    FUZZ_CHECK(r->name == std::string_view(o.at("name").get_string()));
    FUZZ_CHECK(store::validate_mailbox_name(r->name).has_value());
    if (r->sort_order) FUZZ_CHECK(o.at("sortOrder").is_number());
  }
  // And as the "create" map.
  const auto order = jmap::mailbox_creation_order(o);
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.push_back(kv.key());
  std::vector<std::string_view> sorted_order = order, sorted_keys = keys;
  std::sort(sorted_order.begin(), sorted_order.end());
  std::sort(sorted_keys.begin(), sorted_keys.end());
  FUZZ_CHECK(sorted_order == sorted_keys);
  std::map<std::string_view, std::size_t> pos;
  for (std::size_t i = 0; i < order.size(); ++i) pos[order[i]] = i;
  // The creation a key waits for, when it waits for one.
  auto waits_for = [&](std::string_view key) -> std::optional<std::string_view> {
    const json::value& m = o.at(key);
    const json::value* parent = m.is_object() ? m.get_object().if_contains("parentId") : nullptr;
    if (!parent || !parent->is_string()) return std::nullopt;
    std::string_view ref = parent->get_string();
    if (!ref.starts_with('#') || ref.substr(1) == key || !pos.contains(ref.substr(1))) return std::nullopt;
    return ref.substr(1);
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto k = waits_for(order[i]);
    if (!k || pos.at(*k) < i) continue;
    // Ran before its parent: the chain of parents from it must never end.
    std::string_view at = order[i];
    for (std::size_t step = 0; step <= order.size(); ++step) {
      auto next = waits_for(at);
      FUZZ_CHECK(next.has_value());
      at = *next;
    }
  }
}

void eventsource(std::string_view text) {
  std::optional<std::string> t(std::in_place, text);
  const auto types = jmap::eventsource_types(t);
  std::set<std::string_view> seen;
  for (auto ty : types) {
    FUZZ_CHECK(std::find(jmap::kPushTypes.begin(), jmap::kPushTypes.end(), ty) != jmap::kPushTypes.end());
    FUZZ_CHECK(seen.insert(ty).second);
  }
  if (text.empty() || text == "*") FUZZ_CHECK(types.size() == jmap::kPushTypes.size());

  const auto ping = jmap::eventsource_ping(t);
  const bool digits =
      text.size() <= 10 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  FUZZ_CHECK(ping.has_value() == digits);
  if (ping && *ping) FUZZ_CHECK(**ping >= 1 && **ping <= jmap::kMaxPingSecs);
  if (ping && !*ping) FUZZ_CHECK(std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; }));
}

void upload(std::string_view text) {
  http::Request req;
  req.headers.add("content-length", std::string(text));
  if (auto n = jmap::upload_declared_length(req)) {
    std::string_view t = text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.starts_with('+')) t.remove_prefix(1);
    FUZZ_CHECK(!t.empty());
    std::uint64_t v = 0;
    for (char c : t) {
      FUZZ_CHECK(c >= '0' && c <= '9');
      FUZZ_CHECK(v <= (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10);
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    FUZZ_CHECK(v == *n);
  }
  const std::string type = jmap::safe_media_type(text);
  if (type != "application/octet-stream") {
    FUZZ_CHECK(!type.empty() && type.size() <= 120);
    FUZZ_CHECK(std::count(type.begin(), type.end(), '/') == 1);
    for (char c : type)
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                 c == '/' || c == '_');
  }
}

bool has_control(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void download(std::string_view text) {
  const auto split = text.find('\n');
  const std::string_view type = split == std::string_view::npos ? text : text.substr(0, split);
  const std::string_view name = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  const auto r = jmap::serve("body", type, name);
  const auto ct = r.headers.get("content-type");
  const auto cd = r.headers.get("content-disposition");
  FUZZ_CHECK(ct && cd);
  FUZZ_CHECK(!has_control(*ct) && !has_control(*cd));
  FUZZ_CHECK(cd->starts_with("attachment; filename=\""));
  const std::string_view quoted = cd->substr(22, cd->find('"', 22) - 22);
  FUZZ_CHECK(quoted.find('\\') == std::string_view::npos);
  const std::string_view rest = cd->substr(22 + quoted.size());
  FUZZ_CHECK(rest == "\"" || rest.starts_with("\"; filename*=UTF-8''"));
  for (unsigned char c : rest.substr(rest.size() > 1 ? 20 : 1)) FUZZ_CHECK(c > 0x20 && c < 0x7f && c != '"');

  const std::string clean = jmap::safe_download_name(name);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(clean.front() != '.' && clean.back() != '.');
  FUZZ_CHECK(clean.find_first_of("\"/\\") == std::string::npos);
  FUZZ_CHECK(!has_control(clean));
  std::size_t chars = 0;
  for (unsigned char c : clean)
    if ((c & 0xc0) != 0x80) ++chars;
  FUZZ_CHECK(chars <= 120);
}

void quota(std::string_view text) {
  auto v = parse(text);
  if (!v) return;
  const json::object q = {{"id", "q0"},     {"resourceType", "octets"}, {"scope", "account"},
                          {"name", "mail"}, {"types", json::array{"Email", "Mailbox"}}};
  const bool m = jmap::quota_matches_filter(q, &*v);
  if (!v->is_object()) FUZZ_CHECK(m);
  if (v->is_object())
    for (const auto& kv : v->get_object()) {
      const std::string_view k = kv.key();
      if (k != "resourceType" && k != "scope" && k != "name" && k != "type") FUZZ_CHECK(!m);
      if (!kv.value().is_string()) FUZZ_CHECK(!m);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: email_import(text); break;
    case 1: FUZZ_CHECK(jmap::import_begins_with_field(text) == plain_field_start(text)); break;
    case 2: mailbox_create(text); break;
    case 3: eventsource(text); break;
    case 4: upload(text); break;
    case 5: download(text); break;
    default: quota(text); break;
  }
  return 0;
}
