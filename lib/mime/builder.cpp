#include "mime/builder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/msgtext.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "mime/transfer.hpp"

namespace mirvak::mime {
namespace {

std::string no_line_breaks(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == ':') return false;
  }
  return true;
}

// The length of the longest prefix of s, at most max bytes, that ends on a
// UTF-8 character boundary (at least one character when s is not empty).
std::size_t char_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  if (n == 0) n = core::decode_utf8_one(s).length;
  return n;
}

constexpr std::string_view kAtext =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-/=?^_`{|}~";

bool is_phrase_of_atoms(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  char prev = 0;
  for (char c : s) {
    if (c == ' ') {
      if (prev == ' ') return false;
    } else if (kAtext.find(c) == std::string_view::npos) {
      return false;
    }
    prev = c;
  }
  return true;
}

std::string encode_runs_phrase(std::string_view n);

std::string display_name(std::string_view name) {
  std::string n = no_line_breaks(name);
  // In a phrase a plain word must be an atom: any other word of a name that
  // needs encoding is encoded too.
  if (!core::is_ascii(n) || n.find("=?") != std::string::npos)
    return encode_runs_phrase(n);
  if (is_phrase_of_atoms(n)) return n;
  std::string out = "\"";
  for (char c : n) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// How a leaf's content is written.
enum class Cte { SevenBit, EightBit, QuotedPrintable, Base64 };

Cte choose_encoding(const BodyPart& p, std::string_view content) {
  bool eight_bit = false, long_lines = false, bad_bytes = false;
  std::size_t non_ascii = 0, line = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(content[i]);
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (++line > 998) long_lines = true;
    if (c >= 0x80) {
      eight_bit = true;
      ++non_ascii;
    } else if (c == 0 || (c == '\r' && (i + 1 >= content.size() || content[i + 1] != '\n'))) {
      bad_bytes = true;
    }
  }
  if (p.type == "message") return eight_bit || long_lines || bad_bytes ? Cte::EightBit : Cte::SevenBit;
  if (!eight_bit && !long_lines && !bad_bytes) return Cte::SevenBit;
  if (p.type == "text" && !bad_bytes && non_ascii * 6 < content.size()) return Cte::QuotedPrintable;
  return Cte::Base64;
}

// Octets carried unchanged: as they are only when they are ASCII lines
// ended by CRLF within the line limit, else base64.
Cte verbatim_encoding(std::string_view content) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(content[i]);
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
      ++i;
      line = 0;
      continue;
    }
    if (c >= 0x80 || c == 0 || c == '\r' || c == '\n' || ++line > 998) return Cte::Base64;
  }
  return Cte::SevenBit;
}

std::string media_params(const BodyPart& p, std::string_view boundary) {
  std::string out = p.type + "/" + p.subtype;
  auto add = [&](std::string_view name, std::string_view value) {
    out += "; ";
    out += mime_parameter(name, value);
  };
  if (p.type == "text" && !p.verbatim) add("charset", "utf-8");
  if (!boundary.empty()) add("boundary", boundary);
  for (const auto& [n, v] : p.params) add(n, v);
  if (p.filename) add("name", *p.filename);
  return out;
}

}  // namespace

std::string fold(std::string_view name, std::string_view value) {
  std::string out;
  std::string line = std::string(name) + ": ";
  auto rtrim = [](std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::size_t start = 0;
  while (true) {
    std::size_t sp = value.find(' ', start);
    std::string_view word = value.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (!rtrim(line).empty() && line.size() + word.size() > 78) {
      out += rtrim(line);
      out += "\r\n ";
      line.clear();
    }
    line += word;
    line.push_back(' ');
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  out += rtrim(line);
  out += "\r\n";
  return out;
}

namespace {

// Words for which needs() holds are encoded, in runs; the others stay.
template <class Needs>
std::string encode_runs(std::string_view t, Needs needs) {
  std::string valid = core::decode_utf8_lossy(t);
  // Words that need no encoding stay readable; each run of words that do is
  // written as encoded words holding the run's inner spaces (white space
  // between two encoded words is dropped by readers). A word of
  // "=?UTF-8?B?" + 60 base64 characters + "?=" is 72 characters: 45 bytes.
  constexpr std::size_t kChunk = 45;
  std::vector<std::string_view> words;
  std::string_view rest = valid;
  while (true) {
    auto sp = rest.find(' ');
    words.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  std::string out;
  std::size_t i = 0;
  while (i < words.size()) {
    if (i > 0) out.push_back(' ');
    if (!needs(words[i])) {
      out += words[i];
      ++i;
      continue;
    }
    // The run: this word and the following ones that need encoding, with
    // the spaces between them (empty words from runs of spaces included).
    std::size_t j = i;
    std::string run(words[i]);
    while (true) {
      // Empty words (runs of spaces) join the run when another word that
      // needs encoding follows them: spaces between two encoded words would
      // be dropped by the reader.
      std::size_t k = j + 1;
      while (k < words.size() && words[k].empty()) ++k;
      if (k >= words.size() || !needs(words[k])) break;
      while (j < k) {
        run.push_back(' ');
        run += words[++j];
      }
    }
    std::string_view r = run;
    bool first = true;
    while (!r.empty()) {
      std::size_t n = char_prefix(r, kChunk);
      if (!first) out.push_back(' ');
      first = false;
      out += "=?UTF-8?B?";
      out += core::base64_encode(r.substr(0, n));
      out += "?=";
      r.remove_prefix(n);
    }
    i = j + 1;
  }
  return out;
}

bool is_atom(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return kAtext.find(c) != std::string_view::npos; });
}

std::string encode_runs_phrase(std::string_view n) {
  return encode_runs(n, [](std::string_view w) { return !is_atom(w) || w.find("=?") != std::string_view::npos; });
}

}  // namespace

std::string encode_words(std::string_view text) {
  std::string t = no_line_breaks(text);
  if (core::is_ascii(t) && t.find("=?") == std::string::npos) return t;
  return encode_runs(t, [](std::string_view w) { return !core::is_ascii(w) || w.find("=?") != std::string_view::npos; });
}

std::string mime_parameter(std::string_view name, std::string_view value) {
  bool plain = !value.empty() && core::is_ascii(value) && std::none_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == '%' || c == ';';
  }) && value.find("=?") == std::string_view::npos;  // readers would take it for an encoded word
  std::string out(name);
  if (plain) {
    out += "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }
  static constexpr std::string_view kKeep = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "*=UTF-8''";
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string format_date(std::int64_t unix_seconds, int tz_minutes) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t local = unix_seconds + std::int64_t{tz_minutes} * 60;
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  const core::CivilDate date = core::civil_from_days(days);
  int wd = static_cast<int>(((days % 7) + 7) % 7);
  int off = tz_minutes < 0 ? -tz_minutes : tz_minutes;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d %c%02d%02d", kDays[wd], date.day,
                kMonths[date.month - 1], static_cast<long long>(date.year),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60), tz_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return buf;
}

std::string generate_message_id(std::string_view host) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string r = core::random_bytes(16);
  std::string id;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : r) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      id.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) id.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  std::string h = no_line_breaks(host);
  h.erase(std::remove_if(h.begin(), h.end(), [](char c) { return c == ' ' || c == '<' || c == '>'; }), h.end());
  return "<" + id + "@" + h + ">";
}

BodyPart BodyPart::text(std::string subtype, std::string utf8) {
  BodyPart p;
  p.type = "text";
  p.subtype = std::move(subtype);
  p.content = std::move(utf8);
  return p;
}

BodyPart BodyPart::multipart(std::string subtype, std::vector<BodyPart> children) {
  BodyPart p;
  p.type = "multipart";
  p.subtype = std::move(subtype);
  p.children = std::move(children);
  return p;
}

BodyPart BodyPart::attachment(std::string media_type, std::string filename, std::string bytes,
                              bool inline_disposition) {
  BodyPart p;
  auto slash = media_type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == media_type.size()) {
    p.type = "application";
    p.subtype = "octet-stream";
  } else {
    p.type = media_type.substr(0, slash);
    p.subtype = media_type.substr(slash + 1);
    for (auto* s : {&p.type, &p.subtype})
      for (char& c : *s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  p.disposition = inline_disposition ? "inline" : "attachment";
  p.filename = std::move(filename);
  p.content = std::move(bytes);
  // An attached message stays a message entity: 7bit or 8bit, never base64.
  p.verbatim = p.type != "message";
  return p;
}

BodyPart BodyPart::message(std::string octets) {
  BodyPart p;
  p.type = "message";
  p.subtype = "rfc822";
  p.content = std::move(octets);
  return p;
}

std::string render_part(const BodyPart& p) {
  std::string fields;
  std::string body;
  if (p.type == "multipart") {
    std::vector<std::string> rendered;
    std::string all;
    for (const auto& c : p.children) {
      rendered.push_back(render_part(c));
      all += rendered.back();
    }
    std::string boundary = core::mime::boundary_for("part", all);
    // The line break before each delimiter belongs to the delimiter: a part
    // keeps exactly the bytes it rendered.
    body = "This is a message in MIME format.\r\n";
    for (const auto& r : rendered) {
      body += "\r\n--" + boundary + "\r\n";
      body += r;
    }
    body += "\r\n--" + boundary + "--\r\n";
    fields += fold("Content-Type", media_params(p, boundary));
  } else {
    std::string content = p.type == "text" && !p.verbatim ? normalise_line_ends(core::decode_utf8_lossy(p.content))
                                                          : p.content;
    if (p.type == "message" && !p.verbatim) content = normalise_line_ends(content);
    Cte cte = p.verbatim ? verbatim_encoding(content) : choose_encoding(p, content);
    fields += fold("Content-Type", media_params(p, {}));
    switch (cte) {
      case Cte::SevenBit:
        body = content;
        break;
      case Cte::EightBit:
        fields += "Content-Transfer-Encoding: 8bit\r\n";
        body = content;
        break;
      case Cte::QuotedPrintable:
        fields += "Content-Transfer-Encoding: quoted-printable\r\n";
        body = encode_quoted_printable(content);
        break;
      case Cte::Base64:
        fields += "Content-Transfer-Encoding: base64\r\n";
        body = encode_base64_lines(content);
        break;
    }
  }
  if (p.disposition) {
    std::string d = *p.disposition;
    if (p.filename) d += "; " + mime_parameter("filename", *p.filename);
    fields += fold("Content-Disposition", d);
  }
  if (p.content_id) {
    std::string id = no_line_breaks(*p.content_id);
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == ' ' || c == '<' || c == '>'; }), id.end());
    if (!id.empty()) fields += fold("Content-ID", "<" + id + ">");
  }
  if (p.description) fields += fold("Content-Description", encode_words(*p.description));
  for (const auto& [n, v] : p.headers)
    if (valid_field_name(n)) fields += fold(n, encode_words(v));
  return fields + "\r\n" + body;
}

MessageBuilder& MessageBuilder::add_raw(std::string_view name, std::string_view value) {
  if (!valid_field_name(name)) {
    if (!error_) error_ = BuildError{"not a header field name: " + std::string(name)};
    return *this;
  }
  fields_.push_back(fold(name, no_line_breaks(value)));
  return *this;
}

MessageBuilder& MessageBuilder::add_text(std::string_view name, std::string_view text) {
  return add_raw(name, encode_words(text));
}

std::expected<std::string, BuildError> address_list_value(const std::vector<MailAddress>& addresses) {
  std::string value;
  for (const auto& a : addresses) {
    std::string email(core::trim_white_space(no_line_breaks(a.email)));
    const bool control = std::any_of(email.begin(), email.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (email.empty() || control || email.find_first_of("<>\",; ") != std::string::npos)
      return std::unexpected(BuildError{"bad address: " + email});
    if (!value.empty()) value += ", ";
    if (!core::trim_white_space(a.name).empty()) {
      value += display_name(core::trim_white_space(a.name));
      value += " <" + email + ">";
    } else {
      value += email;
    }
  }
  return value;
}

std::expected<std::string, BuildError> address_group_value(std::string_view name,
                                                           const std::vector<MailAddress>& addresses) {
  auto list = address_list_value(addresses);
  if (!list) return list;
  std::string_view n = core::trim_white_space(name);
  std::string value = n.empty() ? std::string("\"\"") : display_name(n);
  value += ":";
  if (!list->empty()) value += " " + *list;
  value += ";";
  return value;
}

MessageBuilder& MessageBuilder::add_address(std::string_view name,
                                            const std::vector<MailAddress>& addresses) {
  auto value = address_list_value(addresses);
  if (!value) {
    if (!error_) error_ = value.error();
    return *this;
  }
  if (!value->empty()) add_raw(name, *value);
  return *this;
}

MessageBuilder& MessageBuilder::set_body(BodyPart body) {
  body_ = std::move(body);
  return *this;
}

std::expected<std::string, BuildError> MessageBuilder::build() const {
  if (error_) return std::unexpected(*error_);
  std::string out;
  for (const auto& f : fields_) out += f;
  out += "MIME-Version: 1.0\r\n";
  out += render_part(body_);
  return out;
}

}  // namespace mirvak::mime
