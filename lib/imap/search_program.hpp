// IMAP search programs: the tokeniser and parser that turn the text of a
// SEARCH, SORT or THREAD program into a tree of search keys, the RETURN
// options of ESEARCH, the charset word of SORT and THREAD, and the
// evaluation of a parsed program on one message.
//
// Everything here is pure text processing without input or output. Parsing
// refuses with a plain error text (no tag, no status word); the commands
// answer it with "BAD " in front. The work a program may cause is bounded:
// nesting at most 64 levels, at most kMaxSearchKeys keys in one program and
// at most kMaxTextKeys of them reading message text, so a hostile program
// is refused up front instead of being evaluated for minutes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/sequence_set.hpp"

namespace mirvak::store::fts {
class NeedleTerms;
}

namespace mirvak::mime {
class Message;
}  // namespace mirvak::mime

namespace mirvak::imap {

// Deepest nesting of NOT, OR and parentheses.
inline constexpr std::size_t kMaxSearchDepth = 64;
// Most keys in one program, every NOT, OR and parenthesised list counted.
inline constexpr std::size_t kMaxSearchKeys = 1000;
// Most keys in one program that read message text (header, BODY, TEXT).
inline constexpr std::size_t kMaxTextKeys = 64;

// The needle of a BODY or TEXT key analysed once, when the program is
// parsed, rather than for every message. It follows from the key's value,
// so any two compare equal.
struct PreparedNeedle {
  std::shared_ptr<const store::fts::NeedleTerms> terms;
  bool operator==(const PreparedNeedle&) const { return true; }
};

struct SKey {
  enum class Kind {
    All, Never, Seq, Uid, Flag, Larger, Smaller, Before, On, Since,
    SentBefore, SentOn, SentSince, Header, Body, Text, Modseq, Not, Or, And,
  };
  Kind kind = Kind::And;
  SeqSet set;               // Seq, Uid
  std::string name;         // Flag (as written), Header (lower-cased field name)
  std::string value;        // Header, Body, Text (lower-cased)
  std::uint64_t number = 0;  // Larger, Smaller, Modseq
  std::int64_t day = 0;     // date keys: days since 1970-01-01
  std::vector<SKey> sub;    // Not: one, Or: two, And: any number
  PreparedNeedle needle;    // Body, Text; made when absent

  bool operator==(const SKey&) const = default;
};

enum class ReturnOption { Min, Max, All, Count };

// Tokens of a program: "(" and ")", quoted strings (a leading '"' mark then
// the unescaped content) and atoms. None when a quoted string is not closed.
std::optional<std::vector<std::string>> search_tokens(std::string_view text);

// A token stream with one token of look-ahead, counting the keys parsed.
class SearchTokens {
 public:
  explicit SearchTokens(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  const std::string* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  std::optional<std::string> next() {
    if (pos_ >= tokens_.size()) return std::nullopt;
    return std::move(tokens_[pos_++]);
  }
  bool empty() const { return pos_ >= tokens_.size(); }
  std::size_t keys = 0;
  std::size_t text_keys = 0;

 private:
  std::vector<std::string> tokens_;
  std::size_t pos_ = 0;
};

// The argument text of the next token: a quoted token loses its mark.
std::optional<std::string> sarg(std::optional<std::string> token, std::string* error);

// One key (which may hold others); `count` stands for "*" in a sequence
// set, `highest_uid` for "*" in a UID set.
struct ParsedKey {
  std::optional<SKey> key;
  std::string error;
};
ParsedKey parse_search_key(SearchTokens& tokens, std::uint64_t count, std::uint64_t highest_uid,
                           std::size_t depth);
// A whole program as one And; refuses an empty program.
ParsedKey parse_search_program(std::string_view text, std::uint64_t count, std::uint64_t highest_uid);

// "d-Mon-yyyy" as a day number.
std::optional<std::int64_t> parse_search_date(std::string_view text);

// A leading "RETURN (...)" of SEARCH: the options (absent when there is no
// RETURN) and the rest of the text; or an error text.
struct SearchReturn {
  std::optional<std::vector<ReturnOption>> options;
  std::string rest;
  std::string error;  // non-empty on failure
};
SearchReturn parse_search_return(std::string_view text);

// SORT and THREAD: the charset word and the program after it, or an error.
struct CharsetSplit {
  std::string charset;
  std::string program;
  std::string error;  // non-empty on failure
};
CharsetSplit split_search_charset(std::string_view text);
// US-ASCII and UTF-8, in any case, quoted or not.
bool charset_supported(std::string_view charset);

// What evaluating a program needs: the message bytes (header, BODY, TEXT,
// SENT*), the bodies (BODY, TEXT), modification sequences (MODSEQ).
bool search_needs_raw(const SKey& key);
bool search_reads_body(const SKey& key);
bool search_uses_modseq(const SKey& key);
bool search_reads_flags(const SKey& key);  // keyword and system flag keys

// The index of the ")" closing the "(" at `open`, quoted strings skipped.
std::optional<std::size_t> matching_paren(std::string_view text, std::size_t open);

// The ESEARCH line (CRLF included) of a SEARCH with RETURN options: MIN,
// MAX and ALL only when something matched, COUNT always, MODSEQ when the
// program uses it and something matched. Defined with the commands.
std::string esearch_response(std::string_view tag, bool uid, const std::vector<ReturnOption>& options,
                             const std::vector<std::uint64_t>& results, bool uses_modseq, std::uint64_t modseq);

// ---------------------------------------------------------------------------
// Evaluation.

struct MessageSummary;

// A message's decoded header lines held in memory elsewhere (the key
// cache), each a 4-byte length in host byte order then the line as header
// keys see it, and its sent day. Only the fields whose keys it answers are
// there: the caller makes sure the program names no other.
struct PackedHeader {
  std::string_view lines;
  std::optional<std::int64_t> sent_day;
};

// One message as a search sees it. Header and SENT* keys read the bytes,
// or without them the summary (imap/summary.hpp) when there is one.
struct SearchMsg {
  std::optional<std::int64_t> internal_date;  // seconds since the epoch
  std::vector<std::string> flags;
  std::uint64_t seq = 0;
  std::uint64_t uid = 0;
  std::uint64_t size = 0;
  std::uint64_t modseq = 0;
  std::optional<std::string> raw;
  const MessageSummary* summary = nullptr;
  const PackedHeader* packed = nullptr;  // used without raw and summary

  // The day written in the first Date field (time and zone ignored).
  static std::optional<std::int64_t> sent_day(const std::optional<std::string>& raw);
};

// The header fields of a message's own header as header keys test them:
// "name: value" lines, name and decoded value lower-cased.
std::vector<std::string> search_header_lines(std::string_view raw);

// The text BODY and TEXT keys read of a parsed message, in pieces that each
// end with a line break: first its header lines as `search_header_lines`
// gives them, each ended by a line break, then an empty line (TEXT reads
// this piece, BODY does not); then the readable text of its body, decoded
// (transfer encoding, charset, HTML markup), lower-cased. What the
// full-text index holds of a message comes from these pieces.
std::vector<std::string> search_text_pieces(const mime::Message& msg);

// The first of those pieces alone: the header lines, each ended by a line
// break, then an empty line.
std::string search_header_piece(const mime::Message& msg);

// Whether `search_text_pieces` reads a body at all: a message without an
// empty line is all header.
bool search_reads_body(const mime::Message& msg);

// Whether the message satisfies the key.
bool eval_search(const SKey& key, const SearchMsg& msg);

// The same answer worked out the plain way, with nothing skipped: BODY and
// TEXT make every term of the message's text and look for the needle's
// among them. `eval_search` must always agree with it; tests compare them.
bool eval_search_reference(const SKey& key, const SearchMsg& msg);

// The terms every message matching `key` holds in the full-text index:
// the analysed terms of its BODY and TEXT needles, all of an AND's parts,
// those common to both branches of an OR, none under NOT. Empty when the
// program requires no term (the index cannot narrow it).
std::set<std::string> fts_required_terms(const SKey& key);

}  // namespace mirvak::imap
