// Conversation threading: identifier extraction, digests and linking inside
// the write transaction (see threads.hpp).
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "store/write/threads.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/ids/object_ids_internal.hpp"

namespace mirvak::store::thread {

namespace {

// Whether the text holds a White_Space character (and, with `controls`, a
// control character). Ill-formed bytes count as neither.
bool has_space_or_control(std::string_view s, bool controls) {
  // Walks the text one code point at a time. An ill-formed sequence is stepped over by the length
  // the decoder reports, so the loop ends only if that length is at least 1 for non-empty input.
  while (!s.empty()) {
    const core::Utf8Decoded d = core::decode_utf8_one(s);
    if (d.valid) {
      if (core::is_white_space(d.code_point)) return true;
      if (controls && core::is_control(d.code_point)) return true;
    }
    s.remove_prefix(d.length);
  }
  return false;
}

// Keeps the first position of a repeated identifier, so the caller's order of pushing decides the
// ranking. The linear search is cheap because both loops that call it stop at kMaxParents entries.
void push_distinct(std::vector<std::string>& list, std::string id) {
  if (std::find(list.begin(), list.end(), id) != list.end()) return;
  list.push_back(std::move(id));
}

enum class FieldKind { MessageId, References, InReplyTo };

struct Field {
  FieldKind kind;
  std::string value;  // raw bytes; made lossy UTF-8 when the field closes
};

// Matches field names without regard to case. No value makes extract_ids drop the field and the
// continuation lines under it.
std::optional<FieldKind> relevant(std::string_view name) {
  if (core::iequals(name, "message-id")) return FieldKind::MessageId;
  if (core::iequals(name, "references")) return FieldKind::References;
  if (core::iequals(name, "in-reply-to")) return FieldKind::InReplyTo;
  return std::nullopt;
}

}  // namespace

// ---- Identifiers ------------------------------------------------------------

std::vector<std::string> ids_in(std::string_view value, bool bare_fallback) {
  std::vector<std::string> ids;
  std::size_t pos = 0;
  // An opening bracket without a closing one ends the scan and keeps what was found so far. The
  // candidate runs from the first "<", so "<a <b@y>" gives "a <b@y", which is rejected for its
  // space, and the scan resumes after the ">" without trying "b@y" separately.
  while (true) {
    const std::size_t open = value.find('<', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view candidate =
        core::trim_white_space(value.substr(open + 1, close - open - 1));
    if (!candidate.empty() && candidate.size() <= kMaxIdBytes &&
        !has_space_or_control(candidate, true) &&
        std::find(ids.begin(), ids.end(), candidate) == ids.end()) {
      ids.emplace_back(candidate);
      // Works as a sliding window: the 41st distinct identifier pushes out the first. Duplicates
      // are checked only against those still held, so one that was pushed out can come in again at
      // the end.
      if (ids.size() > kMaxIdsPerValue) ids.erase(ids.begin());
    }
    pos = close + 1;
  }
  // This also runs when bracketed candidates were present but all of them were rejected. The check
  // below passes false for controls, so only white space disqualifies the bare form, while a
  // bracketed candidate is also refused for control characters.
  if (bare_fallback && ids.empty()) {
    const std::string_view whole = core::trim_white_space(value);
    if (!whole.empty() && whole.size() <= kMaxIdBytes && whole.find('@') != std::string_view::npos &&
        !has_space_or_control(whole, false))
      ids.emplace_back(whole);
  }
  return ids;
}

MessageIds extract_ids(std::string_view raw) {
  // Cutting first bounds the work on a huge message. The search for the end of the header block
  // then sees this slice only, so a longer header section is read up to the cut.
  raw = raw.substr(0, std::min(raw.size(), kScanBytes));
  // Only the header block: the same rule as every other header helper.
  raw = raw.substr(0, core::mime::header_block_end(raw));

  std::vector<Field> fields;
  // The relevant field being collected. It is empty while the scan is inside a field of no
  // interest, which is how that field's continuation lines get ignored.
  std::optional<Field> current;
  auto close_current = [&] {
    if (current) {
      // Decoding waits for the complete value, so the size test on continuation lines counts raw
      // bytes, before replacement characters can lengthen the text.
      current->value = core::decode_utf8_lossy(current->value);
      fields.push_back(std::move(*current));
      current.reset();
    }
  };

  std::size_t pos = 0;
  while (pos < raw.size()) {
    if (fields.size() >= kMaxFields) break;
    const std::size_t lf = raw.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    // A final line without a line feed runs to the end of the slice, and pos then moves to the end
    // so that the loop stops. Dropping a trailing CR lets CRLF and bare LF input both reach the
    // empty-line test.
    std::string_view line = raw.substr(pos, last ? std::string_view::npos : lf - pos);
    pos = last ? raw.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header section

    if (line.front() == ' ' || line.front() == '\t') {
      // The size is tested before the append, so a value may pass kMaxFieldValue by one line and
      // then stops growing. The added space keeps text from neighbouring lines apart.
      if (current && current->value.size() <= kMaxFieldValue) {
        current->value.push_back(' ');
        current->value.append(line);
      }
      continue;
    }
    // A line that does not start with a space or tab ends the field before it, even one without a
    // colon. Continuation lines after such a colonless line therefore belong to nothing and are
    // dropped.
    close_current();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = core::decode_utf8_lossy(line.substr(0, colon));
    // The name is trimmed first, so "Message-ID :" with a space before the colon still matches.
    if (auto kind = relevant(core::trim_white_space(name)))
      current = Field{*kind, std::string(line.substr(colon + 1))};
  }
  // The last field has no following line to close it, so without this call it would be lost.
  close_current();

  MessageIds out;
  std::vector<std::string> references;
  std::vector<std::string> in_reply_to;
  for (const Field& f : fields) {
    switch (f.kind) {
      case FieldKind::References:
        for (std::string& id : ids_in(f.value, false)) references.push_back(std::move(id));
        break;
      case FieldKind::MessageId:
        // A later Message-ID field is looked at only while the earlier ones yielded no identifier.
        if (!out.message_id) {
          auto ids = ids_in(f.value, true);
          if (!ids.empty()) out.message_id = std::move(ids.front());
        }
        break;
      case FieldKind::InReplyTo:
        for (std::string& id : ids_in(f.value, true)) in_reply_to.push_back(std::move(id));
        break;
    }
  }
  // In-Reply-To goes first and shares the kMaxParents limit with References. With In-Reply-To <b>
  // and References <a> <b> <c> the parents become b, c, a: the second b is a duplicate, and
  // References is read from its end.
  for (std::string& id : in_reply_to) {
    if (out.parents.size() >= kMaxParents) break;
    push_distinct(out.parents, std::move(id));
  }
  for (auto it = references.rbegin(); it != references.rend(); ++it) {
    if (out.parents.size() >= kMaxParents) break;
    push_distinct(out.parents, std::move(*it));
  }
  return out;
}

// ---- Digests and names ------------------------------------------------------

Digest msgid_hash(std::string_view id) {
  // The prefix and the zero byte are part of every index key's hash. Changing either would give
  // known identifiers new digests, and entries already stored would no longer be found.
  std::string input("mirvak-msgid-v1", 15);
  input.push_back('\0');
  input.append(id);
  const std::string full = core::sha256(input);
  Digest d{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(full.data()), d.size(), d.begin());
  return d;
}

std::vector<Digest> digests_of(const MessageIds& ids) {
  std::vector<Digest> out;
  for (std::string_view id : ids.all()) out.push_back(msgid_hash(id));
  return out;
}

std::string encode_hashes(std::span<const Digest> digests) {
  std::string out;
  out.reserve(digests.size() * 16);
  for (const Digest& d : digests) out.append(reinterpret_cast<const char*>(d.data()), d.size());
  return out;
}

std::vector<Digest> decode_hashes(std::string_view value) {
  std::vector<Digest> out;
  out.reserve(value.size() / 16);
  // A 40-byte value gives the pieces at 0 and 16; the last 8 bytes fail the bound and are left
  // out.
  for (std::size_t i = 0; i + 16 <= value.size(); i += 16) {
    Digest d{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(value.data() + i), 16, d.begin());
    out.push_back(d);
  }
  return out;
}

// For mailbox "m1" and UID 42 the name is "Tm1:42". The digits after the last colon are the UID,
// so two different pairs cannot give the same name, and no stored counter is needed.
std::string root_thread_id(std::string_view mailbox, std::uint64_t uid) {
  std::string id = "T";
  id.append(mailbox);
  id.push_back(':');
  id += std::to_string(uid);
  return id;
}

// ---- Linking ------------------------------------------------------------------

boost::asio::awaitable<kv::Result<std::vector<Member>>> read_members(kv::Transaction& tr,
                                                                     std::string tenant,
                                                                     std::string account,
                                                                     std::string thread,
                                                                     std::size_t limit) {
  std::string begin = Keyspace::thread_member_prefix(tenant, account, thread);
  std::string end = begin;
  // Raising the last byte from 00 to 01 gives a bound that sorts after every key starting with the
  // prefix. The prefix length is taken before the range read because begin is moved into it.
  end.back() = '\x01';  // the prefix ends with 00
  const std::size_t prefix_len = begin.size();
  auto rows = co_await tr.get_range(std::move(begin), std::move(end), limit);
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<Member> members;
  members.reserve(rows->rows.size());
  for (const kv::KeyValue& row : rows->rows) {
    auto parsed = Keyspace::parse_thread_member(row.key, prefix_len);
    // A skipped row has already counted towards the limit, so the result can be shorter than the
    // limit even when the thread has more members.
    if (!parsed) continue;
    members.push_back(Member{std::move(parsed->mailbox), decode_hashes(row.value),
                             parsed->member_time, parsed->uid});
  }
  co_return members;
}

namespace {

using ThreadMap = std::map<Digest, std::string>;

// The working state of one link_in_txn call.
struct Linker {
  // The transaction, tenant and account are references. link_in_txn holds the two strings by value
  // in its own coroutine frame, so they stay valid across each wait while the Linker is in use.
  kv::Transaction& tr;
  const std::string& tenant;
  const std::string& account;
  ThreadMap resolved;  // digest -> thread used to choose
  // Kept apart from resolved so that stale index entries get repaired. If the index names A and A
  // has an alias to B, resolved says B while stored still says A, and the difference makes
  // link_in_txn rewrite the entry.
  ThreadMap stored;    // digest -> thread as the index holds it, as far as we know
  std::map<std::string, std::vector<Member>> added;  // thread -> members added by this call

  std::string index_key(const Digest& d) const { return Keyspace::thread_msgid(tenant, account, d); }

  // Merges the candidates; gives the winner.
  boost::asio::awaitable<kv::Result<std::string>> merge(const std::vector<std::string>& candidates,
                                                        std::uint64_t change_seq) {
    // Needs at least one candidate, since the front side is taken as the winner; link_in_txn calls
    // it with two or more. It reads every side before writing anything, so the sizes compared are
    // those from before this merge.
    struct Side {
      std::string thread;
      std::vector<Member> members;
    };
    std::vector<Side> sides;
    sides.reserve(candidates.size());
    for (const std::string& candidate : candidates) {
      // One row past the budget is enough to tell that a thread is too big to move. Threads of 200
      // and 500 stored members both read as 129, so between them the identifier decides.
      auto read = co_await read_members(tr, tenant, account, candidate, kMergeBudget + 1);
      if (!read) co_return std::unexpected(std::move(read).error());
      Side side{candidate, std::move(*read)};
      // Members this call added are already visible to the range read (it
      // sees the transaction's own writes) unless the read stopped at its
      // limit first; add only those it did not return, so none counts twice.
      if (auto it = added.find(candidate); it != added.end()) {
        for (const Member& m : it->second) {
          // These three fields, with the thread, make up the member key, so they identify a member
          // without comparing its digests.
          const bool seen = std::any_of(side.members.begin(), side.members.end(), [&](const Member& r) {
            return r.uid == m.uid && r.received == m.received && r.mailbox == m.mailbox;
          });
          if (!seen) side.members.push_back(m);
        }
      }
      sides.push_back(std::move(side));
    }

    // Keeping the biggest side in place means the fewest rewrites. The tie-break makes the choice
    // independent of the order of the candidates, so a rerun on the same data picks the same
    // winner.
    std::sort(sides.begin(), sides.end(), [](const Side& a, const Side& b) {
      if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
      return a.thread < b.thread;
    });
    const std::string winner = sides.front().thread;
    std::vector<Side> losers(std::make_move_iterator(sides.begin() + 1),
                             std::make_move_iterator(sides.end()));
    // Smallest first lets as many losers as possible fit. With losers of 20, 60 and 100 members,
    // the first two leave 48 of the 128, and the third is declined.
    std::stable_sort(losers.begin(), losers.end(), [](const Side& a, const Side& b) {
      return a.members.size() < b.members.size();
    });

    std::size_t budget = kMergeBudget;
    unsigned sub_index = 1;
    for (Side& loser : losers) {
      if (loser.members.size() > budget) {
        core::metrics::THREAD_MERGES_DECLINED.inc();
        MIRVAK_WARN("mirvak_store::thread",
                    "declining a thread merge that would exceed the per-transaction rewrite limit; "
                    "the conversation stays split",
                    {"thread", loser.thread}, {"members", std::uint64_t{loser.members.size()}},
                    {"budget", std::uint64_t{budget}});
        // Nothing has been written for this loser, so its members and alias stay as they were. The
        // losers after it are at least as big and the budget does not grow, so they are declined
        // too.
        continue;
      }
      budget -= loser.members.size();
      // The thread is part of the member key, so a move is a clear of the old key and a set of the
      // new one. Received time, UID and mailbox carry over, which keeps the member's place in the
      // key order.
      for (const Member& m : loser.members) {
        tr.set(Keyspace::message_thread(tenant, account, m.mailbox, m.uid), winner);
        tr.clear(Keyspace::thread_member(tenant, account, loser.thread, m.received, m.uid, m.mailbox));
        tr.set(Keyspace::thread_member(tenant, account, winner, m.received, m.uid, m.mailbox),
               encode_hashes(m.hashes));
        // Both maps follow the write, so later items of this call go straight to the winner and do
        // not write the same index entry again.
        for (const Digest& d : m.hashes) {
          tr.set(index_key(d), winner);
          resolved[d] = winner;
          stored[d] = winner;
        }
        // Sub-index 0 belongs to the item's own entry, and numbering restarts at 1 for each merge,
        // so items must not share a change_seq or their entries would overwrite each other. The
        // budget of 128 keeps the numbers below this limit, which protects the cast to one byte.
        if (sub_index < 255) {
          tr.set(Keyspace::email_change(tenant, account, change_seq, static_cast<std::uint8_t>(sub_index)),
                 encode_email_change(kChangeUpdated, m.mailbox, m.uid));
          ++sub_index;
        }
      }
      // Written even for a loser without members, which costs no budget: index entries may still
      // name it, and this alias is what leads them to the winner.
      tr.set(Keyspace::thread_alias(tenant, account, loser.thread), winner);
      // Catches digests that no moved member carries, such as one whose message is gone. Only
      // resolved changes, because the index entry itself was not rewritten and stored must keep
      // saying so.
      for (auto& [digest, thread] : resolved)
        if (thread == loser.thread) thread = winner;
      // Members added earlier in this call move along with their thread. A later merge looks them
      // up under the winner's name and would otherwise miss any that its limited range read did
      // not return.
      if (auto it = added.find(loser.thread); it != added.end()) {
        std::vector<Member> moved = std::move(it->second);
        added.erase(it);
        auto& into = added[winner];
        into.insert(into.end(), std::make_move_iterator(moved.begin()),
                    std::make_move_iterator(moved.end()));
      }
      core::metrics::THREAD_MERGES.inc();
    }
    co_return winner;
  }
};

// Each thread mapped to the live thread its alias chain ends at (itself when
// it has no alias). Chains longer than kMaxAliasHops, or circular ones, end
// where the walk stopped.
constexpr int kMaxAliasHops = 16;

boost::asio::awaitable<kv::Result<std::map<std::string, std::string>>> resolve_aliases(
    kv::Transaction& tr, const std::string& tenant, const std::string& account,
    std::vector<std::string> threads) {
  // First hop of every thread in one wave, further hops (rare) one by one.
  std::map<std::string, std::optional<std::string>> alias_of;
  {
    std::vector<std::string> keys;
    keys.reserve(threads.size());
    for (const std::string& t : threads) keys.push_back(Keyspace::thread_alias(tenant, account, t));
    auto values = co_await tr.get_many(std::move(keys));
    if (!values) co_return std::unexpected(std::move(values).error());
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const auto& v = (*values)[i];
      // An empty or ill-formed alias value counts as no alias, so the walk ends at that thread.
      alias_of[threads[i]] =
          v && !v->empty() && core::is_valid_utf8(*v) ? std::optional<std::string>(*v) : std::nullopt;
    }
  }
  std::map<std::string, std::string> live;
  for (const std::string& start : threads) {
    std::string at = start;
    std::vector<std::string> walked{start};
    for (int hop = 0; hop < kMaxAliasHops; ++hop) {
      // The map doubles as a cache for the whole call: chains that meet share their reads, and a
      // thread found to have no alias is remembered as well.
      auto known = alias_of.find(at);
      if (known == alias_of.end()) {
        auto v = co_await tr.get(Keyspace::thread_alias(tenant, account, at));
        if (!v) co_return std::unexpected(std::move(v).error());
        known = alias_of
                    .emplace(at, *v && !(*v)->empty() && core::is_valid_utf8(**v)
                                     ? std::optional<std::string>(**v)
                                     : std::nullopt)
                    .first;
      }
      if (!known->second) break;
      const std::string& next = *known->second;
      // For A to B to A, a walk from A stops at B. Without this test it would go round until the
      // hop limit.
      if (std::find(walked.begin(), walked.end(), next) != walked.end()) break;  // a cycle
      walked.push_back(next);
      at = next;
    }
    live[start] = at;
  }
  co_return live;
}

}  // namespace

boost::asio::awaitable<kv::Result<std::vector<std::string>>> link_in_txn(
    kv::Transaction& tr, std::string tenant, std::string account, std::vector<LinkItem> items) {
  std::vector<std::string> threads;
  if (items.empty()) co_return threads;

  std::vector<std::vector<Digest>> item_digests;
  item_digests.reserve(items.size());
  // Identifiers shared between items, as in a message and its reply, are looked up once. All index
  // reads of the call go out in one batch before the first item is filed.
  std::vector<Digest> distinct;
  for (const LinkItem& item : items) {
    item_digests.push_back(digests_of(item.ids));
    for (const Digest& d : item_digests.back())
      if (std::find(distinct.begin(), distinct.end(), d) == distinct.end()) distinct.push_back(d);
  }

  Linker linker{tr, tenant, account, {}, {}, {}};
  if (!distinct.empty()) {
    std::vector<std::string> keys;
    keys.reserve(distinct.size());
    for (const Digest& d : distinct) keys.push_back(linker.index_key(d));
    auto values = co_await tr.get_many(std::move(keys));
    if (!values) co_return std::unexpected(std::move(values).error());
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      const auto& v = (*values)[i];
      if (v && core::is_valid_utf8(*v)) {
        linker.resolved[distinct[i]] = *v;
        linker.stored[distinct[i]] = *v;
      }
    }
    // An index entry may still name a thread that was merged away (its
    // message left before the merge, or the merge committed after this
    // transaction read the index): follow the aliases to the live thread.
    // The alias reads are plain, so a merge that commits meanwhile makes
    // this transaction rerun instead of joining the retired thread.
    std::vector<std::string> named;
    for (const auto& [digest, thread] : linker.resolved)
      if (std::find(named.begin(), named.end(), thread) == named.end()) named.push_back(thread);
    auto live = co_await resolve_aliases(tr, tenant, account, std::move(named));
    if (!live) co_return std::unexpected(std::move(live).error());
    // Only resolved is redirected. Changing stored here as well would hide that the index still
    // names the retired thread, and the entry would not be rewritten.
    for (auto& [digest, thread] : linker.resolved)
      if (auto it = live->find(thread); it != live->end()) thread = it->second;
  }

  threads.reserve(items.size());
  // Each item sees the effect of the ones before it through the linker's maps. If a message and
  // its reply arrive together and the index knows neither, the message starts a thread and the
  // reply finds it in resolved, without another read.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const LinkItem& item = items[i];
    const std::vector<Digest>& digests = item_digests[i];

    std::vector<std::string> candidates;
    for (const Digest& d : digests) {
      auto it = linker.resolved.find(d);
      if (it != linker.resolved.end() &&
          std::find(candidates.begin(), candidates.end(), it->second) == candidates.end())
        candidates.push_back(it->second);
    }

    std::string thread;
    // Also the path of a message without identifiers: it gets a thread of its own and no index
    // entry, so later messages cannot join it through the index.
    if (candidates.empty()) {
      thread = root_thread_id(item.mailbox, item.uid);
    } else if (candidates.size() == 1) {
      thread = candidates.front();
    } else {
      auto winner = co_await linker.merge(candidates, item.change_seq);
      if (!winner) co_return std::unexpected(std::move(winner).error());
      thread = std::move(*winner);
    }

    // The option applies to the next write only, so it must stand directly before this set. A
    // write placed between them would lose its conflict range instead.
    tr.set_next_write_no_write_conflict_range();
    tr.set(Keyspace::message_thread(tenant, account, item.mailbox, item.uid), thread);
    ids::note_thread_in_txn(tr, tenant, account, thread);
    // The member key keeps its write conflict range: a merge of this thread
    // that read its members before this commit must rerun and move this
    // member too, or the message would stay in a retired thread.
    tr.set(Keyspace::thread_member(tenant, account, thread, item.received, item.uid, item.mailbox),
           encode_hashes(digests));
    // After a declined merge, a digest that named the declined thread is pointed at the chosen one
    // here, so later messages with that identifier join the winner although the older members stay
    // where they are.
    for (const Digest& d : digests) {
      auto it = linker.stored.find(d);
      if (it == linker.stored.end() || it->second != thread) {
        tr.set(linker.index_key(d), thread);
        linker.stored[d] = thread;
      }
      linker.resolved[d] = thread;
    }
    // Lets a later merge in this call count and move this member even if its range read stops
    // early. It must come before the next line, which moves the thread name away.
    linker.added[thread].push_back(Member{item.mailbox, digests, item.received, item.uid});
    threads.push_back(std::move(thread));
  }
  co_return threads;
}

}  // namespace mirvak::store::thread
