/*
 * Builds the byte strings under which the mail store keeps its records, and takes some of them
 * apart again. Most keys are segments joined by single zero bytes, going from the general to the
 * specific: a base key for the tenant, account, mailbox or DAV collection, then a short tag, then
 * names and numbers. Numbers are written big-endian or as zero-padded decimals, so that byte order
 * follows numeric order and a range read returns records sorted. Keys, prefixes, range ends and
 * parsers must agree byte for byte, and a changed tag or width would no longer find records
 * already stored. The functions keep no state.
 */
#include "store/keys/keyspace.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/unicode.hpp"
#include "store/records/sort_text_column.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace {

using sv = std::string_view;
using core::be32;
using core::be64;

// Separates segments, so a text segment may not contain it. Fixed-width binary parts (be32, be64,
// digests) may well contain zero bytes, which is why the parsers step over those by counting bytes
// and search for a zero only where a text ends.
constexpr char kZero = '\0';

// Segments joined by single zero bytes.
std::string join(std::initializer_list<sv> segs) {
  // Counts one zero byte per segment, one more than the joins need. The spare byte leaves room for
  // the closing zero that pre adds when the result becomes a prefix.
  std::size_t n = segs.size();
  for (sv s : segs) n += s.size();
  std::string out;
  out.reserve(n);
  bool first = true;
  for (sv s : segs) {
    if (!first) out.push_back(kZero);
    first = false;
    out.append(s);
  }
  return out;
}

// `base` followed by each segment, each preceded by one zero byte.
std::string ext(std::string base, std::initializer_list<sv> segs) {
  // The zero goes in before the segment, so an empty segment still leaves its mark: ext(k, {"fti",
  // ""}) ends in a zero byte, exactly as below(k, {"fti"}) does. The list holds views, so
  // temporaries such as the result of be64 have to be made inside the same call expression.
  for (sv s : segs) {
    base.push_back(kZero);
    base.append(s);
  }
  return base;
}

// A prefix: the key so far and its closing zero byte.
std::string pre(std::string key) {
  // The closing zero keeps a range from taking in tags that merely begin alike. With it, the
  // prefix for "sub" matches "sub", zero, id, but not the keys tagged "subchg" or "subq" in the
  // same account.
  key.push_back(kZero);
  return key;
}

// The prefix of the keys below `base` whose next segments are `segs`: what
// ext gives, closed by a zero byte.
std::string below(std::string base, std::initializer_list<sv> segs) { return pre(ext(std::move(base), segs)); }

// The prefix of the keys whose first segments are `segs`.
std::string prefix_of(std::initializer_list<sv> segs) { return pre(join(segs)); }

// A view of the id's bytes, zeros included, with the length taken from the id and not from a
// terminator. It owns nothing, so it is used only within the call that copies it into a key.
sv raw(Raw32 id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }
sv raw(Raw16 id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

// Flipping this bit makes signed times sort correctly as unsigned bytes: -1 becomes
// 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 1 comes just after. Without it negative
// times would sort after the positive ones. A second flip restores the value.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// Turns an inclusive time into an exclusive range end. At the largest value it stays put, because
// wrapping to 0 would put the end before the start of the range.
std::uint64_t saturating_inc(std::uint64_t t) {
  return t == std::numeric_limits<std::uint64_t>::max() ? t : t + 1;
}

// Lets a parser check and copy a text segment in one step: bytes that are not UTF-8 give nullopt,
// which the caller passes on as "not such a key".
std::optional<std::string> utf8_text(sv s) {
  if (!detail::is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace

// The width is a minimum: decimal_padded(42, 10) gives "0000000042", while a number with more
// digits is written whole and no longer sorts by value among the shorter ones. Callers choose a
// width that their numbers stay within.
std::string decimal_padded(std::uint64_t n, std::size_t width) {
  return fmt::format("{:0{}}", n, width);
}

std::string normalize_correspondent(std::string_view address) {
  std::string out(core::trim_white_space(address));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The key builders take their texts as given, so this check belongs before them. A mailbox named
// "A", zero, "uid" would otherwise produce a key that lies among the message keys of mailbox "A".
// Empty text passes.
std::expected<void, StoreError> check_key_text(std::string_view what, std::string_view text) {
  if (text.find(kZero) != std::string_view::npos)
    return std::unexpected(StoreError::invalid(std::string(what) + " must not contain a zero byte"));
  return {};
}

// Stops at the first text that fails, so the order of the pairs decides which name the error
// carries when several are bad.
std::expected<void, StoreError> check_key_texts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [what, text] : texts) {
    auto r = check_key_text(what, text);
    if (!r) return r;
  }
  return {};
}

// The exclusive end of the range of keys that start with `key`. Trailing 0xFF bytes cannot be
// raised, so they are dropped and the byte before them is raised: "ab" followed by zero gives "ab"
// followed by 0x01, and "a" followed by 0xFF gives "b". When nothing is left (an empty key or one
// made only of 0xFF) the end is the single byte 0xFF.
std::string Keyspace::prefix_end(sv key) {
  std::string out(key);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  if (out.empty()) return std::string(1, '\xFF');
  out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

// ---- Base keys ------------------------------------------------------------

std::string Keyspace::tenant_root(sv tenant) { return join({"t", tenant}); }
// Sits below the tenant root under "acct", beside tenant-wide tags such as "dom", "dns" and
// "spam". A range over the whole tenant therefore takes in its accounts, while a range over one
// account leaves the tenant-wide records out.
std::string Keyspace::account(sv t, sv a) { return join({"t", t, "acct", a}); }
std::string Keyspace::mailbox(sv t, sv a, sv m) { return join({"t", t, "acct", a, "mbox", m}); }
// Has the shape of the mailbox key with `kind` in the place of "mbox", so each kind of collection
// forms its own range within the account.
std::string Keyspace::dav_collection(sv t, sv a, sv kind, sv c) {
  return join({"t", t, "acct", a, kind, c});
}

// ---- Below the tenant key ---------------------------------------------------

std::string Keyspace::domain(sv t, sv d) { return ext(tenant_root(t), {"dom", d}); }
std::string Keyspace::dns_zone(sv t, sv z) { return ext(tenant_root(t), {"dns", "zone", z}); }
std::string Keyspace::dns_rrset(sv t, sv z, sv name, sv type) {
  return ext(tenant_root(t), {"dns", "rr", z, name, type});
}
std::string Keyspace::dns_rrset_prefix(sv t, sv z) { return below(tenant_root(t), {"dns", "rr", z}); }
std::string Keyspace::dns_key(sv t, sv z) { return ext(tenant_root(t), {"dns", "key", z}); }
std::string Keyspace::dkim_key(sv t, sv d) { return ext(tenant_root(t), {"dns", "dkim", d}); }
// Time comes before index, so the entries of a zone read back in time order, and the index keeps
// entries with the same time apart and in sequence. Both are fixed-width binary; as decimal text
// without padding, 10 would sort before 9.
std::string Keyspace::dns_audit(sv t, sv z, u64 time, u32 index) {
  return ext(tenant_root(t), {"dns", "audit", z, be64(time), be32(index)});
}
std::string Keyspace::dns_audit_prefix(sv t, sv z) { return below(tenant_root(t), {"dns", "audit", z}); }
std::string Keyspace::spam_token(sv t, sv token) {
  return ext(tenant_root(t), {"spam", "tok", token});
}
std::string Keyspace::spam_token_prefix(sv t) { return below(tenant_root(t), {"spam", "tok"}); }
std::string Keyspace::spam_corpus(sv t) { return ext(tenant_root(t), {"spam", "meta", "msgs"}); }
std::string Keyspace::spam_generation(sv t) { return ext(tenant_root(t), {"spam", "meta", "gen"}); }
std::string Keyspace::spam_overlay_account(sv t, sv a) {
  return ext(tenant_root(t), {"spam", "accts", a});
}
std::string Keyspace::spam_overlay_accounts_prefix(sv t) { return below(tenant_root(t), {"spam", "accts"}); }
// The counter comes before the day, so the days of one counter lie next to each other and a span
// of days is one range. meter_stock has no counter segment and a tag of its own, which keeps it
// out of ranges over "meter".
std::string Keyspace::meter(sv t, sv counter, u64 day) {
  return ext(tenant_root(t), {"meter", counter, decimal_padded(day, 10)});
}
std::string Keyspace::meter_stock(sv t, u64 day) {
  return ext(tenant_root(t), {"meterstock", decimal_padded(day, 10)});
}
std::string Keyspace::usage_period(sv t, sv period) {
  return ext(tenant_root(t), {"usage", period});
}
std::string Keyspace::dmarc_domain_prefix(sv t, sv d) { return below(tenant_root(t), {"dmarc", d}); }

// ---- Below the account key --------------------------------------------------

std::string Keyspace::state(sv t, sv a, sv type_name) {
  return ext(account(t, a), {"state", type_name});
}
std::string Keyspace::quota(sv t, sv a) { return ext(account(t, a), {"quota"}); }
// The ordinal is a single byte straight after the eight bytes of the sequence, with no zero
// between them. Changes that share a sequence number stay distinct and sort by ordinal, 0 to 255,
// before the next sequence begins.
std::string Keyspace::email_change(sv t, sv a, u64 sequence, std::uint8_t ordinal) {
  std::string k = ext(account(t, a), {"chg", be64(sequence)});
  k.push_back(static_cast<char>(ordinal));
  return k;
}
std::string Keyspace::email_change_prefix(sv t, sv a) { return below(account(t, a), {"chg"}); }
std::string Keyspace::append_token(sv t, sv a, sv token) {
  return ext(account(t, a), {"apptok", token});
}
// Kept under the account and not under the mailbox key, so clearing the range below a mailbox
// leaves this record in place. The same holds for retired_expunge_log, whose tag "gonelog" differs
// from the "gone" used inside the mailbox.
std::string Keyspace::retired_uid_counter(sv t, sv a, sv m) {
  return ext(account(t, a), {"uidgone", m});
}
std::string Keyspace::retired_expunge_log(sv t, sv a, sv m, u64 modseq) {
  return ext(account(t, a), {"gonelog", m, be64(modseq)});
}
std::string Keyspace::retired_expunge_log_prefix(sv t, sv a, sv m) { return below(account(t, a), {"gonelog", m}); }
// After the prefix come eight bytes of time, eight bytes of uid and then the mailbox name, with no
// separators. The members of a thread thus sort by time, then uid, then mailbox, and
// parse_thread_member can cut at fixed offsets 8 and 16. The mailbox must stay last, since it is
// the only part of variable length.
std::string Keyspace::thread_member(sv t, sv a, sv thread, i64 member_time, u64 uid, sv mailbox) {
  std::string k = thread_member_prefix(t, a, thread);
  core::put_be64(k, static_cast<std::uint64_t>(member_time) ^ kTopBit);
  core::put_be64(k, uid);
  k.append(mailbox);
  return k;
}
std::string Keyspace::thread_member_prefix(sv t, sv a, sv thread) { return below(account(t, a), {"thr", thread}); }
std::string Keyspace::thread_alias(sv t, sv a, sv thread) {
  return ext(account(t, a), {"thrgone", thread});
}
std::string Keyspace::thread_msgid(sv t, sv a, Raw16 digest) {
  return ext(account(t, a), {"midx", raw(digest)});
}
std::string Keyspace::fts_forward(sv t, sv a, sv m, u64 uid) {
  return ext(account(t, a), {"ftf", m, be64(uid)});
}
// The term comes first, so one range read over fts_term_prefix finds the messages of the account
// that hold it, across mailboxes. fts_forward is keyed the other way round, by mailbox and uid,
// for starting from a message.
std::string Keyspace::fts_posting(sv t, sv a, sv term, sv m, u64 uid) {
  return ext(account(t, a), {"fti", term, m, be64(uid)});
}
// The parts of fts_posting around the term, so that a message with many terms needs its fixed
// bytes built only once: head, term and tail appended in turn give the same key as fts_posting.
// The empty segment leaves the zero after "fti" in the head, and the tail starts with the zero
// that closes the term.
std::pair<std::string, std::string> Keyspace::fts_posting_parts(sv t, sv a, sv m, u64 uid) {
  std::string head = ext(account(t, a), {"fti", ""});
  std::string tail = ext(std::string(), {m, be64(uid)});
  return {std::move(head), std::move(tail)};
}
std::string Keyspace::fts_term_prefix(sv t, sv a, sv term) {
  return pre(ext(account(t, a), {"fti", term}));
}
// Blocks share the term's range with the single postings. The 0xFF byte tells them apart, since it
// occurs nowhere in UTF-8 text and so cannot begin a mailbox name in a posting. It also sorts
// above such names, so a scan of the term meets its postings first and its blocks after them.
std::string Keyspace::fts_block(sv t, sv a, sv term, sv m, sv block) {
  std::string k = fts_term_prefix(t, a, term);
  k.push_back('\xFF');
  k.append(m);
  k.push_back(kZero);
  k.append(block);
  return k;
}
std::string Keyspace::fts_block_terms(sv t, sv a, sv m, sv block) {
  return ext(account(t, a), {"ftb", m, block});
}
std::string Keyspace::fts_block_terms_prefix(sv t, sv a, sv m) {
  return pre(ext(account(t, a), {"ftb", m}));
}
std::string Keyspace::fts_segment(sv t, sv a, sv m, sv segment) {
  return ext(account(t, a), {"ftg", m, segment});
}
std::string Keyspace::fts_segment_prefix(sv t, sv a) { return pre(ext(account(t, a), {"ftg"})); }
std::string Keyspace::fts_segment_mailbox_prefix(sv t, sv a, sv m) {
  return pre(ext(account(t, a), {"ftg", m}));
}
// What follows the "ftq" prefix is mailbox, zero, uid, the same form as the end of a posting key.
// parse_fts_pending relies on this and hands the rest to parse_fts_posting_suffix, so the two
// layouts have to change together.
std::string Keyspace::fts_pending(sv t, sv a, sv m, u64 uid) {
  return ext(account(t, a), {"ftq", m, be64(uid)});
}
std::string Keyspace::fts_pending_prefix(sv t, sv a) { return pre(ext(account(t, a), {"ftq"})); }
std::string Keyspace::fts_pending_mailbox_prefix(sv t, sv a, sv m) {
  return pre(ext(account(t, a), {"ftq", m}));
}
std::string Keyspace::spam_account_token(sv t, sv a, sv token) {
  return ext(account(t, a), {"spam", "tok", token});
}
std::string Keyspace::spam_account_token_prefix(sv t, sv a) { return below(account(t, a), {"spam", "tok"}); }
std::string Keyspace::spam_mark(sv t, sv a, sv message) {
  return ext(account(t, a), {"spam", "mark", message});
}
std::string Keyspace::shared_with(sv t, sv a, sv owner, sv m) {
  return ext(account(t, a), {"shared", owner, m});
}
std::string Keyspace::shared_with_prefix(sv t, sv a) { return below(account(t, a), {"shared"}); }
std::string Keyspace::account_mbox_prefix(sv t, sv a) { return below(account(t, a), {"mbox"}); }
// Two eight-byte numbers stand side by side after the prefix without a separator, so entries sort
// by the first and then by the second.
std::string Keyspace::undelete(sv t, sv a, u64 first, u64 second) {
  std::string k = undelete_prefix(t, a);
  core::put_be64(k, first);
  core::put_be64(k, second);
  return k;
}
std::string Keyspace::undelete_prefix(sv t, sv a) { return below(account(t, a), {"undel"}); }
std::string Keyspace::upload(sv t, sv a, sv upload_id) {
  return ext(account(t, a), {"upl", upload_id});
}
std::string Keyspace::upload_staged(sv t, sv a) { return ext(account(t, a), {"uplstaged"}); }
std::string Keyspace::email_submission(sv t, sv a, sv id) {
  return ext(account(t, a), {"sub", id});
}
std::string Keyspace::email_submission_prefix(sv t, sv a) { return below(account(t, a), {"sub"}); }
std::string Keyspace::email_submission_change(sv t, sv a, u64 state) {
  return email_submission_change_prefix(t, a) + be64(state);
}
std::string Keyspace::email_submission_change_prefix(sv t, sv a) { return below(account(t, a), {"subchg"}); }
// Keyed by the first 16 bytes of a SHA-256 digest of the normalized address, so the key has a
// fixed length however long the address is, and spellings that differ only in ASCII case or outer
// white space meet in one record. The address cannot be read back from the key.
std::string Keyspace::correspondent(sv t, sv a, sv address) {
  std::string digest = core::sha256(normalize_correspondent(address));
  return ext(account(t, a), {"corr", sv(digest).substr(0, 16)});
}
std::string Keyspace::correspondent_prefix(sv t, sv a) { return below(account(t, a), {"corr"}); }
std::string Keyspace::vacation_sent(sv t, sv a, sv sender) {
  return ext(account(t, a), {"vac", sender});
}
std::string Keyspace::outbound_counter(sv t, sv a, sv counter, u64 window) {
  return ext(account(t, a), {"outb", counter, decimal_padded(window, 16)});
}
std::string Keyspace::submission_queued(sv t, sv a, sv digest) {
  return ext(account(t, a), {"subq", digest});
}
// The marker key is itself a full key with zero bytes in it. That works only because it is the
// last part: whatever follows the prefix, the eight time bytes and one zero is the marker key,
// unchanged.
std::string Keyspace::submission_queued_at(u64 written, sv marker_key) {
  return join({"subqat", be64(written), marker_key});
}
std::string Keyspace::submission_queued_at_prefix() { return pre("subqat"); }
// Exclusive end that still takes in entries written at `time`: for 100 the bound holds 101, and
// keys of 101 sort after it because they carry more bytes. The largest time has no successor, so
// there the end of the whole prefix is used.
std::string Keyspace::submission_queued_at_end(u64 time) {
  if (time == UINT64_MAX) return prefix_end(submission_queued_at_prefix());
  return submission_queued_at_prefix() + be64(time + 1);
}
std::string Keyspace::account_link(sv t, sv a, u64 created, Raw32 link_id) {
  return ext(account(t, a), {"dl", be64(created), raw(link_id)});
}
std::string Keyspace::download_audit(sv t, sv a, Raw32 link_id, u64 time, u32 index) {
  return ext(account(t, a), {"dlaud", raw(link_id), be64(time), be32(index)});
}
std::string Keyspace::p11_keys(sv t, sv a) { return ext(account(t, a), {"p11"}); }
std::string Keyspace::ai_config(sv t, sv a) { return ext(account(t, a), {"ai"}); }
// "home" is attached to the kind without a zero, so a kind "cal" gives the segment "calhome". The
// record therefore lies outside dav_collection_prefix, and a listing of the collections of that
// kind does not meet it.
std::string Keyspace::dav_home(sv t, sv a, sv kind) {
  std::string k = ext(account(t, a), {kind});
  k.append("home");
  return k;
}

// ---- Below the mailbox key --------------------------------------------------

std::string Keyspace::mailbox_scan_skip(sv t, sv a, sv m) {
  std::string k = pre(mailbox(t, a, m));
  k.push_back('\xFF');
  return k;
}
// The message records below repeat this form with a tag each, so flags, modseq, thread and the
// like are separate ranges of one mailbox, each in uid order. One kind can be read or rewritten
// without touching the message record.
std::string Keyspace::message(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"uid", be64(uid)});
}
std::string Keyspace::message_uid_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"uid"}); }
std::string Keyspace::message_flags(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"flags", be64(uid)});
}
std::string Keyspace::message_flags_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"flags"}); }
std::string Keyspace::message_modseq(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"modseq", be64(uid)});
}
std::string Keyspace::message_thread(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"thread", be64(uid)});
}
std::string Keyspace::message_thread_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"thread"}); }
std::string Keyspace::message_summary(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"summary", be64(uid)});
}
std::string Keyspace::message_summary_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"summary"}); }
std::string Keyspace::message_compact(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"csum", be64(uid)});
}
std::string Keyspace::message_compact_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"csum"}); }
std::string Keyspace::message_texts(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"ftxt", be64(uid)});
}
std::string Keyspace::message_texts_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"ftxt"}); }
// The number is a block and not a uid, unlike in the neighbouring message keys;
// sort_text_block_key below takes a block as well. Passing a uid would compile, as both are 64-bit
// integers, but address another record.
std::string Keyspace::message_keys(sv t, sv a, sv m, u64 block) {
  return ext(mailbox(t, a, m), {"kcol", be64(block)});
}
std::string Keyspace::message_keys_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"kcol"}); }
std::string Keyspace::message_sort_texts(sv t, sv a, sv m, u64 uid) {
  return ext(mailbox(t, a, m), {"stxt", be64(uid)});
}
std::string Keyspace::message_sort_texts_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"stxt"}); }
std::string sort_text_block_key(sv t, sv a, sv m, std::uint64_t block) {
  return ext(Keyspace::mailbox(t, a, m), {"scol", be64(block)});
}
std::string Keyspace::message_count(sv t, sv a, sv m) { return ext(mailbox(t, a, m), {"count"}); }
std::string Keyspace::uid_counter(sv t, sv a, sv m) { return ext(mailbox(t, a, m), {"uidnext"}); }
std::string Keyspace::mailbox_meta(sv t, sv a, sv m) { return ext(mailbox(t, a, m), {"meta"}); }
std::string Keyspace::expunge_log(sv t, sv a, sv m, u64 modseq) {
  return ext(mailbox(t, a, m), {"gone", be64(modseq)});
}
std::string Keyspace::expunge_log_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"gone"}); }
std::string Keyspace::mailbox_acl(sv t, sv a, sv m, sv principal) {
  return ext(mailbox(t, a, m), {"acl", principal});
}
std::string Keyspace::mailbox_acl_prefix(sv t, sv a, sv m) { return below(mailbox(t, a, m), {"acl"}); }

// ---- Below the DAV collection key -------------------------------------------

std::string Keyspace::dav_collection_prefix(sv t, sv a, sv kind) { return below(account(t, a), {kind}); }
std::string Keyspace::dav_object(sv t, sv a, sv kind, sv c, sv name) {
  return ext(dav_collection(t, a, kind, c), {"obj", name});
}
std::string Keyspace::dav_object_prefix(sv t, sv a, sv kind, sv c) {
  return below(dav_collection(t, a, kind, c), {"obj"});
}
// Chunks have a tag of their own, so a listing over dav_object_prefix does not pull in object
// data. The big-endian chunk number makes a range read return the pieces in the order in which
// they are to be joined.
std::string Keyspace::dav_object_chunk(sv t, sv a, sv kind, sv c, sv name, u32 chunk) {
  return ext(dav_collection(t, a, kind, c), {"objdata", name, be32(chunk)});
}
std::string Keyspace::dav_object_chunk_prefix(sv t, sv a, sv kind, sv c, sv name) {
  return below(dav_collection(t, a, kind, c), {"objdata", name});
}
std::string Keyspace::dav_object_data_prefix(sv t, sv a, sv kind, sv c) {
  return below(dav_collection(t, a, kind, c), {"objdata"});
}
std::string Keyspace::dav_change(sv t, sv a, sv kind, sv c, u64 sequence) {
  return ext(dav_collection(t, a, kind, c), {"changes", be64(sequence)});
}
std::string Keyspace::dav_change_prefix(sv t, sv a, sv kind, sv c) {
  return below(dav_collection(t, a, kind, c), {"changes"});
}
std::string Keyspace::dav_count(sv t, sv a, sv kind, sv c) {
  return ext(dav_collection(t, a, kind, c), {"count"});
}
std::string Keyspace::dav_synctoken(sv t, sv a, sv kind, sv c) {
  return ext(dav_collection(t, a, kind, c), {"synctoken"});
}
std::string Keyspace::dav_incarnation(sv t, sv a, sv kind, sv c) {
  return ext(dav_collection(t, a, kind, c), {"incarnation"});
}
std::string Keyspace::dav_uid(sv t, sv a, sv kind, sv c, sv uid_digest) {
  return ext(dav_collection(t, a, kind, c), {"uid", uid_digest});
}
std::string Keyspace::dav_object_uid(sv t, sv a, sv kind, sv c, sv name) {
  return ext(dav_collection(t, a, kind, c), {"objuid", name});
}
// The uid comes before the name, so several objects can hold the same uid and one range lists
// them. dav_holder_uid goes the other way, from the name to the uid; a change to one side of the
// pair has to be matched on the other.
std::string Keyspace::dav_uid_holder(sv t, sv a, sv kind, sv c, sv uid_hex, sv name) {
  return ext(dav_collection(t, a, kind, c), {"uidof", uid_hex, name});
}
std::string Keyspace::dav_uid_holder_prefix(sv t, sv a, sv kind, sv c, sv uid_hex) {
  return below(dav_collection(t, a, kind, c), {"uidof", uid_hex});
}
std::string Keyspace::dav_holder_uid(sv t, sv a, sv kind, sv c, sv name) {
  return ext(dav_collection(t, a, kind, c), {"holderuid", name});
}
std::string Keyspace::dav_uid_lookup_complete(sv t, sv a, sv kind, sv c) {
  return ext(dav_collection(t, a, kind, c), {"uidlookup"});
}
// The start time leads so that a time window is one range, and the name keeps objects with the
// same start apart. dav_span_end orders the same way by end time, and dav_object_span is keyed by
// name, for finding an object's span without knowing its times.
std::string Keyspace::dav_span_start(sv t, sv a, sv kind, sv c, u64 start, sv name) {
  return ext(dav_collection(t, a, kind, c), {"spanstart", be64(start), name});
}
std::string Keyspace::dav_span_start_prefix(sv t, sv a, sv kind, sv c) {
  return below(dav_collection(t, a, kind, c), {"spanstart"});
}
std::string Keyspace::dav_span_end(sv t, sv a, sv kind, sv c, u64 end, sv name) {
  return ext(dav_collection(t, a, kind, c), {"spanend", be64(end), name});
}
std::string Keyspace::dav_span_end_prefix(sv t, sv a, sv kind, sv c) {
  return below(dav_collection(t, a, kind, c), {"spanend"});
}
std::string Keyspace::dav_object_span(sv t, sv a, sv kind, sv c, sv name) {
  return ext(dav_collection(t, a, kind, c), {"objspan", name});
}
std::string Keyspace::dav_span_complete(sv t, sv a, sv kind, sv c) {
  return ext(dav_collection(t, a, kind, c), {"spanindex"});
}
std::string Keyspace::dav_span_open(sv t, sv a, sv kind, sv c, sv name) {
  return ext(dav_collection(t, a, kind, c), {"spanopen", name});
}
// Puts a one-byte class before the start time, so a time window can be read within one class. The
// view of `cls` is given its length of 1 because a lone char has no terminator.
// dav_span_classes_prefix leaves the class out and covers them together.
std::string Keyspace::dav_span_class(sv t, sv a, sv kind, sv c, char cls, u64 start, sv name) {
  return ext(dav_collection(t, a, kind, c), {"spanlen", sv(&cls, 1), be64(start), name});
}
std::string Keyspace::dav_span_class_prefix(sv t, sv a, sv kind, sv c, char cls) {
  return below(dav_collection(t, a, kind, c), {"spanlen", sv(&cls, 1)});
}
std::string Keyspace::dav_span_classes_prefix(sv t, sv a, sv kind, sv c) {
  return below(dav_collection(t, a, kind, c), {"spanlen"});
}
std::string Keyspace::dav_span_open_prefix(sv t, sv a, sv kind, sv c) {
  return below(dav_collection(t, a, kind, c), {"spanopen"});
}

// ---- Parsers ----------------------------------------------------------------

std::optional<MailboxKeyParts> Keyspace::parse_mailbox_key(sv key) {
  // A segment up to the next zero byte, which must be there.
  std::size_t pos = 0;
  // Returns the text up to the next zero and moves `pos` past that zero; a missing zero means the
  // key is too short. With `need_more` at least one byte must follow as well, so a key that ends
  // right after its tenant or account is refused.
  auto segment = [&](bool need_more) -> std::optional<sv> {
    std::size_t z = key.find(kZero, pos);
    if (z == sv::npos) return std::nullopt;
    if (need_more && z + 1 >= key.size()) return std::nullopt;
    sv s = key.substr(pos, z - pos);
    pos = z + 1;
    return s;
  };
  auto t = segment(false);
  if (!t || *t != "t") return std::nullopt;
  auto tenant = segment(true);
  if (!tenant || !detail::is_valid_utf8(*tenant)) return std::nullopt;
  auto acct = segment(false);
  if (!acct || *acct != "acct") return std::nullopt;
  auto account = segment(true);
  if (!account || !detail::is_valid_utf8(*account)) return std::nullopt;
  auto mbox = segment(false);
  if (!mbox || *mbox != "mbox") return std::nullopt;
  // The mailbox runs to the next zero or, when there is none, to the end of the key. Both the bare
  // mailbox key and the keys of records below it are accepted: "INBOX" and "INBOX", zero, "uid"
  // and so on both give "INBOX".
  sv rest = key.substr(pos);
  sv mailbox = rest.substr(0, rest.find(kZero));
  if (!detail::is_valid_utf8(mailbox)) return std::nullopt;
  if (tenant->empty() || account->empty() || mailbox.empty()) return std::nullopt;
  return MailboxKeyParts{std::string(*tenant), std::string(*account), std::string(mailbox)};
}

// Splits at the first zero after the prefix, which is sound because an owner holds no zero byte.
// `prefix_len` must be the length of shared_with_prefix for the same account; the prefix bytes
// themselves are not compared here.
std::optional<std::pair<std::string, std::string>> Keyspace::parse_shared_with(
    sv key, std::size_t prefix_len) {
  if (key.size() < prefix_len) return std::nullopt;
  sv rest = key.substr(prefix_len);
  std::size_t z = rest.find(kZero);
  if (z == sv::npos) return std::nullopt;
  sv owner = rest.substr(0, z);
  sv mailbox = rest.substr(z + 1);
  if (owner.empty() || mailbox.empty() || !detail::is_valid_utf8(owner) || !detail::is_valid_utf8(mailbox))
    return std::nullopt;
  return std::pair{std::string(owner), std::string(mailbox)};
}

std::optional<ThreadMemberKey> Keyspace::parse_thread_member(sv key, std::size_t prefix_len) {
  // Sixteen bytes of time and uid must be present before anything is cut. The size is compared
  // with prefix_len first, because the unsigned subtraction would wrap on a shorter key and pass
  // the second test.
  if (key.size() < prefix_len || key.size() - prefix_len < 16) return std::nullopt;
  sv rest = key.substr(prefix_len);
  auto time = core::get_be64(rest);
  auto uid = core::get_be64(rest.substr(8));
  sv mailbox = rest.substr(16);
  if (!time || !uid || mailbox.empty() || !detail::is_valid_utf8(mailbox)) return std::nullopt;
  return ThreadMemberKey{static_cast<std::int64_t>(*time ^ kTopBit), *uid, std::string(mailbox)};
}

std::optional<std::pair<std::string, std::uint64_t>> Keyspace::parse_fts_posting_suffix(
    sv suffix) {
  // Works from the end, as the uid may contain zero bytes and a search could stop inside it.
  // "INBOX", zero, be64(1) is 14 bytes: the zero must be at index 14 - 9 = 5 and the uid is the
  // last 8. A block suffix that passes this test by chance still fails the UTF-8 check, as it
  // starts with 0xFF.
  if (suffix.size() <= 8 || suffix[suffix.size() - 9] != kZero) return std::nullopt;
  auto mailbox = utf8_text(suffix.substr(0, suffix.size() - 9));
  if (!mailbox) return std::nullopt;
  return std::pair{std::move(*mailbox), *core::get_be64(suffix.substr(suffix.size() - 8))};
}

std::optional<std::pair<std::string, std::string>> Keyspace::parse_fts_block_suffix(sv suffix) {
  constexpr std::size_t id = kFtsBlockIdBytes;
  // The shortest form is 0xFF, zero and the block id, that is id + 2 bytes, with an empty mailbox
  // name. The id is cut by length from the end, since it is raw bytes of a fixed size and may
  // contain zeros.
  if (suffix.size() < id + 2 || suffix[0] != '\xFF' || suffix[suffix.size() - id - 1] != kZero)
    return std::nullopt;
  auto mailbox = utf8_text(suffix.substr(1, suffix.size() - id - 2));
  if (!mailbox) return std::nullopt;
  return std::pair{std::move(*mailbox), std::string(suffix.substr(suffix.size() - id))};
}

std::optional<std::pair<std::string, std::string>> Keyspace::parse_fts_segment(sv key, std::size_t prefix_len) {
  constexpr std::size_t id = kFtsBlockIdBytes;
  // The two extra bytes are the zero and at least one byte of mailbox name, so an empty name is
  // refused here, unlike in parse_fts_block_suffix, where the second extra byte is the 0xFF mark.
  if (key.size() < prefix_len + id + 2) return std::nullopt;
  const sv rest = key.substr(prefix_len);
  if (rest[rest.size() - id - 1] != kZero) return std::nullopt;
  auto mailbox = utf8_text(rest.substr(0, rest.size() - id - 1));
  if (!mailbox) return std::nullopt;
  return std::pair{std::move(*mailbox), std::string(rest.substr(rest.size() - id))};
}

std::optional<std::pair<std::string, std::uint64_t>> Keyspace::parse_fts_pending(sv key,
                                                                                 std::size_t prefix_len) {
  if (key.size() < prefix_len) return std::nullopt;
  return parse_fts_posting_suffix(key.substr(prefix_len));
}

// ---- Provisioning registry --------------------------------------------------

std::string Keyspace::prov_prefix() { return pre("prov"); }
std::string Keyspace::prov_tenant(sv tenant) { return join({"prov", "tenant", tenant}); }
std::string Keyspace::prov_tenant_prefix() { return prefix_of({"prov", "tenant"}); }
std::string Keyspace::prov_tenant_name(sv name) { return join({"prov", "tenantname", name}); }
std::string Keyspace::prov_account(sv t, sv a) { return join({"prov", "acct", t, a}); }
std::string Keyspace::prov_account_prefix(sv t) { return prefix_of({"prov", "acct", t}); }
std::string Keyspace::prov_account_id(sv a) { return join({"prov", "acctid", a}); }
std::string Keyspace::prov_addr(sv address) { return join({"prov", "addr", address}); }
std::string Keyspace::prov_addr_prefix() { return prefix_of({"prov", "addr"}); }
std::string Keyspace::prov_cred(sv a) { return join({"prov", "cred", a}); }
std::string Keyspace::prov_session(sv a, sv session_id) {
  return join({"prov", "session", a, session_id});
}
std::string Keyspace::prov_session_prefix(sv a) { return prefix_of({"prov", "session", a}); }
std::string Keyspace::app_password(sv a, sv password_id) {
  return join({"prov", "apppw", a, password_id});
}
std::string Keyspace::app_password_prefix(sv a) { return prefix_of({"prov", "apppw", a}); }
std::string Keyspace::prov_totp(sv a) { return join({"prov", "totp", a}); }
std::string Keyspace::prov_totp_recovery(sv a, sv code_id) {
  return join({"prov", "totprc", a, code_id});
}
std::string Keyspace::prov_totp_recovery_prefix(sv a) { return prefix_of({"prov", "totprc", a}); }
std::string Keyspace::prov_authfail(sv name) { return join({"prov", "authfail", name}); }
std::string Keyspace::prov_authnet(sv network) { return join({"prov", "authnet", network}); }
// The empty last segment gives the closing zero byte, so this equals prefix_of({"prov",
// "authage"}).
std::string Keyspace::prov_authage_prefix() { return join({"prov", "authage", ""}); }
std::string Keyspace::prov_authtotal() { return join({"prov", "authtotal"}); }
std::string Keyspace::prov_known_networks(sv a) { return join({"prov", "knownnet", a}); }
std::string Keyspace::prov_recovery(sv a) { return join({"prov", "recovery", a}); }
std::string Keyspace::prov_token(Raw32 hash) { return join({"prov", "token", raw(hash)}); }
std::string Keyspace::prov_token_prefix() { return join({"prov", "token"}); }
std::string Keyspace::prov_invite(Raw32 hash) { return join({"prov", "invite", raw(hash)}); }
std::string Keyspace::prov_idem(sv key) { return join({"prov", "idem", key}); }
std::string Keyspace::prov_group(sv t, sv group) { return join({"prov", "group", t, group}); }
std::string Keyspace::prov_domain_lost(sv t, sv d) { return join({"prov", "domainlost", t, d}); }
std::string Keyspace::prov_group_prefix(sv t) { return prefix_of({"prov", "group", t}); }
std::string Keyspace::prov_sieve(sv a) { return join({"prov", "sieve", a}); }
std::string Keyspace::prov_sieve_active(sv a) { return join({"prov", "sieveactive", a}); }
std::string Keyspace::prov_sieve_script(sv a, sv script_name) {
  return join({"prov", "sievescript", a, script_name});
}
std::string Keyspace::prov_sieve_script_prefix(sv a) { return prefix_of({"prov", "sievescript", a}); }
// The closing zero limits this to the "sieve" records; "sieveactive" and "sievescript" begin with
// the same letters but fall outside. The scripts have their own prefix across accounts, just
// below.
std::string Keyspace::prov_sieve_all_prefix() { return prefix_of({"prov", "sieve"}); }
std::string Keyspace::prov_sieve_script_all_prefix() { return prefix_of({"prov", "sievescript"}); }
std::string Keyspace::prov_delegation(sv id) { return join({"prov", "delegation", id}); }
// The same pair of client and tenant is keyed in both orders, here and in dav-independent form in
// prov_delegation_tenant, so either side can be listed with one range. Both entries have to be
// written and removed together to keep the two lists in agreement.
std::string Keyspace::prov_delegation_client(sv client, sv t) {
  return join({"prov", "delegclient", client, t});
}
std::string Keyspace::prov_delegation_client_prefix(sv client) { return prefix_of({"prov", "delegclient", client}); }
std::string Keyspace::prov_delegation_tenant(sv t, sv client) {
  return join({"prov", "delegtenant", t, client});
}
std::string Keyspace::prov_delegation_tenant_prefix(sv t) { return prefix_of({"prov", "delegtenant", t}); }
std::string Keyspace::prov_migration(sv a) { return join({"prov", "migration", a}); }
std::string Keyspace::prov_stats_accounts() { return join({"prov", "stats", "accounts"}); }

// ---- Domain indexes ---------------------------------------------------------

std::string Keyspace::domain_index(sv d) { return join({"domidx", d}); }
std::string Keyspace::domain_index_prefix() { return pre("domidx"); }
std::string Keyspace::domain_by_id(sv id) { return join({"domidbyid", id}); }

// ---- Admin bearer tokens ----------------------------------------------------

std::string Keyspace::admin_token(Raw32 hash) { return join({"admtok", "t", raw(hash)}); }
std::string Keyspace::admin_token_index(sv owner, u64 number, Raw32 hash) {
  return join({"admtok", "by", owner, be64(number), raw(hash)});
}
std::string Keyspace::admin_token_index_prefix(sv owner) { return prefix_of({"admtok", "by", owner}); }
// Takes the hash from the last 32 bytes, with the zero before it as a check, so neither the owner
// nor the number has to be parsed. Searching for a zero would not do, as the number and the hash
// can contain zero bytes.
std::optional<std::array<std::uint8_t, 32>> Keyspace::admin_token_index_hash(sv key) {
  if (key.size() < 33 || key[key.size() - 33] != kZero) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(key[key.size() - 32 + i]);
  return out;
}

// ---- Jobs -------------------------------------------------------------------

std::string Keyspace::job(sv id) { return join({"jobs", "r", id}); }
std::string Keyspace::job_prefix() { return prefix_of({"jobs", "r"}); }
std::string Keyspace::job_payload(sv id, u32 chunk) { return join({"jobs", "p", id, be32(chunk)}); }
std::string Keyspace::job_payload_prefix(sv id) { return prefix_of({"jobs", "p", id}); }
// The ready time precedes the id, so the jobs due first come first and a reader can stop at the
// first time that lies ahead. Moving a job to another time means another key: the old entry has to
// be cleared with its old time.
std::string Keyspace::job_ready(u64 ready_time, sv id) {
  return join({"jobs", "q", be64(ready_time), id});
}
std::string Keyspace::job_ready_prefix() { return prefix_of({"jobs", "q"}); }
std::string Keyspace::job_by_subject(sv kind, sv subject, u64 number, sv id) {
  return join({"jobs", "s", kind, subject, be64(number), id});
}
std::string Keyspace::job_subject_prefix(sv kind, sv subject) { return prefix_of({"jobs", "s", kind, subject}); }

// ---- Plan catalogue ---------------------------------------------------------

std::string Keyspace::plan(sv id) { return join({"plans", "r", id}); }
std::string Keyspace::plan_prefix() { return prefix_of({"plans", "r"}); }
std::string Keyspace::plan_version(sv id, u32 version) {
  return join({"plans", "v", id, be32(version)});
}
std::string Keyspace::plan_version_prefix(sv id) { return prefix_of({"plans", "v", id}); }
std::string Keyspace::plan_assignment(sv t, u64 number) {
  return join({"plans", "a", t, be64(number)});
}
std::string Keyspace::plan_assignment_prefix(sv t) { return prefix_of({"plans", "a", t}); }
// The reverse of the assignments: from a plan to its tenants, where plan_assignment goes from a
// tenant to its numbered entries.
std::string Keyspace::plan_subscriber(sv id, sv t) { return join({"plans", "t", id, t}); }
std::string Keyspace::plan_subscriber_prefix(sv id) { return prefix_of({"plans", "t", id}); }

// ---- Webhooks, settings, operations status ----------------------------------

std::string Keyspace::webhook_endpoint(sv id) { return join({"wh", "e", id}); }
std::string Keyspace::webhook_endpoint_prefix() { return prefix_of({"wh", "e"}); }
std::string Keyspace::webhook_delivery(u64 due_time, sv id) {
  return join({"wh", "q", be64(due_time), id});
}
std::string Keyspace::webhook_delivery_prefix() { return prefix_of({"wh", "q"}); }
std::string Keyspace::platform_settings() { return join({"settings", "platform"}); }
// Written with a slash and no zero byte, so it does not belong to the "ops" keys that follow, and
// a range over those does not include it.
std::string Keyspace::ops_blocklist_status() { return "opsstatus/blocklist"; }
std::string Keyspace::summary_backfill() { return join({"ops", "summaryfill"}); }
std::string Keyspace::fts_backfill() { return join({"ops", "ftsfill"}); }
std::string Keyspace::key_column_backfill() { return join({"ops", "keysfill"}); }
std::string Keyspace::sort_texts_backfill() { return join({"ops", "sortfill"}); }
std::string sort_text_column_backfill_key() { return join({"ops", "sortcolfill"}); }
std::string Keyspace::fts_pending_account(sv t, sv a) { return join({"ops", "ftq", t, a}); }
std::string Keyspace::fts_pending_account_prefix() { return pre(join({"ops", "ftq"})); }
std::optional<std::pair<std::string, std::string>> Keyspace::parse_fts_pending_account(sv key) {
  const std::string prefix = fts_pending_account_prefix();
  if (!key.starts_with(prefix)) return std::nullopt;
  sv rest = key.substr(prefix.size());
  const auto zero = rest.find(kZero);
  // Both parts must be non-empty: a zero at position 0 means no tenant, and a zero as the last
  // byte means no account. The split is at the first zero only, so the account is whatever follows
  // it.
  if (zero == sv::npos || zero == 0 || zero + 1 >= rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, zero)), std::string(rest.substr(zero + 1))};
}

// ---- Outbound queue and delivery audit --------------------------------------

std::string Keyspace::queue_entry(u64 due_time, sv id) {
  return join({"q", "out", be64(due_time), id});
}
std::string Keyspace::queue_prefix() { return prefix_of({"q", "out"}); }
// Exclusive end for reading what is due at `time` or before. With time 100 the bound is be64(101);
// an entry due at 101 has a further zero and its id after those bytes and therefore sorts behind
// the bound.
std::string Keyspace::queue_due_end(u64 time) {
  return join({"q", "out", be64(saturating_inc(time))});
}
std::string Keyspace::queue_inflight(sv id) { return join({"q", "inflight", id}); }
std::string Keyspace::queue_inflight_prefix() { return prefix_of({"q", "inflight"}); }
std::string Keyspace::queue_paused() { return join({"q", "paused"}); }
std::string Keyspace::dsn_due(sv id) { return join({"q", "dsn", id}); }
std::string Keyspace::dsn_due_prefix() { return prefix_of({"q", "dsn"}); }
std::string Keyspace::audit(sv accept_id) { return join({"audit", accept_id}); }
std::string Keyspace::trace_alias(sv alias) { return join({"tracealias", alias}); }

// ---- Blobs and uploads ------------------------------------------------------

std::string Keyspace::blob(Raw32 id) { return join({"blob", raw(id)}); }
std::string Keyspace::blob_data(Raw32 id) { return join({"blobdata", raw(id)}); }
std::string Keyspace::blob_gc(u64 due_time, Raw32 id) {
  return join({"blobgc", be64(due_time), raw(id)});
}
std::string Keyspace::blob_gc_prefix() { return pre("blobgc"); }
std::string Keyspace::blob_gc_due_end(u64 time) {
  return join({"blobgc", be64(saturating_inc(time))});
}
std::string Keyspace::blob_gc_latest(Raw32 id) { return join({"blobgclast", raw(id)}); }
std::string Keyspace::blob_deleting(Raw32 id) { return join({"blobdel", raw(id)}); }
// Only the first two bytes of the id enter the key, so blobs share at most 65,536 of these
// records, and two blobs that begin alike use the same one. A value kept here cannot be taken to
// concern a single blob.
std::string Keyspace::blob_epoch(Raw32 id) { return join({"blobepoch", raw(id).substr(0, 2)}); }
std::string Keyspace::blob_object(Raw32 id) { return join({"blobobj", raw(id)}); }
std::string Keyspace::queue_blob_hold(Raw32 id) { return join({"qblob", raw(id)}); }
// Starts with the due time and not with the tenant, so uploads of different tenants lie in one
// range in due order. Tenant, account and upload id follow so that the key alone leads back to the
// upload, through parse_upload_due.
std::string Keyspace::upload_due(u64 due_time, sv t, sv a, sv upload_id) {
  return join({"uplgc", be64(due_time), t, a, upload_id});
}
std::string Keyspace::upload_due_prefix() { return pre("uplgc"); }
std::string Keyspace::upload_due_end(u64 time) { return join({"uplgc", be64(saturating_inc(time))}); }
std::optional<Keyspace::UploadDueKey> Keyspace::parse_upload_due(sv key) {
  const std::string prefix = upload_due_prefix();
  // After the prefix there must be eight time bytes and their closing zero, nine in all; this
  // makes the fixed indexes 0 to 8 below valid. The time is read by count, because its high bytes
  // are usually zero.
  if (key.size() < prefix.size() + 9 || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  key.remove_prefix(prefix.size());
  UploadDueKey out;
  for (int i = 0; i < 8; ++i) out.due = (out.due << 8) | static_cast<unsigned char>(key[static_cast<std::size_t>(i)]);
  if (key[8] != kZero) return std::nullopt;
  key.remove_prefix(9);
  const auto t_end = key.find(kZero);
  if (t_end == sv::npos) return std::nullopt;
  const auto a_end = key.find(kZero, t_end + 1);
  // The account must be closed by a zero and at least one byte of upload id must follow it.
  if (a_end == sv::npos || a_end + 1 >= key.size()) return std::nullopt;
  out.tenant = std::string(key.substr(0, t_end));
  out.account = std::string(key.substr(t_end + 1, a_end - t_end - 1));
  out.upload_id = std::string(key.substr(a_end + 1));
  return out;
}

// ---- Cells and write-fence pauses -------------------------------------------

std::string Keyspace::cell_record(sv id) { return "cells/" + std::string(id); }
std::string Keyspace::cell_record_prefix() { return "cells/"; }
// In these keys the slash does the work of the zero byte: "cellmap/" as a prefix does not match
// "cellmap-dom/" or "cellmap-sync", although they begin with the same word.
std::string Keyspace::cell_binding(sv t) { return "cellmap/" + std::string(t); }
std::string Keyspace::cell_binding_prefix() { return "cellmap/"; }
std::string Keyspace::cell_domain(sv d) { return "cellmap-dom/" + std::string(d); }
std::string Keyspace::cell_domain_prefix() { return "cellmap-dom/"; }
std::string Keyspace::cell_digest(sv id) { return "celldigest/" + std::string(id); }
std::string Keyspace::cell_digest_prefix() { return "celldigest/"; }
std::string Keyspace::domain_pause(sv d) { return "cellpause/" + std::string(d); }
std::string Keyspace::domain_pause_prefix() { return "cellpause/"; }
std::string Keyspace::cell_map_sync() { return "cellmap-sync"; }
std::string Keyspace::cell_audit(u64 t, sv id) {
  std::string digits = std::to_string(t);
  // Pads to 20 digits, the length of the largest 64-bit number, so the count of zeros cannot go
  // below 0 and text order is time order: 1700000000 has 10 digits and gets 10 zeros in front.
  return "cellaudit/" + std::string(20 - digits.size(), '0') + digits + "/" + std::string(id);
}
std::string Keyspace::cell_audit_prefix() { return "cellaudit/"; }

// ---- Calendar alarms --------------------------------------------------------

std::string Keyspace::alarm_at(sv t, sv a, sv c, sv object) {
  return join({"alarmat", t, a, c, object});
}
std::string Keyspace::alarm_due(i64 due, sv t, sv a, sv c, sv object) {
  // A due time before 0 is stored as 0; cast directly it would become a huge unsigned number and
  // sort after the others. The original negative value is not in the key, so parse_alarm_due gives
  // back 0 for it.
  auto time = due < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(due);
  return join({"alarmdue", be64(time), t, a, c, object});
}
std::string Keyspace::alarm_due_prefix() { return pre("alarmdue"); }
std::string Keyspace::alarm_due_end(i64 time) {
  // The end is at least 1, so alarms clamped to 0 by alarm_due are found even when `time` is 0 or
  // negative. The addition is done unsigned, so the largest signed time does not overflow.
  auto end = time <= 0 ? std::uint64_t{1} : static_cast<std::uint64_t>(time) + 1;
  return join({"alarmdue", be64(end)});
}

std::optional<AlarmDueKey> Keyspace::parse_alarm_due(sv key) {
  // The length is given because a view made from the literal alone would stop before the zero
  // byte. It fixes the offsets below: the time takes bytes 9 to 16, its closing zero is byte 17
  // and the tenant starts at 18.
  static constexpr sv kPrefix{"alarmdue\0", 9};
  if (!key.starts_with(kPrefix)) return std::nullopt;
  if (key.size() <= 17 || key[17] != kZero) return std::nullopt;
  auto due = static_cast<std::int64_t>(*core::get_be64(key.substr(9)));
  std::size_t pos = 18;
  std::array<sv, 3> texts;
  // Reads tenant, account and collection in turn, each of which must be closed by a zero; the
  // object is what remains after the third.
  for (sv& text : texts) {
    std::size_t z = key.find(kZero, pos);
    if (z == sv::npos) return std::nullopt;
    text = key.substr(pos, z - pos);
    if (!detail::is_valid_utf8(text)) return std::nullopt;
    pos = z + 1;
  }
  sv object = key.substr(pos);
  if (!detail::is_valid_utf8(object)) return std::nullopt;
  return AlarmDueKey{std::string(texts[0]), std::string(texts[1]), std::string(texts[2]), due,
                     std::string(object)};
}

// ---- DMARC, hygiene and file links ------------------------------------------

std::string Keyspace::dmarc_obs(u64 day, sv d, Raw16 digest, bool count) {
  // The last segment tells two records with the same day, domain and digest apart, "c" for the
  // count and "d" otherwise. They sort next to each other, so a read over one day meets both.
  return join({"dmarcobs", be64(day), d, raw(digest), count ? "c" : "d"});
}
std::string Keyspace::dmarc_obs_day_prefix(u64 day) { return prefix_of({"dmarcobs", be64(day)}); }

std::optional<DmarcObsKey> Keyspace::parse_dmarc_obs_key(sv key, u64 day) {
  std::string prefix = dmarc_obs_day_prefix(day);
  if (!key.starts_with(prefix)) return std::nullopt;
  sv rest = key.substr(prefix.size());
  // Behind the domain stand a zero, 16 digest bytes, a zero and the letter, 19 bytes in all, so 20
  // is the least with a domain of one byte. For the 9-byte domain "a.example" the rest is 28
  // bytes: zeros at 9 and 26, digest from 10 to 25, letter at 27.
  if (rest.size() < 20) return std::nullopt;
  std::size_t n = rest.size();
  char last = rest[n - 1];
  if (rest[n - 19] != kZero || rest[n - 2] != kZero || (last != 'c' && last != 'd'))
    return std::nullopt;
  sv domain = rest.substr(0, n - 19);
  if (!detail::is_valid_utf8(domain)) return std::nullopt;
  DmarcObsKey out{std::string(domain), {}, last == 'c'};
  for (std::size_t i = 0; i < 16; ++i) out.digest[i] = static_cast<std::uint8_t>(rest[n - 18 + i]);
  return out;
}

std::string Keyspace::dmarc_report_sent(sv d, u64 day) { return join({"dmarcsent", d, be64(day)}); }
std::string Keyspace::hyg_rep(sv sender_domain) { return join({"hyg", "rep", sender_domain}); }
std::string Keyspace::hyg_grey(Raw16 digest) { return join({"hyg", "grey", raw(digest)}); }
std::string Keyspace::download_link(Raw32 id) { return join({"dl", raw(id)}); }

}  // namespace mirvak::store
