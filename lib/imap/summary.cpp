/*
 * Turns a stored message into one binary record of flags, numbers and length-prefixed texts, and
 * reads such records back without parsing the message again. The writer fixes the order of the
 * parts; the readers step through them in that order and give a result only when the last length
 * ends exactly at the last byte. Some readers copy, others return views that live only as long as
 * the record's bytes. ImapSummarizer derives the smaller records from an encoded summary and
 * reports failure as an empty string, while the *_answers functions tell which search programs a
 * summary can serve.
 */
#include "imap/summary.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "imap/bodystructure.hpp"
#include "imap/search_program.hpp"

namespace mirvak::imap {

namespace {

// Bits of the second byte. MessageSummary::encode never sets kTexts, only encode_texts does, so
// that bit alone tells the two layouts apart.
constexpr std::uint8_t kStructured = 1, kAllHeaders = 2, kSentDay = 4, kDate = 8, kCompact = 16, kTexts = 32;

// Whether a whole or compact record of this version is read.
bool readable_version(std::uint8_t version) {
  // The list holds the earlier versions only, so the current one is compared apart.
  // ImapSummarizer::upgrade relies on that split to leave current records alone.
  return version == kSummaryVersion ||
         std::find(kSummaryVersionsReadable.begin(), kSummaryVersionsReadable.end(), version) !=
             kSummaryVersionsReadable.end();
}

// The name is what stands before the first colon, so "subject: a: b" gives "subject". The
// comparison is byte for byte against lower-case names, so lines must arrive with the name already
// lower-cased. A line without a colon belongs to no field.
template <std::size_t N>
bool named_in(std::string_view line, const std::array<std::string_view, N>& fields) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  auto name = line.substr(0, colon);
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

bool kept_field(std::string_view line) { return named_in(line, kSummaryFields); }

bool compact_field(std::string_view name) {
  return std::find(kCompactFields.begin(), kCompactFields.end(), name) != kCompactFields.end();
}

// "abc" takes 7 bytes, four of length and three of text. Nothing in the record names a text, so
// the order of calls is what identifies it to a reader.
void put_text(std::string& out, std::string_view text) {
  core::put_le32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// Reads the record front to back; any shortfall marks it bad.
struct Reader {
  // The part not yet read; each read cuts its bytes off the front. It is empty after the last read
  // only if the record holds nothing more, which is how callers detect trailing bytes.
  std::string_view in;
  bool bad = false;
  std::uint64_t u64() {
    if (in.size() < 8) {
      bad = true;
      return 0;
    }
    auto v = core::get_le64(in.substr(0, 8)).value_or(0);
    in.remove_prefix(8);
    return v;
  }
  std::uint32_t u32() {
    if (in.size() < 4) {
      bad = true;
      return 0;
    }
    auto v = core::get_le32(in.substr(0, 4)).value_or(0);
    in.remove_prefix(4);
    return v;
  }
  std::string_view view() {
    const std::uint32_t n = u32();
    // The flag is tested as well as the size: a failed u32 returns 0, which would otherwise pass
    // for a valid empty text.
    if (bad || in.size() < n) {
      bad = true;
      return {};
    }
    auto out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
  // With `keep` false the text is still stepped over and its length checked, only the copy is
  // saved.
  std::string text(bool keep = true) {
    auto v = view();
    return keep ? std::string(v) : std::string();
  }
};

// The body of a summary record walked by offset, each length read in place
// (FETCH ENVELOPE of a whole mailbox steps over every header line of every
// record): its texts and its count of header lines in order, none once the
// record ends short of what is asked for.
struct InPlace {
  // Unlike Reader::in this never shrinks; `at` moves instead.
  std::string_view in;
  std::size_t at = 16;  // past the sent day and the Date instant

  // Makes no bounds test: callers first ensure four bytes at `at`. The bytes are taken as
  // unsigned, since a negative char would spread its sign over the higher bits. 2C 01 00 00 gives
  // 0x2C + 0x100 = 300.
  std::uint32_t le32() const {
    const auto* b = reinterpret_cast<const unsigned char*>(in.data() + at);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  std::optional<std::string_view> text() {
    // The first test guards the subtraction. `at` starts at 16, so with a body of 10 bytes 10 - 16
    // would wrap to a huge unsigned number and pass as enough room.
    if (in.size() < at || in.size() - at < 4) return std::nullopt;
    const std::uint32_t n = le32();
    at += 4;
    // Here `at` is at most the size, so the subtraction cannot wrap, and comparing with the
    // remainder avoids the sum at + n, which could overflow where size_t has 32 bits.
    if (in.size() - at < n) return std::nullopt;
    auto v = in.substr(at, n);
    at += n;
    return v;
  }
  // Each line takes at least its 4-byte length.
  std::optional<std::uint32_t> line_count() {
    if (in.size() < at || in.size() - at < 4) return std::nullopt;
    const std::uint32_t n = le32();
    at += 4;
    // With 10 bytes left at most 2 lines fit, so a count of 3 is refused before a caller loops or
    // reserves by it.
    if (n > (in.size() - at) / 4) return std::nullopt;
    return n;
  }
  bool ended() const { return at == in.size(); }
};

}  // namespace

MessageSummary MessageSummary::of(std::string_view raw) {
  MessageSummary s;
  // Bytes that do not parse leave `structured` false and the three texts empty; the lines, sent
  // day and sort keys below are still computed.
  if (auto structure = Structure::parse(raw)) {
    s.structured = true;
    s.envelope = structure->envelope();
    s.body = structure->body(false);
    s.bodystructure = structure->body(true);
  }
  s.lines = search_header_lines(raw);
  std::size_t bytes = 0;
  for (const auto& l : s.lines) bytes += l.size();
  // The limit is inclusive and counts the decoded lines, not the raw header: 8192 bytes keep
  // everything, 8193 reduce the list to kSummaryFields. The flag must be set from the sum before
  // lines are erased, as holds_field later trusts it for fields that are absent.
  s.all_headers = bytes <= kSummaryHeaderBytes;
  if (!s.all_headers) std::erase_if(s.lines, [](const std::string& l) { return !kept_field(l); });
  // The sent day reads the header only: the bytes up to the first empty line.
  const auto blank = raw.find("\r\n\r\n");
  // The + 4 keeps the empty line itself: in "A: b\r\n\r\nx" the match is at 4 and the first 8
  // bytes are passed. Without a match the whole message is passed.
  s.sent_day = SearchMsg::sent_day(std::string(raw.substr(0, blank == raw.npos ? raw.npos : blank + 4)));
  s.keys = sort::header_keys(raw);
  return s;
}

std::string MessageSummary::encode() const {
  std::string out;
  out.push_back(static_cast<char>(kSummaryVersion));
  std::uint8_t flags = 0;
  if (structured) flags |= kStructured;
  if (all_headers) flags |= kAllHeaders;
  if (sent_day) flags |= kSentDay;
  if (keys.date) flags |= kDate;
  if (compact) flags |= kCompact;
  out.push_back(static_cast<char>(flags));
  // An unknown value is stored as 0, which is also a possible real value; the flag bits above are
  // what tell the two apart. The field is written either way, so the texts always start at the
  // same offset.
  core::put_le64(out, static_cast<std::uint64_t>(sent_day.value_or(0)));
  core::put_le64(out, static_cast<std::uint64_t>(keys.date.value_or(0)));
  put_text(out, envelope);
  put_text(out, body);
  put_text(out, bodystructure);
  put_text(out, keys.subject);
  put_text(out, keys.from);
  put_text(out, keys.to);
  put_text(out, keys.cc);
  core::put_le32(out, static_cast<std::uint32_t>(lines.size()));
  for (const auto& l : lines) put_text(out, l);
  return out;
}

// Reads the parts in exactly the order encode writes them. What the caller does not ask for is
// skipped, not left unchecked, so the arguments change what is filled in and, for a compact record
// alone, whether it is accepted.
std::optional<MessageSummary> MessageSummary::decode(std::string_view record, bool structure, bool headers) {
  if (record.size() < 2) return std::nullopt;
  if (!readable_version(static_cast<std::uint8_t>(record[0]))) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>(record[1]);
  // A texts record has no dates, keys or lines, so its bytes would be misread under this layout.
  if (flags & kTexts) return std::nullopt;
  if ((flags & kCompact) && structure) return std::nullopt;
  Reader r{record.substr(2)};
  MessageSummary s;
  s.structured = flags & kStructured;
  s.all_headers = flags & kAllHeaders;
  s.compact = flags & kCompact;
  // Both numbers are read whatever the flags say, as they take up their 16 bytes even when
  // unknown. The cast brings back the sign of dates before the epoch.
  const auto sent = static_cast<std::int64_t>(r.u64());
  const auto date = static_cast<std::int64_t>(r.u64());
  if (flags & kSentDay) s.sent_day = sent;
  if (flags & kDate) s.keys.date = date;
  s.envelope = r.text(structure);
  s.body = r.text(structure);
  s.bodystructure = r.text(structure);
  s.keys.subject = r.text();
  s.keys.from = r.text();
  s.keys.to = r.text();
  s.keys.cc = r.text();
  const std::uint32_t n = r.u32();
  // Each line takes at least its 4-byte length.
  if (r.bad || n > r.in.size() / 4) return std::nullopt;
  // The count has been held against the bytes left, so a damaged record cannot ask for a huge
  // allocation: 1000 remaining bytes allow at most 250 lines.
  if (headers) s.lines.reserve(n);
  for (std::uint32_t i = 0; i < n && !r.bad; ++i) {
    std::string line = r.text(headers);
    if (headers) s.lines.push_back(std::move(line));
  }
  // Bytes left over are refused just like missing ones.
  if (r.bad || !r.in.empty()) return std::nullopt;
  return s;
}

std::optional<CompactView> compact_view(std::string_view record) {
  // The checks of decode, in the same order.
  if (record.size() < 2) return std::nullopt;
  if (!readable_version(static_cast<std::uint8_t>(record[0]))) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>(record[1]);
  if ((flags & kTexts) || !(flags & kCompact)) return std::nullopt;
  Reader r{record.substr(2)};
  CompactView v;
  const auto sent = static_cast<std::int64_t>(r.u64());
  const auto date = static_cast<std::int64_t>(r.u64());
  if (flags & kSentDay) v.sent_day = sent;
  if (flags & kDate) v.date = date;
  // Steps over the three FETCH texts. They are empty in a record made by compacted(), but their
  // 4-byte lengths are still there.
  for (int i = 0; i < 3; ++i) r.view();
  v.subject = r.view();
  v.from = r.view();
  v.to = r.view();
  v.cc = r.view();
  v.count = r.u32();
  if (r.bad || v.count > r.in.size() / 4) return std::nullopt;
  // Taken before the loop, which consumes r.in. The loop then proves that exactly `count`
  // length-prefixed lines fill this view, so its user can walk it by that count.
  const std::string_view lines = r.in;
  for (std::uint32_t i = 0; i < v.count && !r.bad; ++i) r.view();
  if (r.bad || !r.in.empty()) return std::nullopt;
  v.lines = lines;
  return v;
}

std::optional<SummaryTexts> summary_texts(std::string_view record) {
  // The checks of decode, in the same order, without keeping anything but
  // the three texts.
  if (record.size() < 2) return std::nullopt;
  const auto version = static_cast<std::uint8_t>(record[0]);
  const auto flags = static_cast<std::uint8_t>(record[1]);
  if (flags & kTexts) {
    // A texts record: the current version only, the three texts and
    // nothing after them.
    if (version != kSummaryVersion || (flags & ~(kTexts | kStructured))) return std::nullopt;
    Reader r{record.substr(2)};
    SummaryTexts out;
    out.structured = flags & kStructured;
    out.envelope = r.view();
    out.body = r.view();
    out.bodystructure = r.view();
    if (r.bad || !r.in.empty()) return std::nullopt;
    return out;
  }
  if (!readable_version(version)) return std::nullopt;
  if (flags & kCompact) return std::nullopt;
  InPlace walk{record.substr(2)};
  SummaryTexts out;
  out.structured = flags & kStructured;
  // The seven texts are the three FETCH texts, then subject, From, To and Cc. The last four are
  // read only to get past them.
  std::optional<std::string_view> t[7];
  for (auto& each : t)
    if (!(each = walk.text())) return std::nullopt;
  out.envelope = *t[0];
  out.body = *t[1];
  out.bodystructure = *t[2];
  const auto n = walk.line_count();
  if (!n) return std::nullopt;
  // The wanted texts are already found; the lines are walked so that damage further on still
  // refuses the record.
  for (std::uint32_t i = 0; i < *n; ++i)
    if (!walk.text()) return std::nullopt;
  if (!walk.ended()) return std::nullopt;
  return out;
}

namespace {

// The checks of decode, in the same order, over a whole summary record,
// walked by offset with the lengths read in place, as summary_texts does:
// the envelope, with each decoded header line handed to `line` as it is
// met. None exactly when decode gives none, and for a compact or texts
// record.
template <class OnLine>
std::optional<std::pair<bool, std::string_view>> walk_header(std::string_view record, OnLine&& line) {
  if (record.size() < 2) return std::nullopt;
  if (!readable_version(static_cast<std::uint8_t>(record[0]))) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>(record[1]);
  if (flags & (kTexts | kCompact)) return std::nullopt;
  InPlace walk{record.substr(2)};
  auto envelope = walk.text();
  if (!envelope) return std::nullopt;
  for (int i = 0; i < 6; ++i)  // BODY, BODYSTRUCTURE, the four sort keys
    if (!walk.text()) return std::nullopt;
  const auto n = walk.line_count();
  if (!n) return std::nullopt;
  // The first call passes the number of lines with an empty view, and later calls pass the index
  // and the line. Callbacks must tell the first call apart by their own state, since a line may be
  // empty too.
  line(*n, std::string_view());
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto one = walk.text();
    if (!one) return std::nullopt;
    // Lines are handed out before the end of the record is checked, so whatever a callback
    // gathered counts only if this function returns a value.
    line(i, *one);
  }
  if (!walk.ended()) return std::nullopt;
  return std::pair<bool, std::string_view>((flags & kStructured) != 0, *envelope);
}

}  // namespace

std::optional<SummaryHeaderView> summary_header_view(std::string_view record) {
  SummaryHeaderView out;
  bool counted = false;
  auto walked = walk_header(record, [&](std::uint32_t i, std::string_view line) {
    // First the number of lines, then each line.
    if (!counted) {
      counted = true;
      // walk_header has already bounded this count by the size of the record.
      out.lines.reserve(i);
      return;
    }
    out.lines.push_back(line);
  });
  if (!walked) return std::nullopt;
  out.structured = walked->first;
  out.envelope = walked->second;
  return out;
}

std::optional<SummaryFirstLines> summary_first_lines(std::string_view record,
                                                     std::span<const std::string_view> prefixes,
                                                     std::span<std::optional<std::string_view>> rest) {
  // Entries beyond the number of prefixes are cleared too, so no view from an earlier call
  // survives.
  for (auto& r : rest) r.reset();
  const std::size_t k = std::min(prefixes.size(), rest.size());
  std::size_t found = 0;
  bool counted = false;
  auto walked = walk_header(record, [&](std::uint32_t, std::string_view line) {
    if (!counted) {
      counted = true;
      return;
    }
    // Once all prefixes are matched the remaining lines are ignored here, yet walk_header still
    // checks them to the end of the record.
    if (found == k) return;
    // There is no break after a match, so one line can serve several prefixes. A filled slot is
    // skipped, which makes the first matching line win.
    for (std::size_t p = 0; p < k; ++p)
      // The first byte compared first: most lines begin with another.
      if (!rest[p] && (prefixes[p].empty() || (!line.empty() && line[0] == prefixes[p][0])) &&
          line.starts_with(prefixes[p])) {
        // Only the prefix is cut: "subject:" on "subject: hi" leaves " hi" with its space. An
        // empty prefix takes the whole first line.
        rest[p] = line.substr(prefixes[p].size());
        ++found;
      }
  });
  // `rest` may already hold entries at this point; they mean nothing without a result.
  if (!walked) return std::nullopt;
  return SummaryFirstLines{walked->first, walked->second};
}

std::string encode_texts(const SummaryTexts& texts) {
  std::string out;
  // The exact size: two leading bytes and three 4-byte lengths besides the texts. Texts of 100, 50
  // and 80 bytes make 244.
  out.reserve(2 + 12 + texts.envelope.size() + texts.body.size() + texts.bodystructure.size());
  out.push_back(static_cast<char>(kSummaryVersion));
  out.push_back(static_cast<char>(kTexts | (texts.structured ? kStructured : 0)));
  put_text(out, texts.envelope);
  put_text(out, texts.body);
  put_text(out, texts.bodystructure);
  return out;
}

// `structured` and `all_headers` stay false here, whatever they were. Every name in kCompactFields
// is also in kSummaryFields, so a summary that had dropped its other fields still yields a
// complete compact one; a name added to the first list must be in the second too.
MessageSummary MessageSummary::compacted() const {
  MessageSummary c;
  c.compact = true;
  c.sent_day = sent_day;
  c.keys = keys;
  for (const auto& l : lines)
    if (named_in(l, kCompactFields)) c.lines.push_back(l);
  return c;
}

bool MessageSummary::holds_field(std::string_view name) const {
  // Tested first because a compact summary has lost lines that `all_headers` or kSummaryFields
  // would promise.
  if (compact) return compact_field(name);
  // With all headers kept, a field that has no line still counts as held: its absence is the
  // answer.
  return all_headers || std::find(kSummaryFields.begin(), kSummaryFields.end(), name) != kSummaryFields.end();
}

// Every part of a program must be answerable, even under OR: "OR SUBJECT a TEXT hello" fails
// through its second half. Keys that are neither body nor header keys and have no sub-keys pass
// the empty loop as answerable.
bool summary_answers(const SKey& program, const MessageSummary& summary) {
  switch (program.kind) {
    case SKey::Kind::Body:
    case SKey::Kind::Text: return false;
    case SKey::Kind::Header: return summary.holds_field(program.name);
    default:
      for (const auto& sub : program.sub)
        if (!summary_answers(sub, summary)) return false;
      return true;
  }
}

// Needs no record, and accepts header keys on any field, since a summary with all its headers
// could hold them.
bool summary_may_answer(const SKey& program) {
  if (program.kind == SKey::Kind::Body || program.kind == SKey::Kind::Text) return false;
  for (const auto& sub : program.sub)
    if (!summary_may_answer(sub)) return false;
  return true;
}

// Decides from the program alone, so a caller can choose the compact record before reading one.
// "HEADER Message-ID x" fails here although a whole summary holds that field.
bool compact_answers(const SKey& program) {
  switch (program.kind) {
    case SKey::Kind::Body:
    case SKey::Kind::Text: return false;
    case SKey::Kind::Header: return compact_field(program.name);
    default:
      for (const auto& sub : program.sub)
        if (!compact_answers(sub)) return false;
      return true;
  }
}

std::string ImapSummarizer::summarize(std::string_view stored) const {
  try {
    std::string record = MessageSummary::of(stored).encode();
    // A record of exactly kSummaryMaxBytes is still kept.
    if (record.size() > kSummaryMaxBytes) return {};
    return record;
  } catch (const std::exception& e) {
    MIRVAK_WARN("imap", "a message summary could not be made; the message is read instead", {"error", e.what()});
    return {};
  }
}

std::string ImapSummarizer::compact(std::string_view summary) const {
  try {
    auto whole = MessageSummary::decode(summary, false);
    // Decoding without the structure accepts compact records as well, so they have to be turned
    // away here.
    if (!whole || whole->compact) return {};
    return whole->compacted().encode();
  } catch (const std::exception& e) {
    MIRVAK_WARN("imap", "a compact summary could not be made", {"error", e.what()});
    return {};
  }
}

std::string ImapSummarizer::texts(std::string_view summary) const {
  try {
    // Only a whole record of the current version: one of another version
    // may say something else, and the texts record would claim it current.
    if (summary.empty() || static_cast<std::uint8_t>(summary[0]) != kSummaryVersion) return {};
    const auto t = summary_texts(summary);
    // summary_texts also reads a texts record, which must not be turned into another one. Its
    // success implies at least two bytes, so index 1 exists.
    if (!t || (static_cast<std::uint8_t>(summary[1]) & kTexts)) return {};
    return encode_texts(*t);
  } catch (const std::exception& e) {
    MIRVAK_WARN("imap", "a texts summary could not be made", {"error", e.what()});
    return {};
  }
}

std::string encode_sort_numbers(const SortNumbers& numbers) {
  const std::int64_t day = numbers.sent_day.value_or(0);
  // The day is stored in 4 bytes, so a larger one is refused rather than cut to a different day.
  if (day < INT32_MIN || day > INT32_MAX) return {};
  std::string out;
  out.reserve(14);
  out.push_back(1);
  out.push_back(static_cast<char>((numbers.date ? 1 : 0) | (numbers.sent_day ? 2 : 0)));
  core::put_le64(out, static_cast<std::uint64_t>(numbers.date.value_or(0)));
  // Narrowing to 32 signed bits first keeps two's complement: -1 is stored as FF FF FF FF.
  core::put_le32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(day)));
  return out;
}

std::optional<SortNumbers> decode_sort_numbers(std::string_view value) {
  // The fixed length puts both substr calls below within the value.
  if (value.size() != 14 || value[0] != 1) return std::nullopt;
  const auto flags = static_cast<std::uint8_t>(value[1]);
  if (flags & ~3) return std::nullopt;
  SortNumbers n;
  if (flags & 1) n.date = static_cast<std::int64_t>(core::get_le64(value.substr(2, 8)).value_or(0));
  // The detour through int32 restores the sign before widening: FF FF FF FF becomes -1, not
  // 4294967295.
  if (flags & 2)
    n.sent_day = static_cast<std::int32_t>(core::get_le32(value.substr(10, 4)).value_or(0));
  return n;
}

std::string ImapSummarizer::sort_numbers(std::string_view summary) const {
  try {
    // A whole or compact record of a version read (a texts record holds none).
    auto s = MessageSummary::decode(summary, false, false);
    if (!s) return {};
    // When both numbers are unknown this still gives 14 bytes with flags 0, which differs from the
    // empty string that stands for no numbers.
    return encode_sort_numbers({s->keys.date, s->sent_day});
  } catch (const std::exception& e) {
    MIRVAK_WARN("imap", "the sort numbers of a summary could not be made", {"error", e.what()});
    return {};
  }
}

std::string ImapSummarizer::upgrade(std::string_view summary) const try {
  if (summary.size() < 2) return {};
  const auto version = static_cast<std::uint8_t>(summary[0]);
  // Searches the list itself instead of calling readable_version, which would also accept a record
  // that is already current.
  if (std::find(kSummaryVersionsReadable.begin(), kSummaryVersionsReadable.end(), version) ==
      kSummaryVersionsReadable.end())
    return {};
  // Only a whole record that decodes: a compact record, or a damaged one,
  // is made anew from the message.
  if (static_cast<std::uint8_t>(summary[1]) & (kCompact | kTexts)) return {};
  if (!summary_texts(summary)) return {};
  std::string out(summary);
  // Replacing the first byte is enough only while the readable versions share layout and contents
  // with the current one; a version that differs in either must not be listed there.
  out[0] = static_cast<char>(kSummaryVersion);
  return out;
} catch (const std::exception& e) {
  MIRVAK_WARN("imap", "a summary could not be brought forward", {"error", e.what()});
  return {};
}

}  // namespace mirvak::imap
