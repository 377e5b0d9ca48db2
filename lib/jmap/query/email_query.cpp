// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Email/query and Email/queryChanges.
//
// The plain query for the newest messages of the account (no filter) or of
// one mailbox (no filter but inMailbox), with no sort, no anchor and no
// collapsing, is answered from the mailboxes' UID lists alone, in the order
// the general path gives an empty sort. Every other query lists candidates mailbox by
// mailbox (at most kMaxCandidates), reads their records (flags, size,
// received time, thread), opens the stored messages only when a condition or
// comparator needs their content (at most kMaxContent of them), then
// filters, sorts and pages in memory. "text" and "body" match when the
// query's analysed words (store/fts/analyse.hpp) stand next to each other in
// the message's, falling back to a case-insensitive substring test when the
// query has no word. With the full-text index on, the words every match must
// hold narrow the candidates to the postings' intersection first. Relevance
// is BM25 (store/fts/rank.hpp): with the index's document frequencies and
// the account's message count when the postings chose the candidates, else
// with statistics of the candidate rows themselves.

#include "core/json.hpp"
#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/wait_all.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/project.hpp"
#include "jmap/mailbox/methods.hpp"
#include "jmap/query/email_text.hpp"
#include "jmap/query/filter.hpp"
#include "jmap/query/query_cache.hpp"
#include "jmap/query/sort_texts.hpp"
#include "jmap/state.hpp"
#include "mime/message.hpp"
#include "store/fts/analyse.hpp"
#include "store/fts/rank.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/records/sort_text_column.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <limits>
#include <unordered_set>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;
using namespace query;
using namespace mirvak::core::awaitable_ops;

namespace {

// A query reads the compact record of each candidate (as IMAP SORT reads
// one sort key per message), so the bound is that of a very large
// mailbox; queries that open message content have kMaxContent.
constexpr std::size_t kMaxCandidates = 250000;
constexpr std::size_t kMaxContent = 2000;
constexpr std::size_t kRecordSlice = 256;
constexpr std::size_t kBodyGroup = 64;
constexpr std::size_t kMaxHeaders = 256;
constexpr std::uint64_t kMaxLimit = 500;
constexpr std::uint64_t kDefaultLimit = 50;

json::value query_error_of(std::string_view type, std::string_view description) {
  json::object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

struct Parsed {
  std::string subject, from, to, cc, bcc, preview;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::int64_t> date;
  bool has_attachment = false;
  // The analysed terms of `preview` and of the searchable text, computed on
  // first use by whichever test or scoring needs them.
  mutable std::optional<std::vector<std::string>> body_terms, text_terms;
};

// What a sort on subject, From or To compares, made once per row before
// the sort (not in every comparison).
struct SortTexts {
  std::string subject, from, to;
};

struct Row {
  std::optional<SortTexts> sort_texts;
  std::string mailbox;
  std::uint64_t uid = 0;
  std::vector<std::string> flags;
  std::optional<std::string> thread_id;
  std::uint64_t size = 0;
  std::int64_t received_at = 0;
  std::optional<Parsed> parsed;
  double score = 0;
};

// With `sort_keys_only`, only what a sort reads (subject, From, To, the
// sent date), from the message's header lines alone.
Parsed parse_row(std::string_view raw, bool sort_keys_only = false) {
  Parsed p;
  auto msg = email::parse_contained(sort_keys_only ? message_head(raw) : raw);
  if (!msg) return p;
  p.subject = msg->subject().value_or("");
  p.from = addresses_text(msg->from());
  p.to = addresses_text(msg->to());
  if (sort_keys_only) {
    if (auto d = msg->date()) p.date = d->to_utc_seconds();
    return p;
  }
  p.cc = addresses_text(msg->cc());
  p.bcc = addresses_text(msg->bcc());
  p.preview = email::preview_full(*msg);
  const auto& headers = msg->root().headers;
  for (std::size_t i = 0; i < headers.size() && i < kMaxHeaders; ++i) {
    const std::string value = email::unfold(email::raw_header_value(headers[i].value));
    p.headers.emplace_back(std::string(headers[i].name), value);
  }
  if (auto d = msg->date()) p.date = d->to_utc_seconds();
  p.has_attachment = !mime::body_lists(*msg).attachments.empty();
  return p;
}

using store::fts::contains_ci;

}  // namespace

EmailQueryText email_query_text(const mime::Message& msg, bool with_body) {
  EmailQueryText out;
  for (const std::string& field : {addresses_text(msg.from()), addresses_text(msg.to()), addresses_text(msg.cc()),
                                   addresses_text(msg.bcc()), msg.subject().value_or("")}) {
    out.head += field;
    out.head += ' ';
  }
  if (with_body) out.body = email::preview_full(msg);
  return out;
}

namespace {

// The text "text" reads: email_query_text's head, then its body.
std::string searchable_text(const Parsed& p) {
  return p.from + ' ' + p.to + ' ' + p.cc + ' ' + p.bcc + ' ' + p.subject + ' ' + p.preview;
}

const std::vector<std::string>& body_terms(const Parsed& p) {
  if (!p.body_terms) p.body_terms = store::fts::tokenize_seq(p.preview);
  return *p.body_terms;
}

const std::vector<std::string>& text_terms(const Parsed& p) {
  if (!p.text_terms) p.text_terms = store::fts::tokenize_seq(searchable_text(p));
  return *p.text_terms;
}

// The query's words as a contiguous run of the terms; a query without words
// is a case-insensitive substring test of the fallback text.
bool analyzed_or_substring(const std::vector<std::string>& terms, std::string_view query, std::string_view fallback) {
  if (auto decided = store::fts::analyzed_match(terms, query)) return *decided;
  return contains_ci(fallback, query);
}

bool has_keyword(const Row& row, std::string_view keyword) {
  return std::any_of(row.flags.begin(), row.flags.end(),
                     [&](const std::string& f) { return core::iequals(flag_to_keyword(f), keyword); });
}

bool cond_reads_content(const Cond& c) {
  return c.has_attachment || c.text || c.from || c.to || c.cc || c.bcc || c.subject || c.body || c.header;
}

bool matches_cond(const Cond& c, const Row& r) {
  if (c.in_mailbox && r.mailbox != *c.in_mailbox) return false;
  if (c.in_mailbox_other_than &&
      std::find(c.in_mailbox_other_than->begin(), c.in_mailbox_other_than->end(), r.mailbox) !=
          c.in_mailbox_other_than->end())
    return false;
  if (c.before && !(r.received_at < *c.before)) return false;
  if (c.after && !(r.received_at >= *c.after)) return false;
  if (c.min_size && !(r.size >= *c.min_size)) return false;
  if (c.max_size && !(r.size < *c.max_size)) return false;
  if (c.has_keyword && !has_keyword(r, *c.has_keyword)) return false;
  if (c.not_keyword && has_keyword(r, *c.not_keyword)) return false;
  if (!cond_reads_content(c)) return true;
  if (!r.parsed) return false;
  const Parsed& p = *r.parsed;
  if (c.has_attachment && p.has_attachment != *c.has_attachment) return false;
  if (c.from && !contains_ci(p.from, *c.from)) return false;
  if (c.to && !contains_ci(p.to, *c.to)) return false;
  if (c.cc && !contains_ci(p.cc, *c.cc)) return false;
  if (c.bcc && !contains_ci(p.bcc, *c.bcc)) return false;
  if (c.subject && !contains_ci(p.subject, *c.subject)) return false;
  if (c.body && !analyzed_or_substring(body_terms(p), *c.body, p.preview)) return false;
  if (c.text && !analyzed_or_substring(text_terms(p), *c.text, searchable_text(p))) return false;
  if (c.header) {
    const auto& [name, wanted] = *c.header;
    const bool found = std::any_of(p.headers.begin(), p.headers.end(), [&](const auto& h) {
      return core::iequals(h.first, name) && (!wanted || contains_ci(h.second, *wanted));
    });
    if (!found) return false;
  }
  return true;
}

bool matches(const Filter& f, const Row& r) {
  if (f.cond) return matches_cond(*f.cond, r);
  const auto pred = [&](const Filter& c) { return matches(c, r); };
  switch (f.op) {
    case FilterOp::And: return std::all_of(f.conditions.begin(), f.conditions.end(), pred);
    case FilterOp::Or: return std::any_of(f.conditions.begin(), f.conditions.end(), pred);
    case FilterOp::Not: return std::none_of(f.conditions.begin(), f.conditions.end(), pred);
  }
  return false;
}

bool filter_reads_content(const Filter& f) {
  if (f.cond) return cond_reads_content(*f.cond);
  return std::any_of(f.conditions.begin(), f.conditions.end(), filter_reads_content);
}

// The analysed terms of "body", then "text", of every condition outside NOT
// nodes, depth first; a term may repeat.
void rank_terms(const Filter& f, std::vector<std::string>& out) {
  if (f.cond) {
    for (const auto* t : {&f.cond->body, &f.cond->text})
      if (*t)
        for (auto& term : store::fts::tokenize(**t)) out.push_back(term);
    return;
  }
  if (f.op == FilterOp::Not) return;
  for (const auto& c : f.conditions) rank_terms(c, out);
}

// The analysed terms every match of the filter holds that the index keeps
// postings of: a condition's "body" and "text" terms but those that are
// fts::unposted; the union under AND; under OR the terms every branch
// requires; nothing under NOT.
std::set<std::string> fts_required_terms(const Filter& f) {
  std::set<std::string> out;
  if (f.cond) {
    for (const auto* t : {&f.cond->body, &f.cond->text})
      if (*t) out.merge(store::fts::tokenize(**t));
    std::erase_if(out, [](const std::string& t) { return store::fts::unposted(t); });
    return out;
  }
  switch (f.op) {
    case FilterOp::Not: return out;
    case FilterOp::And:
      for (const auto& c : f.conditions) out.merge(fts_required_terms(c));
      return out;
    case FilterOp::Or: {
      if (f.conditions.empty()) return out;
      out = fts_required_terms(f.conditions.front());
      for (std::size_t i = 1; i < f.conditions.size() && !out.empty(); ++i) {
        const auto other = fts_required_terms(f.conditions[i]);
        std::erase_if(out, [&](const std::string& t) { return !other.contains(t); });
      }
      return out;
    }
  }
  return out;
}

std::optional<std::string> mailbox_hint(const Filter& f) {
  if (f.cond) return f.cond->in_mailbox;
  if (f.op != FilterOp::And) return std::nullopt;
  for (const auto& c : f.conditions)
    if (auto h = mailbox_hint(c)) return h;
  return std::nullopt;
}

std::string base_subject(const Row& r) { return subject_key(r.parsed ? std::string_view(r.parsed->subject) : ""); }

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_by(const Comparator& c, const Row& a, const Row& b) {
  switch (c.property) {
    case SortProperty::ReceivedAt: return three_way(a.received_at, b.received_at);
    case SortProperty::Size: return three_way(a.size, b.size);
    case SortProperty::Subject:
      if (a.sort_texts && b.sort_texts) return three_way(a.sort_texts->subject, b.sort_texts->subject);
      return three_way(base_subject(a), base_subject(b));
    case SortProperty::From:
      if (a.sort_texts && b.sort_texts) return three_way(a.sort_texts->from, b.sort_texts->from);
      return three_way(core::to_lower_full(a.parsed ? a.parsed->from : ""),
                       core::to_lower_full(b.parsed ? b.parsed->from : ""));
    case SortProperty::To:
      if (a.sort_texts && b.sort_texts) return three_way(a.sort_texts->to, b.sort_texts->to);
      return three_way(core::to_lower_full(a.parsed ? a.parsed->to : ""),
                       core::to_lower_full(b.parsed ? b.parsed->to : ""));
    case SortProperty::SentAt: {
      auto sent = [](const Row& r) { return r.parsed && r.parsed->date ? *r.parsed->date : r.received_at; };
      return three_way(sent(a), sent(b));
    }
    case SortProperty::HasKeyword: {
      const std::string kw = c.keyword.value_or("");
      return three_way(has_keyword(a, kw), has_keyword(b, kw));
    }
    case SortProperty::Relevance: {
      const auto wa = std::bit_cast<std::int64_t>(a.score), wb = std::bit_cast<std::int64_t>(b.score);
      auto key = [](std::int64_t w) { return w < 0 ? w ^ std::numeric_limits<std::int64_t>::max() : w; };
      return three_way(key(wa), key(wb));
    }
  }
  return 0;
}

// The last order of every sort: UID, then mailbox, in the direction of the
// first comparator.
template <typename A>
bool tie_before(const A& a, const A& b, bool ascending) {
  int r = three_way(a.uid, b.uid);
  if (r == 0) r = three_way(a.mailbox, b.mailbox);
  return ascending ? r < 0 : r > 0;
}

bool row_before(const std::vector<Comparator>& sort, const Row& a, const Row& b) {
  for (const auto& c : sort) {
    int r = compare_by(c, a, b);
    if (!c.is_ascending) r = -r;
    if (r != 0) return r < 0;
  }
  const bool ascending = !sort.empty() && sort.front().is_ascending;
  return tie_before(a, b, ascending);
}

// BM25 scores of the rows for the query's terms. `index_df` holds the
// postings' document frequencies when the index chose the candidates; the
// corpus is then the account, otherwise the rows themselves.
awaitable<void> score_rows(const store::Store& st, const BoundAccount& acct, std::vector<Row>& rows,
                           const store::rank::TermIndex& index,
                           const std::optional<std::map<std::string, std::uint64_t>>& index_df) {
  static const std::vector<std::string> kNoTerms;
  std::vector<std::vector<std::uint32_t>> freqs;
  std::vector<std::uint32_t> lengths;
  freqs.reserve(rows.size());
  lengths.reserve(rows.size());
  double total_length = 0;
  for (const auto& r : rows) {
    const auto& terms = r.parsed ? text_terms(*r.parsed) : kNoTerms;
    lengths.push_back(static_cast<std::uint32_t>(terms.size()));
    total_length += static_cast<double>(terms.size());
    freqs.push_back(index.frequencies(terms));
  }
  std::uint64_t documents = 0;
  std::vector<std::uint64_t> df;
  if (index_df) {
    auto count = co_await st.account_message_count_hint(acct.tenant, acct.account);
    if (!count) MIRVAK_WARN("mirvak_jmap::query", "relevance: account size unavailable", {"error", count.error().to_string()});
    else documents = count->value_or(0);
    // A term without postings is one nearly every message holds: counted
    // as held by all.
    for (const auto& t : index.terms()) {
      auto it = index_df->find(t);
      df.push_back(store::fts::unposted(t) ? documents : it == index_df->end() ? 0 : it->second);
    }
  } else {
    df = store::rank::document_frequencies(freqs);
    documents = rows.size();
  }
  const double mean = rows.empty() ? 0 : total_length / static_cast<double>(rows.size());
  const store::rank::Corpus corpus(documents, std::move(df), mean);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].score = corpus.score(freqs[i], lengths[i]);
}

// The row's content; a failed read leaves the row without it.
// The content of rows [run.first, run.second), all of one mailbox, read in
// one batch and parsed; a message that cannot be read is left without
// content (as one that has gone).
awaitable<void> read_bodies(const store::Store& st, const BoundAccount& acct, std::vector<Row>& rows,
                            std::pair<std::size_t, std::size_t> run, bool sort_keys_only) {
  std::vector<std::uint64_t> uids;
  uids.reserve(run.second - run.first);
  for (std::size_t i = run.first; i < run.second; ++i) uids.push_back(rows[i].uid);
  auto raws = co_await st.fetch_many(acct.tenant, acct.account, rows[run.first].mailbox, std::move(uids),
                                     /*scan=*/true);
  if (!raws) {
    MIRVAK_WARN("mirvak_jmap::query", "jmap query body fetch failed", {"error", raws.error().to_string()});
    co_return;
  }
  for (std::size_t i = run.first; i < run.second; ++i) {
    auto& raw = (*raws)[i - run.first];
    if (!raw) {
      MIRVAK_WARN("mirvak_jmap::query", "jmap query body fetch failed", {"error", raw.error().to_string()});
      continue;
    }
    if (*raw) rows[i].parsed = parse_row(**raw, sort_keys_only);
  }
}

// The executor of a piece read beside others: a strand of its own, on the
// inner executor when the caller runs on a strand (a piece resumed on
// another thread while the group is still being started would otherwise
// run on the caller's strand beside it).
boost::asio::any_io_executor piece_executor(const boost::asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return boost::asio::make_strand(strand->get_inner_executor());
  return boost::asio::make_strand(ex);
}

// The rows (flags, size, received time) of the candidates, mailbox by
// mailbox in ascending UIDs, appended to `rows`: pieces of up to
// Store::kMaxFetchBatch UIDs, kParallelPieces of them read at a time.
constexpr std::size_t kParallelPieces = 4;
awaitable<std::expected<void, json::value>> read_rows(const store::Store& st, const BoundAccount& acct,
                                                      const std::map<std::string, std::vector<std::uint64_t>>& candidates,
                                                      std::vector<Row>& rows) {
  struct Piece {
    const std::string* mailbox;
    std::vector<std::uint64_t> uids;
  };
  std::vector<Piece> pieces;
  for (const auto& [mailbox, uids] : candidates)
    for (std::size_t at = 0; at < uids.size(); at += store::Store::kMaxFetchBatch)
      pieces.push_back(Piece{&mailbox, std::vector<std::uint64_t>(
                                           uids.begin() + static_cast<std::ptrdiff_t>(at),
                                           uids.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(uids.size(), at + store::Store::kMaxFetchBatch)))});
  const auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t at = 0; at < pieces.size(); at += kParallelPieces) {
    const std::size_t end = std::min(pieces.size(), at + kParallelPieces);
    using Read = decltype(st.message_fetch_rows(acct.tenant, acct.account, *pieces[at].mailbox, pieces[at].uids, false));
    std::vector<boost::asio::any_io_executor> where;
    std::vector<Read> reads;
    where.reserve(end - at);
    reads.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      where.push_back(piece_executor(ex));
      reads.push_back(st.message_fetch_rows(acct.tenant, acct.account, *pieces[i].mailbox, pieces[i].uids,
                                            /*with_modseq=*/false, /*with_summary=*/false, /*compact=*/false,
                                            /*with_flags=*/true, /*texts=*/false, /*with_meta=*/true,
                                            /*side_by_side=*/false));
    }
    auto results = co_await core::wait_all(std::move(where), std::move(reads));
    for (std::size_t k = 0; k < results.size(); ++k) {
      auto& got = results[k];
      if (!got) co_return std::unexpected(storage_error(std::move(got).error()));
      const Piece& piece = pieces[at + k];
      for (std::size_t i = 0; i < piece.uids.size(); ++i) {
        auto& rec = (*got)[i];
        if (!rec) continue;
        Row r;
        r.mailbox = *piece.mailbox;
        r.uid = piece.uids[i];
        r.flags = std::move(rec->flags);
        r.size = rec->meta.size;
        r.received_at = static_cast<std::int64_t>(rec->meta.internal_date_or_epoch());
        rows.push_back(std::move(r));
      }
    }
  }
  co_return std::expected<void, json::value>{};
}

bool is_only_in_mailbox(const Cond& c);

// The rows (size, received time; no flags) of the candidates from their
// mailboxes' key columns (one range read each, a few records per thousand
// messages), for a query that reads nothing else; the candidates the
// columns do not hold yet (stored before them) are read by read_rows.
awaitable<std::expected<void, json::value>> read_rows_from_column(
    const store::Store& st, const BoundAccount& acct,
    const std::map<std::string, std::vector<std::uint64_t>>& candidates, std::vector<Row>& rows) {
  std::map<std::string, std::vector<std::uint64_t>> rest;
  for (const auto& [mailbox, uids] : candidates) {
    if (uids.empty()) continue;
    auto column = co_await st.message_key_column(acct.tenant, acct.account, mailbox, uids.front(), uids.back());
    if (!column) co_return std::unexpected(storage_error(std::move(column).error()));
    std::size_t j = 0;
    for (const auto uid : uids) {
      while (j < column->size() && (*column)[j].uid < uid) ++j;
      if (j < column->size() && (*column)[j].uid == uid) {
        const auto& e = (*column)[j];
        Row r;
        r.mailbox = mailbox;
        r.uid = uid;
        r.size = e.size;
        r.received_at = static_cast<std::int64_t>(e.internal_date.value_or(0));
        rows.push_back(std::move(r));
      } else {
        rest[mailbox].push_back(uid);
      }
    }
  }
  if (rest.empty()) co_return std::expected<void, json::value>{};
  co_return co_await read_rows(st, acct, rest, rows);
}

// The candidates in result order for a sort on received time and size
// alone (row_before's order: the keys, then the UID, then the mailbox name),
// from their mailboxes' key columns without a row per message; none when a
// column lacks a candidate (stored before it): then the rows are read.
using Columns = std::map<std::string, std::vector<store::KeyColumnKeys>>;
std::vector<store::KeyColumnKeys> keys_of(const std::vector<store::KeyColumnEntry>& entries) {
  std::vector<store::KeyColumnKeys> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.uid, e.size, e.internal_date.value_or(0)});
  return out;
}
awaitable<std::expected<std::optional<std::vector<store::Place>>, json::value>> sort_from_column(
    const store::Store& st, const BoundAccount& acct,
    const std::map<std::string, std::vector<std::uint64_t>>& candidates, const std::vector<Comparator>& sort,
    const Columns& read) {
  using R = std::optional<std::vector<store::Place>>;
  struct Keys {
    std::int64_t received_at;
    std::uint64_t size;
    std::uint64_t uid;
    std::uint32_t mailbox;  // rank of the name: candidates is ordered by name
    std::uint64_t key = 0;  // a sort on one key: that key as an unsigned number
  };
  std::vector<Keys> keys;
  std::vector<const std::string*> names;
  std::size_t total = 0;
  for (const auto& [mailbox, uids] : candidates) total += uids.size();
  keys.reserve(total);
  for (const auto& [mailbox, uids] : candidates) {
    if (uids.empty()) continue;
    const auto m = static_cast<std::uint32_t>(names.size());
    names.push_back(&mailbox);
    // The column read beside the listing, or read now.
    const std::vector<store::KeyColumnKeys>* column = nullptr;
    std::vector<store::KeyColumnKeys> own;
    if (auto it = read.find(mailbox); it != read.end()) {
      column = &it->second;
    } else {
      auto got = co_await st.message_key_column(acct.tenant, acct.account, mailbox, uids.front(), uids.back());
      if (!got) co_return std::unexpected(storage_error(std::move(got).error()));
      own = keys_of(*got);
      column = &own;
    }
    std::size_t j = 0;
    for (const auto uid : uids) {
      while (j < column->size() && (*column)[j].uid < uid) ++j;
      if (j == column->size() || (*column)[j].uid != uid) co_return R();
      const auto& e = (*column)[j];
      keys.push_back({static_cast<std::int64_t>(e.internal_date), e.size, uid, m, 0});
    }
  }
  const bool ascending = !sort.empty() && sort.front().is_ascending;
  if (sort.size() == 1) {
    // One key: the order of (key, UID, mailbox) ascending, or all of it
    // reversed (row_before's order then runs the other way on every part).
    const bool by_arrival = sort.front().property == SortProperty::ReceivedAt;
    for (auto& k : keys)
      k.key = by_arrival ? static_cast<std::uint64_t>(k.received_at) ^ (std::uint64_t{1} << 63) : k.size;
    std::sort(keys.begin(), keys.end(), [](const Keys& a, const Keys& b) {
      if (a.key != b.key) return a.key < b.key;
      if (a.uid != b.uid) return a.uid < b.uid;
      return a.mailbox < b.mailbox;
    });
    if (!ascending) std::reverse(keys.begin(), keys.end());
  } else {
    std::sort(keys.begin(), keys.end(), [&](const Keys& a, const Keys& b) {
      for (const auto& c : sort) {
        int r = c.property == SortProperty::ReceivedAt ? three_way(a.received_at, b.received_at)
                                                       : three_way(a.size, b.size);
        if (!c.is_ascending) r = -r;
        if (r != 0) return r < 0;
      }
      return tie_before(a, b, ascending);
    });
  }
  std::vector<store::Place> ids;
  ids.reserve(keys.size());
  for (const auto& k : keys) ids.emplace_back(*names[k.mailbox], k.uid);
  co_return R(std::move(ids));
}

// A candidate of a sort on the header texts: its keys are keys[keys] of
// sort_from_texts.
struct TextItem {
  std::int64_t received_at;
  std::uint64_t size;
  std::uint64_t uid;
  std::uint32_t mailbox;  // rank of the name: candidates is ordered by name
  std::uint32_t keys = 0;
};

// An item (its index) with the first sixteen bytes of the first
// comparator's text (zeros after the text's end) as two numbers.
struct TextPrefixed {
  std::uint64_t prefix, prefix2;
  std::uint32_t at;
};

TextPrefixed text_prefixed(const SortKeysView& k, SortProperty first, std::uint32_t at) {
  const std::string_view text = first == SortProperty::Subject ? k.subject
                                : first == SortProperty::From  ? k.from
                                                               : k.to;
  const auto word = [&](std::size_t from) {
    std::uint64_t n = 0;
    for (std::size_t b = from; b < from + 8; ++b)
      n = (n << 8) | (b < text.size() ? static_cast<unsigned char>(text[b]) : 0u);
    return n;
  };
  return {word(0), word(8), at};
}

bool text_prefix_before(const TextPrefixed& a, const TextPrefixed& b, bool ascending) {
  if (a.prefix != b.prefix) return ascending ? a.prefix < b.prefix : a.prefix > b.prefix;
  return ascending ? a.prefix2 < b.prefix2 : a.prefix2 > b.prefix2;
}

// One piece of a mailbox's candidates (ascending UIDs), read and decoded on
// its own strand beside the others: its sort texts column, and the items,
// keys and (for a first comparator on a text) prefixes of its candidates,
// written at base.. of the caller's vectors (each piece its own part).
struct TextPiece {
  store::SortTextColumn column;  // which the keys view
  // (index in items, UID) of the candidates the column does not hold
  // (stored before it), and (index in items) of those it holds without a
  // record (texts too long to keep).
  std::vector<std::pair<std::size_t, std::uint64_t>> unknown;
  std::vector<std::size_t> lacking;
  bool keyed = true;    // every candidate is in the key column
  bool sorted = false;  // its part of the prefixes is written and sorted
};

awaitable<std::expected<TextPiece, store::StoreError>> read_text_piece(
    const store::Store& st, const BoundAccount& acct, const std::string& mailbox, std::uint32_t m,
    const std::uint64_t* uids, std::size_t n, const std::vector<store::KeyColumnKeys>& column, std::size_t base,
    TextItem* items, SortKeysView* keys, TextPrefixed* order, std::optional<SortProperty> first, bool ascending) {
  TextPiece out;
  auto got = co_await store::read_sort_text_column(st, acct.tenant, acct.account, mailbox, uids[0], uids[n - 1]);
  if (!got) co_return std::unexpected(std::move(got).error());
  out.column = std::move(*got);
  const auto& entries = out.column.entries;
  auto j = static_cast<std::size_t>(
      std::lower_bound(column.begin(), column.end(), uids[0],
                       [](const store::KeyColumnKeys& e, std::uint64_t u) { return e.uid < u; }) -
      column.begin());
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t uid = uids[i];
    while (j < column.size() && column[j].uid < uid) ++j;
    if (j == column.size() || column[j].uid != uid) {
      out.keyed = false;
      co_return out;
    }
    const auto& e = column[j];
    const std::size_t at = base + i;
    items[at] = {static_cast<std::int64_t>(e.internal_date), e.size, uid, m, static_cast<std::uint32_t>(at)};
    while (k < entries.size() && entries[k].uid < uid) ++k;
    if (k < entries.size() && entries[k].uid == uid) {
      if (auto view = sort_texts_view(out.column.record(entries[k]))) keys[at] = *view;
      else out.lacking.push_back(at);  // no record for its texts: it is opened
    } else {
      out.unknown.emplace_back(at, uid);
    }
  }
  if (first && out.unknown.empty() && out.lacking.empty()) {
    for (std::size_t i = 0; i < n; ++i)
      order[base + i] = text_prefixed(keys[base + i], *first, static_cast<std::uint32_t>(base + i));
    std::sort(order + base, order + base + n,
              [ascending](const TextPrefixed& a, const TextPrefixed& b) { return text_prefix_before(a, b, ascending); });
    out.sorted = true;
  }
  co_return out;
}

// The candidates in result order for a sort on the header texts (subject,
// From, To, sent date) and received time and size (row_before's order),
// from the mailboxes' key columns and the messages' sort texts records,
// without a row per message; a message without a record (stored before
// them) is opened, at most kMaxContent of them. None when a column lacks a
// candidate or more would be opened: then the rows are read.
awaitable<std::expected<std::optional<std::vector<store::Place>>, json::value>> sort_from_texts(
    const store::Store& st, const BoundAccount& acct,
    const std::map<std::string, std::vector<std::uint64_t>>& candidates, const std::vector<Comparator>& sort,
    const Columns& read) {
  using R = std::optional<std::vector<store::Place>>;
  const bool ascending = sort.front().is_ascending;
  const SortProperty first = sort.front().property;
  const bool by_prefix = first == SortProperty::Subject || first == SortProperty::From || first == SortProperty::To;
  std::size_t total = 0;
  for (const auto& [mailbox, uids] : candidates) total += uids.size();
  // Item i's keys are keys[i]; for a first comparator on a text, order
  // holds each piece's items by prefix (sorted where the piece had every
  // record), merged below.
  std::vector<TextItem> items(total);
  std::vector<SortKeysView> keys(total);
  std::vector<TextPrefixed> order(by_prefix ? total : 0);
  std::vector<const std::string*> names;
  // The column pieces and records read, which `keys` views; the keys of
  // opened messages.
  std::deque<store::SortTextColumn> text_columns;
  std::deque<std::vector<std::pair<std::uint64_t, std::string>>> records;
  std::vector<std::unique_ptr<SortKeys>> opened;
  // (index in items) of the candidates without a record, by mailbox rank.
  std::vector<std::vector<std::size_t>> lacking;
  std::size_t lacking_count = 0;
  // The parts of order sorted by their pieces (begin, end); all_sorted
  // while every piece so far was.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  bool all_sorted = by_prefix;
  std::size_t base = 0;
  const auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& [mailbox, uids] : candidates) {
    if (uids.empty()) continue;
    const auto m = static_cast<std::uint32_t>(names.size());
    names.push_back(&mailbox);
    lacking.emplace_back();
    // The mailbox's key column, then its sort texts column.
    const std::vector<store::KeyColumnKeys>* column = nullptr;
    std::vector<store::KeyColumnKeys> own;
    if (auto it = read.find(mailbox); it != read.end()) {
      column = &it->second;
    } else {
      auto got = co_await st.message_key_column(acct.tenant, acct.account, mailbox, uids.front(), uids.back());
      if (!got) co_return std::unexpected(storage_error(std::move(got).error()));
      own = keys_of(*got);
      column = &own;
    }
    // The mailbox's sort texts column and its items, in pieces of its UIDs
    // read and decoded side by side.
    const std::size_t pieces = std::min<std::size_t>(kParallelPieces, (uids.size() + 4095) / 4096);
    using Read = decltype(read_text_piece(st, acct, mailbox, m, nullptr, 0, *column, 0, nullptr, nullptr, nullptr,
                                          std::nullopt, ascending));
    std::vector<boost::asio::any_io_executor> where;
    std::vector<Read> reads;
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (std::size_t p = 0; p < pieces; ++p) {
      const std::size_t from = p * uids.size() / pieces, to = (p + 1) * uids.size() / pieces;
      parts.emplace_back(base + from, base + to);
      where.push_back(piece_executor(ex));
      reads.push_back(read_text_piece(st, acct, mailbox, m, uids.data() + from, to - from, *column, base + from,
                                      items.data(), keys.data(), order.data(),
                                      by_prefix ? std::optional<SortProperty>(first) : std::nullopt, ascending));
    }
    auto results = co_await core::wait_all(std::move(where), std::move(reads));
    // (index in items, UID) of the candidates the column does not hold:
    // their records are read below.
    std::vector<std::pair<std::size_t, std::uint64_t>> unknown;
    for (std::size_t p = 0; p < results.size(); ++p) {
      auto& got = results[p];
      if (!got) co_return std::unexpected(storage_error(std::move(got).error()));
      if (!got->keyed) co_return R();
      text_columns.push_back(std::move(got->column));
      unknown.insert(unknown.end(), got->unknown.begin(), got->unknown.end());
      lacking_count += got->lacking.size();
      if (lacking_count > kMaxContent) co_return R();
      lacking.back().insert(lacking.back().end(), got->lacking.begin(), got->lacking.end());
      if (got->sorted) runs.push_back(parts[p]);
      else all_sorted = false;
    }
    base += uids.size();
    if (!unknown.empty()) {
      auto got = co_await st.message_sort_texts_range(acct.tenant, acct.account, mailbox, unknown.front().second,
                                                      unknown.back().second);
      if (!got) co_return std::unexpected(storage_error(std::move(got).error()));
      records.push_back(std::move(*got));
      const auto& texts = records.back();
      std::size_t k = 0;
      for (const auto& [at, uid] : unknown) {
        while (k < texts.size() && texts[k].first < uid) ++k;
        std::optional<SortKeysView> view;
        if (k < texts.size() && texts[k].first == uid) view = sort_texts_view(texts[k].second);
        if (view) {
          keys[at] = *view;
        } else {
          if (++lacking_count > kMaxContent) co_return R();
          lacking.back().push_back(at);
        }
      }
    }
  }
  // The messages without a record, opened in batches of one mailbox.
  for (std::uint32_t m = 0; m < lacking.size(); ++m) {
    std::sort(lacking[m].begin(), lacking[m].end());
    for (std::size_t at = 0; at < lacking[m].size(); at += kBodyGroup) {
      const std::size_t end = std::min(lacking[m].size(), at + kBodyGroup);
      std::vector<std::uint64_t> uids;
      for (std::size_t i = at; i < end; ++i) uids.push_back(items[lacking[m][i]].uid);
      auto raws = co_await st.fetch_many(acct.tenant, acct.account, *names[m], std::move(uids));
      if (!raws) MIRVAK_WARN("mirvak_jmap::query", "jmap query body fetch failed", {"error", raws.error().to_string()});
      for (std::size_t i = at; i < end; ++i) {
        auto made = std::make_unique<SortKeys>();
        // One that cannot be read sorts as one without content, as on the rows.
        if (raws) {
          auto& raw = (*raws)[i - at];
          if (!raw)
            MIRVAK_WARN("mirvak_jmap::query", "jmap query body fetch failed", {"error", raw.error().to_string()});
          else if (*raw)
            *made = sort_keys_of(**raw);
        }
        keys[lacking[m][i]] = SortKeysView::of(*made);
        opened.push_back(std::move(made));
      }
    }
  }
  const auto before = [&](const TextItem& a, const TextItem& b) {
    const SortKeysView& ka = keys[a.keys];
    const SortKeysView& kb = keys[b.keys];
    for (const auto& c : sort) {
      int r = 0;
      switch (c.property) {
        case SortProperty::ReceivedAt: r = three_way(a.received_at, b.received_at); break;
        case SortProperty::Size: r = three_way(a.size, b.size); break;
        case SortProperty::Subject: r = three_way(ka.subject, kb.subject); break;
        case SortProperty::From: r = three_way(ka.from, kb.from); break;
        case SortProperty::To: r = three_way(ka.to, kb.to); break;
        case SortProperty::SentAt:
          r = three_way(ka.sent.value_or(a.received_at), kb.sent.value_or(b.received_at));
          break;
        default: break;
      }
      if (!c.is_ascending) r = -r;
      if (r != 0) return r < 0;
    }
    return tie_before(a, b, ascending);
  };
  std::vector<store::Place> ids;
  ids.reserve(items.size());
  if (!by_prefix) {
    std::sort(items.begin(), items.end(), before);
    for (const auto& item : items) ids.emplace_back(*names[item.mailbox], item.uid);
    co_return R(std::move(ids));
  }
  // The first comparator's texts: ordered by their prefixes, which decide
  // most comparisons (the pieces' sorted parts merged, or all of them
  // sorted here), then each run of equal ones by the whole order.
  const auto prefix_before = [ascending](const TextPrefixed& a, const TextPrefixed& b) {
    return text_prefix_before(a, b, ascending);
  };
  if (all_sorted && runs.size() <= 2 * kParallelPieces) {
    for (std::size_t r = 1; r < runs.size(); ++r)
      std::inplace_merge(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(runs[r].first),
                         order.begin() + static_cast<std::ptrdiff_t>(runs[r].second), prefix_before);
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) order[i] = text_prefixed(keys[i], first, static_cast<std::uint32_t>(i));
    std::sort(order.begin(), order.end(), prefix_before);
  }
  for (std::size_t at = 0; at < order.size();) {
    std::size_t end = at + 1;
    while (end < order.size() && order[end].prefix == order[at].prefix && order[end].prefix2 == order[at].prefix2)
      ++end;
    if (end - at > 1)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(at), order.begin() + static_cast<std::ptrdiff_t>(end),
                [&](const TextPrefixed& a, const TextPrefixed& b) { return before(items[a.at], items[b.at]); });
    at = end;
  }
  for (const auto& o : order) ids.emplace_back(*names[items[o.at].mailbox], items[o.at].uid);
  co_return R(std::move(ids));
}

// The place of every message the query selects, in result order; or a
// method error.
awaitable<std::expected<std::vector<store::Place>, json::value>> evaluate(const store::Store& st, const BoundAccount& acct,
                                                                          const Filter* filter,
                                                                          const std::vector<Comparator>& sort,
                                                                          bool needs_content, bool collapse_threads) {
  // Content read for the sort alone: the header lines are enough.
  const bool sort_keys_only =
      !(filter && filter_reads_content(*filter)) &&
      std::none_of(sort.begin(), sort.end(), [](const Comparator& c) { return c.property == SortProperty::Relevance; });
  const std::optional<std::string> hint = filter ? mailbox_hint(*filter) : std::nullopt;
  const std::set<std::string> required = filter ? fts_required_terms(*filter) : std::set<std::string>{};
  std::vector<std::string> relevance_terms;
  if (filter && std::any_of(sort.begin(), sort.end(),
                            [](const Comparator& c) { return c.property == SortProperty::Relevance; }))
    rank_terms(*filter, relevance_terms);
  const store::rank::TermIndex index(relevance_terms);

  // A sort on received time and size alone of one mailbox or all of them
  // (no other condition) reads the mailboxes' key columns instead of the
  // rows, and when they hold every candidate, sorts just those keys.
  const bool column_sort =
      !collapse_threads && !needs_content && (!filter || (filter->cond && is_only_in_mailbox(*filter->cond))) &&
      std::all_of(sort.begin(), sort.end(), [](const Comparator& c) {
        return c.property == SortProperty::ReceivedAt || c.property == SortProperty::Size;
      });
  // A sort on the header texts too (nothing else read of the content) reads
  // the messages' sort texts records beside the columns.
  const bool text_sort =
      !collapse_threads && !(filter && filter_reads_content(*filter)) && !sort.empty() &&
      (!filter || (filter->cond && is_only_in_mailbox(*filter->cond))) &&
      std::all_of(sort.begin(), sort.end(), [](const Comparator& c) {
        return c.property == SortProperty::ReceivedAt || c.property == SortProperty::Size ||
               c.property == SortProperty::Subject || c.property == SortProperty::From ||
               c.property == SortProperty::To || c.property == SortProperty::SentAt;
      });
  const bool keyed = column_sort || text_sort;
  Columns columns;
  // Candidates grouped by mailbox (ascending names), UIDs ascending.
  std::map<std::string, std::vector<std::uint64_t>> candidates;
  std::size_t count = 0;
  std::optional<std::map<std::string, std::uint64_t>> index_df;
  // The index narrows once the account's mail is all indexed.
  bool narrow = false;
  if (st.fts() == store::FtsMode::On && !required.empty()) {
    auto covers = co_await st.fts_covers(acct.tenant, acct.account);
    if (!covers) co_return std::unexpected(storage_error(std::move(covers).error()));
    narrow = *covers;
  }
  if (narrow) {
    std::vector<std::string> all_required(required.begin(), required.end());
    auto narrowed = co_await st.fts_narrow(acct.tenant, acct.account, std::move(all_required));
    if (!narrowed) co_return std::unexpected(storage_error(std::move(narrowed).error()));
    index_df = std::move(narrowed->counts);
    // The document frequencies of relevance terms that are not required.
    for (const auto& t : index.terms()) {
      if (required.contains(t) || store::fts::unposted(t)) continue;
      std::vector<std::string> one(1, t);
      auto alone = co_await st.fts_narrow(acct.tenant, acct.account, std::move(one));
      if (!alone) co_return std::unexpected(storage_error(std::move(alone).error()));
      (*index_df)[t] = alone->counts[t];
    }
    for (const auto& [mailbox, uid] : narrowed->hits) {
      if (count == kMaxCandidates) break;
      if (hint && mailbox != *hint) continue;
      candidates[mailbox].push_back(uid);
      ++count;
    }
  } else {
    std::vector<std::string> mailboxes;
    if (hint) {
      mailboxes.push_back(*hint);
    } else {
      auto names = co_await st.mailbox_names(acct.tenant, acct.account, store::kMaxMailboxes);
      if (!names) co_return std::unexpected(storage_error(std::move(names).error()));
      mailboxes = std::move(*names);
    }
    for (const auto& m : mailboxes) {
      std::expected<std::vector<std::uint64_t>, store::StoreError> uids;
      if (keyed && st.trust_counts()) {
        // The mailbox's key column and its count: a column that holds as
        // many entries as the mailbox has messages holds all of them (an
        // entry is there only while its message is), and gives the UIDs
        // without a listing of the mailbox.
        auto counted = co_await st.message_key_column_counted(acct.tenant, acct.account, m);
        if (!counted) co_return std::unexpected(storage_error(std::move(counted).error()));
        if (counted->count && *counted->count == counted->entries.size()) {
          std::vector<std::uint64_t> listed;
          listed.reserve(counted->entries.size());
          for (const auto& e : counted->entries) listed.push_back(e.uid);
          uids = std::move(listed);
        } else {
          uids = co_await st.list_uids(acct.tenant, acct.account, m);
        }
        columns[m] = std::move(counted->entries);
      } else if (keyed) {
        // The mailbox's key column read beside its listing.
        std::optional<std::expected<std::vector<std::uint64_t>, store::StoreError>> listed;
        std::optional<std::expected<std::vector<store::KeyColumnEntry>, store::StoreError>> column;
        std::vector<awaitable<void>> both;
        both.push_back(core::result_into(listed, st.list_uids(acct.tenant, acct.account, m)));
        both.push_back(core::result_into(column, st.message_key_column(acct.tenant, acct.account, m, 0, UINT64_MAX)));
        co_await core::wait_all(std::move(both));  // the listing's error first
        uids = std::move(*listed);
        if (!*column) co_return std::unexpected(storage_error(std::move(*column).error()));
        columns[m] = keys_of(**column);
      } else {
        uids = co_await st.list_uids(acct.tenant, acct.account, m);
      }
      if (!uids) co_return std::unexpected(storage_error(std::move(uids).error()));
      count += uids->size();
      if (count > kMaxCandidates)
        co_return std::unexpected(unsupported_filter("this query would examine more than " +
                                                     std::to_string(kMaxCandidates) +
                                                     " messages; narrow it with inMailbox or a date range"));
      if (!uids->empty()) {
        auto& into = candidates[m];
        into.insert(into.end(), uids->begin(), uids->end());
      }
    }
  }
  if (text_sort && !column_sort) {
    auto sorted = co_await sort_from_texts(st, acct, candidates, sort, columns);
    if (!sorted) co_return std::unexpected(std::move(sorted).error());
    if (*sorted) co_return std::move(**sorted);
  }
  if (needs_content && count > kMaxContent)
    co_return std::unexpected(unsupported_filter(
        "this query reads message content and would open more than " + std::to_string(kMaxContent) +
        " messages; narrow it with inMailbox, a date range or a size bound"));

  std::vector<Row> rows;
  rows.reserve(count);
  if (!collapse_threads) {
    // Without collapsing, no thread record is needed: the rows come from
    // the fetch reads, range reads over a mailbox's close-lying UIDs, in
    // pieces read side by side.
    const bool from_column = column_sort;
    if (from_column) {
      auto sorted = co_await sort_from_column(st, acct, candidates, sort, columns);
      if (!sorted) co_return std::unexpected(std::move(sorted).error());
      if (*sorted) co_return std::move(**sorted);
    }
    auto read = from_column ? co_await read_rows_from_column(st, acct, candidates, rows)
                            : co_await read_rows(st, acct, candidates, rows);
    if (!read) co_return std::unexpected(std::move(read).error());
  }
  for (auto& [mailbox, uids] : candidates) {
    if (!collapse_threads) break;
    for (std::size_t at = 0; at < uids.size(); at += kRecordSlice) {
      std::vector<std::uint64_t> slice(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                       uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kRecordSlice)));
      auto records = co_await st.message_records_batch(acct.tenant, acct.account, mailbox, slice);
      if (!records) co_return std::unexpected(storage_error(std::move(records).error()));
      for (std::size_t i = 0; i < slice.size(); ++i) {
        auto& rec = (*records)[i];
        if (!rec) continue;
        Row r;
        r.mailbox = mailbox;
        r.uid = slice[i];
        r.flags = std::move(rec->flags);
        r.thread_id = std::move(rec->thread_id);
        r.size = rec->meta.size;
        r.received_at = static_cast<std::int64_t>(rec->meta.internal_date_or_epoch());
        rows.push_back(std::move(r));
      }
    }
  }
  if (needs_content) {
    // Runs of rows of one mailbox, up to kBodyGroup each, read by one
    // fetch_many (one transaction) and parsed where they were read, with
    // kParallelPieces runs at a time.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t at = 0; at < rows.size();) {
      std::size_t end = at + 1;
      while (end < rows.size() && end - at < kBodyGroup && rows[end].mailbox == rows[at].mailbox) ++end;
      runs.emplace_back(at, end);
      at = end;
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    for (std::size_t at = 0; at < runs.size(); at += kParallelPieces) {
      const std::size_t end = std::min(runs.size(), at + kParallelPieces);
      std::vector<boost::asio::any_io_executor> where;
      std::vector<awaitable<void>> reads;
      where.reserve(end - at);
      reads.reserve(end - at);
      for (std::size_t i = at; i < end; ++i) {
        where.push_back(piece_executor(ex));
        reads.push_back(read_bodies(st, acct, rows, runs[i], sort_keys_only));
      }
      co_await core::wait_all(std::move(where), std::move(reads));
    }
  }
  if (index.size() > 0) co_await score_rows(st, acct, rows, index, index_df);
  if (filter) std::erase_if(rows, [&](const Row& r) { return !matches(*filter, r); });
  if (std::any_of(sort.begin(), sort.end(), [](const Comparator& c) {
        return c.property == SortProperty::Subject || c.property == SortProperty::From ||
               c.property == SortProperty::To;
      }))
    for (auto& r : rows)
      r.sort_texts = SortTexts{base_subject(r), core::to_lower_full(r.parsed ? r.parsed->from : ""),
                               core::to_lower_full(r.parsed ? r.parsed->to : "")};
  // The rows' positions are sorted, not the rows (each some 1 KB with its
  // parsed content, moved many times over in a sort of 100,000).
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return row_before(sort, rows[a], rows[b]); });
  std::vector<store::Place> ids;
  ids.reserve(rows.size());
  std::unordered_set<std::string> threads;
  for (const std::uint32_t at : order) {
    const Row& r = rows[at];
    if (collapse_threads) {
      std::string key = r.thread_id && !r.thread_id->empty() ? *r.thread_id
                                                            : "T" + r.mailbox + ":" + std::to_string(r.uid);
      if (!threads.insert(std::move(key)).second) continue;
    }
    ids.emplace_back(r.mailbox, r.uid);
  }
  co_return ids;
}

// The Email ids of places, as a page of the answer; the Request learns
// where they are (not for a paused tenant, whose ids may not be in the
// index yet).
// The Email ids of the places, with the places when a later Email/get of
// the Request may take them (none for a paused tenant, whose index reads
// must not be skipped).
awaitable<std::expected<EmailPage, json::value>> ids_of(const store::Store& st, const BoundAccount& acct,
                                                         std::vector<store::Place> places, bool keep) {
  EmailPage out;
  if (keep && st.fence_check(acct.tenant)) out.places = places;
  auto ids = co_await email_ids_at(st, acct.tenant, acct.account, std::move(places));
  if (!ids) co_return std::unexpected(storage_error(std::move(ids).error()));
  out.ids = std::move(*ids);
  if (out.places.size() != out.ids.size()) out.places.clear();
  co_return out;
}

// The Mailbox ids a filter names, at any depth.
void filter_mailbox_ids(const Filter& f, std::vector<std::string>& out) {
  if (f.cond) {
    if (f.cond->in_mailbox) out.push_back(*f.cond->in_mailbox);
    if (f.cond->in_mailbox_other_than)
      out.insert(out.end(), f.cond->in_mailbox_other_than->begin(), f.cond->in_mailbox_other_than->end());
  }
  for (const auto& c : f.conditions) filter_mailbox_ids(c, out);
}

// A filter's Mailbox ids as the paths of those mailboxes; an id that names
// no mailbox of the account becomes a path no mailbox has (the empty text),
// so the condition holds for no message, or for every one in
// inMailboxOtherThan.
void mailbox_paths_of(Filter& f, const std::map<std::string, std::string, std::less<>>& paths) {
  auto path_of = [&](const std::string& id) {
    auto it = paths.find(id);
    return it == paths.end() ? std::string() : it->second;
  };
  if (f.cond) {
    if (f.cond->in_mailbox) f.cond->in_mailbox = path_of(*f.cond->in_mailbox);
    if (f.cond->in_mailbox_other_than)
      for (auto& id : *f.cond->in_mailbox_other_than) id = path_of(id);
  }
  for (auto& c : f.conditions) mailbox_paths_of(c, paths);
}

// A JSON number written as an integer (not as a fraction or with an exponent).
std::optional<std::int64_t> integer_arg(const json::object& args, std::string_view name) {
  const json::value* v = args.if_contains(name);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? 0
                                 : static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// The answer: written out as text (members in name order) with its page
// kept for the Request when the caller takes text, else as a value.
json::value response(const CallContext& ctx, const BoundAccount& acct, std::string state, std::uint64_t position,
                     std::uint64_t limit, std::uint64_t total, EmailPage page) {
  if (ctx.written && ctx.page_out) {
    core::JsonWriter w;
    w.reserve(256 + 32 * page.ids.size());
    w.begin_object();
    w.member("accountId", acct.account_id);
    w.member("canCalculateChanges", false);
    w.key("ids");
    w.begin_array();
    for (const auto& id : page.ids) w.string(id);
    w.end_array();
    w.member("limit", limit);
    w.member("position", position);
    w.member("queryState", state);
    w.member("total", total);
    w.end_object();
    *ctx.written = w.take();
    *ctx.page_out = std::make_shared<const EmailPage>(std::move(page));
    return json::object();
  }
  json::array ids;
  ids.reserve(page.ids.size());
  for (auto& id : page.ids) ids.emplace_back(std::move(id));
  json::object out;
  out["accountId"] = acct.account_id;
  out["queryState"] = std::move(state);
  out["canCalculateChanges"] = false;
  out["position"] = position;
  out["limit"] = limit;
  out["total"] = total;
  out["ids"] = std::move(ids);
  return out;
}

bool is_only_in_mailbox(const Cond& c) {
  return c.in_mailbox && !c.in_mailbox_other_than && !c.before && !c.after && !c.min_size && !c.max_size &&
         !c.has_keyword && !c.not_keyword && !c.has_attachment && !c.text && !c.from && !c.to && !c.cc && !c.bcc &&
         !c.subject && !c.body && !c.header;
}

// The messages of the mailboxes newest first (the higher UID first, a later
// mailbox name first on equal UIDs), as the general path orders an empty
// sort: the places from `position` on, at most `limit` of them, and the
// total. With trusted counters each mailbox gives only its newest position
// + limit UIDs (the most any page up to there can take from it) and its
// counter; otherwise all of its UIDs. Only the places up to the page's end
// are put in order.
struct Newest {
  std::uint64_t total = 0;
  std::vector<store::Place> places;
};
awaitable<std::expected<Newest, json::value>> list_newest(const store::Store& st, const BoundAccount& acct,
                                                          const std::vector<std::string>& mailboxes,
                                                          std::uint64_t position, std::uint64_t limit) {
  const std::uint64_t bound =
      position > std::numeric_limits<std::uint64_t>::max() - limit ? std::numeric_limits<std::uint64_t>::max()
                                                                    : position + limit;
  Newest out;
  // (uid, index of the mailbox).
  std::vector<std::pair<std::uint64_t, std::size_t>> newest;
  for (std::size_t m = 0; m < mailboxes.size(); ++m) {
    std::vector<std::uint64_t> uids;
    if (st.trust_counts()) {
      auto [count, listed] = co_await (st.message_count(acct.tenant, acct.account, mailboxes[m]) &&
                                       st.list_uids_desc(acct.tenant, acct.account, mailboxes[m], bound));
      if (!count) co_return std::unexpected(storage_error(std::move(count).error()));
      if (!listed) co_return std::unexpected(storage_error(std::move(listed).error()));
      out.total += *count;
      uids = std::move(*listed);
    } else {
      auto listed = co_await st.list_uids(acct.tenant, acct.account, mailboxes[m]);
      if (!listed) co_return std::unexpected(storage_error(std::move(listed).error()));
      out.total += listed->size();
      uids = std::move(*listed);
    }
    newest.reserve(newest.size() + uids.size());
    for (auto uid : uids) newest.emplace_back(uid, m);
  }
  const auto later = [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return mailboxes[a.second] > mailboxes[b.second];
  };
  if (position < newest.size()) {
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(newest.size(), bound));
    std::partial_sort(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(end), newest.end(), later);
    out.places.reserve(end - static_cast<std::size_t>(position));
    for (std::size_t i = static_cast<std::size_t>(position); i < end; ++i)
      out.places.emplace_back(mailboxes[newest[i].second], newest[i].first);
  }
  co_return out;
}

// The mailboxes of the plain query: the one of its inMailbox, or, without a
// filter, every mailbox of the account.
awaitable<std::expected<std::vector<std::string>, json::value>> fast_mailboxes(const store::Store& st,
                                                                               const BoundAccount& acct,
                                                                               const std::optional<Filter>& filter) {
  if (filter) co_return std::vector<std::string>(1, *filter->cond->in_mailbox);
  auto names = co_await st.mailbox_names(acct.tenant, acct.account, store::kMaxMailboxes);
  if (!names) co_return std::unexpected(storage_error(std::move(names).error()));
  co_return std::move(*names);
}

}  // namespace

awaitable<json::value> email_query(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  const json::object& args = arguments.get_object();

  std::optional<Filter> filter;
  if (const json::value* f = args.if_contains("filter"); f && !f->is_null()) {
    auto parsed = parse_filter(*f, 0);
    if (!parsed) co_return std::move(parsed).error();
    filter = std::move(*parsed);
    // Only the mailboxes the filter names are looked up.
    std::vector<std::string> named;
    filter_mailbox_ids(*filter, named);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::vector<std::string> raw;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < named.size(); ++i)
      if (auto r = parse_mailbox_id(named[i])) {
        raw.push_back(std::move(*r));
        at.push_back(i);
      }
    std::map<std::string, std::string, std::less<>> paths;
    if (!raw.empty()) {
      auto found = co_await store::mailbox_paths_of(st, acct.tenant, acct.account, std::move(raw));
      if (!found) co_return storage_error(std::move(found).error());
      for (std::size_t k = 0; k < at.size(); ++k)
        if ((*found)[k]) paths.emplace(named[at[k]], std::move(*(*found)[k]));
    }
    mailbox_paths_of(*filter, paths);
  }
  auto sort = parse_sort(args.if_contains("sort"));
  if (!sort) co_return std::move(sort).error();

  std::uint64_t limit = kDefaultLimit;
  if (const json::value* l = args.if_contains("limit")) {
    if (l->is_uint64()) limit = l->get_uint64();
    else if (l->is_int64() && l->get_int64() >= 0) limit = static_cast<std::uint64_t>(l->get_int64());
    limit = std::min(limit, kMaxLimit);
  }
  const std::int64_t position = integer_arg(args, "position").value_or(0);
  std::optional<std::string> anchor;
  if (const json::value* a = args.if_contains("anchor"); a && a->is_string()) anchor = std::string(a->get_string());
  const std::int64_t anchor_offset = integer_arg(args, "anchorOffset").value_or(0);
  bool collapse = false;
  if (const json::value* c = args.if_contains("collapseThreads"); c && !c->is_null()) {
    if (!c->is_bool()) co_return query_error_of("invalidArguments", "collapseThreads must be a boolean");
    collapse = c->get_bool() && st.threads() == store::ThreadMode::On;
  }

  // Without a filter every mailbox of the account is searched, with a filter
  // of inMailbox alone that one mailbox: both are answered from UID lists
  // alone, newest UID first across the mailboxes (a later mailbox name first
  // on equal UIDs), as the general path orders an empty sort.
  const bool fast_shape = !filter || (filter->cond && is_only_in_mailbox(*filter->cond));
  const std::shared_ptr<query::QueryCache>& cache = ctx.state.query_cache;
  if (fast_shape && sort->empty() && !anchor && position >= 0 && !collapse) {
    // The page comes from the mailboxes' UIDs newest first, kept under the
    // state they were listed at: without trusted counters the whole lists;
    // with them the newest places the pages asked so far needed, listed
    // again, twice as many, when a page reaches past them.
    if (cache) {
      auto seen = co_await st.email_state(acct.tenant, acct.account);
      if (!seen) co_return storage_error(std::move(seen).error());
      const std::string key = query::QueryCache::key(
          acct.tenant, acct.account, filter ? "fast\x01" + *filter->cond->in_mailbox : std::string("fast\x02"));
      const auto start = static_cast<std::uint64_t>(position);
      const std::uint64_t need =
          start > std::numeric_limits<std::uint64_t>::max() - limit ? std::numeric_limits<std::uint64_t>::max()
                                                                    : start + limit;
      std::uint64_t total = 0;
      auto ids = cache->get(key, *seen, &total);
      const bool short_of_page = ids && ids->size() < total && ids->size() < need;
      if (!ids || short_of_page) {
        auto mailboxes = co_await fast_mailboxes(st, acct, filter);
        if (!mailboxes) co_return std::move(mailboxes).error();
        const std::uint64_t bound = !st.trust_counts() ? std::numeric_limits<std::uint64_t>::max()
                                    : short_of_page ? std::max<std::uint64_t>(need, 2 * ids->size())
                                                    : need;
        auto listed = co_await list_newest(st, acct, *mailboxes, 0, bound);
        if (!listed) co_return std::move(listed).error();
        // A listing that stopped short of its bound holds every message.
        total = listed->places.size() < bound ? listed->places.size() : listed->total;
        ids = std::make_shared<const query::QueryCache::Ids>(std::move(listed->places));
        cache->put(key, *seen, ids, total);
      }
      total = std::max<std::uint64_t>(total, ids->size());
      std::vector<store::Place> places;
      for (std::uint64_t i = start; i < ids->size() && places.size() < limit; ++i)
        places.push_back((*ids)[static_cast<std::size_t>(i)]);
      auto page = co_await ids_of(st, acct, std::move(places), ctx.known_places || ctx.page_out);
      if (!page) co_return std::move(page).error();
      // The page is the result at the state the listing is kept under.
      co_return response(ctx, acct, std::to_string(*seen), start, limit, total, std::move(*page));
    }
    auto state = co_await checked_state(st, acct.tenant, acct.account);
    if (!state) co_return std::move(state).error();
    auto mailboxes = co_await fast_mailboxes(st, acct, filter);
    if (!mailboxes) co_return std::move(mailboxes).error();
    auto listed = co_await list_newest(st, acct, *mailboxes, static_cast<std::uint64_t>(position), limit);
    if (!listed) co_return std::move(listed).error();
    auto page = co_await ids_of(st, acct, std::move(listed->places), ctx.known_places || ctx.page_out);
    if (!page) co_return std::move(page).error();
    co_return response(ctx, acct, std::move(*state), static_cast<std::uint64_t>(position), limit, listed->total,
                       std::move(*page));
  }

  if (filter && filter_reads_body(*filter) && !co_await st.body_searchable(acct.tenant, acct.account))
    co_return query_error_of("unsupportedFilter",
                       "subject, from, to, cc, bcc and header; body and text are not searchable because this "
                       "mailbox is encrypted at rest and the server cannot read it");
  // The state is read before the data: a change made while they are read
  // moves the state past the one answered, so the client is shown it again
  // by /queryChanges instead of missing it.
  auto state = co_await checked_state(st, acct.tenant, acct.account);
  if (!state) co_return std::move(state).error();
  const bool relevance =
      std::any_of(sort->begin(), sort->end(), [](const Comparator& c) { return c.property == SortProperty::Relevance; });
  if (relevance) {
    std::vector<std::string> terms;
    if (filter) rank_terms(*filter, terms);
    if (terms.empty())
      co_return query_error_of("unsupportedSort",
                         "sorting on relevance needs something to be relevant to; add a `body` or `text` condition "
                         "to the filter");
  }
  const bool needs_content =
      (filter && filter_reads_content(*filter)) ||
      std::any_of(sort->begin(), sort->end(), [](const Comparator& c) {
        return c.property == SortProperty::Subject || c.property == SortProperty::From ||
               c.property == SortProperty::To || c.property == SortProperty::SentAt ||
               c.property == SortProperty::Relevance;
      });
  // The whole ordered result, kept under the state read before it was
  // worked out, so that the query's next pages are cut from it.
  std::shared_ptr<const query::QueryCache::Ids> ids;
  std::optional<std::uint64_t> seen;
  std::string key;
  if (cache && !collapse) {
    auto read = co_await st.email_state(acct.tenant, acct.account);
    if (!read) co_return storage_error(std::move(read).error());
    seen = *read;
    const json::value* f = args.if_contains("filter");
    const json::value* so = args.if_contains("sort");
    key = query::QueryCache::key(acct.tenant, acct.account,
                                 "query\x01" + (f ? json::serialize(*f) : std::string("null")) + "\x01" +
                                     (so ? json::serialize(*so) : std::string("null")));
    ids = cache->get(key, *seen);
  }
  if (!ids) {
    auto evaluated = co_await evaluate(st, acct, filter ? &*filter : nullptr, *sort, needs_content, collapse);
    if (!evaluated) co_return std::move(evaluated).error();
    ids = std::make_shared<const query::QueryCache::Ids>(std::move(*evaluated));
    if (seen) cache->put(key, *seen, ids);
  }
  const auto total = static_cast<std::int64_t>(ids->size());
  std::int64_t start = 0;
  if (anchor) {
    auto at = co_await email_places(st, acct.tenant, acct.account, std::vector<std::string>(1, *anchor));
    if (!at) co_return storage_error(std::move(at).error());
    auto it = at->front() ? std::find(ids->begin(), ids->end(), *at->front()) : ids->end();
    if (it == ids->end()) co_return query_error_of("anchorNotFound", "the anchor id is not in this query's results");
    const std::int64_t index = it - ids->begin();
    if (anchor_offset < 0) start = -anchor_offset > index ? 0 : index + anchor_offset;
    else start = anchor_offset > total ? total : index + anchor_offset;
  } else if (position >= 0) {
    start = position;
  } else {
    start = std::max<std::int64_t>(0, total + position);
  }
  std::vector<store::Place> places;
  for (std::int64_t i = start; i < total && places.size() < limit; ++i) places.push_back((*ids)[static_cast<std::size_t>(i)]);
  auto page = co_await ids_of(st, acct, std::move(places), ctx.known_places || ctx.page_out);
  if (!page) co_return std::move(page).error();
  co_return response(ctx, acct, std::move(*state), static_cast<std::uint64_t>(start), limit,
                     static_cast<std::uint64_t>(total), std::move(*page));
}

awaitable<json::value> email_query_changes(const CallContext&, json::value) {
  co_return query_error_of("cannotCalculateChanges", "query result deltas are not tracked; re-run Email/query");
}

}  // namespace mirvak::jmap
