// The keys an Email/query sort compares and their per-message record
// (query/sort_texts.hpp).

#include "jmap/query/sort_texts.hpp"

#include "core/bytes.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "jmap/email/project.hpp"

namespace mirvak::jmap::query {

namespace {

constexpr std::uint8_t kSentKnown = 1;
// The format byte, the flags byte and the 8-byte instant; the first text's length starts at offset
// 10.
constexpr std::size_t kFixed = 1 + 1 + 8;

void put_text(std::string& out, std::string_view text) {
  core::put_le32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Needs `at` to be no larger than the record's size, and keeps it so. Comparing against the bytes
// left, instead of adding n to `at`, means a huge stored length cannot wrap around. `into` points
// into the record and copies nothing.
bool get_text(std::string_view record, std::size_t& at, std::string_view& into) {
  if (record.size() - at < 4) return false;
  const std::size_t n = core::get_le32(record.substr(at, 4)).value_or(0);
  at += 4;
  if (record.size() - at < n) return false;
  into = record.substr(at, n);
  at += n;
  return true;
}

}  // namespace

std::string addresses_text(const std::optional<mime::AddressList>& list) {
  std::string out;
  if (!list) return out;
  for (const auto& a : list->flatten()) {
    if (!out.empty()) out += ' ';
    out += a.name.value_or("");
    out += ' ';
    out += a.email.value_or("");
  }
  return out;
}

// Looks after each newline for a second line end, either \n or \r\n, and includes it in the
// result. For "A: 1\r\n\r\nbody" the first newline is at 5, the blank line takes 6 and 7, and the
// first 8 bytes are returned.
std::string_view message_head(std::string_view raw) {
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t nl = raw.find('\n', at);
    if (nl == std::string_view::npos) break;
    const std::size_t next = nl + 1;
    if (next < raw.size() && raw[next] == '\n') return raw.substr(0, next + 1);
    if (next + 1 < raw.size() && raw[next] == '\r' && raw[next + 1] == '\n') return raw.substr(0, next + 2);
    at = next;
  }
  return raw;
}

// One prefix is cut per pass and the rest trimmed again: "Re: FWD:  Budget" becomes "FWD:
// Budget", then "Budget", then "budget". Each cut shortens the text, so the loop ends, and "fw:
// re:" ends up empty.
std::string subject_key(std::string_view subject) {
  std::string_view s = core::trim_white_space(subject);
  for (;;) {
    std::size_t cut = 0;
    if (s.size() >= 3 && core::iequals(s.substr(0, 3), "re:"))
      cut = 3;
    else if (s.size() > 3 && core::iequals(s.substr(0, 4), "fwd:"))
      cut = 4;
    else if (s.size() >= 3 && core::iequals(s.substr(0, 3), "fw:"))
      cut = 3;
    if (cut == 0) break;
    s = core::trim_white_space(s.substr(cut));
  }
  return core::to_lower_full(s);
}

SortKeys sort_keys_of(std::string_view stored) {
  SortKeys k;
  auto msg = email::parse_contained(message_head(stored));
  if (!msg) {
    k.subject = subject_key("");
    return k;
  }
  k.subject = subject_key(msg->subject().value_or(""));
  k.from = core::to_lower_full(addresses_text(msg->from()));
  k.to = core::to_lower_full(addresses_text(msg->to()));
  if (auto d = msg->date()) k.sent = d->to_utc_seconds();
  return k;
}

std::string encode_sort_texts(const SortKeys& keys) {
  std::string out;
  // The 12 covers the three 4-byte text lengths.
  out.reserve(kFixed + 12 + keys.subject.size() + keys.from.size() + keys.to.size());
  out.push_back(static_cast<char>(kSortTextsFormat));
  out.push_back(static_cast<char>(keys.sent ? kSentKnown : 0));
  core::put_le64(out, static_cast<std::uint64_t>(keys.sent.value_or(0)));
  put_text(out, keys.subject);
  put_text(out, keys.from);
  put_text(out, keys.to);
  return out;
}

// The texts must be read in the order they were encoded and must end exactly at the record's end,
// so both a cut record and trailing bytes are refused. The views borrow from `record`, which has
// to outlive them.
std::optional<SortKeysView> sort_texts_view(std::string_view record) {
  if (record.size() < kFixed || static_cast<std::uint8_t>(record[0]) != kSortTextsFormat) return std::nullopt;
  SortKeysView k;
  const auto flags = static_cast<std::uint8_t>(record[1]);
  // The flag, not the number, tells whether the instant is known, so a Date at exactly 0 seconds
  // stays distinct from no Date.
  if (flags & kSentKnown) k.sent = static_cast<std::int64_t>(core::get_le64(record.substr(2, 8)).value_or(0));
  std::size_t at = kFixed;
  if (!get_text(record, at, k.subject) || !get_text(record, at, k.from) || !get_text(record, at, k.to) ||
      at != record.size())
    return std::nullopt;
  return k;
}

std::optional<SortKeys> decode_sort_texts(std::string_view record) {
  auto v = sort_texts_view(record);
  if (!v) return std::nullopt;
  return SortKeys{std::string(v->subject), std::string(v->from), std::string(v->to), v->sent};
}

// An empty string stands for no record, both for oversized keys and for any exception, so a
// failure here does not reach the caller. The limit applies to the encoded record: its 22 bytes of
// fixed part and lengths leave 4074 for the three texts.
std::string MailSummarizer::sort_texts(std::string_view stored) const {
  try {
    std::string record = encode_sort_texts(sort_keys_of(stored));
    if (record.size() > kSortTextsMaxBytes) return {};
    return record;
  } catch (...) {
    return {};
  }
}

}  // namespace mirvak::jmap::query
