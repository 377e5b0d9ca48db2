#include "jmap/email/summary_view.hpp"

#include "core/bytes.hpp"
#include "core/unicode.hpp"
#include "imap/summary.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace mirvak::jmap::email {

namespace {

constexpr std::array<std::string_view, 13> kAnswered = {"id",      "blobId", "threadId", "mailboxIds", "keywords",
                                                        "size",    "receivedAt", "subject", "from",   "to",
                                                        "cc",      "bcc",    "sentAt"};

// One envelope value: NIL, a quoted string (unescaped), or something this
// reader does not take (a literal, or anything malformed).
struct Value {
  enum class Kind { Nil, Text, Other } kind = Kind::Other;
  std::string text;
};

// Reads the ENVELOPE text as imap/bodystructure.cpp writes it.
struct EnvelopeReader {
  std::string_view in;
  std::size_t at = 0;
  bool bad = false;

  bool eat(char c) {
    if (at < in.size() && in[at] == c) {
      ++at;
      return true;
    }
    bad = true;
    return false;
  }
  // With `keep` false the text is stepped over and not copied.
  Value value(bool keep = true) {
    Value v;
    if (bad) return v;
    if (in.substr(at, 3) == "NIL") {
      at += 3;
      v.kind = Value::Kind::Nil;
      return v;
    }
    if (at < in.size() && in[at] == '{') {
      // A literal (8-bit or control characters, or a long text): its bytes
      // may have lost NULs, so it is stepped over and not read.
      const auto close = in.find("}\r\n", at);
      if (close == std::string_view::npos) {
        bad = true;
        return v;
      }
      std::size_t n = 0;
      for (std::size_t i = at + 1; i < close; ++i) {
        if (in[i] < '0' || in[i] > '9' || n > in.size()) {
          bad = true;
          return v;
        }
        n = n * 10 + static_cast<std::size_t>(in[i] - '0');
      }
      at = close + 3;
      if (in.size() - at < n) {
        bad = true;
        return v;
      }
      at += n;
      return v;
    }
    if (!eat('"')) return v;
    const std::size_t start = at;
    bool escaped = false;
    while (at < in.size() && in[at] != '"') {
      if (in[at] == '\\') {
        escaped = true;
        ++at;
      }
      ++at;
    }
    if (at >= in.size()) {
      bad = true;
      return v;
    }
    if (keep) {
      if (!escaped) {
        v.text.assign(in.substr(start, at - start));
      } else {
        v.text.reserve(at - start);
        for (std::size_t i = start; i < at; ++i) {
          if (in[i] == '\\') ++i;
          v.text += in[i];
        }
      }
    }
    ++at;
    v.kind = Value::Kind::Text;
    return v;
  }
  // An address list: NIL (an empty list, `nil` set), or its addresses, each
  // with a mailbox and a host; none when it holds anything else (a group,
  // an address without a host, a literal). Only a malformed text sets bad.
  // With `keep` false the list is stepped over (and gives none).
  std::optional<std::vector<mime::Address>> addresses(bool& nil, bool keep = true) {
    nil = false;
    if (bad) return std::nullopt;
    if (in.substr(at, 3) == "NIL") {
      at += 3;
      nil = true;
      return std::vector<mime::Address>();
    }
    if (!eat('(')) return std::nullopt;
    std::vector<mime::Address> out;
    bool readable = true;
    while (!bad && at < in.size() && in[at] == '(') {
      ++at;
      Value name = value(keep);
      eat(' ');
      Value adl = value(false);
      eat(' ');
      Value mailbox = value(keep);
      eat(' ');
      Value host = value(keep);
      eat(')');
      if (bad) return std::nullopt;
      if (!keep) continue;
      if (name.kind == Value::Kind::Other || adl.kind != Value::Kind::Nil || mailbox.kind != Value::Kind::Text ||
          host.kind != Value::Kind::Text) {
        readable = false;
        continue;
      }
      mime::Address a;
      if (name.kind == Value::Kind::Text) {
        auto decoded = display_name(name.text);
        if (!decoded) {
          readable = false;
          continue;
        }
        a.name = std::move(*decoded);
      }
      std::string email;
      email.reserve(mailbox.text.size() + 1 + host.text.size());
      email += mailbox.text;
      email += '@';
      email += host.text;
      a.email = std::move(email);
      out.push_back(std::move(a));
    }
    if (!eat(')') || out.empty() || !keep) readable = false;
    if (!readable) return std::nullopt;
    return out;
  }
  // The envelope writes a display name with 8-bit text as one UTF-8 "B"
  // encoded word, every other name as it stands (the parser has decoded
  // every encoded word of the field already, so a name of that form is
  // never one it left as written).
  static std::optional<std::string> display_name(const std::string& text) {
    constexpr std::string_view kOpen = "=?UTF-8?B?", kClose = "?=";
    if (!text.starts_with(kOpen)) return text;
    if (!text.ends_with(kClose) || text.size() < kOpen.size() + kClose.size()) return std::nullopt;
    auto bytes =
        core::base64_decode(std::string_view(text).substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
    if (!bytes || std::all_of(bytes->begin(), bytes->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return std::nullopt;
    return bytes;
  }
};

bool requested(const std::vector<Property>& properties, std::string_view name) {
  return std::any_of(properties.begin(), properties.end(),
                     [&](const Property& p) { return !p.header && p.text == name; });
}

// The value of the first decoded header line of the field (lower-cased
// name), when there is one.
std::optional<std::string_view> first_line(const std::vector<std::string_view>& lines, std::string_view field) {
  for (const auto l : lines)
    if (l.size() >= field.size() + 2 && l[0] == field[0] && l[field.size()] == ':' &&
        l.substr(0, field.size()) == field && l[field.size() + 1] == ' ')
      return l.substr(field.size() + 2);
  return std::nullopt;
}

bool has_line(const std::vector<std::string_view>& lines, std::string_view field) {
  return first_line(lines, field).has_value();
}

// Whether a decoded header line reads as the decoded text does: the text
// lower-cased (ASCII text compared without the Unicode tables).
bool reads_as(std::string_view line, const std::string& decoded) {
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (line.size() != decoded.size()) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = decoded[i];
      if (line[i] != (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c)) return false;
    }
    return true;
  }
  return line == core::to_lower_full(core::decode_utf8_lossy(decoded));
}

}  // namespace

bool summary_answers(const std::vector<Property>& properties) {
  return std::all_of(properties.begin(), properties.end(), [](const Property& p) {
    return !p.header && std::find(kAnswered.begin(), kAnswered.end(), p.text) != kAnswered.end();
  });
}

SummaryAsk summary_ask(const std::vector<Property>& properties) {
  SummaryAsk a;
  a.subject = requested(properties, "subject");
  a.from = requested(properties, "from");
  a.to = requested(properties, "to");
  a.cc = requested(properties, "cc");
  a.bcc = requested(properties, "bcc");
  a.sent_at = requested(properties, "sentAt");
  return a;
}

std::optional<SummaryView> summary_view(std::string_view record, const std::vector<Property>& properties) {
  return summary_view(record, summary_ask(properties));
}

std::optional<SummaryView> summary_view(std::string_view record, const SummaryAsk& ask) {
  auto summary = imap::summary_header_view(record);
  if (!summary || !summary->structured || summary->envelope.empty()) return std::nullopt;
  EnvelopeReader r{summary->envelope};
  r.eat('(');
  const Value date = r.value(ask.sent_at);
  r.eat(' ');
  const Value subject = r.value(ask.subject);
  // from, sender, reply-to, to, cc, bcc
  const bool keep[6] = {ask.from, false, false, ask.to, ask.cc, ask.bcc};
  std::optional<std::vector<mime::Address>> lists[6];
  bool nil[6] = {};
  for (int i = 0; i < 6; ++i) {
    r.eat(' ');
    lists[i] = r.addresses(nil[i], keep[i]);
  }
  if (r.bad) return std::nullopt;

  SummaryView view;
  const auto& lines = summary->lines;
  if (ask.subject) {
    if (subject.kind == Value::Kind::Other) return std::nullopt;
    if (subject.kind == Value::Kind::Nil) {
      // Absent, or there and empty.
      if (auto line = first_line(lines, "subject")) {
        if (!line->empty()) return std::nullopt;
        view.subject = std::string();
      }
    } else {
      // The envelope's text is unfolded and trimmed already: without an
      // encoded word, decoding leaves its 7-bit text as it is.
      std::string decoded =
          subject.text.find("=?") == std::string::npos ? subject.text : mime::decode_text(subject.text);
      auto line = first_line(lines, "subject");
      if (!line || !reads_as(*line, decoded)) return std::nullopt;
      view.subject = std::move(decoded);
    }
  }
  const std::tuple<bool, std::string_view, int, std::optional<std::vector<mime::Address>>*> fields[] = {
      {ask.from, "from", 0, &view.from}, {ask.to, "to", 3, &view.to}, {ask.cc, "cc", 4, &view.cc},
      {ask.bcc, "bcc", 5, &view.bcc}};
  for (const auto& [asked, name, index, into] : fields) {
    if (!asked) continue;
    if (nil[index]) {
      if (has_line(lines, name)) *into = std::vector<mime::Address>();
      continue;
    }
    if (!lists[index]) return std::nullopt;
    *into = std::move(lists[index]);
  }
  if (ask.sent_at) {
    if (date.kind == Value::Kind::Other) return std::nullopt;
    if (date.kind == Value::Kind::Text)
      if (auto d = mime::parse_date(date.text)) view.sent_at = d->to_utc_seconds();
  }
  return view;
}

}  // namespace mirvak::jmap::email
