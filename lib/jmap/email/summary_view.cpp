#include "jmap/email/summary_view.hpp"

#include "core/bytes.hpp"
#include "core/unicode.hpp"
#include "imap/summary.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <iterator>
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
  // A view of the envelope, or of a text of the reader's own when the
  // string had escapes.
  std::string_view text;
};

// Reads the ENVELOPE text as imap/bodystructure.cpp writes it.
struct EnvelopeReader {
  std::string_view in;
  // The texts of its own that it unescapes or decodes into, taken in turn
  // (kept with their room from one record to the next).
  std::deque<std::string>& texts;
  std::size_t& used;
  std::vector<SummaryReader::Address>& out;
  std::size_t at = 0;
  bool bad = false;

  std::string& own_text() {
    if (used == texts.size()) texts.emplace_back();
    std::string& t = texts[used++];
    t.clear();
    return t;
  }
  bool nil_here() const { return in.size() - at >= 3 && in[at] == 'N' && in[at + 1] == 'I' && in[at + 2] == 'L'; }
  bool eat(char c) {
    if (at < in.size() && in[at] == c) {
      ++at;
      return true;
    }
    bad = true;
    return false;
  }
  // With `keep` false the text is stepped over and not unescaped.
  Value value(bool keep = true) {
    Value v;
    if (bad) return v;
    if (nil_here()) {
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
    // The closing quote: the first one, unless a backslash comes before it.
    const std::size_t quote = in.find('"', at);
    if (quote != std::string_view::npos && !std::memchr(in.data() + at, '\\', quote - at)) {
      at = quote;
    } else {
      while (at < in.size() && in[at] != '"') {
        if (in[at] == '\\') {
          escaped = true;
          ++at;
        }
        ++at;
      }
    }
    if (at >= in.size()) {
      bad = true;
      return v;
    }
    if (keep) {
      if (!escaped) {
        v.text = in.substr(start, at - start);
      } else {
        std::string& t = own_text();
        t.reserve(at - start);
        for (std::size_t i = start; i < at; ++i) {
          if (in[i] == '\\') ++i;
          t += in[i];
        }
        v.text = t;
      }
    }
    ++at;
    v.kind = Value::Kind::Text;
    return v;
  }
  // An address list: NIL (an empty list, `nil` set), or its addresses, each
  // with a mailbox and a host, put at the end of `out`; none when it holds
  // anything else (a group, an address without a host, a literal). Only a
  // malformed text sets bad. With `keep` false the list is stepped over
  // (and gives none).
  std::optional<SummaryReader::List> addresses(bool& nil, bool keep = true) {
    nil = false;
    if (bad) return std::nullopt;
    const std::size_t begin = out.size();
    if (nil_here()) {
      at += 3;
      nil = true;
      return SummaryReader::List{begin, begin};
    }
    if (!eat('(')) return std::nullopt;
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
      if (bad) break;
      if (!keep || !readable) continue;
      if (name.kind == Value::Kind::Other || adl.kind != Value::Kind::Nil || mailbox.kind != Value::Kind::Text ||
          host.kind != Value::Kind::Text) {
        readable = false;
        continue;
      }
      SummaryReader::Address a;
      if (name.kind == Value::Kind::Text) {
        auto decoded = display_name(name.text);
        if (!decoded) {
          readable = false;
          continue;
        }
        a.name = *decoded;
      }
      a.mailbox = mailbox.text;
      a.host = host.text;
      out.push_back(a);
    }
    if (bad || !eat(')') || out.size() == begin || !keep) readable = false;
    if (!readable) {
      out.resize(begin);
      return std::nullopt;
    }
    return SummaryReader::List{begin, out.size()};
  }
  // The envelope writes a display name with 8-bit text as one UTF-8 "B"
  // encoded word, every other name as it stands (the parser has decoded
  // every encoded word of the field already, so a name of that form is
  // never one it left as written).
  std::optional<std::string_view> display_name(std::string_view text) {
    constexpr std::string_view kOpen = "=?UTF-8?B?", kClose = "?=";
    if (!text.starts_with(kOpen)) return text;
    if (!text.ends_with(kClose) || text.size() < kOpen.size() + kClose.size()) return std::nullopt;
    auto bytes = core::base64_decode(text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
    if (!bytes || std::all_of(bytes->begin(), bytes->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      return std::nullopt;
    std::string& t = own_text();
    t = std::move(*bytes);
    return std::string_view(t);
  }
};

bool requested(const std::vector<Property>& properties, std::string_view name) {
  return std::any_of(properties.begin(), properties.end(),
                     [&](const Property& p) { return !p.header && p.text == name; });
}

// Whether a decoded header line reads as the decoded text does: the text
// lower-cased (ASCII text compared without the Unicode tables).
bool reads_as(std::string_view line, std::string_view decoded) {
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
  SummaryReader r;
  if (!r.read(record, ask)) return std::nullopt;
  SummaryView view;
  if (r.subject) view.subject = std::string(*r.subject);
  const std::pair<const std::optional<SummaryReader::List>*, std::optional<std::vector<mime::Address>>*> lists[] = {
      {&r.from, &view.from}, {&r.to, &view.to}, {&r.cc, &view.cc}, {&r.bcc, &view.bcc}};
  for (const auto& [from, into] : lists) {
    if (!*from) continue;
    auto& list = into->emplace();
    for (const auto& a : r.addresses(**from)) {
      mime::Address m;
      if (a.name) m.name = std::string(*a.name);
      std::string email;
      email.reserve(a.mailbox.size() + 1 + a.host.size());
      email.append(a.mailbox).append(1, '@').append(a.host);
      m.email = std::move(email);
      list.push_back(std::move(m));
    }
  }
  view.sent_at = r.sent_at;
  return view;
}

bool SummaryReader::read(std::string_view record, const SummaryAsk& ask) {
  subject.reset();
  from.reset();
  to.reset();
  cc.reset();
  bcc.reset();
  sent_at.reset();
  addresses_.clear();
  used_ = 0;
  // The first decoded line of each field asked: "name: value" (fields by
  // position: subject, from, to, cc, bcc; `field[j]` is the one of the j-th
  // prefix looked for).
  constexpr std::string_view kPrefixes[] = {"subject: ", "from: ", "to: ", "cc: ", "bcc: "};
  const bool asked[] = {ask.subject, ask.from, ask.to, ask.cc, ask.bcc};
  std::string_view prefixes[std::size(kPrefixes)];
  std::size_t field[std::size(kPrefixes)];
  std::size_t k = 0;
  for (std::size_t i = 0; i < std::size(kPrefixes); ++i)
    if (asked[i]) {
      field[k] = i;
      prefixes[k++] = kPrefixes[i];
    }
  std::optional<std::string_view> found[std::size(kPrefixes)];
  auto summary = imap::summary_first_lines(record, std::span(prefixes, k), std::span(found, k));
  static const std::optional<std::string_view> kNone;
  auto first = [&](std::size_t f) -> const std::optional<std::string_view>& {
    for (std::size_t j = 0; j < k; ++j)
      if (field[j] == f) return found[j];
    return kNone;
  };
  if (!summary || !summary->structured || summary->envelope.empty()) return false;
  EnvelopeReader r{summary->envelope, texts_, used_, addresses_};
  r.eat('(');
  const Value date = r.value(ask.sent_at);
  r.eat(' ');
  const Value subj = r.value(ask.subject);
  // from, sender, reply-to, to, cc, bcc: read up to the last one asked (the
  // envelope's writer is this system's own; what comes after it is not
  // needed for the answer).
  const bool keep[6] = {ask.from, false, false, ask.to, ask.cc, ask.bcc};
  int lists_read = 0;
  for (int i = 0; i < 6; ++i)
    if (keep[i]) lists_read = i + 1;
  std::optional<List> lists[6];
  bool nil[6] = {};
  for (int i = 0; i < lists_read; ++i) {
    r.eat(' ');
    lists[i] = r.addresses(nil[i], keep[i]);
  }
  if (r.bad) return false;

  std::optional<std::string_view> got_subject;
  if (ask.subject) {
    const auto& line = first(0);
    if (subj.kind == Value::Kind::Other) return false;
    if (subj.kind == Value::Kind::Nil) {
      // Absent, or there and empty.
      if (line) {
        if (!line->empty()) return false;
        got_subject = std::string_view();
      }
    } else {
      // The envelope's text is unfolded and trimmed already: without an
      // encoded word, decoding leaves its 7-bit text as it is.
      std::string_view decoded = subj.text;
      if (subj.text.find("=?") != std::string_view::npos) {
        std::string& t = r.own_text();
        t = mime::decode_text(subj.text);
        decoded = t;
      }
      if (!line || !reads_as(*line, decoded)) return false;
      got_subject = decoded;
    }
  }
  // field asked, its line, its list in the envelope, where it goes
  std::optional<List>* const into[] = {&from, &to, &cc, &bcc};
  const std::tuple<bool, int, int> fields[] = {{ask.from, 1, 0}, {ask.to, 2, 3}, {ask.cc, 3, 4}, {ask.bcc, 4, 5}};
  for (int f = 0; f < 4; ++f) {
    const auto& [wanted, line, index] = fields[f];
    if (!wanted) continue;
    if (nil[index]) {
      if (first(static_cast<std::size_t>(line))) *into[f] = List{};
      continue;
    }
    if (!lists[index]) {
      for (auto* each : into) each->reset();
      return false;
    }
    *into[f] = lists[index];
  }
  std::optional<std::int64_t> got_sent_at;
  if (ask.sent_at) {
    if (date.kind == Value::Kind::Other) {
      for (auto* each : into) each->reset();
      return false;
    }
    if (date.kind == Value::Kind::Text)
      if (auto d = mime::parse_date(date.text)) got_sent_at = d->to_utc_seconds();
  }
  sent_at = got_sent_at;
  subject = got_subject;
  return true;
}

}  // namespace mirvak::jmap::email
