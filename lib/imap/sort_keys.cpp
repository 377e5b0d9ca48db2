/*
 * Turns stored messages into the answers for SORT and THREAD. header_keys reduces a message's
 * header block to normalised, upper-cased texts and a date, so that later comparisons need no more
 * than byte and number order. For sorting, parse_criteria reads the client's sort program,
 * ordered_positions spreads the rows' keys into columns, and order_columns sorts positions that
 * order then uses to move the rows. For threading, ordered_subject or references groups row
 * indexes, numbers maps these to sequence numbers or UIDs, and render writes the response line.
 * Equal keys fall back to the sequence number, which REVERSE does not affect.
 */
#include "imap/sort_keys.hpp"
#include "imap/parse.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <unordered_map>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "mime/message.hpp"

namespace mirvak::imap {

namespace {


std::string_view skip_blanks(std::string_view s) { return core::trim_start(s, core::kBlank); }

// Bytes compare as unsigned, so UTF-8 texts order by code point. The result is cut to -1, 0 or 1,
// which lets compare() negate it for REVERSE.
int cmp_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares instead of subtracting, since a difference could overflow or wrap for unsigned types.
template <typename T>
int cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Returns a reference, never a temporary, because ordered_positions keeps views of these texts
// while it sorts. A row without keys yields the static empty string and so sorts before any
// non-empty text.
const std::string& key_text(const SortRow& r, SortKey k) {
  static const std::string empty;
  if (!r.keys) return empty;
  switch (k) {
    case SortKey::Cc: return r.keys->cc;
    case SortKey::From: return r.keys->from;
    case SortKey::Subject: return r.keys->subject;
    case SortKey::To: return r.keys->to;
    default: return empty;
  }
}

}  // namespace

namespace sort {

// Gives the criteria in the client's order, or (index 1) the error text. "(REVERSE DATE SUBJECT)"
// becomes DATE reversed, then SUBJECT ascending.
std::variant<std::vector<SortCriterion>, std::string> parse_criteria(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  // The parentheses are optional. The size test comes first because front() and back() need a
  // non-empty view.
  if (t.size() > 1 && t.front() == '(' && t.back() == ')') t = t.substr(1, t.size() - 2);
  std::vector<SortCriterion> out;
  bool reverse = false;
  for (auto w : core::split_white_space(t)) {
    std::string u = ascii_upper(w);
    if (u == "REVERSE") {
      // A second REVERSE in a row is refused rather than cancelling the first.
      if (reverse) return std::string("REVERSE must be followed by a sort key");
      reverse = true;
      continue;
    }
    static constexpr std::pair<std::string_view, SortKey> kKeys[] = {
        {"ARRIVAL", SortKey::Arrival}, {"CC", SortKey::Cc},   {"DATE", SortKey::Date},
        {"FROM", SortKey::From},       {"SIZE", SortKey::Size}, {"SUBJECT", SortKey::Subject},
        {"TO", SortKey::To},
    };
    std::optional<SortKey> key;
    for (auto [word, k] : kKeys)
      if (u == word) key = k;
    if (!key) return "unknown sort key " + std::string(w);
    // Checked before the push, so the list never grows past the limit however long the client's
    // text is.
    if (out.size() >= kMaxSortCriteria)
      return "at most " + std::to_string(kMaxSortCriteria) + " sort criteria";
    out.push_back({reverse, *key});
    // REVERSE covers just the one key after it. A flag still set when the words run out means the
    // key was missing.
    reverse = false;
  }
  if (reverse) return std::string("REVERSE must be followed by a sort key");
  if (out.empty()) return std::string("SORT needs at least one sort criterion");
  return out;
}

// Tells a caller whether arrival and size alone can decide the order. DATE counts as a header key,
// since header_keys reads it from the message.
bool criteria_need_headers(const std::vector<SortCriterion>& criteria) {
  return std::any_of(criteria.begin(), criteria.end(),
                     [](const SortCriterion& c) { return c.key != SortKey::Arrival && c.key != SortKey::Size; });
}

// Uppercases by Unicode's full mapping, in which one character may become several ("ß" gives
// "SS"). Pure ASCII, where the simple mapping gives the same answer, skips the round trip through
// UTF-16 and ICU.
std::string to_upper_full(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_upper(s);
  std::u16string wide;
  wide.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = core::decode_utf8_one(s.substr(i));
    char32_t cp = d.code_point;
    // Code points above U+FFFF need two UTF-16 units. U+1F600 less 0x10000 is 0xF600, whose upper
    // bits give 0xD83D and lower ten bits 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(cp));
    }
    i += d.length;
  }
  // Full uppercasing can turn one UTF-16 unit into as many as three, so this room suffices without
  // a sizing call first.
  std::u16string upper(wide.size() * 3 + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so keys do not depend on the host's language
  // settings (a Turkish locale would uppercase "i" differently).
  int32_t n = u_strToUpper(reinterpret_cast<UChar*>(upper.data()), static_cast<int32_t>(upper.size()),
                           reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "",
                           &status);
  // If ICU fails, the key still exists, with just its ASCII letters raised.
  if (U_FAILURE(status)) return ascii_upper(s);
  upper.resize(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(upper.size());
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char32_t cp = upper[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < upper.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (upper[i + 1] - 0xDC00);
      ++i;
    }
    core::append_utf8(out, cp);
  }
  return out;
}

// Strips one leading "[...]" and the blanks after it: "[list] Hi" gives "Hi". It gives none when
// the text does not start with a bracket, the bracket is never closed, or another "[" comes before
// the "]", as in "[a[b]]". An empty result means that the blob was the whole text.
std::optional<std::string_view> blob_prefix(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  auto hit = text.find_first_of("[]", 1);
  if (hit == std::string_view::npos || text[hit] == '[') return std::nullopt;
  return skip_blanks(text.substr(hit + 1));
}

// Reduces a subject to the text shared by a message and its replies and forwards. "Re: [list] Fwd:
// Hello (fwd)" loses its trailer, then "Re:", then "[list] Fwd:" together, and ends as "HELLO".
std::string base_subject(std::string_view subject) {
  // White space runs become one space; none at either end.
  std::string s;
  bool pending = false;
  for (std::size_t i = 0; i < subject.size();) {
    auto d = core::decode_utf8_one(subject.substr(i));
    if (d.valid && core::is_white_space(d.code_point)) {
      // A space is owed only once some text has been written, which drops leading white space. One
      // still owed at the end is never written, which drops the trailing run.
      pending = !s.empty();
    } else {
      if (pending) s.push_back(' ');
      pending = false;
      s.append(subject.substr(i, d.length));
    }
    i += d.length;
  }
  std::string_view t = s;
  // Each pass can open one "[fwd: ...]" wrapper, whose content then needs the same cleaning from
  // the start. The bound limits the work on deeply nested subjects; after the last pass the opened
  // content is kept as it is.
  for (int pass = 1; pass <= 16; ++pass) {
    // Trailer: white space and "(fwd)".
    for (;;) {
      t = core::trim_end(t, core::kBlank);
      if (t.size() >= 5 && core::istarts_with(t.substr(t.size() - 5), "(fwd)")) {
        t.remove_suffix(5);
        continue;
      }
      break;
    }
    // Leaders and blobs.
    for (;;) {
      // Removing a leader can expose a blob and the reverse, so both steps repeat until the length
      // stays the same. Nothing here lengthens t, so the loop ends.
      std::size_t before = t.size();
      for (;;) {
        t = skip_blanks(t);
        // Blobs are skipped on a copy, since they belong to a leader only if "re", "fw" or "fwd"
        // and a colon follow. Otherwise t keeps them for the single-blob rule below.
        std::string_view u = t;
        while (auto rest = blob_prefix(u)) u = *rest;
        std::size_t prefix = 0;
        // "fwd" must be tried before "fw": matching two letters of "Fwd:" would leave "d:", which
        // fails the colon test.
        if (core::istarts_with(u, "fwd")) prefix = 3;
        else if (core::istarts_with(u, "fw") || core::istarts_with(u, "re")) prefix = 2;
        if (prefix == 0) break;
        std::string_view v = skip_blanks(u.substr(prefix));
        // One blob may stand between the word and its colon, as in "Re[2]: Hello". Without a colon
        // the word is ordinary text, so "Report" stays whole.
        if (auto rest = blob_prefix(v)) v = *rest;
        if (v.empty() || v.front() != ':') break;
        t = v.substr(1);
      }
      // A blob with nothing after it is the subject itself and stays. This also keeps "[fwd: Hi]"
      // intact for the wrapper test below.
      if (auto rest = blob_prefix(t); rest && !rest->empty()) t = *rest;
      if (t.size() == before) break;
    }
    if (t.size() >= 6 && core::istarts_with(t, "[fwd:") && t.back() == ']') {
      // Drops the five characters of "[fwd:" and the closing bracket: "[fwd: Hi]" has 9
      // characters, and the 3 from offset 5 are " Hi".
      t = t.substr(5, t.size() - 6);
      if (pass < 16) continue;
    }
    break;
  }
  return to_upper_full(t);
}

// Takes the first group's name if it is not blank, else the part before the "@" of that group's
// first address. Anything missing gives an empty key, which sorts first.
std::string first_addr_mailbox(const std::optional<mime::AddressList>& list) {
  if (!list || list->groups.empty()) return {};
  const auto& g = list->groups.front();
  if (g.name) {
    auto name = core::trim_white_space(*g.name);
    if (!name.empty()) return to_upper_full(name);
  }
  if (g.addresses.empty() || !g.addresses.front().email) return {};
  std::string_view a = core::trim_white_space(*g.addresses.front().email);
  if (a.empty()) return {};
  // The last "@" separates the domain, since a quoted local part may hold one too.
  auto at = a.rfind('@');
  if (at != std::string_view::npos) a = a.substr(0, at);
  return to_upper_full(a);
}

HeaderKeys header_keys(std::string_view message) {
  // The header block ends at the first CRLF blank line, or failing that at a bare LF one. A
  // message with neither is treated as all header, and the cap below then bounds what is parsed.
  std::size_t end = message.find("\r\n\r\n");
  if (end != std::string_view::npos) end += 4;
  else if ((end = message.find("\n\n")) != std::string_view::npos) end += 2;
  else end = message.size();
  std::string_view head = message.substr(0, std::min(end, kHeaderBlockCap));
  try {
    auto parsed = mime::parse(head);
    if (parsed.parts().empty()) return {};
    HeaderKeys k;
    k.subject = base_subject(parsed.subject().value_or(""));
    k.from = first_addr_mailbox(parsed.from());
    k.to = first_addr_mailbox(parsed.to());
    k.cc = first_addr_mailbox(parsed.cc());
    if (auto d = parsed.date()) k.date = d->to_utc_seconds();
    return k;
  } catch (const std::exception& e) {
    // One message that the parser throws on must not fail the whole SORT, so it is counted, logged
    // and given empty keys.
    core::metrics::PARSER_PANICS.inc();
    MIRVAK_WARN("mirvak_imap::sort", "stored message panicked the MIME parser during SORT; sorting it with empty keys",
                {"bytes", std::to_string(message.size())}, {"error", e.what()});
    return {};
  }
}

// The order for a single criterion, without a tie-break: 0 means that the next criterion, or
// finally the sequence number, decides.
int compare(const SortRow& a, const SortRow& b, bool reverse, SortKey key) {
  int c = 0;
  switch (key) {
    case SortKey::Arrival: c = cmp(a.arrival, b.arrival); break;
    case SortKey::Date: c = cmp(a.sent_date(), b.sent_date()); break;
    case SortKey::Size: c = cmp(a.size, b.size); break;
    default: c = cmp_bytes(key_text(a, key), key_text(b, key)); break;
  }
  return reverse ? -c : c;
}

// Returns row positions in sorted order. Each column must hold one entry per element of seq, in
// the same row order.
std::vector<std::uint32_t> order_columns(const std::vector<SortColumn>& columns,
                                         const std::vector<std::uint64_t>& seq) {
  const std::size_t n = seq.size();
  if (columns.size() == 1 && !columns[0].text) {
    // One number (the usual SORT, and text keys given as ranks): the key,
    // the sequence number and the position sorted as plain triples, which
    // order exactly as the stable sort below does, in a fraction of its
    // time. The key is biased into an unsigned number that orders as the
    // signed one, and inverted for REVERSE.
    struct Triple {
      std::uint64_t key, seq;
      std::uint32_t at;
    };
    const auto& col = columns[0];
    std::vector<Triple> t(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Flipping the top bit makes unsigned order match signed order: -1 becomes
      // 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000.
      std::uint64_t k = static_cast<std::uint64_t>(col.number[i]) ^ (std::uint64_t{1} << 63);
      t[i] = Triple{col.reverse ? ~k : k, seq[i], static_cast<std::uint32_t>(i)};
    }
    std::sort(t.begin(), t.end(), [](const Triple& a, const Triple& b) {
      if (a.key != b.key) return a.key < b.key;
      // Only the key was inverted, so ties stay in ascending sequence order under REVERSE too. The
      // position comes last because std::sort is not stable.
      if (a.seq != b.seq) return a.seq < b.seq;
      return a.at < b.at;
    });
    std::vector<std::uint32_t> at(n);
    for (std::size_t i = 0; i < n; ++i) at[i] = t[i].at;
    return at;
  }
  // A text's first 8 bytes as a big-endian number (zeros after a shorter
  // text) order as the bytes do; only texts whose prefixes are equal are
  // compared whole.
  std::vector<std::vector<std::uint64_t>> prefix(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!columns[c].text) continue;
    prefix[c].resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view b = columns[c].bytes[i];
      std::uint64_t v = 0;
      // "AB" becomes 0x4142000000000000. The cast to unsigned char keeps bytes from 0x80 up from
      // being sign-extended over the rest of the number.
      for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | (k < b.size() ? static_cast<unsigned char>(b[k]) : 0u);
      prefix[c][i] = v;
    }
  }
  std::vector<std::uint32_t> at(n);
  for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(at.begin(), at.end(), [&](std::uint32_t x, std::uint32_t y) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto& col = columns[c];
      int r = 0;
      if (!col.text) {
        r = cmp(col.number[x], col.number[y]);
      } else {
        r = cmp(prefix[c][x], prefix[c][y]);
        // With equal prefixes, two texts of the same length up to 8 bytes are identical and need
        // no more work. Differing lengths do, because zero padding makes "A" and "A" followed by a
        // NUL byte look alike.
        if (r == 0 && (col.bytes[x].size() != col.bytes[y].size() || col.bytes[x].size() > 8))
          r = cmp_bytes(col.bytes[x], col.bytes[y]);
      }
      if (r != 0) return col.reverse ? r > 0 : r < 0;
    }
    return seq[x] < seq[y];
  });
  return at;
}

// The text columns view strings owned by the rows, so the rows must stay unchanged until the sort
// is done.
std::vector<std::uint32_t> ordered_positions(const std::vector<SortRow>& rows,
                                             const std::vector<SortCriterion>& criteria) {
  // Each criterion's key of every row is taken once into a column (numbers,
  // or views of the key texts), and positions are sorted on the columns:
  // the comparisons read small contiguous arrays, not the rows. The order
  // is compare()'s.
  const std::size_t n = rows.size();
  std::vector<SortColumn> columns(criteria.size());
  for (std::size_t c = 0; c < criteria.size(); ++c) {
    auto& col = columns[c];
    col.reverse = criteria[c].reverse;
    const SortKey key = criteria[c].key;
    col.text = key_is_text(key);
    if (col.text) {
      col.bytes.reserve(n);
      for (const auto& r : rows) col.bytes.push_back(key_text(r, key));
    } else {
      col.number.reserve(n);
      for (const auto& r : rows) {
        switch (key) {
          case SortKey::Arrival: col.number.push_back(r.arrival); break;
          case SortKey::Date: col.number.push_back(r.sent_date()); break;
          default: col.number.push_back(size_key(r.size)); break;
        }
      }
    }
  }
  std::vector<std::uint64_t> seq(n);
  for (std::size_t i = 0; i < n; ++i) seq[i] = rows[i].seq;
  return order_columns(columns, seq);
}

void order(std::vector<SortRow>& rows, const std::vector<SortCriterion>& criteria) {
  const auto at = ordered_positions(rows, criteria);
  std::vector<SortRow> sorted;
  sorted.reserve(rows.size());
  // Each position occurs once in the result, so no row is moved from twice.
  for (auto i : at) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace sort

namespace thread {

std::optional<ThreadAlg> parse(std::string_view word) {
  std::string u = ascii_upper(core::trim_white_space(word));
  if (u == "ORDEREDSUBJECT") return ThreadAlg::OrderedSubject;
  if (u == "REFERENCES") return ThreadAlg::References;
  return std::nullopt;
}

namespace {
// Rows without keys share the empty subject, so ordered_subject puts them in one thread with
// messages whose subject is empty.
const std::string& subject_of(const SortRow& r) {
  static const std::string empty;
  return r.keys ? r.keys->subject : empty;
}
bool by_date_then_seq(const SortRow& a, const SortRow& b) {
  if (a.sent_date() != b.sent_date()) return a.sent_date() < b.sent_date();
  return a.seq < b.seq;
}
// Orders threads by their first message, so each thread must be non-empty and already sorted
// within itself.
void sort_threads(const std::vector<SortRow>& rows, Threads& threads) {
  std::stable_sort(threads.begin(), threads.end(), [&](const auto& x, const auto& y) {
    return by_date_then_seq(rows[x.front()], rows[y.front()]);
  });
}
}  // namespace

// Sorting by subject first makes equal subjects adjacent, so comparing with the last thread is
// enough to group them. Subjects B, A, B with dates 3, 5, 1 give the index threads {1} and {2, 0};
// ordering by first date then puts {2, 0} ahead.
Threads ordered_subject(const std::vector<SortRow>& rows) {
  std::vector<std::size_t> idx(rows.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    int c = subject_of(rows[a]).compare(subject_of(rows[b]));
    if (c != 0) return c < 0;
    return by_date_then_seq(rows[a], rows[b]);
  });
  Threads threads;
  for (auto i : idx) {
    if (!threads.empty() && subject_of(rows[threads.back().front()]) == subject_of(rows[i]))
      threads.back().push_back(i);
    else
      threads.push_back({i});
  }
  sort_threads(rows, threads);
  return threads;
}

Threads references(const std::vector<SortRow>& rows) {
  std::unordered_map<std::string, std::size_t> group_of;
  Threads threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row without a thread value gets a key from its UID. The leading NUL keeps that key apart
    // from a thread value that happens to be the same digits.
    std::string key = rows[i].thread ? *rows[i].thread : std::string(1, '\0') + std::to_string(rows[i].uid);
    // The size before insertion is the index the new thread will get, so the map and the vector
    // stay in step only if a thread is appended for each fresh key.
    auto [it, fresh] = group_of.emplace(std::move(key), threads.size());
    if (fresh) threads.emplace_back();
    threads[it->second].push_back(i);
  }
  // Must come before sort_threads, which takes the front of each thread as its earliest message.
  for (auto& t : threads)
    if (t.size() > 1)
      std::stable_sort(t.begin(), t.end(), [&](std::size_t a, std::size_t b) { return by_date_then_seq(rows[a], rows[b]); });
  sort_threads(rows, threads);
  return threads;
}

// Indexes beyond the rows are dropped. A thread may become empty that way, and render skips it.
std::vector<std::vector<std::uint64_t>> numbers(const std::vector<SortRow>& rows, const Threads& threads, bool uid) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& t : threads) {
    std::vector<std::uint64_t> n;
    for (auto i : t)
      if (i < rows.size()) n.push_back(uid ? rows[i].uid : rows[i].seq);
    out.push_back(std::move(n));
  }
  return out;
}

// Writes a flat tree, with later messages as siblings under the first: {3} gives "(3)", {3, 6}
// gives "(3 6)" and {3, 6, 9} gives "(3 (6)(9))".
std::string render(const std::vector<std::vector<std::uint64_t>>& threads) {
  std::string line = "* THREAD";
  bool any = std::any_of(threads.begin(), threads.end(), [](const auto& t) { return !t.empty(); });
  // The space belongs to the thread list, so a result without messages is exactly "* THREAD" and
  // CRLF.
  if (any) line += ' ';
  for (const auto& t : threads) {
    if (t.empty()) continue;
    line += '(' + std::to_string(t[0]);
    if (t.size() == 2) {
      line += ' ' + std::to_string(t[1]);
    } else if (t.size() > 2) {
      line += ' ';
      for (std::size_t i = 1; i < t.size(); ++i) line += '(' + std::to_string(t[i]) + ')';
    }
    line += ')';
  }
  line += "\r\n";
  return line;
}

}  // namespace thread

}  // namespace mirvak::imap
