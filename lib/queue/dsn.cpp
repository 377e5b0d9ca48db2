/*
 * Turns a delivery failure into text: a stored record on one side, the mail that tells the sender
 * on the other. The notification pass decodes a record, cuts the bounced message down with
 * header_block and hands both to build_dsn, which folds server replies with flat_reply and stamps
 * the time with rfc5322_date. enhanced_status and failed_status pick a code out of a reply;
 * build_dsn prints the status it finds in the record unchanged, so the code has to be settled
 * before that. The functions keep no state between calls.
 */
#include "queue/dsn.hpp"

#include <array>

#include "core/bytes.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"

namespace mirvak::queue {

std::string DsnDue::encode() const {
  std::string out;
  out.reserve(256);
  out.push_back('\x01');
  put_str(out, entry.encode());
  put_str(out, status);
  put_str(out, remote_mta);
  put_str(out, diagnostic);
  // Without recipients nothing follows the diagnostic, so such a record has the same bytes as the
  // plain layout. The field order in the loop below must match the one in decode.
  if (!recipients.empty()) {
    out.push_back('\x02');
    core::put_be32(out, static_cast<std::uint32_t>(recipients.size()));
    for (const auto& r : recipients)
      for (const std::string* field : {&r.address, &r.status, &r.remote_mta, &r.diagnostic}) put_str(out, *field);
  }
  return out;
}

std::optional<DsnDue> DsnDue::decode(std::string_view b) {
  // Five bytes are the tag and the be32 length. Checking for them first means the length below can
  // be read without testing its result.
  if (b.size() < 5 || b[0] != '\x01') return std::nullopt;
  const std::uint64_t len = *core::get_be32(b.substr(1));
  // The size is at least 5 here, so the subtraction cannot wrap. With 12 bytes and a length of 8,
  // 7 < 8 and the record is refused.
  if (b.size() - 5 < len) return std::nullopt;
  auto entry = QueueEntry::decode(b.substr(5, static_cast<std::size_t>(len)));
  if (!entry) return std::nullopt;
  std::size_t pos = 5 + static_cast<std::size_t>(len);
  DsnDue d;
  d.entry = std::move(*entry);
  for (std::string* field : {&d.status, &d.remote_mta, &d.diagnostic}) {
    // get_str moves pos past the string it read, so three calls in the order encode wrote them end
    // at the trailer, if there is one.
    auto s = get_str(b, pos);
    if (!s) return std::nullopt;
    *field = std::move(*s);
  }
  // The per-recipient trailer, when whole.
  if (pos + 5 <= b.size() && b[pos] == '\x02') {
    const std::uint64_t count = *core::get_be32(b.substr(pos + 1));
    std::size_t at = pos + 5;
    std::vector<RecipientFailure> failures;
    // Four strings are counted as at least 16 bytes per recipient, so an impossible count is
    // refused before the loop starts. With 40 bytes left, 40 / 16 is 2 and a count of 3 fails.
    bool whole = count <= (b.size() - at) / 16;
    for (std::uint64_t i = 0; whole && i < count; ++i) {
      RecipientFailure f;
      for (std::string* field : {&f.address, &f.status, &f.remote_mta, &f.diagnostic}) {
        auto s = get_str(b, at);
        if (!s) {
          whole = false;
          break;
        }
        *field = std::move(*s);
      }
      // A recipient whose strings broke off is not added, and the cleared flag also ends the outer
      // loop.
      if (whole) failures.push_back(std::move(f));
    }
    // The list is collected aside and moved in only when complete. A damaged trailer therefore
    // leaves recipients empty, and the record's own status and diagnostic speak for everyone.
    if (whole) d.recipients = std::move(failures);
  }
  return d;
}

namespace {

bool digits_1_to_3(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_status_code(std::string_view t) {
  const auto d1 = t.find('.');
  if (d1 == std::string_view::npos) return false;
  const auto d2 = t.find('.', d1 + 1);
  if (d2 == std::string_view::npos || t.find('.', d2 + 1) != std::string_view::npos) return false;
  const std::string_view cls = t.substr(0, d1);
  if (cls != "2" && cls != "4" && cls != "5") return false;
  return digits_1_to_3(t.substr(d1 + 1, d2 - d1 - 1)) && digits_1_to_3(t.substr(d2 + 1));
}

}  // namespace

std::string enhanced_status(std::string_view text, bool exhausted) {
  // Tokens end at Unicode white space, "," and ";".
  std::size_t i = 0;
  std::size_t start = 0;
  auto test_token = [](std::string_view tok) -> std::optional<std::string> {
    if (tok.empty()) return std::nullopt;
    if (is_status_code(tok)) return std::string(tok);
    std::size_t p = 0;
    // For "550-5.1.1" the pieces are "550" and "5.1.1", and the second one matches. The last piece
    // sets p to one past the size, which ends the loop; a token ending in "-" just yields an empty
    // piece that fails.
    while (p <= tok.size()) {
      std::size_t q = tok.find('-', p);
      if (q == std::string_view::npos) q = tok.size();
      std::string_view piece = tok.substr(p, q - p);
      if (is_status_code(piece)) return std::string(piece);
      p = q + 1;
    }
    return std::nullopt;
  };
  while (i < text.size()) {
    const auto d = core::decode_utf8_one(text.substr(i));
    // A byte that does not decode counts as one byte, so the scan always moves forward. It stays
    // part of the current token unless it is a comma or semicolon.
    const std::size_t n = d.length == 0 ? 1 : d.length;
    const bool sep = (d.valid && core::is_white_space(d.code_point)) || text[i] == ',' || text[i] == ';';
    if (sep) {
      if (auto hit = test_token(text.substr(start, i - start))) return *hit;
      // The next token starts after the whole separator, which may be several bytes long.
      // Neighbouring separators give empty tokens, which test_token turns down.
      start = i + n;
    }
    i += n;
  }
  // The last token has no separator behind it, so the loop never tested it.
  if (auto hit = test_token(text.substr(start))) return *hit;
  return exhausted ? "5.4.7" : "5.0.0";
}

std::string failed_status(std::string_view text, bool exhausted) {
  std::string status = enhanced_status(text, exhausted);
  // Every result of enhanced_status begins with a one-digit class, so replacing one character is
  // enough: "4.2.2" becomes "5.2.2".
  status[0] = '5';
  return status;
}

std::string flat_reply(std::string_view reply) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < reply.size()) {
    std::size_t lf = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? reply.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing white space off; leading white space stays.
    std::string_view trimmed = core::trim_white_space(line);
    if (trimmed.empty()) continue;
    // trimmed is a view into line, so the pointer difference is the width of the leading white
    // space. For "  hi  " it is 2, plus 2 bytes of text, which keeps "  hi".
    line = line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    if (!first) out.append("; ");
    first = false;
    for (char c : line) out.push_back(c == '\r' ? ' ' : c);
  }
  if (out.size() > 500) {
    // out[500] exists because the size is above 500. If it is a continuation byte, the cut moves
    // back to the lead byte: 499 letters followed by a two-byte character are cut to 499.
    std::size_t cut = 500;
    // Never end inside a multi-byte character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string_view header_block(std::string_view message) {
  std::string_view block = message;
  if (auto p = message.find("\r\n\r\n"); p != std::string_view::npos) {
    // Adding 2 keeps the line break of the last header line and leaves out the empty line. The
    // result is a view into message and must not outlive it.
    block = message.substr(0, p + 2);
  } else if (auto q = message.find("\n\n"); q != std::string_view::npos) {
    block = message.substr(0, q + 1);
  }
  // This cut may fall inside a line; build_dsn adds a line break when the block does not end with
  // one.
  if (block.size() > 8192) block = block.substr(0, 8192);
  return block;
}

namespace {

void two_digits(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string rfc5322_date(std::uint64_t secs) {
  // Day 0, 1 January 1970, was a Thursday, so the table starts there. For 951782400 the day number
  // is 11016, and 11016 % 7 is 5, "Tue".
  static constexpr std::array<const char*, 7> kDays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::uint64_t days = secs / 86400;
  const std::uint64_t rem = secs % 86400;
  const core::CivilDate date = core::civil_from_days(static_cast<std::int64_t>(days));
  std::string out;
  out.append(kDays[days % 7]).append(", ");
  two_digits(out, date.day);
  out.push_back(' ');
  out.append(kMonths[date.month - 1]).push_back(' ');
  out.append(std::to_string(date.year)).push_back(' ');
  two_digits(out, static_cast<unsigned>(rem / 3600));
  out.push_back(':');
  // For 1700000000 the rest of the day is 80000 seconds: 80000 / 3600 is 22, 80000 / 60 % 60 is 13
  // and 80000 % 60 is 20, giving 22:13:20.
  two_digits(out, static_cast<unsigned>(rem / 60 % 60));
  out.push_back(':');
  two_digits(out, static_cast<unsigned>(rem % 60));
  out.append(" +0000");
  return out;
}

std::string build_dsn(std::string_view host, const DsnDue& due,
                      const std::optional<std::string>& returned_headers, std::uint64_t now_secs) {
  const QueueEntry& e = due.entry;
  // Only ASCII letters, digits and "-" of the id go into the boundary, so it needs no escaping
  // inside the quotes: "a_b.c-1" gives "=_qvl_dsn_abc-1".
  std::string boundary = "=_qvl_dsn_";
  for (char c : e.id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      boundary.push_back(c);
  const std::string date = rfc5322_date(now_secs);
  const std::string flat = flat_reply(due.diagnostic);
  // What to say about one recipient: its own failure when the record names
  // it, else the record's.
  struct Said {
    // The views point into due, which outlives every use here; the folded text is a copy of its
    // own.
    std::string_view status, remote, diagnostic;
    std::string flat;
  };
  // The first record entry with the same address wins. Both loops below go through the entry's
  // recipients, so the order in the message is theirs and not that of the failure list.
  auto said = [&](const std::string& rcpt) -> Said {
    for (const auto& f : due.recipients)
      if (f.address == rcpt) return Said{f.status, f.remote_mta, f.diagnostic, flat_reply(f.diagnostic)};
    return Said{due.status, due.remote_mta, due.diagnostic, flat};
  };

  std::string m;
  m.reserve(2048);
  m.append("From: MAILER-DAEMON@").append(host).append("\r\n");
  m.append("To: ").append(e.sender).append("\r\n");
  m.append("Subject: Undelivered Mail Returned to Sender\r\n");
  m.append("Date: ").append(date).append("\r\n");
  m.append("Message-ID: <dsn-").append(e.id).append("-").append(std::to_string(now_secs));
  m.append("@").append(host).append(">\r\n");
  m.append("Auto-Submitted: auto-replied\r\n");
  m.append("MIME-Version: 1.0\r\n");
  m.append("Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"");
  m.append(boundary).append("\"\r\n");
  // The first empty line ends the message header. The sentence after it stands before the first
  // boundary, where MIME readers skip it.
  m.append("\r\nThis is a MIME-encapsulated message.\r\n\r\n");
  m.append("--").append(boundary).append("\r\n");
  m.append("Content-Type: text/plain; charset=utf-8\r\n\r\n");
  m.append("This is the mail system at host ").append(host).append(".\r\n\r\n");
  m.append("I'm sorry to have to inform you that your message could not\r\n");
  m.append("be delivered to one or more recipients.\r\n\r\n");
  for (const auto& rcpt : e.recipients) {
    const Said s = said(rcpt);
    m.append("<").append(rcpt).append(">: ");
    m.append(s.diagnostic.empty() ? std::string_view("delivery failed") : std::string_view(s.flat));
    m.append("\r\n");
  }
  m.append("\r\n");
  m.append("--").append(boundary).append("\r\n");
  m.append("Content-Type: message/delivery-status\r\n\r\n");
  m.append("Reporting-MTA: dns; ").append(host).append("\r\n");
  // The second line break closes the block about the whole message. Each recipient block below
  // ends with an empty line too, which is how a reader tells them apart.
  m.append("Arrival-Date: ").append(date).append("\r\n\r\n");
  for (const auto& rcpt : e.recipients) {
    const Said s = said(rcpt);
    m.append("Final-Recipient: rfc822; ").append(rcpt).append("\r\n");
    m.append("Action: failed\r\n");
    m.append("Status: ").append(s.status).append("\r\n");
    // Unknown values leave their field out instead of writing it empty.
    if (!s.remote.empty()) m.append("Remote-MTA: dns; ").append(s.remote).append("\r\n");
    if (!s.diagnostic.empty()) m.append("Diagnostic-Code: smtp; ").append(s.flat).append("\r\n");
    m.append("\r\n");
  }
  // An empty string still produces this part; only an absent value leaves it out.
  if (returned_headers) {
    m.append("--").append(boundary).append("\r\n");
    m.append("Content-Type: text/rfc822-headers\r\n\r\n");
    m.append(*returned_headers);
    if (returned_headers->empty() || returned_headers->back() != '\n') m.append("\r\n");
    m.append("\r\n");
  }
  m.append("--").append(boundary).append("--\r\n");
  return m;
}

}  // namespace mirvak::queue
