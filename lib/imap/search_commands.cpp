// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The search commands: SEARCH, SORT and THREAD over the selected mailbox
// (own or shared), and the ACL commands GETACL, SETACL, DELETEACL,
// LISTRIGHTS and MYRIGHTS.
//
// Message numbers are those of the session's message-number map: a message
// the client has not been told about yet has no sequence number (the UID
// forms still report it), and a message removed since the command started
// reading is left out rather than reported with empty data.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <unordered_set>
#include <variant>

#include "core/cores.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "core/wait_all.hpp"
#include "imap/rights.hpp"
#include "imap/parse.hpp"
#include "imap/search_program.hpp"
#include "imap/session_internal.hpp"
#include "imap/sort_keys.hpp"
#include "imap/summary.hpp"
#include "net/blocking.hpp"
#include "store/mailboxes/mailbox.hpp"

namespace mirvak::imap {

namespace {

using store::Rights;

constexpr std::string_view kEncrypted =
    "NO [CANNOT] this mailbox is encrypted at rest and its bodies cannot be searched; FROM, TO, SUBJECT, HEADER "
    "and the date keys still work";
constexpr std::string_view kBadCharset = "NO [BADCHARSET (US-ASCII UTF-8)] charset";
constexpr std::size_t kOpenedCap = 2000;
constexpr std::size_t kMetaBatch = 2048;
static_assert(kMetaBatch <= store::Store::kMaxFetchBatch);


// Searches evaluate messages on these threads, several at once; shared by
// every session on the runtime, and ended with it.
net::BlockingPool& evaluators(const asio::any_io_executor& ex) {
  return net::named_pool(ex, "imap search", std::clamp<std::size_t>(core::usable_cores(), 2, 8));
}

// Runs body(k) for every k below n on the evaluation threads and resumes
// once all are done. Each thread takes the next few indexes still free, so
// threads that meet cheap messages take more of them. An exception of a
// thread is rethrown here.
awaitable<void> on_cores(std::size_t n, const std::function<void(std::size_t)>& body) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = evaluators(ex);
  const std::size_t workers = std::min(n, pool.thread_count());
  if (workers <= 1) {
    for (std::size_t k = 0; k < n; ++k) body(k);
    co_return;
  }
  const std::size_t step = std::max<std::size_t>(1, n / (workers * 16));
  std::atomic<std::size_t> next{0};
  std::vector<awaitable<void>> work;
  for (std::size_t p = 0; p < workers; ++p) {
    std::function<void()> take = [&body, &next, n, step] {
      for (std::size_t from = next.fetch_add(step); from < n; from = next.fetch_add(step))
        for (std::size_t k = from; k < std::min(n, from + step); ++k) body(k);
    };
    work.push_back(net::run_blocking(pool, std::move(take)));
  }
  co_await core::wait_all(std::move(work));
}

// Messages whose bytes one read fetches at most, and bytes (by their
// recorded sizes; a larger message is read alone).
constexpr std::size_t kChunkMessages = 64;
constexpr std::uint64_t kChunkBytes = 4u << 20;
// Chunks one search reads and tests at once.
constexpr std::size_t kScanWorkers = 12;

// Cuts n messages (of the sizes given) into runs [first, second) of at most
// kChunkMessages messages and kChunkBytes bytes.
std::vector<std::pair<std::size_t, std::size_t>> byte_chunks(std::size_t n,
                                                             const std::function<std::uint64_t(std::size_t)>& size) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t b = size(k);
    if (k > start && (k - start == kChunkMessages || bytes + b > kChunkBytes)) {
      out.emplace_back(start, k);
      start = k;
      bytes = 0;
    }
    bytes += b;
  }
  if (start < n) out.emplace_back(start, n);
  return out;
}

// The runtime's executor under a session's strand. Work spawned on strands
// of its own runs at once on any runtime thread instead of one piece after
// another on the session's.
asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// Reads the bytes of messages (UIDs `uids`, cut into `chunks`) and hands
// each to `test(k, bytes)` on an evaluation thread; bytes are absent for a
// message expunged meanwhile. Several workers each read one chunk, test it
// and take the next chunk still free, so reading and testing overlap with
// no pause between chunks, and at most kScanWorkers chunks are held at
// once. `test` is called for distinct k at the same time. The first
// storage error, after which no further chunk is read.
using ByteTest = std::function<void(std::size_t, std::optional<std::string>&)>;
awaitable<std::optional<store::StoreError>> scan_bytes(const store::Store& st, const Access& access,
                                                       const std::vector<std::uint64_t>& uids,
                                                       const std::vector<std::pair<std::size_t, std::size_t>>& chunks,
                                                       const ByteTest& test) {
  if (chunks.empty()) co_return std::nullopt;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<store::StoreError> error;
  auto fail = [&](store::StoreError e) {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::move(e);
    stop = true;
  };
  auto worker = [&]() -> awaitable<void> {
    auto& pool = evaluators(co_await asio::this_coro::executor);
    for (std::size_t c = next++; c < chunks.size() && !stop; c = next++) {
      const auto [from, to] = chunks[c];
      auto fetched = co_await st.fetch_many(access.tenant, access.owner, access.path,
                                            std::vector<std::uint64_t>(uids.begin() + static_cast<std::ptrdiff_t>(from),
                                                                       uids.begin() + static_cast<std::ptrdiff_t>(to)),
                                            /*scan=*/true);
      if (!fetched) co_return fail(std::move(fetched).error());
      for (auto& one : *fetched)
        if (!one) co_return fail(std::move(one).error());
      co_await net::run_blocking(pool, [&] {
        for (std::size_t k = from; k < to; ++k) test(k, *(*fetched)[k - from]);
      });
    }
  };
  auto ex = unstranded(co_await asio::this_coro::executor);
  std::vector<asio::any_io_executor> where;
  std::vector<awaitable<void>> workers;
  for (std::size_t w = 0; w < std::min(chunks.size(), kScanWorkers); ++w) {
    where.push_back(asio::make_strand(ex));
    workers.push_back(worker());
  }
  co_await core::wait_all(std::move(where), std::move(workers));
  co_return error;
}

// The sequence number the client knows for each UID of `uids` (ascending):
// its position in the session's message-number map, or 0 when the client
// has not seen it. One walk over both lists.
std::vector<std::uint64_t> seqs_of(const Session& ss, const std::vector<std::uint64_t>& uids) {
  const auto& known = ss.sel->uids;
  std::vector<std::uint64_t> out(uids.size(), 0);
  std::size_t j = 0;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    while (j < known.size() && known[j] < uids[i]) ++j;
    if (j < known.size() && known[j] == uids[i]) out[i] = j + 1;
  }
  return out;
}

// Digits of n after `out`.
void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// The rights check shared by SEARCH, SORT and THREAD: the reply on refusal.
awaitable<std::variant<Access, std::string>> read_access(Session& ss) {
  using R = std::variant<Access, std::string>;
  auto access = co_await selected_access(ss);
  if (!access) {
    if (access.error().kind == AccessError::Kind::Storage) co_return R(std::string("NO storage error"));
    co_return R(std::string("NO select a mailbox first"));
  }
  if (!access->has(Rights::kRead)) co_return R(access->deny("the \"r\" right"));
  co_return R(std::move(*access));
}

// The set of results for ESEARCH ALL: runs of consecutive numbers.
std::string result_set(const std::vector<std::uint64_t>& n) {
  std::string out;
  for (std::size_t i = 0; i < n.size();) {
    std::size_t j = i;
    while (j + 1 < n.size() && n[j + 1] == n[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(n[i]);
    if (j > i) out += ':' + std::to_string(n[j]);
    i = j + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The key cache (imap/key_cache.hpp) for SORT and header SEARCH

constexpr std::size_t kFillReads = 4;  // batches of records read at once to fill it

// Whether the program tests header fields (which the key cache answers from
// an entry's texts only).
bool reads_header(const SKey& key) {
  if (key.kind == SKey::Kind::Header) return true;
  for (const auto& s : key.sub)
    if (reads_header(s)) return true;
  return false;
}

// The cached entries of the selected mailbox's messages `want` (UIDs,
// ascending); `live` is every UID the mailbox holds now. With `texts` the
// entries must hold their sort texts and header lines, else their numbers
// (arrival time, size, Date instant, sent day) suffice. Entries the cache
// lacks are made from the mailbox's key column (and, with `texts`, the
// messages' compact records: range reads, several at once) and, for the
// messages the column does not cover yet, from their records read in
// batches several at once; they are added. None when the cache is off or a
// message has no record that gives its keys (or went away meanwhile), and,
// without `fill`, when the cache lacks any entry: then the caller reads as
// without the cache. The reply text on a storage error.
struct CachedView {
  KeyCache::Chunks hold;
  std::vector<KeyLookup> at;
};
awaitable<std::variant<std::optional<CachedView>, std::string>> cached_keys(Session& ss, const Access& access,
                                                                            const std::vector<std::uint64_t>& live,
                                                                            const std::vector<std::uint64_t>& want,
                                                                            bool fill, bool texts) {
  using R = std::variant<std::optional<CachedView>, std::string>;
  std::shared_ptr<KeyCache> cache = ss.s->key_cache;
  if (cache->max_bytes() == 0) co_return R(std::optional<CachedView>());
  auto& st = ss.s->store;
  const std::string name = shared_read_key(access.tenant, access.owner, access.path);
  CachedView view;
  view.hold = cache->get(name);
  view.at = lookup_keys(view.hold, want, texts);
  std::vector<std::uint64_t> missing;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!view.at[i].keys) missing.push_back(want[i]);
  if (missing.empty()) co_return R(std::move(view));
  if (!fill) co_return R(std::optional<CachedView>());

  // From the key column: the entries of the missing messages it holds, in
  // UID order; the others are read below.
  std::vector<std::shared_ptr<const KeyChunk>> added;
  std::vector<std::uint64_t> rest;
  {
    using Column = std::expected<std::vector<store::KeyColumnEntry>, store::StoreError>;
    using Compacts = std::expected<std::vector<std::pair<std::uint64_t, std::string>>, store::StoreError>;
    const std::uint64_t lo = missing.front(), hi = missing.back();
    // The column first (a few records per thousand messages); with texts,
    // then the compact records of the same UIDs in pieces read side by
    // side, cut at UIDs of the missing list, unless the column lacks most
    // of them (mail its backfill has not reached: read below).
    Column column = co_await st.message_key_column(access.tenant, access.owner, access.path, lo, hi);
    std::vector<Compacts> compacts;
    if (texts && column && column->size() * 2 >= missing.size()) {
      std::vector<awaitable<Compacts>> compact_reads;
      const std::size_t pieces = std::min<std::size_t>(kFillReads, (missing.size() + 1023) / 1024);
      for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t a = missing.size() * p / pieces, b = missing.size() * (p + 1) / pieces;
        if (a == b) continue;
        compact_reads.push_back(
            st.message_compact_range(access.tenant, access.owner, access.path, missing[a], missing[b - 1]));
      }
      compacts = co_await core::wait_all(std::move(compact_reads));
    }
    if (!column) {
      MIRVAK_WARN(kLog, "search key column read failed", {"error", column.error().to_string()});
      co_return R(std::string("NO storage error"));
    }
    std::vector<const std::string*> compact_of(missing.size(), nullptr);
    {
      std::size_t j = 0;
      for (auto& piece : compacts) {
        if (!piece) {
          MIRVAK_WARN(kLog, "search compact record read failed", {"error", piece.error().to_string()});
          co_return R(std::string("NO storage error"));
        }
        for (const auto& [u, record] : *piece) {
          while (j < missing.size() && missing[j] < u) ++j;
          if (j < missing.size() && missing[j] == u) compact_of[j] = &record;
        }
      }
    }
    std::vector<const store::KeyColumnEntry*> entry_of(missing.size(), nullptr);
    {
      std::size_t j = 0;
      for (const auto& e : *column) {
        while (j < missing.size() && missing[j] < e.uid) ++j;
        if (j < missing.size() && missing[j] == e.uid) entry_of[j] = &e;
      }
    }
    std::vector<std::optional<SortNumbers>> numbers(missing.size());
    std::vector<std::optional<CompactView>> decoded(texts ? missing.size() : 0);
    std::function<void(std::size_t)> decode = [&](std::size_t k) {
      if (!entry_of[k]) return;
      numbers[k] = decode_sort_numbers(entry_of[k]->numbers);
      if (texts && numbers[k] && compact_of[k]) decoded[k] = compact_view(*compact_of[k]);
    };
    // The numbers alone take less than handing them to other threads.
    if (texts) co_await on_cores(missing.size(), decode);
    else
      for (std::size_t k = 0; k < missing.size(); ++k) decode(k);
    auto chunk = std::make_shared<KeyChunk>();
    chunk->reserve(missing.size());
    for (std::size_t k = 0; k < missing.size(); ++k) {
      const store::KeyColumnEntry* e = entry_of[k];
      if (!e || !numbers[k]) {
        rest.push_back(missing[k]);
        continue;
      }
      std::optional<std::int64_t> idate;
      if (e->internal_date) idate = static_cast<std::int64_t>(*e->internal_date);
      if (!texts) {
        chunk->add_numbers(missing[k], e->size, idate, numbers[k]->date, numbers[k]->sent_day);
        continue;
      }
      if (!decoded[k]) {
        rest.push_back(missing[k]);
        continue;
      }
      chunk->add(missing[k], e->size, idate, *decoded[k]);
    }
    if (!chunk->entries().empty()) added.push_back(std::move(chunk));
  }

  // The rest from their records.
  using Rows = std::expected<std::vector<std::optional<store::FetchRow>>, store::StoreError>;
  auto chunk = std::make_shared<KeyChunk>();
  bool whole = true;
  for (std::size_t wave = 0; wave < rest.size(); wave += kFillReads * kMetaBatch) {
    std::vector<awaitable<Rows>> reads;
    std::vector<std::vector<std::uint64_t>> batches;
    for (std::size_t at = wave; at < std::min(rest.size(), wave + kFillReads * kMetaBatch); at += kMetaBatch) {
      std::vector<std::uint64_t> batch(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                       rest.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(rest.size(), at + kMetaBatch)));
      reads.push_back(st.message_fetch_rows(access.tenant, access.owner, access.path, batch, false, true, true,
                                            /*with_flags=*/false));
      batches.push_back(std::move(batch));
    }
    std::vector<Rows> got = co_await core::wait_all(std::move(reads));
    std::vector<const store::FetchRow*> rows;
    std::vector<std::uint64_t> row_uids;
    for (std::size_t b = 0; b < got.size(); ++b) {
      Rows& r = got[b];
      if (!r) {
        MIRVAK_WARN(kLog, "search metadata read failed", {"error", r.error().to_string()});
        co_return R(std::string("NO storage error"));
      }
      for (std::size_t k = 0; k < r->size(); ++k) {
        rows.push_back((*r)[k] ? &*(*r)[k] : nullptr);
        row_uids.push_back(batches[b][k]);
      }
    }
    std::vector<std::optional<MessageSummary>> decoded(rows.size());
    std::function<void(std::size_t)> decode = [&](std::size_t k) {
      if (rows[k] && rows[k]->summary) decoded[k] = MessageSummary::decode(*rows[k]->summary, false);
    };
    co_await on_cores(rows.size(), decode);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      std::optional<std::int64_t> idate;
      if (rows[k] && rows[k]->meta.internal_date) idate = static_cast<std::int64_t>(*rows[k]->meta.internal_date);
      if (!decoded[k] || !chunk->add(row_uids[k], rows[k]->meta.size, idate, *decoded[k])) whole = false;
    }
  }
  if (!chunk->entries().empty()) added.push_back(std::move(chunk));
  KeyCache::Chunks fresh(added.begin(), added.end());
  for (const auto& c : fresh) {
    cache->add(name, c, live);
    view.hold.push_back(c);
  }
  if (!whole) co_return R(std::optional<CachedView>());
  const auto more = lookup_keys(fresh, want, texts);
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!view.at[i].keys) view.at[i] = more[i];
  co_return R(std::move(view));
}

// The UIDs of the selected mailbox, ascending: the list the key cache kept
// when the owning account's mail state (read first) is the one it was
// listed under, else listed now and kept.
awaitable<std::expected<std::vector<std::uint64_t>, store::StoreError>> mailbox_uids(Session& ss,
                                                                                       const Access& access) {
  auto& st = ss.s->store;
  std::shared_ptr<KeyCache> cache = ss.s->key_cache;
  if (cache->max_bytes() == 0) co_return co_await st.list_uids(access.tenant, access.owner, access.path);
  auto state = co_await st.email_state(access.tenant, access.owner);
  if (!state) co_return std::unexpected(state.error());
  const std::string name = shared_read_key(access.tenant, access.owner, access.path);
  if (auto kept = cache->uid_list(name, *state)) co_return *kept;
  // The listing a SELECT kept under the same state (the first command after
  // a SELECT of a large mailbox needs no second listing).
  if (auto selected = ss.s->kept_uid_lists.find(name, *state)) {
    cache->keep_uid_list(name, *state, std::make_shared<const std::vector<std::uint64_t>>(*selected));
    co_return std::move(*selected);
  }
  auto listed = co_await st.list_uids(access.tenant, access.owner, access.path);
  if (listed) cache->keep_uid_list(name, *state, std::make_shared<const std::vector<std::uint64_t>>(*listed));
  co_return listed;
}

// A message of the cache as a search evaluates it; `packed` must outlive
// the result.
SearchMsg cached_msg(const KeyLookup& at, std::uint64_t uid, std::uint64_t seq, PackedHeader& packed) {
  const CachedKeys& e = *at.keys;
  packed.lines = at.chunk->lines(e);
  packed.sent_day = (e.known & CachedKeys::kSentDay) ? std::optional<std::int64_t>(e.sent_day) : std::nullopt;
  SearchMsg m;
  m.internal_date = e.arrival_time();
  m.seq = seq;
  m.uid = uid;
  m.size = e.size;
  m.packed = &packed;
  return m;
}

// Whether the cache answers the program: it reads no flags, modification
// sequences or body text, and names header fields of the compact record only.
bool cache_answers(const SKey& program) {
  return !search_uses_modseq(program) && !search_reads_flags(program) && compact_answers(program);
}

}  // namespace

std::string esearch_response(std::string_view tag, bool uid, const std::vector<ReturnOption>& options,
                             const std::vector<std::uint64_t>& results, bool uses_modseq, std::uint64_t modseq) {
  std::string line = "* ESEARCH (TAG " + quoted(tag) + ")";
  if (uid) line += " UID";
  for (auto o : options) {
    switch (o) {
      case ReturnOption::Min:
        if (!results.empty()) line += " MIN " + std::to_string(results.front());
        break;
      case ReturnOption::Max:
        if (!results.empty()) line += " MAX " + std::to_string(results.back());
        break;
      case ReturnOption::All:
        if (!results.empty()) line += " ALL " + result_set(results);
        break;
      case ReturnOption::Count: line += " COUNT " + std::to_string(results.size()); break;
    }
  }
  if (uses_modseq && !results.empty()) line += " MODSEQ " + std::to_string(modseq);
  line += "\r\n";
  return line;
}

namespace {

// ---------------------------------------------------------------------------
// SEARCH

awaitable<void> search_cmd(Session& ss, const CommandLine& cmd, bool uid) {
  auto checked = co_await read_access(ss);
  if (checked.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(checked));
  const Access access = std::get<0>(std::move(checked));
  auto& st = ss.s->store;

  auto ret = parse_search_return(cmd.args);
  if (!ret.error.empty()) co_return co_await ss.reply(cmd.tag, "BAD " + ret.error);
  auto tokens = search_tokens(ret.rest);
  if (!tokens) co_return co_await ss.reply(cmd.tag, "BAD malformed search");
  std::size_t first = 0;
  if (!tokens->empty() && iequals((*tokens)[0], "CHARSET")) {
    if (ss.utf8)
      co_return co_await ss.reply(cmd.tag,
                                  "BAD a SEARCH charset conflicts with ENABLE UTF8=ACCEPT (RFC 6855 section 3)");
    if (tokens->size() < 2) co_return co_await ss.reply(cmd.tag, kBadCharset);
    std::string cs = (*tokens)[1];
    if (!cs.empty() && cs.front() == '"') cs.erase(0, 1);
    if (!iequals(cs, "US-ASCII") && !iequals(cs, "UTF-8"))
      co_return co_await ss.reply(cmd.tag, kBadCharset);
    first = 2;
  }

  auto listed = co_await mailbox_uids(ss, access);
  if (!listed) {
    MIRVAK_WARN(kLog, "list_uids failed", {"error", listed.error().to_string()});
    co_return co_await ss.reply(cmd.tag, "NO storage error");
  }
  const std::vector<std::uint64_t> uids = std::move(*listed);
  const std::uint64_t count = ss.sel->uids.size();
  const std::uint64_t highest = uids.empty() ? 0 : uids.back();

  SearchTokens stream(std::vector<std::string>(tokens->begin() + static_cast<std::ptrdiff_t>(first), tokens->end()));
  SKey program;
  program.kind = SKey::Kind::And;
  while (!stream.empty()) {
    auto key = parse_search_key(stream, count, highest, 0);
    if (!key.key) co_return co_await ss.reply(cmd.tag, "BAD " + key.error);
    program.sub.push_back(std::move(*key.key));
  }
  if (search_reads_body(program)) {
    bool readable = co_await st.body_searchable(access.tenant, access.owner);
    if (!readable) co_return co_await ss.reply(cmd.tag, kEncrypted);
  }
  const bool needs_raw = search_needs_raw(program);
  const bool uses_modseq = search_uses_modseq(program);

  // With the full-text index on and the account's mail all indexed, a
  // program that requires terms is evaluated only on the messages holding a
  // posting for each of them; every one is still confirmed against its text
  // below. Until the backfill has covered the account, every message is read.
  std::optional<std::unordered_set<std::uint64_t>> narrowed;
  if (st.fts() == store::FtsMode::On) {
    const std::set<std::string> terms = fts_required_terms(program);
    bool covered = false;
    // An index that cannot be read narrows nothing: every message is read
    // and confirmed, so the answer is the same, only slower.
    if (!terms.empty()) {
      auto covers = co_await st.fts_covers(access.tenant, access.owner);
      if (!covers)
        MIRVAK_WARN(kLog, "fts search failed; falling back to scan", {"error", covers.error().to_string()});
      else
        covered = *covers;
    }
    if (covered) {
      auto found = co_await st.fts_search(access.tenant, access.owner, access.path,
                                          std::vector<std::string>(terms.begin(), terms.end()));
      if (!found) {
        MIRVAK_WARN(kLog, "fts search failed; falling back to scan", {"error", found.error().to_string()});
      } else {
        narrowed = std::move(*found);
        MIRVAK_DEBUG(kLog, "search narrowed by the full-text index",
                     {"candidates", std::to_string(narrowed->size())});
      }
    }
  }

  // The candidates: messages the store holds now; for sequence numbers only
  // those the client knows.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> candidates;  // (uid, seq)
  const auto seqs = seqs_of(ss, uids);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    const auto u = uids[i], seq = seqs[i];
    if (narrowed && !narrowed->contains(u)) continue;
    if (seq == 0 && !uid) continue;
    candidates.emplace_back(u, seq);
  }

  std::vector<std::uint64_t> results;
  std::uint64_t top_modseq = 0;
  // Header keys of the compact record are answered from the key cache when
  // it holds (or can be given) every candidate; a program of arrival dates,
  // sizes and numbers only when it holds every candidate already (filling
  // it costs more than reading the message records, which answer those).
  bool answered = false;
  if (!narrowed && cache_answers(program)) {
    std::vector<std::uint64_t> want;
    want.reserve(candidates.size());
    for (const auto& c : candidates) want.push_back(c.first);
    auto cached = co_await cached_keys(ss, access, uids, want, /*fill=*/needs_raw, reads_header(program));
    if (cached.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(cached));
    if (auto& view = std::get<0>(cached)) {
      std::vector<char> hit(want.size(), 0);
      std::function<void(std::size_t)> test = [&](std::size_t k) {
        PackedHeader packed;
        hit[k] = eval_search(program, cached_msg(view->at[k], candidates[k].first, candidates[k].second, packed));
      };
      co_await on_cores(want.size(), test);
      for (std::size_t k = 0; k < want.size(); ++k)
        if (hit[k]) results.push_back(uid ? candidates[k].first : candidates[k].second);
      answered = true;
    }
  }
  // Summaries are read only when they may answer: never for body text.
  const bool with_summary = needs_raw && summary_may_answer(program);
  // The compact records answer the usual header keys and are a fraction of
  // the whole summary's size.
  const bool compact = with_summary && compact_answers(program);
  // The flags records are read only for flag keys.
  const bool reads_flags = search_reads_flags(program);
  using Rows = std::expected<std::vector<std::optional<store::FetchRow>>, store::StoreError>;
  // Records, flags, modification sequences and (for header and date keys)
  // summaries of the batch from `at` in one read.
  auto read_rows = [&](std::size_t at) -> awaitable<Rows> {
    std::vector<std::uint64_t> batch;
    for (std::size_t i = at; i < std::min(candidates.size(), at + kMetaBatch); ++i)
      batch.push_back(candidates[i].first);
    co_return co_await st.message_fetch_rows(access.tenant, access.owner, access.path, std::move(batch),
                                             uses_modseq, with_summary, compact, reads_flags);
  };
  Rows rows;
  if (!candidates.empty() && !answered) rows = co_await read_rows(0);
  for (std::size_t at = answered ? candidates.size() : 0; at < candidates.size(); at += kMetaBatch) {
    std::size_t end = std::min(candidates.size(), at + kMetaBatch);
    if (!rows) {
      MIRVAK_WARN(kLog, "search metadata read failed", {"error", rows.error().to_string()});
      co_return co_await ss.reply(cmd.tag, "NO storage error");
    }
    std::vector<SearchMsg> msgs;
    std::vector<const std::string*> records;
    msgs.reserve(end - at);
    records.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      auto& row = (*rows)[i - at];
      if (!row) continue;  // expunged meanwhile
      SearchMsg m;
      m.uid = candidates[i].first;
      m.seq = candidates[i].second;
      m.flags = std::move(row->flags);
      m.size = row->meta.size;
      if (row->meta.internal_date) m.internal_date = static_cast<std::int64_t>(*row->meta.internal_date);
      m.modseq = row->modseq;
      records.push_back(row->summary ? &*row->summary : nullptr);
      msgs.push_back(std::move(m));
    }
    // Each message is decided on the evaluation threads from its record,
    // flags and summary when they answer (the summary holds everything the
    // program reads); the others' bytes are read below. A summary lives
    // only while its message is evaluated, on the thread that decoded it.
    std::vector<char> decided(msgs.size(), 0), hit(msgs.size(), 0);
    std::function<void(std::size_t)> decide = [&](std::size_t k) {
      auto& m = msgs[k];
      std::optional<MessageSummary> summary;
      if (records[k]) {
        summary = MessageSummary::decode(*records[k], false);
        if (summary && !summary_answers(program, *summary)) summary.reset();
      }
      if (needs_raw && !summary) return;
      m.summary = summary ? &*summary : nullptr;
      decided[k] = 1;
      hit[k] = eval_search(program, m);
      m.summary = nullptr;
    };
    if (end < candidates.size()) {
      // The next batch is read while this one is evaluated (a read's error
      // first).
      std::optional<Rows> next;
      std::vector<awaitable<void>> both;
      both.push_back(core::result_into(next, read_rows(end)));
      both.push_back(on_cores(msgs.size(), decide));
      co_await core::wait_all(std::move(both));
      rows = std::move(*next);
    } else {
      co_await on_cores(msgs.size(), decide);
    }
    records.clear();
    // Results stay in UID order: those decided now, then those read below,
    // merged.
    const std::size_t results_before = results.size();
    std::vector<std::size_t> unread;
    for (std::size_t k = 0; k < msgs.size(); ++k) {
      if (!decided[k]) {
        unread.push_back(k);
      } else if (hit[k]) {
        results.push_back(uid ? msgs[k].uid : msgs[k].seq);
        top_modseq = std::max(top_modseq, msgs[k].modseq);
      }
    }
    if (unread.empty()) continue;
    const std::size_t from_summary = results.size();
    // The messages' bytes are read and tested a chunk at a time, several
    // chunks at once; the results are taken in UID order.
    std::vector<std::uint64_t> unread_uids;
    unread_uids.reserve(unread.size());
    for (auto k : unread) unread_uids.push_back(msgs[k].uid);
    const auto chunks = byte_chunks(unread.size(), [&](std::size_t k) { return msgs[unread[k]].size; });
    std::vector<char> found(unread.size(), 0);
    ByteTest test = [&](std::size_t k, std::optional<std::string>& raw) {
      if (!raw) return;  // expunged meanwhile
      auto& m = msgs[unread[k]];
      m.raw = std::move(raw);
      found[k] = eval_search(program, m);
      m.raw.reset();
    };
    if (auto failed = co_await scan_bytes(st, access, unread_uids, chunks, test)) {
      MIRVAK_WARN(kLog, "search fetch failed", {"error", failed->to_string()});
      co_return co_await ss.reply(cmd.tag, "NO storage error");
    }
    for (std::size_t k = 0; k < unread.size(); ++k) {
      const auto& m = msgs[unread[k]];
      if (found[k]) {
        results.push_back(uid ? m.uid : m.seq);
        top_modseq = std::max(top_modseq, m.modseq);
      }
    }
    // Both runs are in UID order; merged back into one.
    std::inplace_merge(results.begin() + static_cast<std::ptrdiff_t>(results_before),
                       results.begin() + static_cast<std::ptrdiff_t>(from_summary), results.end());
  }
  if (!uid) std::sort(results.begin(), results.end());

  std::string line;
  if (ret.options) {
    line = esearch_response(cmd.tag, uid, *ret.options, results, uses_modseq, top_modseq);
  } else {
    line = "* SEARCH";
    for (auto n : results) {
      line += ' ';
      append_number(line, n);
    }
    if (uses_modseq && !results.empty()) line += " (MODSEQ " + std::to_string(top_modseq) + ")";
    line += "\r\n";
  }
  line += cmd.tag;
  line += " OK search done\r\n";
  co_await ss.send(line);
}

// ---------------------------------------------------------------------------
// SORT and THREAD

// The rows of the messages the program selects, in UID order, or the reply.
awaitable<std::variant<std::vector<SortRow>, std::string>> sort_rows(Session& ss, const Access& access,
                                                                     std::string program_text, bool need_headers,
                                                                     bool uid, bool thread_refs = false) {
  using R = std::variant<std::vector<SortRow>, std::string>;
  auto& st = ss.s->store;
  {
    auto probe = parse_search_program(program_text, UINT64_MAX, UINT64_MAX);
    if (probe.key && search_reads_body(*probe.key)) {
      bool readable = co_await st.body_searchable(access.tenant, access.owner);
      if (!readable) co_return R(std::string(kEncrypted));
    }
  }
  auto listed = co_await st.list_uids(access.tenant, access.owner, access.path);
  if (!listed) {
    MIRVAK_WARN(kLog, "sort list_uids failed", {"error", listed.error().to_string()});
    co_return R(std::string("NO storage error"));
  }
  const auto& uids = *listed;
  auto parsed = parse_search_program(program_text, ss.sel->uids.size(), uids.empty() ? 0 : uids.back());
  if (!parsed.key) co_return R("BAD " + parsed.error);
  const SKey program = std::move(*parsed.key);
  const bool needs_raw = search_needs_raw(program);
  // Summaries give the sort keys and answer the program unless it reads
  // body text (then the bytes are read anyway and give the keys too).
  const bool needs_summary = needs_raw ? summary_may_answer(program) : need_headers;
  // The sort keys and the usual header keys come from the compact records.
  const bool compact = needs_summary && compact_answers(program);
  const bool uses_modseq = search_uses_modseq(program);
  const bool reads_flags = search_reads_flags(program);
  const bool need_thread = thread_refs && st.threads() != store::ThreadMode::Off;

  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (uid, seq)
  const auto seqs = seqs_of(ss, uids);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (seqs[i] == 0 && !uid) continue;
    pairs.emplace_back(uids[i], seqs[i]);
  }
  auto as_msg = [](const SortRow& r) {
    SearchMsg m;
    m.internal_date = r.internal_date;
    m.flags = r.flags;
    m.seq = r.seq;
    m.uid = r.uid;
    m.size = r.size;
    m.modseq = r.modseq;
    return m;
  };
  // Each row, decided at once when no message needs reading (its summary
  // answers, or the program and criteria read no header); `keep` says
  // whether it is selected and `unread` lists the rows whose bytes must be
  // read to decide.
  std::vector<SortRow> rows;
  std::vector<char> keep;  // not vector<bool>: set from several threads
  std::vector<std::size_t> unread;
  rows.reserve(pairs.size());
  keep.reserve(pairs.size());
  using Rows = std::expected<std::vector<std::optional<store::FetchRow>>, store::StoreError>;
  auto read_rows = [&](std::size_t at) -> awaitable<Rows> {
    std::vector<std::uint64_t> batch;
    for (std::size_t i = at; i < std::min(pairs.size(), at + kMetaBatch); ++i) batch.push_back(pairs[i].first);
    co_return co_await st.message_fetch_rows(access.tenant, access.owner, access.path, std::move(batch),
                                             uses_modseq, needs_summary, compact, reads_flags);
  };
  Rows got;
  if (!pairs.empty()) got = co_await read_rows(0);
  for (std::size_t at = 0; at < pairs.size(); at += kMetaBatch) {
    std::size_t end = std::min(pairs.size(), at + kMetaBatch);
    if (!got) {
      MIRVAK_WARN(kLog, "sort metadata read failed", {"error", got.error().to_string()});
      co_return R(std::string("NO storage error"));
    }
    std::vector<std::optional<std::string>> threads(end - at);
    if (need_thread) {
      std::vector<std::uint64_t> batch;
      for (std::size_t i = at; i < end; ++i) batch.push_back(pairs[i].first);
      auto records = co_await st.message_records_batch(access.tenant, access.owner, access.path, batch);
      if (!records) {
        MIRVAK_WARN(kLog, "sort metadata read failed", {"error", records.error().to_string()});
        co_return R(std::string("NO storage error"));
      }
      for (std::size_t k = 0; k < batch.size(); ++k)
        if ((*records)[k]) threads[k] = std::move((*records)[k]->thread_id);
    }
    // The batch's rows go straight into `rows`; those left out are dropped
    // after the batch is decided.
    const std::size_t base = rows.size();
    std::vector<const std::string*> records;
    records.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      auto& rec = (*got)[i - at];
      if (!rec) continue;
      SortRow& r = rows.emplace_back();
      if (rec->meta.internal_date) r.internal_date = static_cast<std::int64_t>(*rec->meta.internal_date);
      r.flags = std::move(rec->flags);
      r.thread = std::move(threads[i - at]);
      r.seq = pairs[i].second;
      r.uid = pairs[i].first;
      r.size = rec->meta.size;
      r.arrival = r.internal_date.value_or(0);
      r.modseq = rec->modseq;
      records.push_back(needs_summary && rec->summary ? &*rec->summary : nullptr);
    }
    const std::size_t count = rows.size() - base;
    // Each row is decided on the evaluation threads: 0 left out, 1 kept,
    // 2 its bytes must be read to decide it or to give its keys.
    std::vector<char> state(count, 0);
    // The program on a row's record and flags (lent, not copied), and its
    // summary when given.
    auto eval_row = [&](SortRow& r, const MessageSummary* summary) {
      SearchMsg m;
      m.internal_date = r.internal_date;
      m.flags = std::move(r.flags);
      m.seq = r.seq;
      m.uid = r.uid;
      m.size = r.size;
      m.modseq = r.modseq;
      m.summary = summary;
      const bool selected = eval_search(program, m);
      r.flags = std::move(m.flags);
      return selected;
    };
    std::function<void(std::size_t)> decide = [&](std::size_t k) {
      auto& r = rows[base + k];
      std::optional<MessageSummary> summary;
      if (records[k]) {
        summary = MessageSummary::decode(*records[k], false, needs_raw);
        if (summary && needs_raw && !summary_answers(program, *summary)) summary.reset();
      }
      if (summary) {
        const bool selected = eval_row(r, needs_raw ? &*summary : nullptr);
        if (selected && need_headers) r.keys = std::move(summary->keys);
        state[k] = selected ? 1 : 0;
      } else if (needs_raw) {
        state[k] = 2;
      } else {
        state[k] = eval_row(r, nullptr) ? (need_headers ? 2 : 1) : 0;
      }
    };
    if (end < pairs.size()) {
      // The next batch is read while this one is decided (a read's error
      // first).
      std::optional<Rows> next;
      std::vector<awaitable<void>> both;
      both.push_back(core::result_into(next, read_rows(end)));
      both.push_back(on_cores(count, decide));
      co_await core::wait_all(std::move(both));
      got = std::move(*next);
    } else {
      co_await on_cores(count, decide);
    }
    std::size_t to = base;
    for (std::size_t k = 0; k < count; ++k) {
      if (state[k] == 0) continue;
      if (state[k] == 2) unread.push_back(to);
      if (to != base + k) rows[to] = std::move(rows[base + k]);
      keep.push_back(1);
      ++to;
    }
    rows.resize(to);
  }
  // The work is bounded by the messages that must be opened.
  if (unread.size() > kOpenedCap)
    co_return R("NO [LIMIT] this command would open " + std::to_string(unread.size()) + " messages and at most " +
                std::to_string(kOpenedCap) +
                " are read; narrow it with search criteria, or sort on ARRIVAL or SIZE");
  // The opened messages are read and tested a chunk at a time, several
  // chunks at once.
  std::vector<std::uint64_t> unread_uids;
  unread_uids.reserve(unread.size());
  for (auto i : unread) unread_uids.push_back(rows[i].uid);
  const auto chunks = byte_chunks(unread.size(), [&](std::size_t k) { return rows[unread[k]].size; });
  ByteTest test = [&](std::size_t k, std::optional<std::string>& raw) {
    const std::size_t i = unread[k];
    auto& r = rows[i];
    core::metrics::IMAP_FETCHES.inc();
    if (!raw) {  // expunged meanwhile
      keep[i] = 0;
      return;
    }
    if (needs_raw) {
      SearchMsg m = as_msg(r);
      m.raw = std::move(raw);
      keep[i] = eval_search(program, m);
      raw = std::move(m.raw);
      if (!keep[i]) return;
    }
    if (need_headers) r.keys = sort::header_keys(*raw);
  };
  if (auto failed = co_await scan_bytes(st, access, unread_uids, chunks, test)) {
    MIRVAK_WARN(kLog, "sort body fetch failed", {"error", failed->to_string()});
    co_return R(std::string("NO storage error"));
  }
  std::vector<SortRow> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) out.push_back(std::move(rows[i]));
  co_return R(std::move(out));
}

// SORT from the key cache: the "* SORT" line; none when the cache does not
// answer (then the rows are read); or the reply on refusal.
awaitable<std::variant<std::optional<std::string>, std::string>> sort_cached(Session& ss, const Access& access,
                                                                             const std::string& program_text,
                                                                             const std::vector<SortCriterion>& crit,
                                                                             bool uid) {
  using R = std::variant<std::optional<std::string>, std::string>;
  if (ss.s->key_cache->max_bytes() == 0) co_return R(std::optional<std::string>());
  {
    auto probe = parse_search_program(program_text, UINT64_MAX, UINT64_MAX);
    if (!probe.key || !cache_answers(*probe.key)) co_return R(std::optional<std::string>());
  }
  auto listed = co_await mailbox_uids(ss, access);
  if (!listed) {
    MIRVAK_WARN(kLog, "sort list_uids failed", {"error", listed.error().to_string()});
    co_return R(std::string("NO storage error"));
  }
  const auto& uids = *listed;
  auto parsed = parse_search_program(program_text, ss.sel->uids.size(), uids.empty() ? 0 : uids.back());
  if (!parsed.key) co_return R("BAD " + parsed.error);
  const SKey program = std::move(*parsed.key);
  std::vector<std::uint64_t> want, seqs;
  want.reserve(uids.size());
  seqs.reserve(uids.size());
  const auto known = seqs_of(ss, uids);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (known[i] == 0 && !uid) continue;
    want.push_back(uids[i]);
    seqs.push_back(known[i]);
  }
  bool texts = reads_header(program);
  for (const auto& c : crit) texts = texts || sort::key_is_text(c.key);
  auto cached = co_await cached_keys(ss, access, uids, want, /*fill=*/true, texts);
  if (cached.index() == 1) co_return R(std::get<1>(cached));
  const auto& view = std::get<0>(cached);
  if (!view) co_return R(std::optional<std::string>());
  std::vector<char> hit(want.size(), 0);
  std::function<void(std::size_t)> test = [&](std::size_t k) {
    PackedHeader packed;
    hit[k] = eval_search(program, cached_msg(view->at[k], want[k], seqs[k], packed));
  };
  // A program of numbers takes less than handing it to other threads.
  if (reads_header(program)) co_await on_cores(want.size(), test);
  else
    for (std::size_t k = 0; k < want.size(); ++k) test(k);
  std::vector<std::uint32_t> selected;
  selected.reserve(want.size());
  for (std::size_t k = 0; k < want.size(); ++k)
    if (hit[k]) selected.push_back(static_cast<std::uint32_t>(k));
  // The keys asked for, as columns over the selected messages; the texts
  // are views into the cache's chunks, held by `view`.
  // When every selected message lies in one chunk, text keys are taken as
  // their ranks in the chunk, which order as the texts do.
  const KeyChunk* one_chunk = selected.empty() ? nullptr : view->at[selected.front()].chunk;
  for (auto k : selected)
    if (view->at[k].chunk != one_chunk) {
      one_chunk = nullptr;
      break;
    }
  std::vector<sort::SortColumn> columns(crit.size());
  for (std::size_t c = 0; c < crit.size(); ++c) {
    auto& col = columns[c];
    col.reverse = crit[c].reverse;
    const SortKey key = crit[c].key;
    col.text = sort::key_is_text(key);
    if (col.text && one_chunk) {
      const auto& rank = one_chunk->text_ranks(key);
      const CachedKeys* first = one_chunk->entries().data();
      col.text = false;
      col.number.reserve(selected.size());
      for (auto k : selected) col.number.push_back(rank[static_cast<std::size_t>(view->at[k].keys - first)]);
      continue;
    }
    if (col.text) col.bytes.reserve(selected.size());
    else col.number.reserve(selected.size());
    for (auto k : selected) {
      const KeyLookup& at = view->at[k];
      switch (key) {
        case SortKey::Arrival: col.number.push_back(at.keys->arrival_time().value_or(0)); break;
        case SortKey::Date: col.number.push_back(at.keys->sent_date()); break;
        case SortKey::Size: col.number.push_back(sort::size_key(at.keys->size)); break;
        default: col.bytes.push_back(at.chunk->key_text(*at.keys, key)); break;
      }
    }
  }
  std::vector<std::uint64_t> seq(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) seq[i] = seqs[selected[i]];
  std::string line = "* SORT";
  line.reserve(8 + 8 * selected.size());
  for (auto i : sort::order_columns(columns, seq)) {
    line += ' ';
    append_number(line, uid ? want[selected[i]] : seqs[selected[i]]);
  }
  line += "\r\n";
  co_return R(std::optional<std::string>(std::move(line)));
}

awaitable<void> sort_cmd(Session& ss, const CommandLine& cmd, bool uid) {
  auto checked = co_await read_access(ss);
  if (checked.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(checked));
  const Access access = std::get<0>(std::move(checked));
  std::string_view args = cmd.args;
  while (!args.empty() && (args.front() == ' ' || args.front() == '\t')) args.remove_prefix(1);
  if (args.empty() || args.front() != '(')
    co_return co_await ss.reply(cmd.tag, "BAD SORT needs a parenthesised sort program");
  auto close = args.find(')');
  if (close == std::string_view::npos) co_return co_await ss.reply(cmd.tag, "BAD unterminated sort program");
  auto split = split_search_charset(args.substr(close + 1));
  if (!split.error.empty()) co_return co_await ss.reply(cmd.tag, "BAD " + split.error);
  auto criteria = sort::parse_criteria(args.substr(0, close + 1));
  if (criteria.index() == 1) co_return co_await ss.reply(cmd.tag, "BAD " + std::get<1>(criteria));
  if (!charset_supported(split.charset)) co_return co_await ss.reply(cmd.tag, kBadCharset);
  const auto& crit = std::get<0>(criteria);
  auto cached = co_await sort_cached(ss, access, split.program, crit, uid);
  if (cached.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(cached));
  if (auto& answer = std::get<0>(cached)) {
    // The answer and the tagged line in one write.
    *answer += cmd.tag;
    *answer += " OK sort done\r\n";
    co_return co_await ss.send(*answer);
  }
  auto collected = co_await sort_rows(ss, access, split.program, sort::criteria_need_headers(crit), uid);
  if (collected.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(collected));
  auto& rows = std::get<0>(collected);
  std::string line = "* SORT";
  line.reserve(8 + 8 * rows.size());
  for (auto i : sort::ordered_positions(rows, crit)) {
    line += ' ';
    append_number(line, uid ? rows[i].uid : rows[i].seq);
  }
  line += "\r\n";
  co_await ss.send(line);
  co_await ss.reply(cmd.tag, "OK sort done");
}

awaitable<void> thread_cmd(Session& ss, const CommandLine& cmd, bool uid) {
  auto checked = co_await read_access(ss);
  if (checked.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(checked));
  const Access access = std::get<0>(std::move(checked));
  std::string_view args = core::trim_white_space(cmd.args);
  std::size_t ws = std::string_view::npos;
  for (std::size_t i = 0; i < args.size();) {
    auto d = core::decode_utf8_one(args.substr(i));
    if (d.valid && core::is_white_space(d.code_point)) {
      ws = i;
      break;
    }
    i += d.length;
  }
  if (ws == std::string_view::npos)
    co_return co_await ss.reply(cmd.tag, "BAD THREAD needs an algorithm, a charset and search criteria");
  std::string word(args.substr(0, ws));
  auto alg = thread::parse(word);
  if (!alg) co_return co_await ss.reply(cmd.tag, "BAD unsupported threading algorithm " + word);
  if (*alg == ThreadAlg::References && ss.s->store.threads() != store::ThreadMode::On)
    co_return co_await ss.reply(cmd.tag,
                                "NO [CANNOT] THREAD=REFERENCES is unavailable: conversation threading is not enabled "
                                "on this server; use ORDEREDSUBJECT");
  auto split = split_search_charset(args.substr(ws));
  if (!split.error.empty()) co_return co_await ss.reply(cmd.tag, "BAD " + split.error);
  if (!charset_supported(split.charset)) co_return co_await ss.reply(cmd.tag, kBadCharset);
  auto collected = co_await sort_rows(ss, access, split.program, true, uid, *alg == ThreadAlg::References);
  if (collected.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(collected));
  const auto& rows = std::get<0>(collected);
  auto threads = *alg == ThreadAlg::References ? thread::references(rows) : thread::ordered_subject(rows);
  co_await ss.send(thread::render(thread::numbers(rows, threads, uid)));
  co_await ss.reply(cmd.tag, "OK thread done");
}

// ---------------------------------------------------------------------------
// ACL commands

std::optional<std::string> identifier_refusal(std::string_view id) {
  if (id.empty()) return "BAD malformed identifier";
  if (id.front() == '-') return "BAD negative rights are not supported";
  if (iequals(id, "anyone"))
    return "NO the \"anyone\" identifier is not supported on a multi-tenant server";
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7F) return "BAD malformed identifier";
  return std::nullopt;
}

// The mailbox's access with "a" required; the reply on refusal.
awaitable<std::variant<Access, std::string>> admin_access(Session& ss, const std::string& name) {
  using R = std::variant<Access, std::string>;
  auto access = co_await mailbox_access(ss, name);
  if (!access) co_return R(std::string(access.error().body()));
  if (!access->has(Rights::kAdmin)) co_return R(access->deny("the \"a\" right"));
  co_return R(std::move(*access));
}

awaitable<void> getacl_cmd(Session& ss, const CommandLine& cmd) {
  auto args = split_args(cmd.args);
  if (args.empty()) co_return co_await ss.reply(cmd.tag, "BAD GETACL needs a mailbox");
  auto checked = co_await admin_access(ss, args[0]);
  if (checked.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(checked));
  const Access access = std::get<0>(std::move(checked));
  auto rows = co_await ss.s->store.get_acl(access.tenant, access.owner, access.path);
  if (!rows) {
    if (rows.error().kind() == store::StoreError::Kind::Invalid)
      co_return co_await ss.reply(cmd.tag, "NO " + rows.error().text());
    co_return co_await ss.reply(cmd.tag, store_refusal(rows.error()));
  }
  std::string line = "* ACL " + imap::quoted(args[0]) + " " + imap::quoted(access.owner_address) + " " +
                     Rights::full().to_letters();
  const bool registry = ss.s->credentials.has_value();
  for (const auto& row : *rows) {
    std::string name = registry ? row.identifier : row.identifier + "@" + access.tenant;
    line += " " + imap::quoted(name) + " " + row.rights().to_letters();
  }
  line += "\r\n";
  co_await ss.send(line);
  co_await ss.reply(cmd.tag, "OK getacl complete");
}

awaitable<void> myrights_cmd(Session& ss, const CommandLine& cmd) {
  auto args = split_args(cmd.args);
  if (args.empty()) co_return co_await ss.reply(cmd.tag, "BAD MYRIGHTS needs a mailbox");
  auto access = co_await mailbox_access(ss, args[0]);
  if (!access) co_return co_await ss.reply(cmd.tag, access.error().body());
  const Rights any(Rights::kLookup | Rights::kRead | Rights::kInsert | Rights::kCreate | Rights::kDeleteMbox |
                   Rights::kAdmin);
  if ((access->rights & any).empty())
    co_return co_await ss.reply(cmd.tag, access->deny("one of the \"lrikxa\" rights"));
  co_await ss.send("* MYRIGHTS " + imap::quoted(args[0]) + " " + access->rights.to_letters() + "\r\n");
  co_await ss.reply(cmd.tag, "OK myrights complete");
}

awaitable<void> listrights_cmd(Session& ss, const CommandLine& cmd) {
  auto args = split_args(cmd.args);
  if (args.size() < 2) co_return co_await ss.reply(cmd.tag, "BAD LISTRIGHTS needs a mailbox and an identifier");
  if (auto refused = identifier_refusal(args[1])) co_return co_await ss.reply(cmd.tag, *refused);
  auto checked = co_await admin_access(ss, args[0]);
  if (checked.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(checked));
  co_await ss.send("* LISTRIGHTS " + imap::quoted(args[0]) + " " + imap::quoted(args[1]) +
                   " \"\" l r s w i p k x t e a c d\r\n");
  co_await ss.reply(cmd.tag, "OK listrights complete");
}

awaitable<void> deleteacl_cmd(Session& ss, const CommandLine& cmd) {
  auto args = split_args(cmd.args);
  if (args.size() < 2) co_return co_await ss.reply(cmd.tag, "BAD DELETEACL needs a mailbox and an identifier");
  if (auto refused = identifier_refusal(args[1])) co_return co_await ss.reply(cmd.tag, *refused);
  auto checked = co_await admin_access(ss, args[0]);
  if (checked.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(checked));
  const Access access = std::get<0>(std::move(checked));
  // The row key is the grantee's user name, found as SETACL finds it; an
  // identifier that names no account now (a deleted one) is taken as the
  // stored form it would have had.
  std::string grantee;
  auto principal = co_await resolve_principal(ss, access.tenant, args[1]);
  if (principal) {
    grantee = principal->user;
  } else if (ss.s->credentials) {
    grantee = std::string(core::trim_white_space(args[1]));
    for (auto& c : grantee)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  } else {
    grantee = args[1].substr(0, args[1].rfind('@'));
  }
  auto done = co_await ss.s->store.delete_acl(access.tenant, access.owner, access.path, grantee);
  if (!done) co_return co_await ss.reply(cmd.tag, store_refusal(done.error()));
  co_await ss.reply(cmd.tag, "OK deleteacl complete");
}

awaitable<void> setacl_cmd(Session& ss, const CommandLine& cmd) {
  auto args = split_args(cmd.args);
  if (args.size() < 3)
    co_return co_await ss.reply(cmd.tag, "BAD SETACL needs a mailbox, an identifier and rights");
  if (auto refused = identifier_refusal(args[1])) co_return co_await ss.reply(cmd.tag, *refused);
  auto change = store::AclChange::parse(args[2]);
  if (!change) co_return co_await ss.reply(cmd.tag, "BAD " + change.error().message());
  auto checked = co_await admin_access(ss, args[0]);
  if (checked.index() == 1) co_return co_await ss.reply(cmd.tag, std::get<1>(checked));
  const Access access = std::get<0>(std::move(checked));
  auto& st = ss.s->store;
  // Rights are granted on a mailbox that exists; a grant never brings one
  // into being.
  auto exists = co_await st.mailbox_exists(access.tenant, access.owner, access.path);
  if (!exists) co_return co_await ss.reply(cmd.tag, store_refusal(exists.error()));
  if (!*exists) co_return co_await ss.reply(cmd.tag, "NO [NONEXISTENT] no such mailbox");
  auto me = own_principal(ss);
  if (!me) co_return co_await ss.reply(cmd.tag, "NO login first");
  auto grantee = co_await resolve_principal(ss, access.tenant, args[1]);
  if (!grantee) co_return co_await ss.reply(cmd.tag, "NO no such identifier in this tenant");
  auto set = co_await st.set_acl(access.tenant, access.owner, access.path, grantee->user, grantee->account,
                                 me->address, *change);
  if (!set) {
    if (set.error().kind() == store::StoreError::Kind::Invalid)
      co_return co_await ss.reply(cmd.tag, "NO " + set.error().text());
    co_return co_await ss.reply(cmd.tag, store_refusal(set.error()));
  }
  co_await ss.reply(cmd.tag, "OK setacl complete");
}

}  // namespace

awaitable<bool> run_search_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid) {
  if (word == "SEARCH") {
    co_await search_cmd(ss, cmd, uid);
  } else if (word == "SORT") {
    co_await sort_cmd(ss, cmd, uid);
  } else if (word == "THREAD") {
    co_await thread_cmd(ss, cmd, uid);
  } else if (uid) {
    co_return false;
  } else if (word == "GETACL") {
    co_await getacl_cmd(ss, cmd);
  } else if (word == "SETACL") {
    co_await setacl_cmd(ss, cmd);
  } else if (word == "DELETEACL") {
    co_await deleteacl_cmd(ss, cmd);
  } else if (word == "LISTRIGHTS") {
    co_await listrights_cmd(ss, cmd);
  } else if (word == "MYRIGHTS") {
    co_await myrights_cmd(ss, cmd);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace mirvak::imap
