#include "jmap/email/build.hpp"

#include "core/unicode.hpp"
#include "jmap/email/ids.hpp"
#include "mime/builder.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace mirvak::jmap::build {

namespace json = boost::json;

namespace {

std::atomic<std::uint64_t> g_message_seq{0};

constexpr std::array<std::string_view, 16> kAccepted = {
    "to",       "cc",        "bcc",        "from",       "sender",     "replyTo",    "subject",    "keywords",
    "textBody", "htmlBody",  "messageId",  "inReplyTo",  "mailboxIds", "receivedAt", "bodyValues", "attachments"};

Refusal refuse(std::string property, std::string description) { return Refusal{std::move(property), std::move(description)}; }

std::string no_line_breaks(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The addresses of one address member; none when absent or null.
std::expected<std::vector<mime::MailAddress>, Refusal> addresses(const json::object& o, std::string_view member,
                                                                 std::string_view field) {
  std::vector<mime::MailAddress> out;
  const json::value* v = o.if_contains(member);
  if (!v || v->is_null()) return out;
  const std::string m(member);
  if (!v->is_array()) return std::unexpected(refuse(m, "must be an array of EmailAddress objects"));
  std::size_t length = 0;
  for (const auto& e : v->get_array()) {
    const json::value* email = e.is_object() ? e.get_object().if_contains("email") : nullptr;
    if (!email || !email->is_string()) return std::unexpected(refuse(m, "each EmailAddress needs an `email`"));
    std::string text = no_line_breaks(email->get_string());
    const std::string_view trimmed = core::trim_white_space(text);
    // The builder writes the address as it stands: no white space inside it.
    if (trimmed.empty() || text.find_first_of("<>\",;") != std::string::npos ||
        trimmed.find_first_of(" \t") != std::string_view::npos)
      return std::unexpected(refuse(m, "bad address: " + text));
    mime::MailAddress a;
    a.email = std::string(trimmed);
    const json::value* name = e.get_object().if_contains("name");
    if (name && name->is_string() && !name->get_string().empty()) {
      a.name = no_line_breaks(name->get_string());
      length += mime::encode_words(a.name).size() + 3;
    }
    length += a.email.size() + 2;
    out.push_back(std::move(a));
  }
  if (length > kMaxFieldValue) return std::unexpected(refuse("header", std::string(field) + " is too long"));
  return out;
}

// The text of the first part of "textBody" or "htmlBody", when it names an
// entry of "bodyValues".
std::optional<std::string> body_text(const json::object& o, std::string_view member) {
  const json::value* values = o.if_contains("bodyValues");
  const json::value* list = o.if_contains(member);
  if (!values || !values->is_object() || !list || !list->is_array() || list->get_array().empty()) return std::nullopt;
  const json::value& first = list->get_array().front();
  const json::value* part_id = first.is_object() ? first.get_object().if_contains("partId") : nullptr;
  if (!part_id || !part_id->is_string()) return std::nullopt;
  const json::value* entry = values->get_object().if_contains(part_id->get_string());
  if (!entry || !entry->is_object()) return std::nullopt;
  const json::value* value = entry->get_object().if_contains("value");
  if (!value) return std::nullopt;
  return value->is_string() ? std::string(value->get_string()) : std::string();
}

std::string clean_content_id(std::string_view cid) {
  std::string out;
  std::size_t chars = 0;
  for (char ch : no_line_breaks(cid)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '<' || c == '>') continue;
    if ((c & 0xC0) != 0x80) {
      if (chars == 200) break;
      ++chars;
    }
    out += ch;
  }
  return out;
}

}  // namespace

std::string clean_file_name(std::string_view name) {
  std::string kept;
  std::size_t chars = 0;
  const std::string decoded = core::decode_utf8_lossy(name);
  std::size_t i = 0;
  while (i < decoded.size() && chars < 120) {
    const unsigned char c = static_cast<unsigned char>(decoded[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    len = std::min(len, decoded.size() - i);
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (decoded[i + 1] & 0x3F);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!control && cp != '/' && cp != '\\') {
      kept.append(decoded, i, len);
      ++chars;
    }
    i += len;
  }
  std::string_view v = core::trim_white_space(kept);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty()) return "attachment.bin";
  return std::string(v);
}

std::string clean_media_type(std::string_view type) {
  const std::string fallback = "application/octet-stream";
  std::string_view t = core::trim_white_space(type.substr(0, type.find(';')));
  if (t.empty() || t.size() > 120 || std::count(t.begin(), t.end(), '/') != 1) return fallback;
  std::string out;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return fallback;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

std::expected<std::string, Refusal> build_message(const json::value& object, std::int64_t date, std::string_view host,
                                                  const std::vector<Attachment>& attachments) {
  if (!object.is_object()) return std::unexpected(refuse("create", "must be an object"));
  const json::object& o = object.get_object();
  std::vector<std::string_view> names;
  for (const auto& kv : o) names.push_back(kv.key());
  std::sort(names.begin(), names.end());
  for (auto n : names) {
    if (std::find(kAccepted.begin(), kAccepted.end(), n) != kAccepted.end()) continue;
    if (n == "blobId" || n == "headers" || n == "bodyStructure") return std::unexpected(Refusal{std::string(n), {}});
    return std::unexpected(Refusal{"unknown", {}});
  }

  mime::MessageBuilder b;
  b.add_raw("Date", date::rfc5322(date));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAddressFields = {{
      {"from", "From"}, {"sender", "Sender"}, {"to", "To"}, {"cc", "Cc"}, {"bcc", "Bcc"}, {"replyTo", "Reply-To"}}};
  for (const auto& [member, field] : kAddressFields) {
    auto list = addresses(o, member, field);
    if (!list) return std::unexpected(std::move(list).error());
    if (!list->empty()) b.add_address(field, *list);
  }
  if (const json::value* s = o.if_contains("subject"); s && s->is_string()) {
    const std::string subject = no_line_breaks(s->get_string());
    if (mime::encode_words(subject).size() > kMaxFieldValue)
      return std::unexpected(refuse("header", "Subject is too long"));
    if (!blank(subject)) b.add_text("Subject", subject);
  }
  if (const json::value* r = o.if_contains("inReplyTo"); r && r->is_array()) {
    std::string value;
    for (const auto& e : r->get_array()) {
      if (!e.is_string()) continue;
      if (!value.empty()) value += ' ';
      value += "<" + no_line_breaks(e.get_string()) + ">";
    }
    if (value.size() > kMaxFieldValue) return std::unexpected(refuse("header", "In-Reply-To is too long"));
    if (!blank(value)) b.add_raw("In-Reply-To", value);
  }
  {
    const std::uint64_t seq = g_message_seq.fetch_add(1);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t ns = now.count() < 0 ? 0
                                            : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() %
                                                  1000000000;
    const std::uint64_t abs_date =
        date < 0 ? static_cast<std::uint64_t>(-(date + 1)) + 1 : static_cast<std::uint64_t>(date);
    const std::string mid = "<" + hex(abs_date) + "." + hex(static_cast<std::uint64_t>(ns)) + "." + hex(seq) + "@" +
                            no_line_breaks(host) + ">";
    if (mid.size() > kMaxFieldValue) return std::unexpected(refuse("header", "Message-ID is too long"));
    b.add_raw("Message-ID", mid);
  }

  const auto text = body_text(o, "textBody");
  const auto html = body_text(o, "htmlBody");
  mime::BodyPart body = mime::BodyPart::text("plain", "");
  if (text && html)
    body = mime::BodyPart::multipart(
        "alternative", {mime::BodyPart::text("plain", mime::normalise_line_ends(*text) + "\r\n"),
                        mime::BodyPart::text("html", mime::normalise_line_ends(*html) + "\r\n")});
  else if (text)
    body = mime::BodyPart::text("plain", mime::normalise_line_ends(*text) + "\r\n");
  else if (html)
    body = mime::BodyPart::text("html", mime::normalise_line_ends(*html) + "\r\n");

  if (!attachments.empty()) {
    std::vector<mime::BodyPart> parts;
    parts.push_back(std::move(body));
    for (const auto& a : attachments) {
      mime::BodyPart p = mime::BodyPart::attachment(clean_media_type(a.media_type), clean_file_name(a.file_name),
                                                    std::string(), a.inline_disposition);
      if (a.content_id) {
        std::string cid = clean_content_id(*a.content_id);
        if (!cid.empty()) p.content_id = std::move(cid);
      }
      if (mime::render_part(p).size() > kMaxFieldValue)
        return std::unexpected(refuse("attachments", "an attachment's headers are too long"));
      p.content = a.content;
      parts.push_back(std::move(p));
    }
    body = mime::BodyPart::multipart("mixed", std::move(parts));
  }
  b.set_body(std::move(body));
  auto built = b.build();
  if (!built) return std::unexpected(refuse("create", built.error().message));
  if (built->size() > kMaxMessageBytes)
    return std::unexpected(refuse("attachments", "the assembled message is " + std::to_string(built->size()) +
                                                     " octets, over this server's " +
                                                     std::to_string(kMaxMessageBytes) + "-octet limit"));
  return std::move(*built);
}

}  // namespace mirvak::jmap::build
