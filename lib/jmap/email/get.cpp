// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Email/get and Thread/get.

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/wait_all.hpp"
#include "jmap/answer_stream.hpp"
#include "jmap/envelope.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/methods.hpp"
#include "jmap/email/place_hints.hpp"
#include "jmap/email/project.hpp"
#include "jmap/email/summary_view.hpp"
#include "jmap/state.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "net/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <unordered_set>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kGetLog = "mirvak_jmap";
constexpr std::size_t kMaxIds = 500;
constexpr std::uint64_t kMaxThreadMembers = 10000;
constexpr int kMaxAliasHops = 8;

json::value get_error(std::string_view type, std::string_view description) {
  json::object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

bool is_true(const json::object& args, std::string_view name) {
  const json::value* v = args.if_contains(name);
  return v && v->is_bool() && v->get_bool();
}

// The "ids" argument with its two limits, as views of the arguments'
// strings (which stay where they are while the call runs).
std::expected<std::vector<std::string_view>, json::value> read_id_views(const json::value& arguments,
                                                                        std::string_view method) {
  const json::value* v = arguments.is_object() ? arguments.get_object().if_contains("ids") : nullptr;
  if (!v || v->is_null())
    return std::unexpected(
        get_error("requestTooLarge", std::string(method) + " requires an explicit `ids` array"));
  if (!v->is_array()) return std::unexpected(get_error("invalidArguments", "ids must be an array or null"));
  const json::array& a = v->get_array();
  std::vector<std::string_view> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    if (!e.is_string())
      return std::unexpected(get_error("invalidArguments", "every member of ids must be a string"));
    out.emplace_back(e.get_string());
  }
  if (out.size() > kMaxIds)
    return std::unexpected(get_error(
        "requestTooLarge", "at most " + std::to_string(kMaxIds) + " ids per " + std::string(method)));
  return out;
}

// The same as strings of their own.
std::expected<std::vector<std::string>, json::value> read_ids(const json::value& arguments, std::string_view method) {
  auto views = read_id_views(arguments, method);
  if (!views) return std::unexpected(std::move(views).error());
  return std::vector<std::string>(views->begin(), views->end());
}

void dedupe(std::vector<std::string>& ids) {
  // Views of the ids, which stay where they are until the last is seen.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  std::vector<bool> repeated(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) repeated[i] = !seen.insert(ids[i]).second;
  seen.clear();
  std::size_t i = 0;
  std::erase_if(ids, [&](const std::string&) { return repeated[i++]; });
}

// The same over views of the ids; the positions of those kept, in the list
// as it was. The ids seen are found in a table of their positions (open
// addressing, at most half full), without a node of their own each.
std::vector<std::size_t> dedupe(std::vector<std::string_view>& ids) {
  constexpr std::uint32_t kFree = UINT32_MAX;
  std::size_t size = 16;
  while (size < 2 * ids.size()) size *= 2;
  std::vector<std::uint32_t> table(size, kFree);
  const std::hash<std::string_view> hash;
  std::vector<std::size_t> kept;
  kept.reserve(ids.size());
  std::size_t out = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string_view id = ids[i];
    std::size_t slot = hash(id) & (size - 1);
    bool seen = false;
    for (; table[slot] != kFree; slot = (slot + 1) & (size - 1))
      if (ids[table[slot]] == id) {
        seen = true;
        break;
      }
    if (seen) continue;
    table[slot] = static_cast<std::uint32_t>(out);
    kept.push_back(i);
    ids[out++] = id;
  }
  ids.resize(out);
  return kept;
}

// The Email ids of a thread's members, in member order.
awaitable<std::expected<json::array, json::value>> email_ids_of(const store::Store& st, const BoundAccount& acct,
                                                                const std::vector<store::ThreadMember>& members) {
  std::vector<store::Place> places;
  places.reserve(members.size());
  for (const auto& m : members) places.emplace_back(m.mailbox, m.uid);
  auto ids = co_await email_ids_at(st, acct.tenant, acct.account, std::move(places));
  if (!ids) {
    MIRVAK_WARN(kGetLog, "jmap Email ids could not be read", {"error", ids.error().to_string()});
    co_return std::unexpected(get_error("serverFail", "storage error"));
  }
  json::array out;
  for (auto& id : *ids) out.emplace_back(std::move(id));
  co_return out;
}

// What Email/get reads of each asked id, by position.
// The tables of what the reads found are made once the reads are under way
// (the places are known before), not while the call's serial start keeps
// every other core waiting.
struct Reads {
  explicit Reads(std::size_t n) : places(n), hinted(n), derived(n), sent(n) {}
  void size_found() {
    const std::size_t n = places.size();
    if (rows.size() == n) return;
    rows.resize(n);
    raws.resize(n);
    views.resize(n);
    written.resize(n);
  }
  std::vector<std::optional<store::Place>> places;
  // The places taken from the hints, which the reads check, and of those
  // the ones whose ids are known to be derived from them.
  std::vector<bool> hinted;
  std::vector<bool> derived;
  std::vector<std::optional<store::MessageRow>> rows;
  std::vector<std::optional<std::string>> raws;
  std::vector<std::optional<email::SummaryView>> views;
  // The Emails written as they were read (empty: not written), views of
  // `texts`, whose elements stay where they are.
  std::vector<std::string_view> written;
  std::deque<std::string> texts;
  // The Emails that went out already, as the answer's first ones (streamed).
  std::vector<bool> sent;
};


json::value storage_failure(std::string_view what, const store::StoreError& e) {
  MIRVAK_WARN(kGetLog, what, {"error", e.to_string()});
  return get_error("serverFail", "storage error");
}

// The Email properties a row, its summary view and the ids answer, which
// the writer below puts out without building the Email first; those of the
// view are marked.
struct Direct {
  std::string_view name;
  bool from_view;
};
constexpr Direct kDirect[] = {{"bcc", true},       {"blobId", false},   {"cc", true},        {"from", true},
                              {"id", false},       {"keywords", false}, {"mailboxIds", false}, {"receivedAt", false},
                              {"sentAt", true},    {"size", false},     {"subject", true},   {"threadId", false},
                              {"to", true}};

const Direct* direct_of(const email::Property& p) {
  if (p.header) return nullptr;
  for (const auto& d : kDirect)
    if (d.name == p.text) return &d;
  return nullptr;
}

// Whether the properties are the row's and "bodyValues" (at least that):
// the parsed message's body values are then written without building the
// Email first.
bool body_values_direct(const std::vector<email::Property>& properties) {
  bool values = false;
  for (const auto& p : properties) {
    if (!p.header && p.text == "bodyValues") {
      values = true;
      continue;
    }
    const Direct* d = direct_of(p);
    if (!d || d->from_view) return false;
  }
  return values;
}

void write_addresses(core::JsonWriter& w, const std::optional<std::vector<mime::Address>>& list) {
  if (!list) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& a : *list) {
    w.begin_object();
    w.member("email", a.email ? std::string_view(*a.email) : std::string_view());
    w.key("name");
    if (a.name) w.string(*a.name);
    else w.null();
    w.end_object();
  }
  w.end_array();
}

// The same from a summary reader's list; `scratch` holds each address as
// it is made.
void write_addresses(core::JsonWriter& w, const email::SummaryReader& reader,
                     const std::optional<email::SummaryReader::List>& list, std::string& scratch) {
  if (!list) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& a : reader.addresses(*list)) {
    w.begin_object();
    scratch.clear();
    scratch.append(a.mailbox).append(1, '@').append(a.host);
    w.member("email", std::string_view(scratch));
    w.key("name");
    if (a.name) w.string(*a.name);
    else w.null();
    w.end_object();
  }
  w.end_array();
}

void write_view_addresses(core::JsonWriter& w, const email::SummaryView& view, std::string_view name, std::string&) {
  write_addresses(w, name == "from" ? view.from : name == "to" ? view.to : name == "cc" ? view.cc : view.bcc);
}

void write_view_addresses(core::JsonWriter& w, const email::SummaryReader& view, std::string_view name,
                          std::string& scratch) {
  write_addresses(w, view, name == "from" ? view.from : name == "to" ? view.to : name == "cc" ? view.cc : view.bcc,
                  scratch);
}

// A property of the Emails written directly: its name, its member name as
// the answer's text has it and which it is, worked out once for a call
// rather than for every Email.
struct Column {
  enum class Of { Id, ThreadId, MailboxIds, Keywords, Size, ReceivedAt, SentAt, BodyValues, Subject, Addresses };
  std::string_view name;
  std::string key;  // "name":
  Of of = Of::Addresses;
};
using Columns = std::vector<Column>;

// The columns of properties (sorted, each once, each of kDirect or
// "bodyValues"), in their order.
Columns columns_of(const std::vector<std::string_view>& names) {
  using Of = Column::Of;
  static constexpr std::pair<std::string_view, Of> kOf[] = {
      {"id", Of::Id},
      {"blobId", Of::Id},
      {"threadId", Of::ThreadId},
      {"mailboxIds", Of::MailboxIds},
      {"keywords", Of::Keywords},
      {"size", Of::Size},
      {"receivedAt", Of::ReceivedAt},
      {"sentAt", Of::SentAt},
      {"bodyValues", Of::BodyValues},
      {"subject", Of::Subject},
  };
  Columns out;
  out.reserve(names.size());
  for (const auto name : names) {
    Column c{name, core::json_quote(name) + ":", Of::Addresses};
    for (const auto& [text, of] : kOf)
      if (text == name) c.of = of;
    out.push_back(std::move(c));
  }
  return out;
}

bool has_column(const Columns& columns, Column::Of of) {
  return std::any_of(columns.begin(), columns.end(), [of](const Column& c) { return c.of == of; });
}

// One Email as email::build and the response writer give it, members in
// name order (`names`: the columns of the properties asked); the view (a
// SummaryView or a SummaryReader that has read the record) is there when
// one of them is the view's. `scratch` holds the date
// and address texts as they are made (kept from one Email to the next).
template <class View = email::SummaryView>
void write_email(core::JsonWriter& w, const store::MessageMeta& meta, const std::vector<std::string>& flags,
                 const std::optional<std::string>& thread, std::string_view id, std::string_view mailbox,
                 const Columns& names, const std::type_identity_t<View>* view, std::string& scratch,
                 const mime::Message* parsed = nullptr, const email::FetchOptions* options = nullptr,
                 const mime::TextLeaf* leaf = nullptr) {
  w.begin_object();
  for (const auto& column : names) {
    w.key_text(column.key);
    switch (column.of) {
      case Column::Of::Id: w.string(id); break;
      case Column::Of::ThreadId: w.string(thread_id_or_own(thread, id)); break;
      case Column::Of::MailboxIds:
        w.begin_object();
        if (!mailbox.empty()) w.member(mailbox, true);
        w.end_object();
        break;
      case Column::Of::Keywords: {
        // Views of the keyword table or of the flags, in byte order, each
        // once (most messages have none or one).
        w.begin_object();
        if (flags.size() == 1) {
          w.member(keyword_view(flags.front()), true);
        } else if (flags.size() > 1) {
          constexpr std::size_t kFew = 8;
          std::string_view few[kFew];
          std::vector<std::string_view> many;
          std::string_view* keywords = few;
          if (flags.size() > kFew) {
            many.resize(flags.size());
            keywords = many.data();
          }
          for (std::size_t i = 0; i < flags.size(); ++i) keywords[i] = keyword_view(flags[i]);
          std::sort(keywords, keywords + flags.size());
          const auto end = std::unique(keywords, keywords + flags.size());
          for (auto* k = keywords; k != end; ++k) w.member(*k, true);
        }
        w.end_object();
        break;
      }
      case Column::Of::Size: w.uint64(meta.size); break;
      case Column::Of::ReceivedAt:
        scratch.clear();
        date::append_utc(scratch, static_cast<std::int64_t>(meta.internal_date_or_epoch()));
        w.string(scratch);
        break;
      case Column::Of::SentAt:
        if (view->sent_at) {
          scratch.clear();
          date::append_utc(scratch, *view->sent_at);
          w.string(scratch);
        } else {
          w.null();
        }
        break;
      case Column::Of::BodyValues:
        if (leaf) email::write_body_values(w, *leaf, *options);
        else email::write_body_values(w, parsed, *options);
        break;
      case Column::Of::Subject:
        if (view->subject) w.string(*view->subject);
        else w.null();
        break;
      case Column::Of::Addresses: write_view_addresses(w, *view, column.name, scratch); break;
    }
  }
  w.end_object();
}

// UIDs per read of message rows or bodies: a longer list is read in pieces
// of this many, all at the same time, each piece from its own snapshot.
constexpr std::size_t kRowPiece = 128;

// Bodies a piece reads at a time, just before it writes their Emails, when
// the store reads that many on the caller's thread (the embedded engine);
// with a store whose every read is a round to a server (FoundationDB),
// all of the piece's at once, as one transaction.
constexpr std::size_t kBodyBatch = 32;

std::size_t body_batch(const store::Store& st, std::size_t bodies) {
  const std::size_t inline_reads = st.db().inline_point_reads();
  return inline_reads == 0 ? std::max<std::size_t>(bodies, 1) : std::min(kBodyBatch, inline_reads);
}

// The most room reserved for one body's value ahead of reading it.
constexpr std::uint64_t kRoomPerBody = 1 << 20;

// From this many bytes of Emails written by the pieces on, their texts go
// into the answer as pieces of it rather than being copied into one text.
constexpr std::size_t kKeptTexts = 64 * 1024;

// Where a piece runs: beside the request, on a strand of its own over the
// threads of the pool under the connection's strand (a piece touches
// nothing but its own frame), so that the pieces are read and worked on at
// the same time. The piece's own strand is not optional: a piece awaits
// groups of reads (the record, flag and summary ranges), and a group whose
// reads end on other threads resumes its awaiting coroutine from there, at
// once, unless that coroutine's executor is a strand; resumed on another
// thread while still starting the group, it would run on and free the
// frame the start is still writing to.
boost::asio::any_io_executor piece_executor(const boost::asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return boost::asio::make_strand(strand->get_inner_executor());
  return boost::asio::make_strand(ex);
}

// How the pieces write the Emails that their rows and summary views answer
// as they read them: the properties asked (sorted, each once, all of
// kDirect), whether one is the view's, and the ids and the Mailbox id of
// the messages (by position of their UIDs).
struct PieceWrite {
  const Columns* names = nullptr;
  bool from_view = false;
  std::string_view mailbox_id;
  // With "bodyValues" among the names: the piece reads the messages'
  // octets too, parses them and writes their body values by these options.
  const email::FetchOptions* values = nullptr;
  // Whether the flags are read (for "keywords").
  bool flags = true;
};

struct ReadKind {
  bool body = false;          // some property needs the message's octets
  bool from_summary = false;  // ... and the summary records answer them
  bool wants_thread = false;
  email::SummaryAsk ask;
  // Set when the Emails are written as their rows are read: the names and
  // whether one is the view's (the Mailbox id is set per mailbox), and the
  // account's Mailbox ids when "mailboxIds" is asked.
  std::optional<PieceWrite> write;
  const MailboxIds* mailbox_ids = nullptr;
};

// Where a written Email lies: texts[text], from begin to end (end == begin:
// none written).
struct Written {
  std::uint32_t text = 0, begin = 0, end = 0;
};

// An answer sent as its pieces are written (CallContext::stream): the text
// before its first Email, and how far the Emails of the pieces went out.
// The pieces' Emails go out in order, each piece's once it and every piece
// before it are written whole; from the first piece that is not (a message
// not found at its place, a failed read), the rest wait for the end.
struct Emitter {
  AnswerStream* stream = nullptr;
  std::string opening;
  std::size_t opening_size = 0;
  // The rest of the answer when every message read goes out as its piece
  // is written (the ids without a place are all its notFound): sent, and
  // the stream completed, right after the last piece. Made once the pieces
  // have begun (by make_closing), rather than before them.
  std::string closing;
  std::function<std::string()> make_closing;
  std::size_t rows = 0;  // the messages read, all in one mailbox
  bool opened = false;
  bool stopped = false;
  bool closed = false;   // the closing went out
  std::size_t sent = 0;  // the group's leading rows whose Emails went out
};

// What a piece checks of a hinted place: nothing (the place is known), that
// the message there has the id asked (its place entry, or else the id
// derived from the place), or, for an id known to be the one derived from
// the place, only that no place entry there names another.
enum class Check : std::uint8_t { None, Id, Derived };
using Checks = std::vector<Check>;

// The rows of a piece of UIDs with, when asked, the summary views their
// summary records give (one per row, or none at all when the Emails were
// written from the records' readers), and the Emails written (with a
// PieceWrite).
struct RowPiece {
  std::vector<std::optional<store::FetchRow>> rows;
  std::vector<std::optional<email::SummaryView>> views;
  std::vector<std::string> texts;
  std::vector<Written> written;
};
using FetchRows = std::expected<RowPiece, store::StoreError>;

awaitable<FetchRows> read_row_piece(store::Store st, std::string tenant, std::string account, std::string mailbox,
                                    std::vector<std::uint64_t> uids, bool with_summary,
                                    std::optional<email::SummaryAsk> ask, std::optional<PieceWrite> write,
                                    std::span<const std::string_view> ids, Checks check,
                                    bool lead_comma = false) {
  // The pieces are read side by side already: each one's ranges are read
  // one after the other on its thread, which then works on them.
  auto got = co_await st.message_fetch_rows(tenant, account, mailbox, uids, false, with_summary, false,
                                            !write || write->flags, false, true, /*side_by_side=*/false);
  if (!got) co_return std::unexpected(std::move(got).error());
  RowPiece out{std::move(*got), {}, {}, {}};
  // A hinted place counts only when the message there has the id asked
  // for; one that has another is left without its row (the index is then
  // asked where the id's message is).
  if (std::find_if(check.begin(), check.end(), [](Check c) { return c != Check::None; }) != check.end()) {
    std::vector<std::uint64_t> places;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < uids.size(); ++i)
      if (check[i] != Check::None && out.rows[i]) {
        places.push_back(uids[i]);
        at.push_back(i);
      }
    if (!places.empty()) {
      auto entries = co_await store::email_place_entries(st, tenant, account, mailbox, std::move(places));
      if (!entries) co_return std::unexpected(std::move(entries).error());
      std::optional<std::string> canonical;
      for (std::size_t k = 0; k < at.size(); ++k) {
        const std::size_t i = at[k];
        const auto& entry = (*entries)[k];
        bool same = false;
        if (entry) {
          same = is_email_id_of(ids[i], *entry);
        } else if (check[i] == Check::Derived) {
          same = true;
        } else {
          if (!canonical) canonical = store::canonical_mailbox_path(mailbox);
          same = is_email_id_of(ids[i], store::email_id_at(*canonical, uids[i]));
        }
        if (!same) out.rows[i].reset();
      }
    }
  }
  // (None at all for Emails written from the records' readers, or when
  // nothing is asked of the summaries: the views would stay empty.)
  if (ask && !(write && write->from_view)) out.views.resize(out.rows.size());
  // Emails written here read their summaries as they are written, into
  // views of the records instead of strings of their own.
  if (ask && !(write && write->from_view))
    for (std::size_t i = 0; i < out.rows.size(); ++i)
      if (out.rows[i] && out.rows[i]->summary) out.views[i] = email::summary_view(*out.rows[i]->summary, *ask);
  if (!write) co_return out;
  // The octets of the messages found, when their body values are written
  // here: read a few at a time just before their Emails are written, each
  // batch small enough for the engine to read on this thread (rather than
  // handing it to a reader thread and waiting) and for its bodies to be
  // checked, parsed and escaped while they are still in the core's caches.
  // A body that cannot be read fails the call: an Email with empty fields
  // would pass for a message without them.
  std::vector<std::optional<std::string>> raws;
  std::vector<std::size_t> at;
  std::size_t raw_bytes = 0;
  if (write->values) {
    raws.resize(out.rows.size());
    for (std::size_t i = 0; i < out.rows.size(); ++i)
      if (out.rows[i]) {
        at.push_back(i);
        // (By the sizes their records give, each counted up to a bound: the
        // answer grows past its room as any text does.)
        raw_bytes += std::min<std::uint64_t>(out.rows[i]->meta.size, kRoomPerBody);
      }
  }
  // The bodies of at[from, to).
  auto read_bodies = [&](std::size_t from, std::size_t to) -> awaitable<std::optional<store::StoreError>> {
    // By the blob ids of the records just read; a blob found nowhere is
    // read again with its record, which tells whether its message went
    // meanwhile.
    std::vector<store::BlobId> blobs;
    blobs.reserve(to - from);
    for (std::size_t k = from; k < to; ++k) blobs.push_back(out.rows[at[k]]->meta.blob);
    auto bodies = co_await st.fetch_blobs(std::move(blobs));
    if (!bodies) co_return std::move(bodies).error();
    std::vector<std::uint64_t> again;
    std::vector<std::size_t> again_at;
    for (std::size_t k = 0; k < to - from; ++k)
      if (!(*bodies)[k]) {
        again.push_back(uids[at[from + k]]);
        again_at.push_back(k);
      }
    if (!again.empty()) {
      auto reread = co_await st.fetch_many(tenant, account, mailbox, std::move(again));
      if (!reread) co_return std::move(reread).error();
      for (std::size_t j = 0; j < again_at.size(); ++j) (*bodies)[again_at[j]] = std::move((*reread)[j]);
    }
    for (std::size_t k = 0; k < to - from; ++k) {
      auto& one = (*bodies)[k];
      if (!one) co_return std::move(one).error();
      // Gone since its row was read: expunged in between.
      if (!*one) {
        out.rows[at[from + k]].reset();
        continue;
      }
      raws[at[from + k]] = std::move(**one);
    }
    co_return std::nullopt;
  };
  std::size_t bodies_read = 0;  // at[0, bodies_read) are read
  const std::size_t batch = body_batch(st, at.size());
  // Some 200 bytes an Email of the usual list properties; the body values
  // of whole messages about their size.
  core::JsonWriter w;
  w.reserve(256 * out.rows.size() + raw_bytes + raw_bytes / 8 + 64);
  // A piece streamed after another begins with the comma between them.
  if (lead_comma) w.raw_more(",");
  std::string scratch;
  out.written.resize(out.rows.size());
  static const std::optional<std::string> kNoThread;
  email::SummaryReader reader;
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    if (bodies_read < at.size() && at[bodies_read] == i) {
      const std::size_t to = std::min(at.size(), bodies_read + batch);
      if (auto failed = co_await read_bodies(bodies_read, to)) co_return std::unexpected(std::move(*failed));
      bodies_read = to;
    }
    const auto& row = out.rows[i];
    if (!row) continue;
    std::size_t begin = w.view().size();
    if (write->from_view) {
      // A record that does not answer leaves its Email to be built from the
      // message.
      if (!ask || !row->summary || !reader.read(*row->summary, *ask)) continue;
      write_email<email::SummaryReader>(w, row->meta, row->flags, kNoThread, ids[i], write->mailbox_id,
                                        *write->names, &reader, scratch);
    } else {
      // A message of one text part readable in place is not parsed whole.
      std::optional<mime::TextLeaf> leaf;
      std::optional<mime::Message> parsed;
      if (write->values && raws[i]) {
        leaf = email::text_leaf_values(*raws[i], *write->values);
        if (!leaf) parsed = email::parse_contained(*raws[i]);
      }
      write_email(w, row->meta, row->flags, kNoThread, ids[i], write->mailbox_id, *write->names,
                  !out.views.empty() && out.views[i] ? &*out.views[i] : nullptr, scratch, parsed ? &*parsed : nullptr,
                  write->values,
                  leaf ? &*leaf : nullptr);
    }
    // The comma before every Email but the first is not its own.
    if (w.view()[begin] == ',') ++begin;
    out.written[i] = {0, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(w.view().size())};
    if (!out.views.empty()) out.views[i].reset();
    out.rows[i]->summary.reset();
    if (!raws.empty()) raws[i].reset();
  }
  out.texts.push_back(w.take());
  co_return out;
}

// The bounds of the pieces of a streamed answer of n messages.
std::vector<std::size_t> streamed_pieces(std::size_t n) {
  std::vector<std::size_t> out{0};
  while (out.back() < n) out.push_back(std::min(n, out.back() + kRowPiece));
  return out;
}

// The work, begun on a thread of the executor as a job of its own rather
// than on the caller's thread: a piece's reads, small enough, are read
// inline, so pieces started there would run one after another.
template <class T>
awaitable<T> begun_apart(awaitable<T> work) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return co_await std::move(work);
}

// Whether every row of the piece was found and its Email written, in one
// text that holds them all (and nothing else but a leading comma).
bool written_whole(const RowPiece& piece) {
  if (piece.texts.size() != 1 || piece.written.size() != piece.rows.size()) return false;
  for (std::size_t i = 0; i < piece.rows.size(); ++i)
    if (!piece.rows[i] || piece.written[i].end <= piece.written[i].begin) return false;
  return true;
}

// The pieces' Emails that may go out now, in order: the pieces done at the
// front of `done` from `next` on (see Emitter).
void emit_ready(Emitter& emit, std::vector<FetchRows>& results, const std::vector<std::exception_ptr>& errors,
                const std::vector<bool>& done, std::size_t& next) {
  for (; next < results.size() && done[next]; ++next) {
    if (emit.stopped) continue;
    auto& r = results[next];
    if (errors[next] || !r || !written_whole(*r)) {
      emit.stopped = true;
      continue;
    }
    try {
      if (!emit.opened) {
        if (!emit.stream->open(std::move(emit.opening))) {
          emit.stopped = true;
          continue;
        }
        emit.opened = true;
      }
      emit.stream->push(std::move(r->texts.front()));
    } catch (...) {
      // Not sent: this piece and the rest are written at the end.
      emit.stopped = true;
      continue;
    }
    // Gone out: nothing of it is written again.
    r->texts.front().clear();
    r->written.assign(r->rows.size(), Written{});
    emit.sent += r->rows.size();
  }
  // Every message went out: nothing of the answer is left to write.
  if (!emit.stopped && emit.opened && !emit.closed && next == results.size() && emit.sent == emit.rows &&
      !emit.closing.empty()) {
    try {
      emit.stream->push(std::move(emit.closing));
      emit.closed = true;
      emit.stream->complete();
    } catch (...) {
      // Not sent: the answer's end is written once the reads are done.
      if (!emit.closed) emit.stopped = true;
    }
  }
}

// message_fetch_rows of the UIDs (and the summary views of `ask`, and the
// Emails of `write`, whose ids are `ids` by position), in pieces read
// together; with `emit`, the pieces' Emails go out as they can.
awaitable<FetchRows> fetch_rows(const store::Store& st, const BoundAccount& acct, const std::string& mailbox,
                                const std::vector<std::uint64_t>& uids, bool with_summary,
                                std::optional<email::SummaryAsk> ask, std::optional<PieceWrite> write,
                                std::span<const std::string_view> ids, const Checks& check,
                                Emitter* emit = nullptr) {
  if (uids.size() <= kRowPiece)
    co_return co_await read_row_piece(st, acct.tenant, acct.account, mailbox, uids, with_summary, ask, write, ids,
                                      check);
  const auto ex = co_await boost::asio::this_coro::executor;
  auto piece_work = [&](std::size_t at, std::size_t end) {
    std::vector<std::uint64_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                    uids.begin() + static_cast<std::ptrdiff_t>(end));
    Checks part_check;
    if (!check.empty())
      part_check.assign(check.begin() + static_cast<std::ptrdiff_t>(at), check.begin() + static_cast<std::ptrdiff_t>(end));
    return begun_apart(read_row_piece(st, acct.tenant, acct.account, mailbox, std::move(part), with_summary, ask,
                                      write, ids.empty() ? ids : ids.subspan(at, end - at), std::move(part_check),
                                      emit && at > 0));
  };
  std::vector<FetchRows> results;
  std::vector<std::exception_ptr> errors;
  if (emit) {
    // Each piece's end is taken as it comes, so that the Emails of the
    // first ones go out while the others are still read. Every piece is
    // awaited before this returns: they use this frame. What the pieces'
    // handlers write (and the channel they tell of their end through) is
    // held by each of them until it has returned, as this frame may end as
    // soon as the last piece is told of.
    const std::vector<std::size_t> bounds = streamed_pieces(uids.size());
    const std::size_t count = bounds.size() - 1;
    struct Ends {
      Ends(const boost::asio::any_io_executor& ex, std::size_t count)
          : finished(ex, count), results(count), errors(count) {}
      net::Channel<std::size_t> finished;
      std::vector<FetchRows> results;             // each written by its piece's handler
      std::vector<std::exception_ptr> errors;     // likewise
    };
    auto ends = std::make_shared<Ends>(ex, count);
    for (std::size_t k = 0; k < count; ++k)
      boost::asio::co_spawn(piece_executor(ex), piece_work(bounds[k], bounds[k + 1]),
                            [ends, k](std::exception_ptr e, FetchRows r) {
                              ends->errors[k] = e;
                              ends->results[k] = std::move(r);
                              ends->finished.try_send(boost::system::error_code{}, k);
                            });
    // A cancellation of the call does not end the wait for the pieces (nor
    // throws at it): every one is received first.
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::exception_ptr failed;
    try {
      if (emit->make_closing) {
        emit->closing = emit->make_closing();
        emit->make_closing = nullptr;
      }
    } catch (...) {
      failed = std::current_exception();
    }
    std::vector<bool> done(count);
    std::size_t received = 0, next = 0;
    while (received < count) {
      // (A piece done already is taken at once, without a wait.)
      std::size_t k = count;
      ends->finished.try_receive([&k](boost::system::error_code ec, std::size_t j) {
        if (!ec) k = j;
      });
      if (k == count) {
        auto [ec, j] = co_await ends->finished.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
          co_await boost::asio::this_coro::reset_cancellation_state();
          continue;
        }
        k = j;
      }
      ++received;
      done[k] = true;
      if (failed) continue;
      try {
        emit_ready(*emit, ends->results, ends->errors, done, next);
      } catch (...) {
        failed = std::current_exception();
      }
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
    if (failed) std::rethrow_exception(failed);
    results = std::move(ends->results);
    errors = std::move(ends->errors);
  } else {
    // A piece's exception (the first by position) once every piece ended.
    std::vector<boost::asio::any_io_executor> where;
    std::vector<awaitable<FetchRows>> pieces;
    for (std::size_t at = 0; at < uids.size(); at += kRowPiece) {
      where.push_back(piece_executor(ex));
      pieces.push_back(piece_work(at, std::min(uids.size(), at + kRowPiece)));
    }
    results = co_await core::wait_all(std::move(where), std::move(pieces));
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  RowPiece out;
  out.rows.reserve(uids.size());
  if (ask && (!write || !write->from_view)) out.views.reserve(uids.size());
  if (write) out.written.reserve(uids.size());
  // The results come in the order the pieces were started.
  for (auto& r : results) {
    if (!r) co_return std::unexpected(std::move(r).error());
    std::move(r->rows.begin(), r->rows.end(), std::back_inserter(out.rows));
    std::move(r->views.begin(), r->views.end(), std::back_inserter(out.views));
    const auto base = static_cast<std::uint32_t>(out.texts.size());
    for (auto& t : r->texts) out.texts.push_back(std::move(t));
    for (auto w : r->written) {
      w.text += base;
      out.written.push_back(w);
    }
  }
  co_return out;
}

using FetchBodies = std::expected<std::vector<store::Store::FetchResult>, store::StoreError>;

// fetch_many of the UIDs, in pieces read together.
awaitable<FetchBodies> fetch_bodies(const store::Store& st, const BoundAccount& acct, const std::string& mailbox,
                                    const std::vector<std::uint64_t>& uids) {
  if (uids.size() <= kRowPiece) co_return co_await st.fetch_many(acct.tenant, acct.account, mailbox, uids);
  const auto ex = co_await boost::asio::this_coro::executor;
  auto piece = [&](std::size_t at) {
    std::vector<std::uint64_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                    uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kRowPiece)));
    return st.fetch_many(acct.tenant, acct.account, mailbox, std::move(part));
  };
  std::vector<boost::asio::any_io_executor> where;
  std::vector<decltype(piece(0))> pieces;
  for (std::size_t at = 0; at < uids.size(); at += kRowPiece) {
    where.push_back(piece_executor(ex));
    pieces.push_back(piece(at));
  }
  auto results = co_await core::wait_all(std::move(where), std::move(pieces));
  std::vector<store::Store::FetchResult> out;
  out.reserve(uids.size());
  for (auto& r : results) {
    if (!r) co_return std::unexpected(std::move(r).error());
    std::move(r->begin(), r->end(), std::back_inserter(out));
  }
  co_return out;
}

// The account's Email state, sent to the call that awaits it (which may
// have gone by then: the reply is dropped).
awaitable<void> read_state(store::Store st, std::string tenant, std::string account,
                           net::ReplySender<std::expected<std::string, json::value>> reply) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  reply.send(co_await checked_state(st, std::move(tenant), std::move(account)));
}

// The places of the Email ids from the index, into reads.places at `at`.
awaitable<std::optional<json::value>> look_up(const store::Store& st, const BoundAccount& acct,
                                              std::vector<std::string> asked, const std::vector<std::size_t>& at,
                                              Reads& reads) {
  if (asked.empty()) co_return std::nullopt;
  auto found = co_await email_places(st, acct.tenant, acct.account, std::move(asked));
  if (!found) co_return storage_failure("jmap Email ids could not be read", found.error());
  for (std::size_t k = 0; k < at.size(); ++k) reads.places[at[k]] = std::move((*found)[k]);
  co_return std::nullopt;
}

// Keeps the places the index gave for the ids at `at` as hints.
void learn_places(email::PlaceHints& hints, const BoundAccount& acct, std::span<const std::string_view> ids,
                  const std::vector<std::size_t>& at, const Reads& reads) {
  if (at.empty()) return;
  std::vector<std::string_view> learnt;
  std::vector<std::optional<store::Place>> places;
  // Whether each id is the one derived from its place (most are: only a
  // message moved there or stored where the derived id was taken has
  // another), worked out once here rather than at every check.
  std::unique_ptr<bool[]> derived(new bool[at.size()]);
  learnt.reserve(at.size());
  places.reserve(at.size());
  for (std::size_t k = 0; k < at.size(); ++k) {
    const std::size_t i = at[k];
    learnt.push_back(ids[i]);
    places.push_back(reads.places[i]);
    const auto& place = reads.places[i];
    derived[k] =
        place && is_email_id_of(ids[i], store::email_id_at(store::canonical_mailbox_path(place->first), place->second));
  }
  hints.learn(acct.tenant, acct.account, learnt, places, std::span<const bool>(derived.get(), at.size()));
}

// The rows (and what else `kind` asks) of the messages at the positions
// `which` (each with a place), mailbox by mailbox. A message not found at
// its place is left without a row. With `emit`, when the messages are all
// in one mailbox, the Emails the pieces write go out as they are written.
awaitable<std::optional<json::value>> read_messages(const store::Store& st, const BoundAccount& acct,
                                                    const ReadKind& kind, const std::vector<std::size_t>& which,
                                                    std::span<const std::string_view> ids, Reads& reads,
                                                    Emitter* emit = nullptr) {
  auto& places = reads.places;
  auto& rows = reads.rows;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (auto i : which) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == places[i]->first; });
    if (g == groups.end()) g = groups.insert(groups.end(), {places[i]->first, {}});
    g->second.push_back(i);
  }
  for (const auto& [mailbox, members] : groups) {
    std::vector<std::uint64_t> uids;
    for (auto i : members) uids.push_back(places[i]->second);
    // The message records, flags and (when asked) summaries from one
    // snapshot, read as ranges where the UIDs lie close together; the thread
    // ids, kept apart, by point reads.
    if (!kind.wants_thread || kind.from_summary) {
      std::optional<PieceWrite> write = kind.write;
      std::optional<std::string> mailbox_id;
      std::vector<std::string_view> group_ids;
      Checks check;
      const bool any_hinted = std::any_of(members.begin(), members.end(), [&](std::size_t i) { return reads.hinted[i]; });
      if (write) {
        if (kind.mailbox_ids) mailbox_id = kind.mailbox_ids->id_of(mailbox);
        write->mailbox_id = mailbox_id ? std::string_view(*mailbox_id) : std::string_view();
      }
      if (write || any_hinted) {
        group_ids.reserve(members.size());
        for (auto i : members) group_ids.push_back(ids[i]);
      }
      if (any_hinted) {
        check.reserve(members.size());
        for (auto i : members)
          check.push_back(!reads.hinted[i] ? Check::None : reads.derived[i] ? Check::Derived : Check::Id);
      }
      Emitter* group_emit = write && groups.size() == 1 ? emit : nullptr;
      auto fetched = co_await fetch_rows(st, acct, mailbox, uids, kind.from_summary,
                                         kind.from_summary ? std::optional(kind.ask) : std::nullopt, write, group_ids,
                                         check, group_emit);
      if (!fetched) co_return storage_failure("jmap message_row failed", fetched.error());
      reads.size_found();
      if (group_emit)
        for (std::size_t k = 0; k < group_emit->sent && k < members.size(); ++k) reads.sent[members[k]] = true;
      const std::size_t base = reads.texts.size();
      for (auto& t : fetched->texts) reads.texts.push_back(std::move(t));
      for (std::size_t k = 0; k < members.size(); ++k) {
        auto& f = fetched->rows[k];
        if (!f) continue;
        rows[members[k]].emplace(std::move(f->meta), std::move(f->flags), std::nullopt);
        if (k < fetched->views.size() && fetched->views[k]) reads.views[members[k]] = std::move(fetched->views[k]);
        if (k < fetched->written.size() && fetched->written[k].end > fetched->written[k].begin) {
          const auto& at = fetched->written[k];
          reads.written[members[k]] = std::string_view(reads.texts[base + at.text]).substr(at.begin, at.end - at.begin);
        }
      }
    }
    reads.size_found();
    if (kind.wants_thread) {
      auto batch = co_await st.message_records_batch(acct.tenant, acct.account, mailbox, uids);
      if (!batch) co_return storage_failure("jmap message_row failed", batch.error());
      for (std::size_t k = 0; k < members.size(); ++k) {
        auto& row = (*batch)[k];
        auto& into = rows[members[k]];
        // Gone since the first read: expunged in between.
        if (!row)
          into.reset();
        else if (!kind.from_summary)
          into = std::move(row);
        else if (into)
          into->thread_id = std::move(row->thread_id);
      }
    }
    std::vector<std::size_t> present;
    std::vector<std::uint64_t> present_uids;
    for (std::size_t k = 0; k < members.size(); ++k) {
      // (The written ones, most often all, are told apart without
      // touching their views.)
      if (rows[members[k]] && reads.written[members[k]].empty() && !reads.sent[members[k]] &&
          !reads.views[members[k]]) {
        present.push_back(members[k]);
        present_uids.push_back(uids[k]);
      }
    }
    if (!kind.body || present.empty()) continue;
    // A body that cannot be read fails the call: an Email with empty
    // fields would pass for a message without them.
    auto bodies = co_await fetch_bodies(st, acct, mailbox, present_uids);
    if (!bodies) co_return storage_failure("jmap body fetch failed", bodies.error());
    for (std::size_t k = 0; k < present.size(); ++k) {
      auto& one = (*bodies)[k];
      if (!one) co_return storage_failure("jmap body fetch failed", one.error());
      // Gone since its row was read: expunged in between.
      if (*one)
        reads.raws[present[k]] = std::move(**one);
      else
        rows[present[k]].reset();
    }
  }
  co_return std::nullopt;
}

}  // namespace

awaitable<json::value> email_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  // The ids: those of an earlier Email/query page as the query kept them
  // (with the places it read them at), or the "ids" argument.
  const EmailPage* page = ctx.ids_page.get();
  const bool page_places = page && page->places.size() == page->ids.size();
  // The state is read before the data: a change made while they are read
  // moves the state past the one answered, so the client is shown it again
  // by /changes instead of missing it. Ids without the places of a query
  // are read out of the arguments and looked up in memory first: the state
  // is then read on a thread of its own from the start, and awaited before
  // anything else is read (a call that fails before leaves its answer
  // unread). With a query's places it is read once the arguments are.
  std::optional<net::ReplyReceiver<std::expected<std::string, json::value>>> state_read;
  if (!page_places) {
    auto [sent, read] =
        net::make_reply<std::expected<std::string, json::value>>(co_await boost::asio::this_coro::executor);
    boost::asio::co_spawn(piece_executor(co_await boost::asio::this_coro::executor),
                          read_state(st, acct.tenant, acct.account, std::move(sent)), boost::asio::detached);
    state_read.emplace(std::move(read));
  }
  std::vector<std::string_view> ids;
  if (page) {
    if (page->ids.size() > kMaxIds)
      co_return get_error("requestTooLarge", "at most " + std::to_string(kMaxIds) + " ids per Email/get");
    ids.assign(page->ids.begin(), page->ids.end());
  } else {
    auto read = read_id_views(arguments, "Email/get");
    if (!read) co_return std::move(read).error();
    ids = std::move(*read);
  }
  // An id asked for twice is answered once, where it first appears.
  const std::vector<std::size_t> source = dedupe(ids);
  auto requested = string_array(arguments, "properties");
  if (!requested) co_return std::move(requested).error();
  auto properties = email::resolve_properties(*requested);
  if (!properties) co_return get_error("invalidArguments", "unknown Email property: " + properties.error());
  auto requested_body = string_array(arguments, "bodyProperties");
  if (!requested_body) co_return std::move(requested_body).error();
  auto body_properties = email::resolve_body_properties(*requested_body);
  if (!body_properties)
    co_return get_error("invalidArguments", "unknown EmailBodyPart property: " + body_properties.error());
  const json::object& args = arguments.get_object();
  email::FetchOptions options;
  options.text_values = is_true(args, "fetchTextBodyValues");
  options.html_values = is_true(args, "fetchHTMLBodyValues");
  options.all_values = is_true(args, "fetchAllBodyValues");
  if (const json::value* max = args.if_contains("maxBodyValueBytes")) {
    if (max->is_uint64()) options.max_value_bytes = static_cast<std::size_t>(max->get_uint64());
    else if (max->is_int64() && max->get_int64() >= 0)
      options.max_value_bytes = static_cast<std::size_t>(max->get_int64());
  }
  const bool body = email::needs_body(*properties);
  // Properties a summary record answers are read from it (with the
  // message's record and flags, in one transaction), so that only the
  // messages whose records do not answer them are opened.
  const bool from_summary = body && email::summary_answers(*properties);
  const email::SummaryAsk ask = email::summary_ask(*properties);
  // The thread id is kept apart from the records message_fetch_rows reads.
  const bool wants_thread =
      st.threads() == store::ThreadMode::On &&
      std::any_of(properties->begin(), properties->end(), [](const email::Property& p) { return p.text == "threadId"; });

  std::expected<std::string, json::value> state;
  if (page_places) {
    state = co_await checked_state(st, acct.tenant, acct.account);
    if (!state) co_return std::move(state).error();
  }
  // The rows (and, when needed, the octets) of the messages of one mailbox
  // are read together: one transaction for the rows, one batch for bodies.
  const std::size_t n = ids.size();
  Reads reads(n);
  ReadKind kind{body, from_summary, wants_thread, ask, std::nullopt, nullptr};
  const bool wants_mailbox_ids =
      std::any_of(properties->begin(), properties->end(), [](const auto& p) { return p.text == "mailboxIds"; });
  // Written out as the answer is made: an Email whose properties its row
  // and summary view answer without building it first (written as its row
  // is read, unless its thread id is read apart), any other one built and
  // then written.
  std::vector<std::string_view> sorted;
  bool direct = true, from_view = false;
  for (const auto& p : *properties) {
    const Direct* d = direct_of(p);
    if (!d) direct = false;
    else from_view = from_view || d->from_view;
    sorted.push_back(p.text);
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const Columns names = columns_of(sorted);
  // The same for an Email of such properties and "bodyValues": the pieces
  // read the octets too and write the body values.
  const bool values_direct = body_values_direct(*properties);
  if (ctx.written && (direct || values_direct) && !wants_thread) {
    kind.write = PieceWrite{&names, from_view, {}, values_direct ? &options : nullptr,
                            has_column(names, Column::Of::Keywords)};
  }
  // Places learnt earlier in the Request (from Email/query) are taken as
  // they are, those where earlier calls found the ids as hints the reads
  // check (when the rows are read apart from the thread ids); the others
  // come from the index.
  std::vector<bool> known(n);
  auto& hints = email::PlaceHints::shared();
  const bool use_hints = !page_places && (!wants_thread || from_summary);
  {
    std::vector<std::string> asked;
    std::vector<std::size_t> at;
    if (page_places) {
      for (std::size_t i = 0; i < n; ++i) reads.places[i] = page->places[source[i]];
    } else {
      if (use_hints) hints.find_into(acct.tenant, acct.account, ids, reads.places, reads.hinted, reads.derived);
      // A place learnt earlier in the Request goes before a hint.
      if (ctx.known_places) {
        auto learnt = ctx.known_places->find(acct.tenant, acct.account, ids);
        for (std::size_t i = 0; i < learnt.size(); ++i)
          if (learnt[i]) {
            reads.places[i] = std::move(learnt[i]);
            reads.hinted[i] = false;
            reads.derived[i] = false;
          }
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (reads.places[i]) {
        known[i] = true;
      } else {
        asked.emplace_back(ids[i]);
        at.push_back(i);
      }
    }
    if (state_read) {
      auto got_state = co_await state_read->receive();
      if (!got_state) co_return get_error("serverFail", "storage error");
      state = std::move(*got_state);
      if (!state) co_return std::move(state).error();
    }
    if (auto failed = co_await look_up(st, acct, std::move(asked), at, reads)) co_return std::move(*failed);
    if (use_hints) learn_places(hints, acct, ids, at, reads);
  }
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < n; ++i)
    if (reads.places[i]) all.push_back(i);
  // Emails written as they are read carry the Mailbox ids of the mailboxes
  // they are found in.
  std::optional<MailboxIds> early_ids;
  if (kind.write && wants_mailbox_ids) {
    std::vector<std::string> paths;
    for (auto i : all)
      if (std::find(paths.begin(), paths.end(), reads.places[i]->first) == paths.end())
        paths.push_back(reads.places[i]->first);
    auto loaded = co_await load_mailbox_ids(st, acct.tenant, acct.account, std::move(paths));
    if (!loaded) {
      MIRVAK_WARN(kGetLog, "jmap mailbox ids could not be read", {"error", loaded.error().to_string()});
      co_return get_error("serverFail", "storage error");
    }
    early_ids = std::move(*loaded);
    kind.mailbox_ids = &*early_ids;
  }
  // The answer sent as its pieces are written, when it is the Response's
  // last and the pieces write the body values: it begins as the text
  // written below begins.
  std::optional<Emitter> emitter;
  if (ctx.stream && ctx.written && kind.write && values_direct) {
    core::JsonWriter opening;
    opening.begin_object();
    opening.member("accountId", acct.account_id);
    opening.key("list");
    opening.begin_array();
    emitter.emplace();
    emitter->stream = ctx.stream;
    emitter->opening = opening.take();
    emitter->opening_size = emitter->opening.size();
    // The same text as below when every message read goes out in the
    // pieces: no Email after them, the ids without a place not found.
    emitter->make_closing = [&acct, &ids, &reads, &state, opening_size = emitter->opening_size] {
      core::JsonWriter closing;
      closing.begin_object();
      closing.member("accountId", acct.account_id);
      closing.key("list");
      closing.begin_array();
      closing.raw("");
      closing.end_array();
      closing.key("notFound");
      closing.begin_array();
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (!reads.places[i]) closing.string(ids[i]);
      closing.end_array();
      closing.member("state", *state);
      closing.end_object();
      return closing.take().erase(0, opening_size);
    };
    emitter->rows = all.size();
  }
  if (auto failed = co_await read_messages(st, acct, kind, all, ids, reads, emitter ? &*emitter : nullptr))
    co_return std::move(*failed);
  reads.size_found();
  // A known place that holds no message: the message moved or went after
  // the place was learnt; the index says where it is now.
  {
    std::vector<std::string> asked;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < n; ++i)
      if (known[i] && !reads.rows[i]) {
        asked.emplace_back(ids[i]);
        at.push_back(i);
        reads.places[i].reset();
        reads.hinted[i] = false;
        reads.derived[i] = false;
      }
    if (!asked.empty()) {
      if (auto failed = co_await look_up(st, acct, std::move(asked), at, reads)) co_return std::move(*failed);
      if (use_hints) learn_places(hints, acct, ids, at, reads);
      std::vector<std::size_t> again;
      for (auto i : at)
        if (reads.places[i]) again.push_back(i);
      // Their mailboxes may be others: these are not written as they are read.
      kind.write.reset();
      if (auto failed = co_await read_messages(st, acct, kind, again, ids, reads)) co_return std::move(*failed);
    }
  }
  auto& places = reads.places;
  auto& rows = reads.rows;
  auto& raws = reads.raws;
  auto& views = reads.views;
  // The Mailbox ids of the mailboxes the messages not written yet are in.
  std::optional<MailboxIds> mailbox_ids;
  if (wants_mailbox_ids) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i)
      if (rows[i] && reads.written[i].empty() && !reads.sent[i] &&
          std::find(paths.begin(), paths.end(), places[i]->first) == paths.end())
        paths.push_back(places[i]->first);
    auto loaded = co_await load_mailbox_ids(st, acct.tenant, acct.account, std::move(paths));
    if (!loaded) {
      MIRVAK_WARN(kGetLog, "jmap mailbox ids could not be read", {"error", loaded.error().to_string()});
      co_return get_error("serverFail", "storage error");
    }
    mailbox_ids = std::move(*loaded);
  }

  // (All of it went out with the pieces.)
  if (emitter && emitter->closed) co_return json::object();
  if (ctx.written) {
    core::JsonWriter w;
    // The Emails the pieces wrote: a text of a piece that holds a run of
    // the list whole goes into the answer as it is, as one of its pieces
    // (when the caller takes pieces and the texts are large); the others
    // are copied, so the text is made at their size; some 200 bytes any
    // other Email of the usual list properties (or its id in notFound), the
    // body values of whole messages about their size.
    std::size_t piece_bytes = 0;
    for (const auto& text : reads.texts) piece_bytes += text.size();
    const bool keep_texts = ctx.written_more && piece_bytes >= kKeptTexts;
    std::size_t room = 256;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view written = reads.written[i];
      if (!reads.sent[i]) room += written.empty() ? 256 : keep_texts ? 0 : written.size() + 1;
    }
    if (!direct)
      for (const auto& raw : raws)
        if (raw) room += raw->size() + raw->size() / 8;
    w.reserve(room);
    std::vector<std::string> parts;
    // The run of written Emails met last, one after another in the text
    // reads.texts[run_text] (with the commas between them): [run_begin, run_end).
    const char* run_begin = nullptr;
    const char* run_end = nullptr;
    std::size_t run_text = 0;
    auto end_run = [&] {
      if (!run_begin) return;
      std::string& text = reads.texts[run_text];
      if (keep_texts && run_begin == text.data() && run_end == text.data() + text.size()) {
        w.raw("");  // the comma before it, when an Email comes before
        parts.push_back(w.take());
        parts.push_back(std::move(text));
      } else {
        w.raw(std::string_view(run_begin, static_cast<std::size_t>(run_end - run_begin)));
      }
      run_begin = nullptr;
    };
    std::string scratch;
    w.begin_object();
    w.member("accountId", acct.account_id);
    w.key("list");
    w.begin_array();
    // After the Emails that went out already, the next needs its comma.
    const bool streamed = emitter && emitter->opened;
    if (streamed) w.raw("");
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view id = ids[i];
      if (!rows[i]) {
        missing.push_back(i);
        continue;
      }
      if (reads.sent[i]) continue;
      if (const std::string_view written = reads.written[i]; !written.empty()) {
        if (run_begin) {
          const std::string& text = reads.texts[run_text];
          if (run_end < text.data() + text.size() && *run_end == ',' && written.data() == run_end + 1) {
            run_end = written.data() + written.size();
            continue;
          }
          end_run();
        }
        run_text = 0;
        while (run_text < reads.texts.size() &&
               !(written.data() >= reads.texts[run_text].data() &&
                 written.data() < reads.texts[run_text].data() + reads.texts[run_text].size()))
          ++run_text;
        if (run_text == reads.texts.size()) {
          w.raw(written);
          continue;
        }
        run_begin = written.data();
        run_end = written.data() + written.size();
        continue;
      }
      end_run();
      const std::string mailbox = mailbox_ids ? mailbox_ids->id_of(places[i]->first).value_or(std::string()) : "";
      if (direct && (views[i] || !from_view)) {
        write_email(w, rows[i]->meta, rows[i]->flags, rows[i]->thread_id, id, mailbox, names,
                    views[i] ? &*views[i] : nullptr, scratch);
        continue;
      }
      if (values_direct && raws[i])
        if (const auto leaf = email::text_leaf_values(*raws[i], options)) {
          write_email(w, rows[i]->meta, rows[i]->flags, rows[i]->thread_id, id, mailbox, names, nullptr, scratch,
                      nullptr, &options, &*leaf);
          continue;
        }
      std::optional<mime::Message> parsed;
      if (raws[i]) parsed = email::parse_contained(*raws[i]);
      if (values_direct) {
        write_email(w, rows[i]->meta, rows[i]->flags, rows[i]->thread_id, id, mailbox, names, nullptr, scratch,
                    parsed ? &*parsed : nullptr, &options);
        continue;
      }
      write_sorted(w, email::build(*rows[i], id, mailbox, raws[i], parsed ? &*parsed : nullptr, *properties, options,
                                   *body_properties, views[i] ? &*views[i] : nullptr, {}));
    }
    end_run();
    w.end_array();
    w.key("notFound");
    w.begin_array();
    for (auto i : missing) w.string(ids[i]);
    w.end_array();
    w.member("state", *state);
    w.end_object();
    if (streamed) {
      // The rest of the answer, after the text that went out with its first
      // Emails.
      parts.push_back(w.take());
      parts.front().erase(0, emitter->opening_size);
      for (auto& part : parts) ctx.stream->push(std::move(part));
      // Nothing of the answer is left to write: the body ends now, rather
      // than once the dispatcher has returned.
      ctx.stream->complete();
    } else if (parts.empty()) {
      *ctx.written = w.take();
    } else {
      parts.push_back(w.take());
      *ctx.written = std::move(parts.front());
      ctx.written_more->assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    }
    co_return json::object();
  }

  // The response's values are made in one arena, freed with the response.
  const json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
  json::array list(sp);
  list.reserve(n);
  json::array not_found(sp);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view id = ids[i];
    if (!rows[i]) {
      not_found.emplace_back(id);
      continue;
    }
    std::optional<mime::Message> parsed;
    if (raws[i]) parsed = email::parse_contained(*raws[i]);
    const std::string mailbox = mailbox_ids ? mailbox_ids->id_of(places[i]->first).value_or(std::string()) : "";
    list.push_back(email::build(*rows[i], id, mailbox, raws[i], parsed ? &*parsed : nullptr, *properties, options,
                                *body_properties, views[i] ? &*views[i] : nullptr, sp));
  }
  json::object out(sp);
  out["accountId"] = acct.account_id;
  out["state"] = std::move(*state);
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  co_return out;
}

awaitable<json::value> thread_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  auto ids = read_ids(arguments, "Thread/get");
  if (!ids) co_return std::move(ids).error();
  dedupe(*ids);
  // The state is read before the data: a change made while they are read
  // moves the state past the one answered, so the client is shown it again
  // by /changes instead of missing it.
  auto state = co_await checked_state(st, acct.tenant, acct.account);
  if (!state) co_return std::move(state).error();
  const std::size_t n = ids->size();
  // The stored names of the Thread ids asked for.
  std::vector<std::string> raw(n);
  for (std::size_t i = 0; i < n; ++i)
    if (auto r = parse_thread_id((*ids)[i])) raw[i] = std::move(*r);
  auto names = co_await store::thread_names_of(st, acct.tenant, acct.account, raw);
  if (!names) {
    MIRVAK_WARN(kGetLog, "jmap thread ids could not be read", {"error", names.error().to_string()});
    co_return get_error("serverFail", "storage error");
  }
  // The members of every named thread, read together.
  std::vector<std::size_t> named;
  std::vector<std::string> threads;
  for (std::size_t i = 0; i < n; ++i)
    if ((*names)[i]) {
      named.push_back(i);
      threads.push_back(*(*names)[i]);
    }
  std::vector<std::vector<store::ThreadMember>> members(n);
  if (!threads.empty()) {
    auto read = co_await st.thread_members_many(acct.tenant, acct.account, std::move(threads), kMaxThreadMembers);
    if (!read) {
      MIRVAK_WARN(kGetLog, "jmap thread_members failed", {"error", read.error().to_string()});
      co_return get_error("serverFail", "storage error");
    }
    for (std::size_t k = 0; k < named.size(); ++k) members[named[k]] = std::move((*read)[k]);
  }
  // A thread merged into another one is reached through its alias chain.
  for (auto i : named) {
    if (!members[i].empty()) continue;
    const std::string& name = *(*names)[i];
    std::string current = name;
    bool chain_ok = true;
    for (int hop = 0; hop < kMaxAliasHops; ++hop) {
      auto alias = co_await st.thread_alias(acct.tenant, acct.account, current);
      if (!alias) {
        chain_ok = false;
        break;
      }
      if (!*alias || **alias == current) break;
      current = std::move(**alias);
    }
    if (chain_ok && current != name) {
      auto target = co_await st.thread_members(acct.tenant, acct.account, current, kMaxThreadMembers);
      if (target) members[i] = std::move(*target);
    }
  }
  // The Email ids of every member, read together.
  std::vector<std::optional<json::array>> found(n);
  {
    std::vector<store::ThreadMember> all;
    for (const auto& m : members) all.insert(all.end(), m.begin(), m.end());
    auto email_ids = co_await email_ids_of(st, acct, all);
    if (!email_ids) co_return std::move(email_ids).error();
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (members[i].empty()) continue;
      json::array one;
      one.reserve(members[i].size());
      for (std::size_t k = 0; k < members[i].size(); ++k) one.push_back(std::move((*email_ids)[at++]));
      found[i] = std::move(one);
    }
  }
  // A message without a stored thread is a thread of its own: "T" + its id.
  {
    std::vector<std::size_t> own;
    std::vector<std::string> emails;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& id = (*ids)[i];
      if (!found[i] && id.size() > 1 && id.front() == 'T') {
        own.push_back(i);
        emails.push_back(id.substr(1));
      }
    }
    if (!own.empty()) {
      auto places = co_await email_places(st, acct.tenant, acct.account, emails);
      if (places) {
        // The rows of those messages, mailbox by mailbox.
        std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
        for (std::size_t k = 0; k < own.size(); ++k) {
          const auto& place = (*places)[k];
          if (!place) continue;
          auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == place->first; });
          if (g == groups.end()) g = groups.insert(groups.end(), {place->first, {}});
          g->second.push_back(k);
        }
        for (const auto& [mailbox, at] : groups) {
          std::vector<std::uint64_t> uids;
          for (auto k : at) uids.push_back((*places)[k]->second);
          auto rows = co_await st.message_records_batch(acct.tenant, acct.account, mailbox, std::move(uids));
          if (!rows) continue;
          for (std::size_t r = 0; r < at.size(); ++r) {
            const auto& row = (*rows)[r];
            if (row && (!row->thread_id || row->thread_id->empty()))
              found[own[at[r]]] = json::array{json::value(emails[at[r]])};
          }
        }
      }
    }
  }
  json::array list;
  json::array not_found;
  for (std::size_t i = 0; i < n; ++i) {
    if (!found[i]) {
      not_found.emplace_back((*ids)[i]);
      continue;
    }
    json::object t;
    t["id"] = (*ids)[i];
    t["emailIds"] = std::move(*found[i]);
    list.push_back(std::move(t));
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["state"] = std::move(*state);
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  co_return out;
}

}  // namespace mirvak::jmap
