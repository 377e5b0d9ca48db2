// Keyspace: the one set of key builders and parsers for every record kept in
// the kv store.
//
// Layout: segments joined by one 0x00 byte; text as raw UTF-8 with no length
// and no escaping; unsigned numbers as 8-byte big-endian (4-byte for chunk,
// version and index segments), so byte order is numeric order; fixed-size
// identifiers (32-byte blob ids, token and link hashes; 16-byte digests) as
// raw bytes. A few families differ and say so below (cell-map keys have no
// 0x00; meter days and send-rate windows are zero-padded decimal text). The
// layout is a persisted format shared by every program: every byte is fixed.
//
// Builders are pure and cannot fail. A prefix builder (name ending _prefix)
// returns the family's key up to and including the 0x00 after its last fixed
// segment, so [prefix, prefix_end(prefix)) holds exactly that family's
// records of that parent.
//
// Zero bytes in text segments. Text segments are not escaped, so a text that
// contains 0x00 would build a key that parses back differently. Builders do
// not check (they stay cheap and infallible); instead every operation that
// builds keys from outside input (client tokens, names, identifiers that a
// request carries) validates its texts first with check_key_text /
// check_key_texts, which refuse such input with StoreError::Invalid. Texts
// that come from our own records (tenant and account ids, stored mailbox
// names) were validated when they were first written.
//
// Parsers never fail: a key of any other form gives std::nullopt.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "store/error.hpp"

namespace mirvak::store {

// Fixed-size binary identifiers as they appear in keys.
using Raw32 = std::span<const std::uint8_t, 32>;
using Raw16 = std::span<const std::uint8_t, 16>;

// Refuses a key text segment that contains a 0x00 byte:
// Invalid "<what> must not contain a zero byte".
std::expected<void, StoreError> check_key_text(std::string_view what, std::string_view text);
// The same for several (name, text) pairs; the first offending one is named.
std::expected<void, StoreError> check_key_texts(
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

// The bytes of a full-text posting block's id (Keyspace::fts_block).
inline constexpr std::size_t kFtsBlockIdBytes = 16;

// The decoded form of a thread member key's suffix.
struct ThreadMemberKey {
  std::int64_t member_time;
  std::uint64_t uid;
  std::string mailbox;
  friend bool operator==(const ThreadMemberKey&, const ThreadMemberKey&) = default;
};

struct MailboxKeyParts {
  std::string tenant;
  std::string account;
  std::string mailbox;
  friend bool operator==(const MailboxKeyParts&, const MailboxKeyParts&) = default;
};

struct AlarmDueKey {
  std::string tenant;
  std::string account;
  std::string collection;
  std::int64_t due;
  std::string object;
  friend bool operator==(const AlarmDueKey&, const AlarmDueKey&) = default;
};

struct DmarcObsKey {
  std::string domain;
  std::array<std::uint8_t, 16> digest;
  bool count;
  friend bool operator==(const DmarcObsKey&, const DmarcObsKey&) = default;
};

struct Keyspace {
  Keyspace() = delete;

  using sv = std::string_view;
  using u64 = std::uint64_t;
  using u32 = std::uint32_t;
  using i64 = std::int64_t;

  // Exclusive end of the range of every key that begins with `key`: trailing
  // 0xFF bytes dropped, the last other byte incremented; the single byte 0xFF
  // for an empty key or one of 0xFF bytes only.
  static std::string prefix_end(sv key);

  // ---- Base keys --------------------------------------------------------
  static std::string tenant_root(sv tenant);                              // "t" 00 tenant
  static std::string account(sv tenant, sv account);                     // T 00 "acct" 00 account
  static std::string mailbox(sv tenant, sv account, sv mailbox);         // A 00 "mbox" 00 mailbox
  static std::string dav_collection(sv tenant, sv account, sv kind, sv collection);  // A 00 kind 00 c

  // ---- Below the tenant key ---------------------------------------------
  static std::string domain(sv tenant, sv domain);
  static std::string dns_zone(sv tenant, sv zone);
  static std::string dns_rrset(sv tenant, sv zone, sv name, sv type);
  static std::string dns_rrset_prefix(sv tenant, sv zone);
  static std::string dns_key(sv tenant, sv zone);
  static std::string dkim_key(sv tenant, sv domain);
  static std::string dns_audit(sv tenant, sv zone, u64 time, u32 index);
  static std::string dns_audit_prefix(sv tenant, sv zone);
  static std::string spam_token(sv tenant, sv token);
  static std::string spam_token_prefix(sv tenant);
  static std::string spam_corpus(sv tenant);
  static std::string spam_generation(sv tenant);
  static std::string spam_overlay_account(sv tenant, sv account);
  static std::string spam_overlay_accounts_prefix(sv tenant);
  static std::string meter(sv tenant, sv counter, u64 day);              // ... dec10(day)
  static std::string meter_stock(sv tenant, u64 day);
  static std::string usage_period(sv tenant, sv period);
  static std::string dmarc_domain_prefix(sv tenant, sv domain);

  // ---- Below the account key --------------------------------------------
  static std::string state(sv tenant, sv account, sv type_name);
  static std::string quota(sv tenant, sv account);
  static std::string email_change(sv tenant, sv account, u64 sequence, std::uint8_t ordinal);
  static std::string email_change_prefix(sv tenant, sv account);
  // Client append tokens (0x21..0x7E) and, in the same family, internal
  // idempotency markers (0x01, 16 hex digits of the creation time, 32
  // random hex digits) that let a rerun after an unknown commit result
  // recognise its own commit: appends, deliveries, copies and purges (value:
  // mailbox 00 be64 uid), alarm claims and upload marks (value: 00 then be64
  // 0, no message). Cleared by later writes of the same account; left-over
  // old ones are swept by them.
  static std::string append_token(sv tenant, sv account, sv token);
  // The next UID a cleared (deleted or renamed-away) mailbox had reached:
  // account key 00 "uidgone" 00 mailbox, be64. It lies outside the mailbox's
  // own records, so the mailbox is gone, yet a mailbox of the same name
  // created later continues from it (UIDs never repeat in a mailbox).
  static std::string retired_uid_counter(sv tenant, sv account, sv mailbox);
  // The expunge history a cleared mailbox had: account key 00 "gonelog" 00
  // mailbox 00 be64 modseq -> be64 uid, as the mailbox's own expunge log.
  // Kept outside the mailbox, so that a client that cached UIDs of a deleted
  // and re-created mailbox still learns they vanished.
  static std::string retired_expunge_log(sv tenant, sv account, sv mailbox, u64 modseq);
  static std::string retired_expunge_log_prefix(sv tenant, sv account, sv mailbox);
  static std::string thread_member(sv tenant, sv account, sv thread, i64 member_time, u64 uid,
                                   sv mailbox);
  static std::string thread_member_prefix(sv tenant, sv account, sv thread);
  static std::string thread_alias(sv tenant, sv account, sv thread);
  static std::string thread_msgid(sv tenant, sv account, Raw16 digest);
  static std::string fts_forward(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string fts_posting(sv tenant, sv account, sv term, sv mailbox, u64 uid);
  // The posting keys of one message with many terms: the key of a term is
  // the first part, the term, then the second part.
  static std::pair<std::string, std::string> fts_posting_parts(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string fts_term_prefix(sv tenant, sv account, sv term);
  // A block of postings the background indexer wrote for one term and one
  // mailbox: fts_term_prefix, FF (no mailbox name starts with it: not UTF-8),
  // the mailbox, 00, the block id (kFtsBlockIdBytes: be64 of the block's
  // first UID, or of its last for a fold of segments, then 8 random bytes
  // that tell blocks of one such UID apart) ->
  // the block's UIDs ascending, each as an unsigned LEB128 varint of its
  // difference to the one before (the first: to 0).
  static std::string fts_block(sv tenant, sv account, sv term, sv mailbox, sv block);
  // The terms of one block (account key 00 "ftb" 00 mailbox 00 block id ->
  // terms joined by 00), so that a mailbox's removal finds its blocks.
  static std::string fts_block_terms(sv tenant, sv account, sv mailbox, sv block);
  static std::string fts_block_terms_prefix(sv tenant, sv account, sv mailbox);
  // The postings of one batch of one mailbox's messages, as the background
  // indexer wrote them, until a later batch folds the mailbox's segments
  // into blocks: account key 00 "ftg" 00 mailbox 00 segment id (as a block
  // id) -> the batch's terms ascending, each an unsigned LEB128 varint of
  // its length, the term, a varint of the length of its UIDs and its UIDs
  // encoded as a block's value. Searches read them beside the blocks.
  static std::string fts_segment(sv tenant, sv account, sv mailbox, sv segment);
  static std::string fts_segment_prefix(sv tenant, sv account);
  static std::string fts_segment_mailbox_prefix(sv tenant, sv account, sv mailbox);
  // A message whose postings the background indexer still owes: account
  // key 00 "ftq" 00 mailbox 00 be64 uid -> "". Written by the transaction
  // that stores the message, cleared by the one that writes its postings.
  static std::string fts_pending(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string fts_pending_prefix(sv tenant, sv account);
  static std::string fts_pending_mailbox_prefix(sv tenant, sv account, sv mailbox);
  static std::string spam_account_token(sv tenant, sv account, sv token);
  static std::string spam_account_token_prefix(sv tenant, sv account);
  static std::string spam_mark(sv tenant, sv account, sv message);
  static std::string shared_with(sv tenant, sv account, sv owner, sv mailbox);
  static std::string shared_with_prefix(sv tenant, sv account);
  static std::string account_mbox_prefix(sv tenant, sv account);
  // Two be64 numbers written next to each other after "undel" 00.
  static std::string undelete(sv tenant, sv account, u64 first, u64 second);
  static std::string undelete_prefix(sv tenant, sv account);
  static std::string upload(sv tenant, sv account, sv upload_id);
  static std::string upload_staged(sv tenant, sv account);
  static std::string email_submission(sv tenant, sv account, sv id);
  static std::string email_submission_prefix(sv tenant, sv account);
  // The submission change log: A 00 "subchg" 00 be64(state) -> the id of the
  // submission whose creation raised the "EmailSubmission" state to `state`.
  static std::string email_submission_change(sv tenant, sv account, u64 state);
  static std::string email_submission_change_prefix(sv tenant, sv account);
  // Last segment: the first 16 bytes of SHA-256 of the address with Unicode
  // white space trimmed from both ends and ASCII letters lower-cased.
  static std::string correspondent(sv tenant, sv account, sv address);
  static std::string correspondent_prefix(sv tenant, sv account);
  static std::string vacation_sent(sv tenant, sv account, sv sender);
  static std::string outbound_counter(sv tenant, sv account, sv counter, u64 window);  // dec16
  // A submission's remote copies already queued: A 00 "subq" 00 digest (the
  // raw 32-byte fingerprint of sender, recipients and message).
  static std::string submission_queued(sv tenant, sv account, sv digest);
  // The age index of those markers: "subqat" 00 be64(written) 00 marker key,
  // one row per write of a marker, so that old markers are found without
  // reading every account. `_end` is the end of the rows written at or
  // before `time`.
  static std::string submission_queued_at(u64 written, sv marker_key);
  static std::string submission_queued_at_prefix();
  static std::string submission_queued_at_end(u64 time);
  static std::string account_link(sv tenant, sv account, u64 created, Raw32 link_id);
  static std::string download_audit(sv tenant, sv account, Raw32 link_id, u64 time, u32 index);
  static std::string p11_keys(sv tenant, sv account);
  static std::string ai_config(sv tenant, sv account);
  static std::string dav_home(sv tenant, sv account, sv kind);  // A 00 kind "home"

  // ---- Below the mailbox key --------------------------------------------
  // Mailbox key 00 FF: the first key after every record of the mailbox.
  static std::string mailbox_scan_skip(sv tenant, sv account, sv mailbox);
  static std::string message(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string message_uid_prefix(sv tenant, sv account, sv mailbox);
  static std::string message_flags(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string message_flags_prefix(sv tenant, sv account, sv mailbox);
  static std::string message_modseq(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string message_thread(sv tenant, sv account, sv mailbox, u64 uid);
  // A message's summary record (store/records/summary.hpp): the bytes the
  // installed summarizer derived from its stored form, first byte the
  // summarizer's format version.
  static std::string message_summary(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string message_summary_prefix(sv tenant, sv account, sv mailbox);
  // Its compact record: the part of the summary that sorting and header
  // search read (Summarizer::compact), written and removed with it.
  static std::string message_compact(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string message_compact_prefix(sv tenant, sv account, sv mailbox);
  // Its texts record: the part of the summary that a FETCH of envelopes
  // and structures reads (Summarizer::texts), written and removed with it.
  static std::string message_texts(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string message_texts_prefix(sv tenant, sv account, sv mailbox);
  // A block of the mailbox's key column (store/records/key_column.hpp):
  // the sort numbers of its messages whose UIDs shifted right by
  // kKeyBlockShift give `block`, written and removed with the messages.
  static std::string message_keys(sv tenant, sv account, sv mailbox, u64 block);
  static std::string message_keys_prefix(sv tenant, sv account, sv mailbox);
  // Its sort texts record (Summarizer::sort_texts): the header texts a
  // sort on them compares, derived from the stored bytes when the message
  // is written, copied, moved and removed with its summary records.
  static std::string message_sort_texts(sv tenant, sv account, sv mailbox, u64 uid);
  static std::string message_sort_texts_prefix(sv tenant, sv account, sv mailbox);
  static std::string message_thread_prefix(sv tenant, sv account, sv mailbox);
  static std::string message_count(sv tenant, sv account, sv mailbox);
  static std::string uid_counter(sv tenant, sv account, sv mailbox);
  static std::string mailbox_meta(sv tenant, sv account, sv mailbox);
  static std::string expunge_log(sv tenant, sv account, sv mailbox, u64 modseq);
  static std::string expunge_log_prefix(sv tenant, sv account, sv mailbox);
  static std::string mailbox_acl(sv tenant, sv account, sv mailbox, sv principal);
  static std::string mailbox_acl_prefix(sv tenant, sv account, sv mailbox);

  // ---- Below the DAV collection key -------------------------------------
  static std::string dav_collection_prefix(sv tenant, sv account, sv kind);
  static std::string dav_object(sv tenant, sv account, sv kind, sv collection, sv name);
  static std::string dav_object_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_object_chunk(sv tenant, sv account, sv kind, sv collection, sv name,
                                      u32 chunk);
  static std::string dav_object_chunk_prefix(sv tenant, sv account, sv kind, sv collection,
                                             sv name);
  static std::string dav_object_data_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_change(sv tenant, sv account, sv kind, sv collection, u64 sequence);
  static std::string dav_change_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_count(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_synctoken(sv tenant, sv account, sv kind, sv collection);
  // The collection's life: a random value written when the collection is
  // made, so its sync tokens tell it apart from an earlier collection of
  // the same name. Collections made before it existed have none.
  static std::string dav_incarnation(sv tenant, sv account, sv kind, sv collection);
  // The UID index of a collection: the first 16 bytes of SHA-256 of an
  // object's UID -> the object's name, and the object's name -> that digest.
  static std::string dav_uid(sv tenant, sv account, sv kind, sv collection, sv uid_digest);
  static std::string dav_object_uid(sv tenant, sv account, sv kind, sv collection, sv name);
  // The lookup of objects by UID (any number per UID): the hex digest of an
  // object's UID and its name -> "", the name -> that digest, and the mark
  // that every object of the collection is in it (set when the collection
  // is made, or once a lookup has filled it for a collection made before).
  static std::string dav_uid_holder(sv tenant, sv account, sv kind, sv collection, sv uid_hex, sv name);
  static std::string dav_uid_holder_prefix(sv tenant, sv account, sv kind, sv collection, sv uid_hex);
  static std::string dav_holder_uid(sv tenant, sv account, sv kind, sv collection, sv name);
  static std::string dav_uid_lookup_complete(sv tenant, sv account, sv kind, sv collection);
  // The time index of a calendar: each object that has a span (its first
  // occurrence's start to its last one's end, UTC seconds with the top bit
  // flipped so they sort as signed) under one of two families: a short
  // span by its start (-> its end), a long or open one by its end (-> its
  // start); the object's name -> its 16 bytes of start and end; and the
  // mark that every object of the collection is in it.
  static std::string dav_span_start(sv tenant, sv account, sv kind, sv collection, u64 start, sv name);
  static std::string dav_span_start_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_span_end(sv tenant, sv account, sv kind, sv collection, u64 end, sv name);
  static std::string dav_span_end_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_object_span(sv tenant, sv account, sv kind, sv collection, sv name);
  static std::string dav_span_complete(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_span_open(sv tenant, sv account, sv kind, sv collection, sv name);
  static std::string dav_span_class(sv tenant, sv account, sv kind, sv collection, char cls, u64 start, sv name);
  static std::string dav_span_class_prefix(sv tenant, sv account, sv kind, sv collection, char cls);
  static std::string dav_span_classes_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_span_open_prefix(sv tenant, sv account, sv kind, sv collection);

  // ---- Parsers of the tenant-rooted families ----------------------------
  // (tenant, account, mailbox) of a mailbox key or of any key below one.
  static std::optional<MailboxKeyParts> parse_mailbox_key(sv key);
  // (owner, mailbox) of a shared_with key, given its prefix's length.
  static std::optional<std::pair<std::string, std::string>> parse_shared_with(sv key,
                                                                             std::size_t prefix_len);
  static std::optional<ThreadMemberKey> parse_thread_member(sv key, std::size_t prefix_len);
  // (mailbox, uid) from the bytes of an fts_posting key after fts_term_prefix.
  static std::optional<std::pair<std::string, u64>> parse_fts_posting_suffix(sv suffix);
  // (mailbox, block id) from the bytes of an fts_block key after
  // fts_term_prefix (they start with FF).
  static std::optional<std::pair<std::string, std::string>> parse_fts_block_suffix(sv suffix);
  // (mailbox, segment id) of an fts_segment key, given fts_segment_prefix's
  // length.
  static std::optional<std::pair<std::string, std::string>> parse_fts_segment(sv key, std::size_t prefix_len);
  // (mailbox, uid) of an fts_pending key, given fts_pending_prefix's length.
  static std::optional<std::pair<std::string, u64>> parse_fts_pending(sv key, std::size_t prefix_len);

  // ---- Provisioning registry ("prov") -----------------------------------
  // "prov" 00: every key of the registry.
  static std::string prov_prefix();
  static std::string prov_tenant(sv tenant);
  static std::string prov_tenant_prefix();
  static std::string prov_tenant_name(sv name);
  static std::string prov_account(sv tenant, sv account);
  static std::string prov_account_prefix(sv tenant);
  static std::string prov_account_id(sv account);
  static std::string prov_addr(sv address);
  static std::string prov_addr_prefix();
  static std::string prov_cred(sv account);
  static std::string prov_session(sv account, sv session_id);
  static std::string prov_session_prefix(sv account);
  static std::string app_password(sv account, sv password_id);
  static std::string app_password_prefix(sv account);
  static std::string prov_totp(sv account);
  static std::string prov_totp_recovery(sv account, sv code_id);
  static std::string prov_totp_recovery_prefix(sv account);
  static std::string prov_authfail(sv name);
  // What bounds the failure counters: a source network's count row
  // ("prov" 00 "authnet" 00 network), below which (after one more 00) its
  // counters are listed by the time of their last failure; the networks by
  // the time of their latest failure ("prov" 00 "authage" 00, then that
  // time and the network); the number of counters kept (little-endian); and
  // the networks an account logged in from lately.
  static std::string prov_authnet(sv network);
  static std::string prov_authage_prefix();
  static std::string prov_authtotal();
  static std::string prov_known_networks(sv account);
  static std::string prov_recovery(sv account);
  static std::string prov_token(Raw32 hash);
  // "prov" 00 "token", with no trailing 00.
  static std::string prov_token_prefix();
  static std::string prov_invite(Raw32 hash);
  static std::string prov_idem(sv key);
  static std::string prov_group(sv tenant, sv group);
  // A domain the tenant claimed and lost to another tenant's proof: written
  // by the move, so that what rests on the registry (remembered logins,
  // open sessions) is read again.
  static std::string prov_domain_lost(sv tenant, sv domain);
  static std::string prov_group_prefix(sv tenant);
  static std::string prov_sieve(sv account);
  static std::string prov_sieve_active(sv account);
  static std::string prov_sieve_script(sv account, sv script_name);
  static std::string prov_sieve_script_prefix(sv account);
  // Every account's delivery copy / every account's scripts ("prov" 00
  // "sieve" 00 / "prov" 00 "sievescript" 00).
  static std::string prov_sieve_all_prefix();
  static std::string prov_sieve_script_all_prefix();
  static std::string prov_delegation(sv delegation_id);
  static std::string prov_delegation_client(sv client, sv tenant);
  static std::string prov_delegation_client_prefix(sv client);
  static std::string prov_delegation_tenant(sv tenant, sv client);
  static std::string prov_delegation_tenant_prefix(sv tenant);
  static std::string prov_migration(sv account);
  static std::string prov_stats_accounts();

  // ---- Domain indexes ---------------------------------------------------
  static std::string domain_index(sv domain);
  static std::string domain_index_prefix();
  static std::string domain_by_id(sv domain_id);

  // ---- Admin bearer tokens ----------------------------------------------
  static std::string admin_token(Raw32 hash);
  static std::string admin_token_index(sv owner, u64 number, Raw32 hash);
  static std::string admin_token_index_prefix(sv owner);
  // The 32-byte hash at the end of an admin_token_index key.
  static std::optional<std::array<std::uint8_t, 32>> admin_token_index_hash(sv key);

  // ---- Jobs -------------------------------------------------------------
  static std::string job(sv job_id);
  static std::string job_prefix();
  static std::string job_payload(sv job_id, u32 chunk);
  static std::string job_payload_prefix(sv job_id);
  static std::string job_ready(u64 ready_time, sv job_id);
  static std::string job_ready_prefix();
  static std::string job_by_subject(sv kind, sv subject, u64 number, sv job_id);
  static std::string job_subject_prefix(sv kind, sv subject);

  // ---- Plan catalogue ---------------------------------------------------
  static std::string plan(sv plan_id);
  static std::string plan_prefix();
  static std::string plan_version(sv plan_id, u32 version);
  static std::string plan_version_prefix(sv plan_id);
  static std::string plan_assignment(sv tenant, u64 number);
  static std::string plan_assignment_prefix(sv tenant);
  static std::string plan_subscriber(sv plan_id, sv tenant);
  static std::string plan_subscriber_prefix(sv plan_id);

  // ---- Webhooks, settings, operations status ----------------------------
  static std::string webhook_endpoint(sv endpoint_id);
  static std::string webhook_endpoint_prefix();
  static std::string webhook_delivery(u64 due_time, sv delivery_id);
  static std::string webhook_delivery_prefix();
  static std::string platform_settings();
  static std::string ops_blocklist_status();  // one segment, no 00
  // "ops" 00 "summaryfill": how far the summary backfill has come (a format
  // version byte, then the next key to look at).
  static std::string summary_backfill();
  // "ops" 00 "ftsfill": how far the full-text backfill has come (the
  // analysis version byte, "m" when it indexes messages without a forward
  // entry or "a" when it indexes every message, then the next key to look at).
  static std::string fts_backfill();
  // "ops" 00 "keysfill": how far the key column backfill has come (a format
  // version byte, then the next key to look at).
  static std::string key_column_backfill();
  // "ops" 00 "sortfill": how far the sort texts backfill has come (the
  // records' format byte, then the next key to look at).
  static std::string sort_texts_backfill();
  // "ops" 00 "ftq" 00 tenant 00 account -> "": the account may hold
  // fts_pending markers (written with every one, cleared by the indexer
  // once it finds none), so that a start-up finds what is owed.
  static std::string fts_pending_account(sv tenant, sv account);
  static std::string fts_pending_account_prefix();
  // (tenant, account) of an fts_pending_account key.
  static std::optional<std::pair<std::string, std::string>> parse_fts_pending_account(sv key);

  // ---- Outbound queue and delivery audit --------------------------------
  static std::string queue_entry(u64 due_time, sv entry_id);
  static std::string queue_prefix();
  // "q" 00 "out" 00 be64(time + 1, saturating).
  static std::string queue_due_end(u64 time);
  static std::string queue_inflight(sv entry_id);
  static std::string queue_inflight_prefix();
  static std::string queue_paused();
  static std::string dsn_due(sv entry_id);
  static std::string dsn_due_prefix();
  static std::string audit(sv accept_id);
  // "tracealias" 00 alias: the ledger and queue ids behind an id an
  // operator holds (the reply id an SMTP client was given, a Message-ID),
  // one per line.
  static std::string trace_alias(sv alias);

  // ---- Blobs and uploads ------------------------------------------------
  static std::string blob(Raw32 blob_id);
  static std::string blob_data(Raw32 blob_id);
  static std::string blob_gc(u64 due_time, Raw32 blob_id);
  static std::string blob_gc_prefix();
  static std::string blob_gc_due_end(u64 time);
  // The due time of a blob's latest collection queue entry: "blobgclast" 00
  // id, 8 bytes big-endian. Only the queue entry with this due time may
  // delete the object (an earlier entry of a body stored and released
  // again stands aside for the later one).
  static std::string blob_gc_latest(Raw32 blob_id);
  // The deletion in progress of a blob's object: "blobdel" 00 id.
  static std::string blob_deleting(Raw32 blob_id);
  // The deletion epoch of the ids sharing the first two bytes of blob_id:
  // "blobepoch" 00 those two bytes.
  static std::string blob_epoch(Raw32 blob_id);
  // Present while a holder that stored the body in the object store holds
  // it: "blobobj" 00 id.
  static std::string blob_object(Raw32 blob_id);
  // How many of a blob's references (Keyspace::blob) outbound queue entries
  // and their pending notifications hold: "qblob" 00 id, an 8-byte
  // little-endian counter.
  static std::string queue_blob_hold(Raw32 blob_id);
  static std::string upload_due(u64 due_time, sv tenant, sv account, sv upload_id);
  static std::string upload_due_prefix();
  // Exclusive end of the due entries at or before `time`.
  static std::string upload_due_end(u64 time);
  struct UploadDueKey {
    u64 due = 0;
    std::string tenant;
    std::string account;
    std::string upload_id;
  };
  // The parts of an upload due entry's key; none for any other key.
  static std::optional<UploadDueKey> parse_upload_due(sv key);

  // ---- Cells and write-fence pauses (word "/" identifier, no 00) --------
  static std::string cell_record(sv cell_id);
  static std::string cell_record_prefix();
  static std::string cell_binding(sv tenant);
  static std::string cell_binding_prefix();
  static std::string cell_domain(sv domain);
  static std::string cell_domain_prefix();
  static std::string cell_digest(sv cell_id);
  static std::string cell_digest_prefix();
  static std::string domain_pause(sv domain);
  static std::string domain_pause_prefix();
  static std::string cell_map_sync();
  // The operator trail of the cell map: "cellaudit/" then the time in
  // microseconds as 20 decimal digits (so keys sort by time), "/" and a
  // random id.
  static std::string cell_audit(u64 time_us, sv id);
  static std::string cell_audit_prefix();

  // ---- Calendar alarms --------------------------------------------------
  static std::string alarm_at(sv tenant, sv account, sv collection, sv object);
  // A negative due time is written as 0.
  static std::string alarm_due(i64 due, sv tenant, sv account, sv collection, sv object);
  static std::string alarm_due_prefix();
  // "alarmdue" 00 be64(1 if time <= 0, else time + 1).
  static std::string alarm_due_end(i64 time);
  static std::optional<AlarmDueKey> parse_alarm_due(sv key);

  // ---- DMARC, hygiene and file links ------------------------------------
  static std::string dmarc_obs(u64 day, sv domain, Raw16 digest, bool count);
  static std::string dmarc_obs_day_prefix(u64 day);
  static std::optional<DmarcObsKey> parse_dmarc_obs_key(sv key, u64 day);
  static std::string dmarc_report_sent(sv domain, u64 day);
  static std::string hyg_rep(sv sender_domain);
  static std::string hyg_grey(Raw16 tuple_digest);
  static std::string download_link(Raw32 link_id);
};

// Decimal text of n left-padded with "0" to at least `width` characters.
std::string decimal_padded(std::uint64_t n, std::size_t width);

// The correspondent normalisation of an address: Unicode white space trimmed
// from both ends, ASCII letters A-Z lower-cased, every other byte unchanged.
std::string normalize_correspondent(std::string_view address);

}  // namespace mirvak::store
