// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The message commands: FETCH, STORE and their UID forms.
//
// Both work on the session's message-number map: sequence numbers are the
// positions the client was last told of, and a message another session
// expunged meanwhile is skipped (its EXPUNGE comes at the next command that
// may report changes, never during FETCH or STORE).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <cstdint>
#include <stdexcept>
#include <variant>

#include "core/admission.hpp"
#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/stream_pace.hpp"
#include "core/unicode.hpp"
#include "core/wakeup.hpp"
#include "imap/bodystructure.hpp"
#include "imap/parse.hpp"
#include "imap/fetch_items.hpp"
#include "imap/message_commands.hpp"
#include "imap/rights.hpp"
#include "imap/sequence_set.hpp"
#include "imap/session_internal.hpp"
#include "imap/summary.hpp"
#include "store/mailboxes/acl.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/store.hpp"

namespace mirvak::imap {

namespace {

// Responses are gathered and written in pieces of about kFlushBytes at
// first; each write doubles the piece, up to kFlushBytesMax. A long answer
// (many bodies) then costs few writes, each with its own wake-ups and
// timer, while a short one holds no more memory than before. A write the
// client did not take at once (core::StreamPace) brings the piece back to
// kFlushBytes; writes smaller than kFlushBytes change neither.
constexpr std::size_t kFlushBytes = 64 * 1024;
constexpr std::size_t kFlushBytesMax = 1024 * 1024;
// STORE writes a set in one transaction when it fits: at most this many
// messages, and about this many bytes of keys and values written.
constexpr std::size_t kStoreBatch = store::Store::kMaxFlagBatch;
constexpr std::size_t kStoreBytes = 4 << 20;
// Messages per metadata read of FETCH.
constexpr std::size_t kFetchBatch = 2048;
// Messages whose bytes FETCH reads together (and holds at once).
constexpr std::size_t kBytesChunk = 64;
// Chunks whose bytes are read while the one before is written out, while
// the client keeps up (Writer::keeping_up).
constexpr std::size_t kBytesAhead = 1;
// A chunk's bytes are read in up to this many pieces at once, of at least
// kBytesPieceMin messages each.
constexpr std::size_t kBytesPieces = 4;
constexpr std::size_t kBytesPieceMin = 8;
// What a piece reads of the bodies it names: those of at most kPieceBytes
// together, each below kWholeMax; the others are read on their own when
// their turn comes, one at a time (a whole message asked for alone, as
// BODY[] or RFC822 ask for it, is sent as it is read, a piece at a time),
// so that a session holds a few MB of bodies, read ahead only while its
// client keeps up. A message of kWholeMax or more read whole for an answer built from it
// takes that answer's room in the body budget first (AnswerHold).
constexpr std::uint64_t kPieceBytes = 1 << 20;
constexpr std::uint64_t kWholeMax = 256 << 10;
constexpr std::size_t kNoSlot = SIZE_MAX;
// A body value at least this large is written from the bytes read rather
// than copied into the response buffer.
constexpr std::size_t kHeldMin = 2048;
static_assert(kFetchBatch % kBytesChunk == 0);
static_assert(kStoreBatch <= store::Store::kMaxFlagBatch && kFetchBatch <= store::Store::kMaxFetchBatch);


// A flag list as the client sees it. A stored name that is not a flag atom
// (kept from before names were checked, or written by another front end)
// is left out: inside a response it could end the list and pass as
// protocol text.
std::string join(const std::vector<std::string>& flags) {
  std::string out;
  for (const auto& f : flags) {
    if (!is_flag_atom(f)) continue;
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

struct SeqUid {
  std::uint64_t seq = 0;
  std::uint64_t uid = 0;
};

// The messages of the session's map that the set names, in mailbox order;
// nothing when the set is not valid.
std::optional<std::vector<SeqUid>> targets_of(const Selected& sel, std::string_view set_text, bool uid) {
  const auto& uids = sel.uids;
  std::uint64_t highest = uid ? (uids.empty() ? 0 : uids.back()) : uids.size();
  auto set = parse_seq_set(set_text, highest);
  if (!set) return std::nullopt;
  std::vector<SeqUid> out;
  if (set->empty()) return out;
  if (set->size() == 1 && !uid && (*set)[0].first <= (*set)[0].second) {
    // One range of positions: no need to test every message.
    auto [low, high] = (*set)[0];
    out.reserve(high - low + 1);
    for (auto n = low; n <= high; ++n) out.push_back({n, uids[n - 1]});
    return out;
  }
  // The ranges sorted and merged, then each one looked up in the ascending
  // map: a set of many ranges costs a search per range, not a test of every
  // range for every message.
  SeqSet merged;
  for (auto [low, high] : *set)
    if (low <= high) merged.emplace_back(low, high);
  std::sort(merged.begin(), merged.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (kept > 0 && merged[i].first <= merged[kept - 1].second) {
      merged[kept - 1].second = std::max(merged[kept - 1].second, merged[i].second);
      continue;
    }
    merged[kept++] = merged[i];
  }
  merged.resize(kept);
  // The first position at or after `at` whose UID is not below `v`: a
  // search that doubles its step from `at`, then halves the last step. The
  // ranges come in order, so each search starts where the last one ended,
  // near its answer: a scattered set of 1,000 UIDs over a 100,000-message
  // map touches a few neighbouring entries per UID rather than making two
  // searches of the whole map.
  auto first_not_below = [&uids](std::size_t at, std::uint64_t v) {
    std::size_t step = 1, lo = at;
    while (lo + step < uids.size() && uids[lo + step - 1] < v) {
      lo += step;
      step *= 2;
    }
    auto begin = uids.begin() + static_cast<std::ptrdiff_t>(lo);
    auto end = uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), lo + step));
    return static_cast<std::size_t>(std::lower_bound(begin, end, v) - uids.begin());
  };
  std::size_t resume = 0;
  for (auto [low, high] : merged) {
    std::size_t from = 0, to = 0;  // positions [from, to) in the map
    if (uid) {
      from = first_not_below(resume, low);
      to = from < uids.size() && uids[from] == high ? from + 1 : high == UINT64_MAX ? uids.size()
                                                               : first_not_below(from, high + 1);
      resume = to;
    } else {
      from = static_cast<std::size_t>(std::min<std::uint64_t>(low - (low > 0 ? 1 : 0), uids.size()));
      to = static_cast<std::size_t>(std::min<std::uint64_t>(high, uids.size()));
    }
    for (std::size_t i = from; i < to; ++i) out.push_back({i + 1, uids[i]});
  }
  return out;
}

class Writer {
 public:
  explicit Writer(Session& ss) : ss_(ss) {}
  std::string& buffer() { return buf_; }
  // Whether the buffer has a piece to write (the check is inline: a
  // response per message need not start a coroutine).
  bool full() const { return buf_.size() + held_bytes_ >= limit_; }
  awaitable<void> maybe_flush() {
    if (full()) co_await flush();
  }
  // `bytes` (of which `at`, `size` are written) goes out next after what
  // the buffer holds, from where it is: a large body is handed to the
  // kernel without a copy into the buffer first.
  void append_held(std::string bytes, std::size_t at, std::size_t size) {
    held_bytes_ += size;
    held_.push_back(Held{buf_.size(), std::move(bytes), at, size});
  }
  // The buffer keeps its room from one write to the next: a large FETCH
  // fills the same piece of memory throughout rather than growing a new
  // one to the flush size for every write.
  awaitable<void> flush() {
    if (buf_.empty() && held_.empty()) co_return;
    const auto began = core::StreamPace::Clock::now();
    const std::size_t bytes = buf_.size() + held_bytes_;
    if (held_.empty()) {
      co_await ss_.send(buf_);
    } else {
      pieces_.clear();
      std::size_t from = 0;
      for (const auto& h : held_) {
        if (h.after > from) pieces_.push_back(asio::buffer(buf_.data() + from, h.after - from));
        pieces_.push_back(asio::buffer(h.bytes.data() + h.at, h.size));
        from = h.after;
      }
      if (buf_.size() > from) pieces_.push_back(asio::buffer(buf_.data() + from, buf_.size() - from));
      co_await ss_.send(pieces_);
      held_.clear();
      held_bytes_ = 0;
    }
    buf_.clear();
    wrote(bytes, core::StreamPace::Clock::now() - began);
  }
  // A write of `bytes` that took `took`, here or of a body sent as it is
  // read. One smaller than a piece says nothing of the client (it may fit
  // where a piece would wait): the pace and the piece stay. Of a client that
  // made it wait the next pieces are small again, and the room a long answer
  // gave the buffer goes back; else the piece doubles.
  void wrote(std::size_t bytes, core::StreamPace::Clock::duration took) {
    if (bytes < kFlushBytes) return;
    pace_.wrote(bytes, took);
    if (!pace_.waited()) {
      limit_ = std::min(limit_ * 2, kFlushBytesMax);
      return;
    }
    limit_ = kFlushBytes;
    if (buf_.empty() && buf_.capacity() > 2 * kFlushBytes) std::string().swap(buf_);
  }
  // Whether the last write waited for the client (core::StreamPace).
  bool waited() const { return pace_.waited(); }
  // Whether the client takes what it is sent as it comes (core::StreamPace:
  // the last write taken at once, the send queue short): only then are
  // bodies read ahead of it.
  bool keeping_up() {
    pace_.look(ss_.c.queued());
    return pace_.keeping_up();
  }
  // Gives back the buffer's room when it is empty and larger than a piece
  // (it grew for one large answer).
  void drop_room() {
    if (buf_.empty() && buf_.capacity() > 2 * kFlushBytesMax) std::string().swap(buf_);
  }
  // What is gathered, then `text` as it is (not copied into the buffer).
  awaitable<void> send(const std::string& text) {
    co_await flush();
    co_await ss_.send(text);
  }

 private:
  struct Held {
    std::size_t after;  // its place: after this many bytes of the buffer
    std::string bytes;
    std::size_t at, size;
  };
  Session& ss_;
  std::string buf_;
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
  std::vector<asio::const_buffer> pieces_;
  std::size_t limit_ = kFlushBytes;
  core::StreamPace pace_;
};

// One FETCH response written straight into the output: `item` starts each
// data item (with the blank between items), `end` closes the response.
class FetchResponse {
 public:
  FetchResponse(std::string& out, std::uint64_t seq) : out_(out) {
    out_ += "* ";
    append_number(seq);
    out_ += " FETCH (";
  }
  std::string& item(std::string_view name) {
    if (!first_) out_ += ' ';
    first_ = false;
    out_ += name;
    return out_;
  }
  void append_number(std::uint64_t n) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out_.append(digits, end);
  }
  void end() { out_ += ")\r\n"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The flag list as the client sees it (join), appended.
void append_flags(std::string& out, const std::vector<std::string>& flags) {
  bool first = true;
  for (const auto& f : flags) {
    if (!is_flag_atom(f)) continue;
    if (!first) out += ' ';
    first = false;
    out += f;
  }
}

// The items of a response that the message records answer (and its UID),
// in the order every FETCH response gives them.
void append_record_items(FetchResponse& resp, std::string& out, const FetchItems& items, std::uint64_t uid,
                         bool with_uid, bool with_modseq, std::uint64_t modseq, bool with_flags,
                         const std::vector<std::string>& shown, const store::FetchRow* row) {
  if (with_uid) {
    resp.item("UID ");
    resp.append_number(uid);
  }
  if (with_modseq) {
    resp.item("MODSEQ (");
    resp.append_number(modseq);
    out += ')';
  }
  if (with_flags) {
    append_flags(resp.item("FLAGS ("), shown);
    out += ')';
  }
  if (items.rfc822_size) {
    resp.item("RFC822.SIZE ");
    resp.append_number(row ? row->meta.size : 0);
  }
  if (items.internaldate) {
    std::uint64_t when = row ? row->meta.internal_date_or_epoch() : 0;
    resp.item("INTERNALDATE \"") +=
        format_internaldate(static_cast<std::int64_t>(std::min<std::uint64_t>(when, INT64_MAX)));
    out += '"';
  }
}

std::string store_failure(std::string_view event, const store::StoreError& e, std::uint64_t uid) {
  MIRVAK_WARN(kLog, event, {"error", e.to_string()}, {"uid", std::to_string(uid)});
  return store_refusal(e);
}

// A read started now and taken later: it runs beside the command, which
// goes on writing out what it has. The read holds copies of what it needs,
// so a command that ends first (its connection gone) leaves it harmless.
template <class T>
struct Pending {
  std::optional<T> value;
  std::exception_ptr failed;
  core::Wakeup signal;
};

template <class T>
awaitable<void> run_pending(std::shared_ptr<Pending<T>> p, std::function<awaitable<T>()> read) {
  try {
    // Queued on the executor rather than started at once on the thread that
    // spawned it, so that another thread may take it up.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    p->value.emplace(co_await read());
  } catch (...) {
    p->failed = std::current_exception();
  }
  p->signal.notify();
}

template <class T>
awaitable<T> take(std::shared_ptr<Pending<T>> p) {
  const bool done = co_await p->signal.wait();
  if (!done) throw boost::system::system_error(asio::error::operation_aborted);
  if (p->failed) std::rethrow_exception(p->failed);
  co_return std::move(*p->value);
}

// A piece's results, and which of its bodies were left unread (kPieceBytes,
// kWholeMax) with their sizes.
struct PieceBytes {
  std::vector<store::Store::FetchResult> results;
  std::vector<bool> left;
  std::vector<std::uint64_t> left_size;
};
using BytesRead = std::expected<PieceBytes, store::StoreError>;

awaitable<BytesRead> read_piece(store::Store st, std::string tenant, std::string account, std::string path,
                                std::vector<std::uint64_t> uids, bool few, std::uint64_t budget) {
  store::Store::FetchBounds bounds{kWholeMax, budget, {}, {}};
  const std::size_t n = uids.size();
  auto got = co_await st.fetch_many(std::move(tenant), std::move(account), std::move(path), std::move(uids),
                                    /*scan=*/false, /*cache_bodies=*/few, &bounds);
  if (!got) co_return std::unexpected(std::move(got).error());
  if (bounds.left.size() != n) bounds.left.assign(n, false);
  if (bounds.left_size.size() != n) bounds.left_size.assign(n, 0);
  co_return PieceBytes{std::move(*got), std::move(bounds.left), std::move(bounds.left_size)};
}

// The bytes of a chunk's messages, read in pieces side by side: each piece
// reads its records and bodies and checks their digests on a thread of its
// own, so a chunk takes about the time of its piece.
struct ChunkRead {
  std::vector<std::shared_ptr<Pending<BytesRead>>> pieces;
};

using PieceRead = std::pair<std::shared_ptr<Pending<BytesRead>>, std::function<awaitable<BytesRead>()>>;

// The pieces of a chunk, started by one task off the session's thread: it
// hands the other pieces to threads of their own and reads the first. The
// session then wakes one thread per chunk, not one per piece: on a busy
// machine a woken thread may take the core of the one that woke it, and
// the session would wait for each piece it starts.
awaitable<void> run_pieces(asio::any_io_executor where, std::vector<PieceRead> work) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (std::size_t k = 1; k < work.size(); ++k)
    asio::co_spawn(asio::make_strand(where), run_pending<BytesRead>(work[k].first, std::move(work[k].second)),
                   asio::detached);
  auto& [p, read] = work.front();
  try {
    p->value.emplace(co_await read());
  } catch (...) {
    p->failed = std::current_exception();
  }
  p->signal.notify();
}

std::shared_ptr<ChunkRead> start_bytes_read(const asio::any_io_executor& ex, const store::Store& st,
                                            const std::string& tenant, const std::string& account,
                                            const std::string& path, const std::vector<std::uint64_t>& uids,
                                            bool few, bool behind) {
  // Off the session's strand: the reads go on beside the writing out of
  // the chunk before.
  asio::any_io_executor where = ex;
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) where = strand->get_inner_executor();
  auto chunk = std::make_shared<ChunkRead>();
  // For a client that fell behind, one piece of a stream's least piece of
  // bodies: the others are read one at a time as their turn comes.
  const std::size_t pieces = behind ? 1 : std::clamp<std::size_t>(uids.size() / kBytesPieceMin, 1, kBytesPieces);
  const std::uint64_t budget = behind ? core::StreamPace::kLeast : kPieceBytes;
  std::vector<PieceRead> work;
  work.reserve(pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    std::vector<std::uint64_t> piece(uids.begin() + static_cast<std::ptrdiff_t>(uids.size() * k / pieces),
                                     uids.begin() + static_cast<std::ptrdiff_t>(uids.size() * (k + 1) / pieces));
    auto p = std::make_shared<Pending<BytesRead>>();
    // A FETCH of a few messages keeps their bodies in the block cache, as
    // a client may read them again; one of many (a whole large mailbox
    // downloaded) reads past it.
    std::function<awaitable<BytesRead>()> read = [st, tenant, account, path, piece = std::move(piece), few, budget] {
      return read_piece(st, tenant, account, path, piece, few, budget);
    };
    chunk->pieces.push_back(p);
    work.emplace_back(std::move(p), std::move(read));
  }
  // Each piece on a strand of its own: a read that awaits a group of
  // reads must not be resumed on another thread while it starts it.
  asio::co_spawn(asio::make_strand(where), run_pieces(where, std::move(work)), asio::detached);
  return chunk;
}

// The chunk's results in the order of its UIDs; the first piece that
// failed as a whole fails the chunk.
awaitable<BytesRead> take_chunk(std::shared_ptr<ChunkRead> chunk) {
  PieceBytes out;
  for (auto& piece : chunk->pieces) {
    auto got = co_await take(std::move(piece));
    if (!got) co_return got;
    if (out.results.empty()) {
      out = std::move(*got);
      continue;
    }
    std::move(got->results.begin(), got->results.end(), std::back_inserter(out.results));
    out.left.insert(out.left.end(), got->left.begin(), got->left.end());
    out.left_size.insert(out.left_size.end(), got->left_size.begin(), got->left_size.end());
  }
  co_return out;
}

// The UIDs as runs of consecutive ones (first UID and length, 8 bytes
// each): as exact as the list itself, and a few bytes for the usual
// piece of a mailbox rather than 8 per message, so keys are quick to build
// and to compare.
void append_uid_runs(std::string& key, const std::vector<std::uint64_t>& uids) {
  auto put = [&key](std::uint64_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i + 1;
    while (j < uids.size() && uids[j] == uids[j - 1] + 1) ++j;
    put(uids[i]);
    put(j - i);
    i = j;
  }
}

// The message records of a piece of a FETCH, held once for every session
// that shares the read.
awaitable<std::expected<ImapServer::State::FetchRows, store::StoreError>> read_fetch_rows(
    store::Store st, std::string tenant, std::string account, std::string path, std::vector<std::uint64_t> uids,
    bool with_modseq, bool with_summary, bool with_flags, bool with_meta) {
  // The texts records hold just the FETCH texts.
  auto got = co_await st.message_fetch_rows(std::move(tenant), std::move(account), std::move(path), std::move(uids),
                                            with_modseq, with_summary, false, with_flags, /*texts=*/true, with_meta);
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return std::make_shared<const std::vector<std::optional<store::FetchRow>>>(std::move(*got));
}

// The rows of a piece of a FETCH of texts alone (ENVELOPE, BODY,
// BODYSTRUCTURE): from the texts cache for the messages in the mailbox's
// UID list kept under the account state `state` (read before anything
// else of the command), from the store for the others (their texts records
// say they are there), which are then kept unless `keep` is off.
awaitable<std::expected<ImapServer::State::FetchRows, store::StoreError>> read_texts_rows(
    std::shared_ptr<ImapServer::State> server, std::string tenant, std::string account, std::string path,
    std::vector<std::uint64_t> uids, std::optional<std::uint64_t> state, bool keep) {
  const std::string name = shared_read_key(tenant, account, path);
  const std::shared_ptr<TextsCache> cache = server->texts_cache;
  std::vector<TextsCache::Texts> held(uids.size());
  if (state) {
    std::shared_ptr<const std::vector<std::uint64_t>> live = server->key_cache->uid_list(name, *state);
    if (!live)
      if (auto selected = server->kept_uid_lists.find(name, *state)) {
        live = std::make_shared<const std::vector<std::uint64_t>>(std::move(*selected));
        server->key_cache->keep_uid_list(name, *state, live);
      }
    if (live) {
      held = cache->get(name, uids);
      for (std::size_t i = 0; i < uids.size(); ++i)
        if (held[i] && !std::binary_search(live->begin(), live->end(), uids[i])) held[i].reset();
    }
  }
  auto rows = std::make_shared<std::vector<std::optional<store::FetchRow>>>(uids.size());
  std::vector<std::uint64_t> missing;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (held[i]) {
      store::FetchRow row;
      row.summary = *held[i];
      (*rows)[i] = std::move(row);
      continue;
    }
    missing.push_back(uids[i]);
    at.push_back(i);
  }
  if (!missing.empty()) {
    auto got = co_await server->store.message_fetch_rows(std::move(tenant), std::move(account), std::move(path),
                                                         missing, false, true, false, false, /*texts=*/true, false);
    if (!got) co_return std::unexpected(std::move(got).error());
    std::vector<std::pair<std::uint64_t, TextsCache::Texts>> add;
    for (std::size_t k = 0; k < at.size(); ++k) {
      auto& row = (*got)[k];
      if (keep && row && row->summary)
        if (auto texts = summary_texts(*row->summary))
          add.emplace_back(missing[k], std::make_shared<const std::string>(encode_texts(*texts)));
      (*rows)[at[k]] = std::move(row);
    }
    if (!add.empty()) cache->put(name, std::move(add));
  }
  co_return ImapServer::State::FetchRows(std::move(rows));
}

// The octets [lo, hi) of a message: a section of it that is a range of
// its bytes as they are.
struct OctetRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = UINT64_MAX;
};

// The value of a body item of the whole message, or of a section of it
// that is `range` of its octets, from its body, read and written a piece
// at a time as the client takes it (core::stream_paced): the literal's length, then the pieces in the range asked for, their NULs
// replaced. A body that fails on the way (a read error, a digest that does
// not match) ends the session: the literal has begun.
awaitable<void> send_streamed(Session& ss, Writer& w, FetchResponse& resp, const BodyItem& item,
                              store::BlobReader& body, std::uint64_t uid, OctetRange range = {}) {
  using namespace core::awaitable_ops;
  const std::uint64_t size = body.size();
  const std::uint64_t lo = std::min(range.lo, size), hi = std::clamp(range.hi, lo, size);
  std::uint64_t from = lo, to = hi;
  if (item.partial) {
    auto [start, count] = *item.partial;
    from = lo + std::min(start, hi - lo);
    to = count > hi - from ? hi : from + count;
  }
  resp.item(item.label) += " {";
  resp.append_number(to - from);
  w.buffer() += "}\r\n";
  co_await w.flush();
  auto failed = [uid](const store::StoreError& e) {
    MIRVAK_WARN(kLog, "fetch of a message body failed on the way; session closed", {"error", e.to_string()},
                {"uid", std::to_string(uid)});
    return std::runtime_error("message body failed: " + e.to_string());
  };
  // The pieces in the range asked for, their NULs replaced, as the client
  // takes them (core::stream_paced); past the range the rest is still
  // read: the last piece is what tells that the body matched its digest.
  std::uint64_t at = 0;  // octets of the body read
  auto read = [&](std::size_t most) -> awaitable<std::optional<std::string>> {
    body.limit_pieces(most);
    while (true) {
      auto piece = co_await body.next();
      if (!piece) throw failed(piece.error());
      if (piece->empty()) co_return std::nullopt;
      const std::uint64_t begin = at, end = at + piece->size();
      at = end;
      const std::uint64_t lo = std::clamp(from, begin, end), hi = std::clamp(to, begin, end);
      if (hi <= lo) continue;  // outside the range (past it: read on for the digest)
      std::string current = std::move(*piece);
      const auto off = static_cast<std::size_t>(lo - begin);
      const auto len = static_cast<std::size_t>(hi - lo);
      replace_nul(current, off, len);
      if (off + len < current.size()) current.erase(off + len);
      if (off > 0) current.erase(0, off);
      co_return current;
    }
  };
  auto write = [&](std::string_view out) -> awaitable<bool> {
    const auto began = core::StreamPace::Clock::now();
    co_await ss.send(out);
    w.wrote(out.size(), core::StreamPace::Clock::now() - began);
    co_return true;
  };
  co_await core::stream_paced(read, write, [&] { return ss.c.queued(); });
  if (at != size) throw failed(store::StoreError::corruption("message body of " + std::to_string(at) +
                                                             " octets, " + std::to_string(size) + " announced"));
}

// What the answer to a message of `size` octets read whole holds in memory
// at most, each part at most the message: the octets read; the structure
// parsed from them (which keeps a copy of every message inside it) and the
// texts made of it; each body item's value until the answer is written
// (the range asked for of it), but for one piece of the octets (the whole
// message, its header or its text) asked alone, written from them; and
// one section built whole at a time for a range of it. A numbered section
// alone (its octets, the structure, the section) is thus counted three
// times the size, as a body being stored is (core::kBodyCopies), and a
// header or text alone once.
std::uint64_t answer_bytes(std::uint64_t size, const FetchItems& items) {
  std::uint64_t need = size;
  if (items.needs_structure()) need += size;
  bool built_range = false;
  for (const auto& item : items.body_items) {
    if (std::holds_alternative<section::Invalid>(item.section)) continue;
    const bool piece = std::holds_alternative<section::Full>(item.section) ||
                       std::holds_alternative<section::Header>(item.section) ||
                       std::holds_alternative<section::Text>(item.section);
    if (piece && items.body_items.size() == 1) continue;
    if (!piece && item.partial) built_range = true;
    need += item.partial ? std::min(size, item.partial->second) : size;
  }
  if (built_range) need += size;
  return need;
}

constexpr std::string_view kBudgetBusy = "NO [UNAVAILABLE] server busy, try later";
constexpr std::string_view kShareBusy = "NO [LIMIT] this account has too much being fetched at once, try later";

// The room the answer to one large message takes under the body budget and
// the share of it of the session's account; given back when destroyed.
// While it is held the answer must be written by a deadline: the send
// time-out, and a second more for every body_min_rate octets of the room
// (a client that takes it slower is cut off, and the room given back).
class AnswerHold {
 public:
  explicit AnswerHold(Session& ss) : ss_(ss) {}
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;
  ~AnswerHold() { release(); }

  // Takes `need` bytes for the answer to a message of `size` octets; the
  // refusal when the budget or the account's share has no room for it now.
  std::optional<std::string_view> take(std::uint64_t need, std::uint64_t size) {
    release();
    if (!ss_.s->body_budget) return std::nullopt;
    hold_.emplace(ss_.s->body_budget, ss_.s->body_shares, ss_.tenant.value_or("") + '\0' + ss_.account.value_or(""));
    if (auto short_of = hold_->add(need)) return refused(*short_of, size, need);
    if (const std::uint64_t rate = ss_.s->limits.body_min_rate; rate > 0) {
      const auto more = std::chrono::seconds(std::min<std::uint64_t>(need / rate, 86400 * 365));
      deadline_ = std::chrono::steady_clock::now() + ss_.send_limit() + more;
      ss_.c.set_deadline(*deadline_);
    }
    return std::nullopt;
  }
  void release() {
    hold_.reset();
    if (deadline_) ss_.c.clear_deadline();
    deadline_.reset();
  }
  // Whether the answer's deadline has passed.
  bool overdue() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

 private:
  std::optional<std::string_view> refused(core::ShareHold::Short short_of, std::uint64_t size, std::uint64_t need) {
    static core::RefusalNote budget_note(&core::metrics::BODY_MEMORY_REFUSED, std::chrono::seconds(60));
    static core::RefusalNote share_note(&core::metrics::BODY_MEMORY_ACCOUNT_REFUSED, std::chrono::seconds(60));
    if (short_of == core::ShareHold::Short::share) {
      if (auto refused = share_note.note())
        MIRVAK_WARN(kLog, "fetch refused: the account holds its share of the body memory budget", {"bytes", size},
                    {"answer", need}, {"share", hold_->shares()->max()}, {"not_logged", *refused - 1});
      return kShareBusy;
    }
    if (auto refused = budget_note.note())
      MIRVAK_WARN(kLog,
                  short_of == core::ShareHold::Short::tenant
                      ? "fetch refused: the tenant's accounts hold its share of the body memory budget"
                      : "fetch refused: no room for its answer in memory",
                  {"bytes", size}, {"answer", need}, {"in_use", hold_->budget()->used()},
                  {"not_logged", *refused - 1});
    return kBudgetBusy;
  }

  Session& ss_;
  std::optional<core::ShareHold> hold_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A lone body item that is a range of the message's octets as they are: its
// header or text, or a numbered section but HEADER.FIELDS; such a value of a
// large message is sent from its body as it is read, as a whole message is,
// once the message has been read whole for where the range lies.
bool range_alone(const FetchItems& items) {
  if (items.body_items.size() != 1 || items.envelope || items.body || items.bodystructure) return false;
  const Section& section = items.body_items.front().section;
  if (std::holds_alternative<section::Header>(section) || std::holds_alternative<section::Text>(section)) return true;
  const auto* p = std::get_if<section::Part>(&section);
  return p && !std::holds_alternative<HeaderFieldsSpec>(p->spec);
}

// A message's body opened to be sent as it is read: the body, the message
// gone (expunged by another session: it has no response), or the store's
// failure, answered here with the responses before it written (the
// command has ended).
struct OpenedBody {
  enum class Outcome { Opened, Gone, Answered };
  Outcome outcome = Outcome::Answered;
  std::unique_ptr<store::BlobReader> body;
};

awaitable<OpenedBody> open_body(Session& ss, Writer& w, const std::string& tag, const store::Store& st,
                                const std::string& tenant, const std::string& account, const std::string& path,
                                std::uint64_t uid) {
  auto opened = co_await st.open_message_body(tenant, account, path, uid);
  if (!opened) {
    co_await w.flush();
    co_await ss.reply(tag, store_failure("fetch failed", opened.error(), uid));
    co_return OpenedBody{};
  }
  if (!*opened) co_return OpenedBody{OpenedBody::Outcome::Gone, nullptr};
  co_return OpenedBody{OpenedBody::Outcome::Opened, std::move(**opened)};
}

awaitable<void> run_fetch(Session& ss, const std::string& tag, const std::vector<SeqUid>& targets,
                          std::string_view rest, bool uid, const Access& access) {
  auto& st = ss.s->store;
  const store::Rights rights = access.rights;
  const std::string& tenant = access.tenant;
  const std::string& account = access.owner;
  const std::string path = ss.sel->path;
  const bool read_only = ss.sel->read_only;
  ChangedSince mods = split_changedsince(rest);
  Writer w(ss);
  if (mods.vanished && mods.since && uid) {
    auto gone = co_await st.vanished_since(tenant, account, path, *mods.since);
    if (gone && !gone->empty()) w.buffer() += "* VANISHED (EARLIER) " + uid_set_string(*gone) + "\r\n";
  }
  FetchItems items = parse_fetch_items(mods.items);
  const bool want_bytes = !items.body_items.empty() || items.envelope || items.body || items.bodystructure;
  const bool want_modseq = mods.since || items.modseq;
  const bool may_set_seen = items.implies_seen() && rights.has(store::Rights::kSeen) && !read_only;
  // The whole message alone (BODY[], BODY.PEEK[], RFC822, with or without
  // a range), nothing parsed: one left out of a chunk's read goes out as it
  // is read.
  const bool streamable = items.body_items.size() == 1 &&
                          std::holds_alternative<section::Full>(items.body_items.front().section) &&
                          !items.envelope && !items.body && !items.bodystructure;
  // Flags, sizes, dates and modification sequences are read for a piece of
  // the set at a time, not message by message.
  // ENVELOPE, BODY and BODYSTRUCTURE come from the messages' summary
  // records when they have them; only messages without one are read.
  const bool from_summary = items.body_items.empty() && want_bytes;
  const bool want_rows = items.flags || items.rfc822_size || items.internaldate || want_modseq || from_summary;
  // The flags records are read only for a FLAGS item (an implicit \Seen
  // reports the flags its own update gives).
  const bool want_flags = items.flags;
  // Sizes and dates are in the message records; the texts alone (no flags
  // or modification sequences either) need not read those.
  const bool want_meta = items.rfc822_size || items.internaldate || !from_summary;
  // Records read before are used again while the account's change counter,
  // read before any record of this command, stays the same.
  std::optional<std::uint64_t> state;
  if (want_rows && !from_summary) {
    auto now = co_await st.email_state(tenant, account);
    if (now) state = *now;
  }
  // The texts alone (no flags, sizes, dates or modification sequences) are
  // answered from the texts cache for messages the mailbox's kept UID list
  // says are there under the account's state, read first. A FETCH of more
  // than a piece (a whole large mailbox listed once) reads the cache but
  // adds nothing to it, so that it does not push out what clients read
  // again.
  const bool texts_alone = from_summary && !want_flags && !want_modseq && !want_meta;
  const bool use_texts_cache = texts_alone && ss.s->texts_cache->max_bytes() > 0;
  const bool keep_texts = targets.size() <= kFetchBatch;
  std::optional<std::uint64_t> texts_state;
  if (use_texts_cache) {
    auto now = co_await st.email_state(tenant, account);
    if (now) texts_state = *now;
  }
  ImapServer::State::FetchRows rows;
  std::vector<std::optional<SummaryTexts>> summaries;
  std::vector<store::Store::FetchResult> chunk;
  std::vector<bool> chunk_left;  // the chunk's bodies left unread, by slot
  std::vector<std::uint64_t> chunk_left_size;  // and their sizes
  // Whether the message in that slot is one whose answer is built in memory
  // from the whole message read on its own, large enough to take its room
  // in the body budget first (AnswerHold).
  auto needs_hold = [&](std::size_t slot) {
    return ss.s->body_budget && !streamable && slot < chunk_left.size() && chunk_left[slot] &&
           slot < chunk_left_size.size() && chunk_left_size[slot] >= kWholeMax;
  };
  // The next chunks' bytes, being read (none where nothing is to be read),
  // with the place of each message's result.
  struct AheadChunk {
    std::size_t first;
    std::shared_ptr<ChunkRead> read;
    std::vector<std::size_t> slots;
  };
  std::deque<AheadChunk> ahead;
  std::vector<std::size_t> slots;
  // A client that made a write wait: the bodies of the chunk from slot
  // `from` on are given back, to be read again one at a time as their turn
  // comes (as those left out of its read), and the chunks read ahead are
  // dropped (read again, small, when their turn comes).
  auto leave_rest = [&](std::size_t from) {
    ahead.clear();
    for (std::size_t k = from; k < slots.size(); ++k) {
      const std::size_t slot = slots[k];
      if (slot == kNoSlot || slot >= chunk.size() || !chunk[slot] || !*chunk[slot]) continue;
      if (chunk_left.size() < chunk.size()) {
        chunk_left.resize(chunk.size(), false);
        chunk_left_size.resize(chunk.size(), 0);
      }
      if (chunk_left[slot]) continue;
      chunk_left[slot] = true;
      chunk_left_size[slot] = (*chunk[slot])->size();
      *chunk[slot] = std::string();
    }
  };
  std::vector<std::optional<store::Store::FlagUpdate>> seen_updates;
  const store::Store::FlagEdit add_seen = [](const std::vector<std::string>& now) {
    std::optional<std::vector<std::string>> next;
    if (contains(now, "\\Seen")) return next;
    next = now;
    next->push_back("\\Seen");
    return next;
  };
  // The records of the piece from `first`, read beside the command:
  // sessions fetching the same messages at the same moment share one read.
  using RowsRead = std::expected<ImapServer::State::FetchRows, store::StoreError>;
  const auto ex = co_await asio::this_coro::executor;
  auto start_rows = [&](std::size_t first) {
    std::vector<std::uint64_t> piece;
    for (std::size_t i = first; i < std::min(targets.size(), first + kFetchBatch); ++i)
      piece.push_back(targets[i].uid);
    std::string key = shared_read_key(tenant, account, path, want_modseq ? "m" : "", from_summary ? "s" : "",
                                      want_flags ? "f" : "", want_meta ? "z" : "");
    append_uid_runs(key, piece);
    decltype(ss.s->fetch_rows)::Read read;
    if (use_texts_cache)
      read = [server = ss.s, tenant, account, path, piece = std::move(piece), texts_state, keep_texts] {
        return read_texts_rows(server, tenant, account, path, piece, texts_state, keep_texts);
      };
    else
      read = [st, tenant, account, path, piece = std::move(piece), want_modseq, from_summary, want_flags, want_meta] {
        return read_fetch_rows(st, tenant, account, path, piece, want_modseq, from_summary, want_flags, want_meta);
      };
    // The server state is held by the read, which may outlive the command.
    // Records kept from an earlier read under the same change counter are
    // what this read would return; a fresh read is kept under the counter
    // (read before any record of this command).
    std::function<awaitable<RowsRead>()> shared = [server = ss.s, key = std::move(key), read = std::move(read),
                                                   counter = state]() -> awaitable<RowsRead> {
      if (counter)
        if (auto kept = server->kept_fetch_rows.find(key, *counter)) co_return RowsRead(std::move(*kept));
      auto got = co_await server->fetch_rows.run(key, read);
      if (got && counter) server->kept_fetch_rows.store(key, *counter, *got);
      co_return got;
    };
    auto p = std::make_shared<Pending<RowsRead>>();
    asio::co_spawn(ex, run_pending<RowsRead>(p, std::move(shared)), asio::detached);
    return p;
  };
  std::shared_ptr<Pending<RowsRead>> rows_ahead;  // the next piece's records, being read
  // Responses of records alone (no bytes, none left out by CHANGEDSINCE),
  // and which items they carry.
  const bool shareable = want_rows && !want_bytes && !mods.since && !may_set_seen;
  const std::uint32_t shared_items = (uid || items.uid ? 1u : 0u) | (want_modseq ? 2u : 0u) |
                                     (items.flags ? 4u : 0u) | (items.rfc822_size ? 8u : 0u) |
                                     (items.internaldate ? 16u : 0u);
  for (std::size_t index = 0; index < targets.size(); ++index) {
    const auto& t = targets[index];
    const std::size_t in_piece = index % kFetchBatch;
    if (want_rows && in_piece == 0) {
      // The next piece's records are read while this one is written out.
      std::shared_ptr<Pending<RowsRead>> now = std::move(rows_ahead);
      if (!now) now = start_rows(index);
      if (index + kFetchBatch < targets.size()) rows_ahead = start_rows(index + kFetchBatch);
      auto got = co_await take(std::move(now));
      if (!got) {
        co_await w.flush();
        co_return co_await ss.reply(tag, store_failure("reading the message records failed", got.error(), t.uid));
      }
      rows = std::move(*got);
      // A piece answered from its records alone, for consecutive message
      // numbers, is the same text for every session given the same rows:
      // made by the first, written as it is by the others.
      const std::size_t end = std::min(targets.size(), index + kFetchBatch);
      if (shareable && targets[end - 1].seq - t.seq == end - 1 - index) {
        auto text = ss.s->piece_texts.find(rows, t.seq, shared_items);
        if (!text) {
          auto made = std::make_shared<std::string>();
          static const std::vector<std::string> kNone;
          for (std::size_t i = index; i < end; ++i) {
            const auto& r = (*rows)[i - index];
            const store::FetchRow* row = r ? &*r : nullptr;
            FetchResponse resp(*made, targets[i].seq);
            append_record_items(resp, *made, items, targets[i].uid, uid || items.uid, want_modseq,
                                row ? row->modseq : 0, items.flags, row ? row->flags : kNone, row);
            resp.end();
          }
          text = std::move(made);
          ss.s->piece_texts.store(rows, t.seq, shared_items, text);
        }
        co_await w.send(*text);
        index = end - 1;
        continue;
      }
      // The FETCH texts are read in place from the shared rows.
      if (from_summary) {
        summaries.assign(rows->size(), std::nullopt);
        for (std::size_t i = 0; i < rows->size(); ++i)
          if (const auto& r = (*rows)[i]; r && r->summary) summaries[i] = summary_texts(*r->summary);
      }
    }
    if (want_bytes && index % kBytesChunk == 0) {
      // The chunk's messages are read together (those CHANGEDSINCE leaves
      // out are not read); their results are taken in order below. The
      // next chunk's are read meanwhile, while this one is written out,
      // when the records that choose them are at hand.
      auto read_chunk = [&](std::size_t first, std::vector<std::size_t>& at) {
        std::vector<std::uint64_t> wanted;
        at.assign(kBytesChunk, kNoSlot);
        for (std::size_t i = first; i < std::min(targets.size(), first + kBytesChunk); ++i) {
          if (want_modseq && mods.since) {
            const auto& r = (*rows)[i % kFetchBatch];
            if ((r ? r->modseq : 0) <= *mods.since) continue;
          }
          if (from_summary && summaries[i % kFetchBatch]) continue;
          at[i - first] = wanted.size();
          wanted.push_back(targets[i].uid);
        }
        return wanted;
      };
      // The chunks read ahead: up to kBytesAhead after this one, as long
      // as the records that choose their messages are at hand.
      // A client that falls behind is read for when its turn comes, not
      // ahead of it, and a small piece of bodies at a time: what it holds
      // follows what it takes.
      const bool read_ahead = w.keeping_up();
      auto start_chunk = [&](std::size_t first) {
        AheadChunk a{first, nullptr, {}};
        auto wanted = read_chunk(first, a.slots);
        if (!wanted.empty())
          a.read = start_bytes_read(ex, st, tenant, account, path, std::move(wanted), targets.size() <= kFetchBatch,
                                    !read_ahead);
        ahead.push_back(std::move(a));
      };
      if (ahead.empty() || ahead.front().first != index) {
        ahead.clear();
        start_chunk(index);
      }
      for (std::size_t next = ahead.back().first + kBytesChunk;
           read_ahead && ahead.size() <= kBytesAhead && next < targets.size() &&
           (!want_rows || next / kFetchBatch == index / kFetchBatch);
           next += kBytesChunk)
        start_chunk(next);
      std::shared_ptr<ChunkRead> now = std::move(ahead.front().read);
      slots = std::move(ahead.front().slots);
      ahead.pop_front();
      chunk.clear();
      chunk_left.clear();
      chunk_left_size.clear();
      if (now) {
        auto fetched = co_await take_chunk(std::move(now));
        if (!fetched) {
          co_await w.flush();
          co_return co_await ss.reply(tag, store_failure("fetch failed", fetched.error(), t.uid));
        }
        chunk = std::move(fetched->results);
        chunk_left = std::move(fetched->left);
        chunk_left_size = std::move(fetched->left_size);
      }
      // The implicit \Seen of the chunk's messages read so far (up to a
      // failed read, whose reply ends the command), in one transaction;
      // that of one whose answer needs room in the body budget is written
      // when its turn comes and the room is had (one refused stays unseen).
      seen_updates.assign(kBytesChunk, std::nullopt);
      if (may_set_seen) {
        std::vector<std::uint64_t> readable;
        std::vector<std::size_t> at;
        for (std::size_t k = 0; k < kBytesChunk; ++k) {
          if (slots[k] == kNoSlot) continue;
          const auto& got = chunk[slots[k]];
          if (!got) break;
          if (!*got) continue;
          if (needs_hold(slots[k])) continue;
          readable.push_back(targets[index + k].uid);
          at.push_back(k);
        }
        if (!readable.empty()) {
          auto updated = co_await st.update_flags_many(tenant, account, path, std::move(readable), add_seen);
          if (updated)
            for (std::size_t j = 0; j < at.size(); ++j) seen_updates[at[j]] = std::move((*updated)[j]);
        }
      }
    }
    const store::FetchRow* row = want_rows && (*rows)[in_piece] ? &*(*rows)[in_piece] : nullptr;
    std::uint64_t modseq = row ? row->modseq : 0;
    if (want_modseq && mods.since && modseq <= *mods.since) continue;
    // A large message read whole for its answer holds its room in the body
    // budget until that answer is written (declared before what it counts,
    // so given back after it).
    std::optional<AnswerHold> answer_hold;
    std::optional<std::string> bytes;
    std::unique_ptr<store::BlobReader> body;  // a message sent as it is read
    OctetRange body_range;                    // the octets of it sent
    const SummaryTexts* summary = from_summary && summaries[in_piece] ? &*summaries[in_piece] : nullptr;
    if (want_bytes && !summary) {
      core::metrics::IMAP_FETCHES.inc();
      const std::size_t slot = slots[index % kBytesChunk];
      auto& got = chunk[slot];
      if (!got) {
        co_await w.flush();
        co_return co_await ss.reply(tag, store_failure("fetch failed", got.error(), t.uid));
      }
      // A message expunged by another session has no bytes and no response.
      if (!*got) continue;
      if (slot < chunk_left.size() && chunk_left[slot]) {
        // Left out of the chunk's read: read now, on its own.
        if (streamable) {
          auto opened = co_await open_body(ss, w, tag, st, tenant, account, path, t.uid);
          if (opened.outcome == OpenedBody::Outcome::Answered) co_return;
          if (opened.outcome == OpenedBody::Outcome::Gone) continue;
          body = std::move(opened.body);
        } else {
          // A range alone is found in the message read whole (with its
          // structure for a numbered section), then sent from the body
          // as it is read: only finding it holds room.
          const bool by_range = range_alone(items);
          const bool numbered = std::holds_alternative<section::Part>(items.body_items.front().section);
          if (needs_hold(slot)) {
            const std::uint64_t size = chunk_left_size[slot];
            const std::uint64_t need = by_range ? (numbered ? 2 * size : size) : answer_bytes(size, items);
            if (auto refusal = answer_hold.emplace(ss).take(need, size)) {
              co_await w.flush();
              co_return co_await ss.reply(tag, *refusal);
            }
            if (may_set_seen) {
              std::vector<std::uint64_t> alone(1, t.uid);
              auto updated = co_await st.update_flags_many(tenant, account, path, std::move(alone), add_seen);
              if (updated && updated->size() == 1) seen_updates[index % kBytesChunk] = std::move(updated->front());
            }
          }
          auto one = co_await st.fetch(tenant, account, path, t.uid);
          if (!one) {
            co_await w.flush();
            co_return co_await ss.reply(tag, store_failure("fetch failed", one.error(), t.uid));
          }
          if (!*one) continue;
          bytes = std::move(**one);
          if (by_range && slot < chunk_left_size.size() && chunk_left_size[slot] >= kWholeMax) {
            std::optional<OctetRange> found;
            const Section& section = items.body_items.front().section;
            if (const auto* p = std::get_if<section::Part>(&section)) {
              if (auto structure = Structure::parse(*bytes))
                if (auto span = structure->section_span(p->path, p->spec); span && span->source == 0)
                  found = OctetRange{span->start, span->end};
            } else if (auto view = section_view(*bytes, section);
                       view && view->data() >= bytes->data() && view->data() <= bytes->data() + bytes->size()) {
              const auto at = static_cast<std::uint64_t>(view->data() - bytes->data());
              found = OctetRange{at, at + view->size()};
            }
            if (found) {
              bytes.reset();
              answer_hold.reset();
              auto opened = co_await open_body(ss, w, tag, st, tenant, account, path, t.uid);
              if (opened.outcome == OpenedBody::Outcome::Answered) co_return;
              if (opened.outcome == OpenedBody::Outcome::Gone) continue;
              body = std::move(opened.body);
              body_range = *found;
            } else if (numbered && answer_hold) {
              // Not a range of the octets as they are (a part of an
              // attached message that was encoded): built in memory, with
              // the room that takes.
              if (auto refusal = answer_hold->take(answer_bytes(chunk_left_size[slot], items), chunk_left_size[slot])) {
                co_await w.flush();
                co_return co_await ss.reply(tag, *refusal);
              }
            }
          }
        }
      } else {
        bytes = std::move(**got);
      }
    }
    // The implicit \Seen of a body item, in one step with the flag read; a
    // change it makes is reported in this response.
    std::optional<std::vector<std::string>> flags;
    bool seen_set = false;
    if (may_set_seen && want_bytes) {
      auto& updated = seen_updates[index % kBytesChunk];
      if (updated && updated->outcome != store::Store::FlagUpdate::Outcome::Missing) {
        flags = std::move(updated->flags);
        if (updated->outcome == store::Store::FlagUpdate::Outcome::Written) {
          seen_set = true;
          modseq = updated->modseq;
        }
      }
    }
    // The flags shown: those the implicit \Seen left, else the record's.
    static const std::vector<std::string> kNoFlags;
    const std::vector<std::string>& shown = flags ? *flags : row ? row->flags : kNoFlags;
    FetchResponse resp(w.buffer(), t.seq);
    append_record_items(resp, w.buffer(), items, t.uid, uid || items.uid, want_modseq || (seen_set && ss.condstore),
                        modseq, items.flags || seen_set, shown, row);
    if (body) {
      co_await send_streamed(ss, w, resp, items.body_items.front(), *body, t.uid, body_range);
    } else if (summary) {
      auto text = [&](std::string_view v) { return summary->structured ? v : std::string_view("NIL"); };
      if (items.envelope) resp.item("ENVELOPE ") += text(summary->envelope);
      if (items.body) resp.item("BODY ") += text(summary->body);
      if (items.bodystructure) resp.item("BODYSTRUCTURE ") += text(summary->bodystructure);
    } else if (bytes) {
      std::optional<Structure> structure;
      if (items.needs_structure()) structure = Structure::parse(*bytes);
      if (items.envelope) resp.item("ENVELOPE ") += structure ? structure->envelope() : std::string("NIL");
      if (items.body) resp.item("BODY ") += structure ? structure->body(false) : std::string("NIL");
      if (items.bodystructure) resp.item("BODYSTRUCTURE ") += structure ? structure->body(true) : std::string("NIL");
      for (const auto& item : items.body_items) {
        // The whole message, its header or its text are written from the
        // bytes read, without a copy; other sections are built first.
        std::optional<std::string> built;
        std::optional<std::string_view> data = section_view(*bytes, item.section);
        if (!data) {
          if (const auto* p = std::get_if<section::Part>(&item.section)) {
            if (structure) built = structure->section(*bytes, p->path, p->spec);
          } else {
            built = extract_section(*bytes, item.section);
          }
          if (built) data = *built;
        }
        if (!data) {
          MIRVAK_DEBUG(kLog, "FETCH body section has no data; answering NIL", {"item", item.label});
          resp.item(item.label) += " NIL";
          continue;
        }
        const std::string_view value = partial_view(*data, item.partial);
        resp.item(item.label) += " {";
        resp.append_number(value.size());
        w.buffer() += "}\r\n";
        // A large value of the message's own bytes, the only item that
        // reads them, is written from them (its NULs replaced in place).
        if (items.body_items.size() == 1 && !built && value.size() >= kHeldMin && bytes &&
            value.data() >= bytes->data() && value.data() + value.size() <= bytes->data() + bytes->size()) {
          const auto at = static_cast<std::size_t>(value.data() - bytes->data());
          replace_nul(*bytes, at, value.size());
          w.append_held(std::move(*bytes), at, value.size());
          bytes.reset();
          continue;
        }
        // The large values of an answer under a hold are written from
        // strings of their own (a value built whole moved there, a piece of
        // the octets or a range copied), not from the buffer, which would
        // keep their room once the hold is given back.
        if (answer_hold && value.size() >= kHeldMin) {
          const std::size_t size = value.size();
          if (built && size == built->size()) {
            replace_nul(*built, 0, size);
            w.append_held(std::move(*built), 0, size);
          } else {
            std::string own(value);
            replace_nul(own, 0, size);
            w.append_held(std::move(own), 0, size);
          }
          continue;
        }
        append_without_nul(w.buffer(), value);
      }
    }
    resp.end();
    if (answer_hold) {
      // An answer under a hold is written now, by its deadline; a client
      // that takes it slower is cut off.
      bool overdue = false;
      try {
        co_await w.flush();
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::timed_out || !answer_hold->overdue()) throw;
        overdue = true;
      }
      if (overdue) {
        static core::RefusalNote note(&core::metrics::BODY_ANSWER_SLOW, std::chrono::seconds(60));
        if (auto cut = note.note())
          MIRVAK_INFO(kLog, "imap session closed: its client took an answer holding body memory too slowly",
                      {"peer", ss.peer_ip}, {"min_rate", ss.s->limits.body_min_rate}, {"not_logged", *cut - 1});
        throw IoClosed{};
      }
      // The room such an answer took in the buffer is given back with it.
      w.drop_room();
    } else if (w.full()) {
      co_await w.flush();
      if (want_bytes && w.waited()) leave_rest(index % kBytesChunk + 1);
    }
  }
  // The tagged reply goes out with the last responses, in one write.
  w.buffer() += tag;
  w.buffer() += " OK fetch done\r\n";
  co_await w.flush();
}

awaitable<void> run_store(Session& ss, const std::string& tag, const std::vector<SeqUid>& targets,
                          std::string_view rest, bool uid, const Access& access) {
  auto& st = ss.s->store;
  const store::Rights rights = access.rights;
  auto [text, unchanged] = split_unchangedsince(rest);
  std::string_view remaining = text;
  auto blank = remaining.find(' ');
  std::string op = ascii_upper(remaining.substr(0, blank));
  const bool silent = op.find(".SILENT") != std::string::npos;
  for (auto at = op.find(".SILENT"); at != std::string::npos; at = op.find(".SILENT")) op.erase(at, 7);
  std::string_view list = blank == std::string_view::npos ? std::string_view() : remaining.substr(blank + 1);
  list = core::trim_white_space(list);
  while (!list.empty() && list.front() == '(') list.remove_prefix(1);
  while (!list.empty() && list.back() == ')') list.remove_suffix(1);
  std::vector<std::string> requested;
  for (auto f : core::split_white_space(list)) requested.push_back(canonical_flag(f));
  if (auto bad = flag_list_refusal(requested); !bad.empty()) co_return co_await ss.reply(tag, bad);
  const auto policy = store::FlagPolicy::from_rights(rights);
  const std::vector<std::string> permitted = policy.filter(requested);
  if (ss.sel->read_only) co_return co_await ss.reply(tag, "NO [NOPERM] the mailbox is selected read-only");
  if (!requested.empty() && permitted.empty()) co_return co_await ss.reply(tag, access.deny("a flag-setting right"));
  if (auto valid = store::validate_flags(permitted); !valid)
    co_return co_await ss.reply(tag, "BAD " + std::string(valid.error().text()));
  enum class Op { Add, Remove, Replace, Unknown };
  Op kind = op == "+FLAGS" ? Op::Add : op == "-FLAGS" ? Op::Remove : op == "FLAGS" ? Op::Replace : Op::Unknown;

  store::Store::FlagEdit edit = [kind, &permitted, policy](const std::vector<std::string>& now) {
    std::optional<std::vector<std::string>> next;
    switch (kind) {
      case Op::Add:
        next = now;
        for (const auto& f : permitted)
          if (!contains(*next, f)) next->push_back(f);
        break;
      case Op::Remove:
        next.emplace();
        for (const auto& f : now)
          if (!(contains(permitted, f) && policy.permits(f))) next->push_back(f);
        break;
      case Op::Replace:
        next.emplace();
        for (const auto& f : now)
          if (!policy.permits(f)) next->push_back(f);
        next->insert(next->end(), permitted.begin(), permitted.end());
        break;
      case Op::Unknown: break;
    }
    return next;
  };

  const std::string& tenant = access.tenant;
  const std::string& account = access.owner;
  const std::string path = ss.sel->path;
  std::vector<std::uint64_t> modified;
  Writer w(ss);
  // One transaction per piece of the set, not per message: each message
  // written costs three keys naming the mailbox (flags, modification
  // sequence, change) and the new list.
  std::size_t per_message = 3 * (tenant.size() + account.size() + path.size() + 64) + path.size() + 64;
  for (const auto& f : permitted) per_message += f.size() + 1;
  const std::size_t piece_size = std::clamp<std::size_t>(kStoreBytes / per_message, 1, kStoreBatch);
  for (std::size_t from = 0; from < targets.size(); from += piece_size) {
    const std::size_t to = std::min(targets.size(), from + piece_size);
    std::vector<std::uint64_t> piece;
    piece.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) piece.push_back(targets[i].uid);
    auto results = co_await st.update_flags_many(tenant, account, path, std::move(piece), edit, unchanged);
    if (!results) {
      co_await w.flush();
      co_return co_await ss.reply(tag, store_failure("store flags failed", results.error(), targets[from].uid));
    }
    for (std::size_t i = from; i < to; ++i) {
      const auto& t = targets[i];
      const auto& updated = (*results)[i - from];
      using O = store::Store::FlagUpdate::Outcome;
      if (updated.outcome == O::Conflict) {
        modified.push_back(uid ? t.uid : t.seq);
        continue;
      }
      if (kind == Op::Unknown) {
        co_await w.flush();
        co_return co_await ss.reply(tag, "BAD store operation");
      }
      if (updated.outcome != O::Written || silent) continue;
      auto& out = w.buffer();
      out += "* " + std::to_string(t.seq) + " FETCH (UID " + std::to_string(t.uid) + " ";
      if (unchanged || ss.condstore) out += "MODSEQ (" + std::to_string(updated.modseq) + ") ";
      out += "FLAGS (" + join(updated.flags) + "))\r\n";
      co_await w.maybe_flush();
    }
  }
  co_await w.flush();
  if (!modified.empty())
    co_return co_await ss.reply(tag, "OK [MODIFIED " + uid_set_string(modified) + "] conditional store done");
  co_await ss.reply(tag, "OK store done");
}

}  // namespace

awaitable<void> fetch_or_store(Session& ss, std::string tag, bool store, std::string args, bool uid) {
  if (!ss.account || !ss.sel) co_return co_await ss.reply(tag, "NO select a mailbox first");
  // The rights are read again at every command, so a withdrawn grant takes
  // effect at once; the owner's records are read and written.
  auto access = co_await selected_access(ss);
  if (!access) {
    bool storage = access.error().kind == AccessError::Kind::Storage;
    co_return co_await ss.reply(tag, storage ? "NO storage error" : "NO select a mailbox first");
  }
  if (!access->has(store::Rights::kRead)) co_return co_await ss.reply(tag, access->deny("the \"r\" right"));
  auto blank = args.find(' ');
  if (blank == std::string::npos) co_return co_await ss.reply(tag, "BAD missing arguments");
  auto targets = targets_of(*ss.sel, std::string_view(args).substr(0, blank), uid);
  if (!targets) co_return co_await ss.reply(tag, "BAD bad sequence set");
  std::string_view rest = std::string_view(args).substr(blank + 1);
  if (store)
    co_await run_store(ss, tag, *targets, rest, uid, *access);
  else
    co_await run_fetch(ss, tag, *targets, rest, uid, *access);
}

awaitable<void> qresync_replay(Session& ss, const QresyncParams& params, std::uint64_t uidvalidity) {
  if (params.uidvalidity != uidvalidity || !ss.sel) co_return;
  auto& st = ss.s->store;
  const std::string& tenant = *ss.tenant;
  const std::string account = ss.sel->store_account(*ss.account);
  const std::string path = ss.sel->path;
  Writer w(ss);
  auto gone = co_await st.vanished_since(tenant, account, path, params.modseq);
  if (gone) {
    std::vector<std::uint64_t> listed;
    for (auto u : *gone)
      if (!params.known_uids || in_set(*params.known_uids, u)) listed.push_back(u);
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    if (!listed.empty()) w.buffer() += "* VANISHED (EARLIER) " + uid_set_string(listed) + "\r\n";
  }
  const auto uids = ss.sel->uids;
  // Positions of the messages asked about, their records read a piece at a
  // time.
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < uids.size(); ++i)
    if (!params.known_uids || in_set(*params.known_uids, uids[i])) asked.push_back(i);
  for (std::size_t from = 0; from < asked.size(); from += kFetchBatch) {
    const std::size_t to = std::min(asked.size(), from + kFetchBatch);
    std::vector<std::uint64_t> piece;
    for (std::size_t k = from; k < to; ++k) piece.push_back(uids[asked[k]]);
    auto rows = co_await st.message_fetch_rows(tenant, account, path, std::move(piece), true);
    if (!rows) continue;
    for (std::size_t k = from; k < to; ++k) {
      const auto& row = (*rows)[k - from];
      if (!row || row->modseq <= params.modseq) continue;
      const std::size_t i = asked[k];
      w.buffer() += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(uids[i]) + " FLAGS (" +
                    join(row->flags) + ") MODSEQ (" + std::to_string(row->modseq) + "))\r\n";
      co_await w.maybe_flush();
    }
  }
  co_await w.flush();
}

awaitable<bool> run_message_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid) {
  if (word != "FETCH" && word != "STORE") co_return false;
  bool store = word == "STORE";
  co_await fetch_or_store(ss, cmd.tag, store, cmd.args, uid);
  co_return true;
}

}  // namespace mirvak::imap
