/*
 * Runs a parsed script against one message and turns the state it leaves into an Outcome.
 * eval_with sets up one EvalState and hands it to run_actions, which walks the actions in order
 * and calls itself for if branches and, through run_include, for included scripts. Conditions go
 * to eval_test, which gathers strings from the message and has match_views compare them with the
 * keys. Failure is a flag: a step sets st.failed, later steps return early, and eval_with then
 * drops what was collected and files to INBOX. Glob and expansion budgets live in the same state,
 * so they span included scripts too.
 */
#include "sieve/eval.hpp"

#include "core/text.hpp"
#include "sieve/dates.hpp"

#include "core/unicode.hpp"
#include "mime/header.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

namespace mirvak::sieve {

namespace {

using vars::Template;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// -1, 0, 1: a before, equal to, after b.
int numeric_order(std::string_view a, std::string_view b) {
  const auto x = numeric_prefix(a);
  const auto y = numeric_prefix(b);
  // Two non-numbers are equal, so "abc" matches "xyz" under the numeric comparator. This must come
  // before the one-sided cases, which assume that the other string is a number.
  if (!x && !y) return 0;
  if (!x) return 1;  // not a number: infinity
  if (!y) return -1;
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

bool relation_holds(RelOp r, int order) {
  switch (r) {
    case RelOp::Gt: return order > 0;
    case RelOp::Ge: return order >= 0;
    case RelOp::Lt: return order < 0;
    case RelOp::Le: return order <= 0;
    case RelOp::Eq: return order == 0;
    case RelOp::Ne: return order != 0;
  }
  return false;
}

// Decodes s into code points and the byte offset where each starts (plus the end).
void decode(std::string_view s, std::vector<char32_t>& cps, std::vector<std::size_t>& offsets) {
  // Afterwards offsets has one entry more than cps: a two-byte character followed by "t" gives
  // offsets 0, 2, 3.
  cps.clear();
  offsets.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = core::decode_utf8_one(s.substr(i));
    cps.push_back(d.code_point);
    offsets.push_back(i);
    i += d.length;
  }
  // The end offset lets a span that reaches the last character be cut at offsets[start + length]
  // without a special case.
  offsets.push_back(s.size());
}

// Substring search in time linear in both texts (glibc's memmem is the
// two-way algorithm), so long keys against long bodies do not cost their product.
bool contains_text(std::string_view value, std::string_view key) {
  // An empty key is found in an empty value as well, so :contains "" holds as soon as there is a
  // value.
  if (key.empty()) return true;
  return ::memmem(value.data(), value.size(), key.data(), key.size()) != nullptr;
}

// One glob match with the run's budget: at most kGlobStepLimit steps, and
// no more than the run has left. Reading the key and the value is charged to
// the run's budget too (a byte a step), so many cheap matches against long
// values also come to an end.
bool budgeted_glob(EvalState& st, std::string_view key, std::string_view value,
                   std::string_view original, std::vector<std::string>* captures) {
  const std::uint64_t reading = key.size() + value.size();
  // The budget is zeroed here rather than left as it was, so later and shorter matches in the run
  // fail too.
  if (st.glob_budget <= reading) {
    st.glob_budget = 0;
    return false;
  }
  st.glob_budget -= reading;
  // glob_match counts limit down in place, so start - limit is what the match spent. As limit is
  // capped by the budget, the subtraction below cannot wrap.
  std::uint64_t limit = std::min(kGlobStepLimit, st.glob_budget);
  const std::uint64_t start = limit;
  const bool ok = glob_match(compile_glob(key), value, limit, original, captures);
  st.glob_budget -= start - limit;
  return ok;
}

// Expects value and key already folded by the caller. Matches takes no captures here, because
// match_views has its own loop for scripts that use match variables.
bool pair_matches(MatchType type, RelOp relation, Comparator comparator, std::string_view value,
                  std::string_view key, EvalState& st) {
  switch (type) {
    case MatchType::Is:
      if (comparator == Comparator::AsciiNumeric) return numeric_order(value, key) == 0;
      return value == key;
    case MatchType::Contains: return contains_text(value, key);
    case MatchType::Matches: return budgeted_glob(st, key, value, value, nullptr);
    case MatchType::Value: {
      int order;
      if (comparator == Comparator::AsciiNumeric) {
        order = numeric_order(value, key);
      } else {
        // Plain byte order, in which a prefix sorts first: "ab" is less than "abc". The result is
        // brought to the same -1, 0 or 1 that numeric_order gives.
        const int c = value.compare(key);
        order = c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      return relation_holds(relation, order);
    }
    // A count concerns the number of values, not a pair, and match_views answers it before it gets
    // here.
    case MatchType::Count: return false;
  }
  return false;
}

// written is the offset found in the date field. Local means UTC here, so "11:30 +0200" reads as
// 09:30 for Local and as 11:30 for Original.
std::int64_t zone_offset_for(const ZoneSpec& z, std::int64_t written) {
  switch (z.kind) {
    case ZoneSpec::Kind::Offset: return z.offset;
    case ZoneSpec::Kind::Original: return written;
    case ZoneSpec::Kind::Local: return 0;
  }
  return 0;
}

// A template expanded, the bytes of computed expansions counted against the
// run's budget; past it the run fails (a script whose expansions outgrow any
// real use) and nothing more is expanded.
std::string expand_in(const Template& t, EvalState& st) {
  // A literal costs nothing from the budget and is returned even after a failure, so callers must
  // look at st.failed and not at the string.
  if (t.literal) return *t.literal;
  if (st.failed) return {};
  std::string out = t.expand(st.vars);
  if (out.size() > st.expansion_budget) {
    st.expansion_budget = 0;
    st.failed = true;
    return {};
  }
  st.expansion_budget -= out.size();
  return out;
}

std::vector<std::string> expand_all(const std::vector<Template>& list, EvalState& st) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& t : list) {
    out.push_back(expand_in(t, st));
    // The partial list is dropped, so a caller that does not look at st.failed finds nothing to
    // match.
    if (st.failed) return {};
  }
  return out;
}

// Runs the named script on the same EvalState, so variables, flags and filings carry over both
// ways. The order of the checks decides the result: ":optional" excuses a computed, invalid or
// missing name, but not a loop, a repeat without ":once" or an exceeded limit.
void run_include(const Action& a, const MessageCtx& msg, EvalState& st, const Includes& includes) {
  if (!a.target.literal) {
    // A computed name is treated like a missing script.
    if (!a.optional) st.failed = true;
    return;
  }
  const std::string& name = *a.target.literal;
  if (!validate_script_name(name)) {
    if (!a.optional) st.failed = true;
    return;
  }
  // The location is part of the identity: a personal "main" and a global "main" are two scripts.
  const auto key = std::make_pair(a.global, name);
  // A script that includes itself, directly or through others, is an error
  // even with ":once" (RFC 6609 forbids recursive inclusion).
  if (std::find(st.running.begin(), st.running.end(), key) != st.running.end()) {
    st.failed = true;
    return;
  }
  // This comes after the loop check because a running include is in included as well. The other
  // way round, ":once" would quietly skip a loop.
  if (st.included.count(key)) {
    if (!a.once) st.failed = true;
    return;
  }
  // include_depth counts the includes now open, so a third level below the main script runs and a
  // fourth fails. included holds distinct scripts, so the seventeenth one fails.
  if (st.include_depth >= kMaxIncludeDepth || st.included.size() >= kMaxIncludes) {
    st.failed = true;
    return;
  }
  const auto& set = a.global ? includes.global : includes.personal;
  const auto it = set.find(name);
  if (it == set.end()) {
    if (!a.optional) st.failed = true;
    return;
  }
  // Recorded before the run so that a nested include of the same script is noticed. The entry in
  // running is removed afterwards, while the one in included stays to catch repeats.
  st.included.insert(key);
  st.running.push_back(key);
  ++st.include_depth;
  run_actions(it->second.actions, msg, st, includes);
  --st.include_depth;
  st.running.pop_back();
  // A return ends just the included script. stopped and failed stay set and so end the including
  // scripts too.
  st.returning = false;
}

}  // namespace

void Includes::insert(std::string name, bool is_global, Script script) {
  auto& set = is_global ? global : personal;
  // A second insert under the same name and location replaces the earlier script.
  set.insert_or_assign(std::move(name), std::move(script));
}

std::string fold(Comparator c, std::string_view s) {
  if (c != Comparator::AsciiCasemap) return std::string(s);
  return vars::ascii_lower(s);
}

std::optional<std::uint64_t> numeric_prefix(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // The bound is checked before multiplying, so nothing wraps. With v = 1844674407370955161, the
    // digit 5 still gives the exact maximum 18446744073709551615, while the digit 6 saturates to
    // it. Further digits leave a saturated value as it is.
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
    ++i;
  }
  // No digits is not the same as 0: numeric_order treats it as infinity, and a count compares with
  // it likewise.
  if (i == 0) return std::nullopt;
  return v;
}

std::optional<std::string> address_part(std::string_view address, AddressPart part) {
  // The last "@" splits the address: "a+b@x@y" has the local part "a+b@x" and the domain "y".
  // Without an "@" the whole text is the local part.
  const std::size_t at = address.rfind('@');
  const std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  switch (part) {
    case AddressPart::All: return std::string(address);
    case AddressPart::LocalPart: return std::string(local);
    case AddressPart::Domain:
      return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
    case AddressPart::User: return std::string(local.substr(0, local.find('+')));
    case AddressPart::Detail: {
      const std::size_t plus = local.find('+');
      // An absent detail is nothing rather than an empty string: "ken@x" adds no value to compare
      // or count, while "ken+@x" adds "".
      if (plus == std::string_view::npos) return std::nullopt;
      return std::string(local.substr(plus + 1));
    }
  }
  return std::nullopt;
}

// Works on code points, so "?" stands for one character whatever its byte length. An escaped "\*"
// yields the ordinary code point of "*", which cannot be confused with the wildcard values above
// the Unicode range.
std::vector<char32_t> compile_glob(std::string_view key) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < key.size()) {
    const auto d = core::decode_utf8_one(key.substr(i));
    i += d.length;
    if (d.code_point == '*') {
      out.push_back(kGlobStar);
    } else if (d.code_point == '?') {
      out.push_back(kGlobOne);
    } else if (d.code_point == '\\' && i < key.size()) {
      // A backslash that ends the key has nothing to escape and is handled by the last branch, so
      // it matches itself.
      const auto e = core::decode_utf8_one(key.substr(i));
      i += e.length;
      out.push_back(e.code_point);
    } else {
      out.push_back(d.code_point);
    }
  }
  return out;
}

// On a mismatch the latest star takes one more character and matching resumes right after it.
// Earlier stars keep their shortest fit, which is enough because the latest one can absorb the
// rest: "*-*" on "A-B-C" captures "A" and "B-C". captures is written on success alone.
bool glob_match(const std::vector<char32_t>& pattern, std::string_view value,
                std::uint64_t& steps_left, std::string_view original,
                std::vector<std::string>* captures) {
  // Every character of the value takes at least one step to consume, so a
  // value longer than the steps left cannot match (and spends them all).
  if (value.size() > steps_left) {
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, so a value too long to match is
    // refused before it is decoded.
    for (unsigned char c : value) chars += (c & 0xC0) != 0x80;
    if (chars > steps_left) {
      steps_left = 0;
      return false;
    }
  }
  std::vector<char32_t> val;
  std::vector<std::size_t> offs;
  decode(value, val, offs);
  const std::size_t m = pattern.size(), n = val.size();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Capture spans (in characters) per pattern position of a wildcard.
  std::vector<std::size_t> cap_start, cap_len;
  if (captures) {
    cap_start.assign(m, 0);
    cap_len.assign(m, 0);
  }
  std::size_t p = 0, v = 0, star_p = kNone, star_v = 0;
  while (true) {
    // The value is used up. Stars still left match nothing. Any other pattern element left is a
    // final failure, since a longer star would leave even fewer characters for it.
    if (v == n) {
      while (p < m && pattern[p] == kGlobStar) {
        if (captures) {
          cap_start[p] = n;
          cap_len[p] = 0;
        }
        ++p;
      }
      if (p != m) return false;
      break;
    }
    // Running out of steps is a plain "no match". The end of the value is tested first, so a match
    // that finishes with its last step still succeeds.
    if (steps_left == 0) return false;
    --steps_left;
    if (p < m && pattern[p] == kGlobStar) {
      star_p = p;
      star_v = v;
      if (captures) {
        cap_start[p] = v;
        cap_len[p] = 0;
      }
      ++p;
      continue;
    }
    if (p < m && (pattern[p] == kGlobOne || pattern[p] == val[v])) {
      if (captures && pattern[p] == kGlobOne) {
        cap_start[p] = v;
        cap_len[p] = 1;
      }
      ++p;
      ++v;
      continue;
    }
    if (star_p != kNone) {
      ++star_v;
      if (captures) cap_len[star_p] = star_v - cap_start[star_p];
      v = star_v;
      p = star_p + 1;
      continue;
    }
    return false;
  }
  if (captures) {
    captures->clear();
    captures->emplace_back(original);
    for (std::size_t i = 0; i < m; ++i) {
      if (pattern[i] != kGlobStar && pattern[i] != kGlobOne) continue;
      // The offsets were measured in value and are applied to original, so both need the same byte
      // layout, which ASCII folding preserves.
      const std::size_t b = offs[cap_start[i]];
      const std::size_t e = offs[cap_start[i] + cap_len[i]];
      captures->emplace_back(original.substr(b, e - b));
    }
  }
  return true;
}

namespace {

using Views = std::vector<std::string_view>;

// s under the comparator's fold; a copy is made only when the fold changes it.
std::string_view fold_into(Comparator c, std::string_view s, std::string& buf) {
  // The result points into s or into buf. Both must outlive it, and reusing buf ends the earlier
  // view.
  if (c != Comparator::AsciiCasemap ||
      std::none_of(s.begin(), s.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
    return s;
  buf = vars::ascii_lower(s);
  return buf;
}

// One matching pair of value and key is enough. Keys are expanded and folded once, before the
// values are walked.
bool match_views(MatchType type, RelOp relation, Comparator comparator, const Views& values,
                 const std::vector<Template>& keys, EvalState& st) {
  const std::vector<std::string> expanded = expand_all(keys, st);
  if (type == MatchType::Count) {
    const std::uint64_t n = values.size();
    for (const auto& key : expanded) {
      const auto k = numeric_prefix(key);
      if (!k) {
        // A key that is not a number counts as infinity: every count is less than it and different
        // from it, and none reaches it.
        if (relation == RelOp::Lt || relation == RelOp::Le || relation == RelOp::Ne) return true;
        continue;
      }
      if (relation_holds(relation, n < *k ? -1 : (n > *k ? 1 : 0))) return true;
    }
    return false;
  }
  // Sized in advance because folded_keys holds views into these strings. Growing the vector could
  // move short strings and leave the views dangling.
  std::vector<std::string> key_bufs(expanded.size());
  Views folded_keys;
  folded_keys.reserve(expanded.size());
  for (std::size_t i = 0; i < expanded.size(); ++i)
    folded_keys.push_back(fold_into(comparator, expanded[i], key_bufs[i]));
  std::string value_buf;
  if (type == MatchType::Matches && st.vars.uses_match_vars) {
    std::vector<std::string> captures;
    // Values are the outer loop, so the captures come from the first value that matches, with the
    // first key that fits it.
    for (const std::string_view value : values) {
      const std::string_view fv = fold_into(comparator, value, value_buf);
      for (const std::string_view key : folded_keys) {
        if (budgeted_glob(st, key, fv, value, &captures)) {
          st.vars.matches = std::move(captures);
          return true;
        }
      }
    }
    return false;
  }
  for (const std::string_view value : values) {
    const std::string_view fv = fold_into(comparator, value, value_buf);
    for (const std::string_view key : folded_keys)
      if (pair_matches(type, relation, comparator, fv, key, st)) return true;
  }
  return false;
}

Views views_of(const std::vector<std::string>& list) { return Views(list.begin(), list.end()); }

// Header text as tests compare it: RFC 2047 encoded words decoded to UTF-8
// (RFC 5228 section 2.7.2). Text without "=?" holds none and is kept as is.
bool has_encoded_word(std::string_view s) { return s.find("=?") != std::string_view::npos; }
std::string decoded_text(std::string s) {
  if (!has_encoded_word(s)) return s;
  return mime::decode_encoded_words(s);
}

}  // namespace

bool match_values(MatchType type, RelOp relation, Comparator comparator,
                  const std::vector<std::string>& values, const std::vector<Template>& keys,
                  EvalState& st) {
  return match_views(type, relation, comparator, views_of(values), keys, st);
}

bool eval_test(const Test& t, const MessageCtx& msg, EvalState& st) {
  using K = Test::Kind;
  if (st.failed) return false;
  const MatchArgs& ma = t.match;
  auto match = [&](const Views& values) {
    return match_views(ma.match_type, ma.relation, ma.comparator, values, t.keys, st);
  };
  auto match_owned = [&](const std::vector<std::string>& values) { return match(views_of(values)); };
  switch (t.kind) {
    case K::True: return true;
    case K::False: return false;
    // A failure inside becomes true here. That has no effect, since run_actions looks at st.failed
    // before it carries out an action.
    case K::Not: return !eval_test(t.tests.front(), msg, st);
    // The tests after the first hit are not evaluated, and scripts can observe this: a skipped
    // ":matches" sets no match variables.
    case K::AnyOf:
      for (const auto& inner : t.tests)
        if (eval_test(inner, msg, st)) return true;
      return false;
    case K::AllOf:
      for (const auto& inner : t.tests)
        if (!eval_test(inner, msg, st)) return false;
      return true;
    case K::Header: {
      Views values;
      std::deque<std::string> decoded;  // stable storage for the decoded values
      for (const auto& name : t.names)
        for (auto v : msg.header_values(name)) {
          if (has_encoded_word(v)) {
            // A deque keeps its elements in place on push_back, so the views already in values
            // stay valid. A vector could move them.
            decoded.push_back(mime::decode_encoded_words(v));
            v = decoded.back();
          }
          values.push_back(v);
        }
      return match(values);
    }
    case K::Address: {
      // There is one value per address, not per field, and absent parts are left out. Encoded
      // words are decoded after the cut, so an "@" or "+" they stand for does not move it.
      std::vector<std::string> values;
      for (const auto& name : t.names)
        for (auto field : msg.header_values(name))
          for (auto item : split_addresses(field))
            if (auto part = address_part(extract_address(item), ma.address_part))
              values.push_back(decoded_text(std::move(*part)));
      return match_owned(values);
    }
    case K::Envelope: {
      std::vector<std::string> values;
      for (EnvelopePart p : t.parts)
        if (auto part = address_part(p == EnvelopePart::From ? msg.envelope_sender
                                                             : msg.envelope_recipient,
                                     ma.address_part))
          values.push_back(decoded_text(std::move(*part)));
      return match_owned(values);
    }
    case K::Exists:
      return std::all_of(t.names.begin(), t.names.end(),
                         [&](const std::string& n) { return msg.has_header(n); });
    case K::Date: {
      std::vector<std::string> values;
      // A field that does not parse as a date adds no value, so its count is 0.
      for (auto field : msg.header_values(t.header))
        if (auto d = parse_date_header(field))
          values.push_back(date_part_value(
              date_fields(d->first, zone_offset_for(t.zone, d->second)), t.date_part));
      return match_owned(values);
    }
    case K::CurrentDate: {
      const std::int64_t off = t.zone.kind == ZoneSpec::Kind::Offset ? t.zone.offset : 0;
      return match_owned({date_part_value(date_fields(msg.now, off), t.date_part)});
    }
    case K::Body: {
      if (t.transform.kind == BodyTransform::Kind::Raw) return match({msg.body});
      // Without decoded text there is no value at all, so even :contains "" is false.
      if (!msg.text) return false;
      return match({*msg.text});
    }
    case K::HasFlag:
      if (t.keys.empty()) return false;
      return match_owned(st.flags);
    case K::StringTest: return match_owned(expand_all(t.sources, st));
    // Both size tests are strict: a message of exactly the limit is neither over nor under.
    case K::SizeOver: return msg.size > t.limit;
    case K::SizeUnder: return msg.size < t.limit;
  }
  return false;
}

void EvalState::file_flags(const std::optional<std::vector<std::string>>& explicit_flags) {
  // An explicit list takes the place of the internal flags for this filing, but the result is one
  // union for the whole run: addflag "x", fileinto :flags "y z", then a plain fileinto give y, z,
  // x.
  const std::vector<std::string>& add = explicit_flags ? *explicit_flags : flags;
  if (!filed_flags) filed_flags.emplace();
  for (const auto& f : add)
    if (!contains(*filed_flags, f)) filed_flags->push_back(f);
}

void run_actions(const std::vector<Action>& actions, const MessageCtx& msg, EvalState& st,
                 const Includes& includes) {
  using K = Action::Kind;
  for (const Action& a : actions) {
    // Tested before each action, so a flag raised in a nested list also ends the enclosing lists
    // as the calls return.
    if (st.stopped || st.failed || st.returning) return;
    switch (a.kind) {
      case K::FileInto: {
        std::string mailbox = expand_in(a.target, st);
        if (st.failed) return;
        if (!a.target.literal && !validate_mailbox(mailbox)) {
          st.failed = true;
          return;
        }
        // Filing twice into one mailbox makes one copy, but the flags of the second filing are
        // still merged.
        if (!contains(st.mailboxes, mailbox)) st.mailboxes.push_back(std::move(mailbox));
        st.file_flags(a.file_flags);
        st.keep_cancelled = true;
        break;
      }
      case K::Keep:
        if (!contains(st.mailboxes, "INBOX")) st.mailboxes.emplace_back("INBOX");
        st.file_flags(a.file_flags);
        st.keep_cancelled = true;
        break;
      case K::Flags:
        switch (a.op) {
          case FlagOp::SetFlag: st.flags = a.flags; break;
          case FlagOp::AddFlag:
            for (const auto& f : a.flags)
              if (!contains(st.flags, f)) st.flags.push_back(f);
            break;
          case FlagOp::RemoveFlag:
            std::erase_if(st.flags, [&](const std::string& f) { return contains(a.flags, f); });
            break;
        }
        break;
      case K::Redirect: {
        std::string address = expand_in(a.target, st);
        if (st.failed) return;
        if (!a.target.literal && !validate_redirect_address(address)) {
          st.failed = true;
          return;
        }
        // Looking for a duplicate before the limit makes repeats free: nine distinct addresses
        // fail the run, the same address nine times does not.
        if (!contains(st.redirects, address)) {
          if (st.redirects.size() >= kMaxRedirects) {
            st.failed = true;
            return;
          }
          st.redirects.push_back(std::move(address));
        }
        st.keep_cancelled = true;
        break;
      }
      case K::Set: {
        std::string value = vars::apply_modifiers(a.modifiers, expand_in(a.target, st));
        if (st.failed) return;
        if (!st.vars.set(a.name, std::move(value))) {
          st.failed = true;
          return;
        }
        break;
      }
      case K::Vacation:
        // The first vacation wins. It leaves keep_cancelled alone, so the message is still kept.
        if (!st.vacation) st.vacation = a.vacation;
        break;
      case K::Discard:
        // Nothing collected is removed, so "discard; keep;" still files into INBOX.
        st.discard = true;
        st.keep_cancelled = true;
        break;
      case K::Stop: st.stopped = true; break;
      // In the main script nothing clears this, so it ends the run.
      case K::Return: st.returning = true; break;
      case K::If: {
        const std::vector<Action>* chosen = &a.else_actions;
        for (const auto& b : a.branches) {
          if (eval_test(b.test, msg, st)) {
            chosen = &b.actions;
            break;
          }
        }
        run_actions(*chosen, msg, st, includes);
        break;
      }
      case K::Include: run_include(a, msg, st, includes); break;
      case K::Global:
        for (const auto& name : a.names) {
          std::string value(st.vars.get(name));
          if (!st.vars.set("global." + name, std::move(value))) {
            st.failed = true;
            return;
          }
        }
        break;
      case K::Require: break;
    }
  }
}

Outcome eval_with(const Script& script, const MessageCtx& msg, const Includes& includes) {
  EvalState st;
  st.vars.uses_match_vars = script.uses_match_vars;
  // The active script goes into running but not into included: including it is a loop, yet it does
  // not use up one of the includes.
  if (!includes.active.empty()) st.running.emplace_back(false, includes.active);
  run_actions(script.actions, msg, st, includes);
  // The variables keep a failure flag of their own, which has to be merged before the outcome is
  // chosen.
  if (st.vars.failed) st.failed = true;
  Outcome out;
  // An implicit keep still carries the flags and the vacation, while an error drops both.
  if (st.failed || !st.keep_cancelled) {
    out.mailboxes = {"INBOX"};
    if (!st.failed) {
      out.flags = st.flags;
      out.vacation = st.vacation;
    }
    return out;
  }
  out.mailboxes = std::move(st.mailboxes);
  out.redirects = std::move(st.redirects);
  // These are the flags gathered at filing time, so an addflag after the last filing changes
  // nothing, and a run that merely redirects has none.
  out.flags = st.filed_flags.value_or(std::vector<std::string>{});
  out.vacation = std::move(st.vacation);
  out.discarded = st.discard && out.mailboxes.empty() && out.redirects.empty();
  out.explicit_ = true;
  return out;
}

Outcome eval(const Script& script, const MessageCtx& msg) { return eval_with(script, msg, {}); }

std::optional<std::string_view> Vacation::suppressed(const MessageCtx& msg) {
  if (core::trim_white_space(msg.envelope_sender).empty()) return "null envelope sender (a bounce)";
  // The first field alone is read. The prefix test accepts "No (manually)", and an empty value
  // counts as automatic.
  if (auto v = msg.first_header("auto-submitted")) {
    const std::string l = vars::ascii_lower(core::trim_white_space(*v));
    if (!l.starts_with("no")) return "Auto-Submitted (another automaton)";
  }
  if (auto v = msg.first_header("precedence")) {
    const std::string l = vars::ascii_lower(core::trim_white_space(*v));
    if (l.starts_with("bulk") || l.starts_with("list") || l.starts_with("junk"))
      return "bulk/list/junk precedence";
  }
  for (std::string_view name : {"list-id", "list-post", "list-unsubscribe", "list-help", "mailing-list"})
    if (msg.has_header(name)) return "mailing-list headers";
  return std::nullopt;
}

bool Vacation::addressed_to_me(const MessageCtx& msg, std::string_view address) const {
  std::vector<std::string> own;
  own.push_back(vars::ascii_lower(address));
  for (const auto& a : addresses) own.push_back(vars::ascii_lower(a));
  // Whole addresses only: "me@example.com" does not answer to
  // "notme@example.com" or "me@example.com.evil".
  for (const auto& [name, value] : msg.headers) {
    if (!core::iequals(name, "to") && !core::iequals(name, "cc")) continue;
    for (std::string_view item : split_addresses(value)) {
      // The extracted address is compared, so an own address that merely appears in a quoted
      // display name does not count.
      const std::string a = vars::ascii_lower(core::trim_white_space(extract_address(item)));
      for (const auto& o : own)
        if (a == core::trim_white_space(o)) return true;
    }
  }
  return false;
}

}  // namespace mirvak::sieve
