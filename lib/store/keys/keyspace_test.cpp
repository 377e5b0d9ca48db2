/*
 * Pins the exact bytes of the store's keys and checks the scan bounds, sort order and parsers that
 * depend on them. Three tables pair a built key with its expected form in a small readable
 * notation, which a helper turns into raw bytes before the two are compared in hex. The later
 * tests compare keys with one another, or feed built and hand-made broken keys to the parsers and
 * expect the parts back or no result. Stored data is found by these bytes, so a failing row means
 * that existing entries would no longer be reached under the new key. The constants at the top are
 * shared by the tests and build on one another in order.
 */
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string>

#include "core/bytes.hpp"
#include "core/crypto.hpp"

namespace mirvak::store {
namespace {

using K = Keyspace;

// Expected keys are written in the notation of the key tables: 'text' is the
// bytes of the text, a run of hex digits is those bytes (00, 0000000000000007).
std::string bytes(std::string_view notation) {
  // Reads the notation from left to right, with i at the start of the next token. "'t' 00 'T1'"
  // gives the four bytes 74 00 54 31.
  std::string out;
  std::size_t i = 0;
  while (i < notation.size()) {
    char c = notation[i];
    // Spaces only part the tokens and add no byte; a space inside quotes is copied by the next
    // branch.
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      // There is no escape for a quote, so a quoted text cannot contain one. Zero bytes and bytes
      // outside plain text are written as hex runs instead.
      std::size_t end = notation.find('\'', i + 1);
      // A typo in a table throws, which gtest reports as a failure of the running test, instead of
      // being compared as a shorter key.
      if (end == std::string_view::npos) throw std::invalid_argument("unclosed quote");
      out.append(notation.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      // A hex run reaches to the next space or the end, so a quoted text after it needs a space
      // between, as in "FF 'INBOX'".
      std::size_t end = notation.find(' ', i);
      if (end == std::string_view::npos) end = notation.size();
      // The tables mix upper and lower case digits (7FFF... and ...2a), so the decoder has to take
      // both.
      auto raw = core::hex_decode(notation.substr(i, end - i));
      if (!raw) throw std::invalid_argument("bad hex run");
      out += *raw;
      // Leaves i on the space, which the next round skips, or at the end, which stops the loop.
      i = end;
    }
  }
  return out;
}

// The array is indeterminate until fill() writes it. With one repeated byte the expected hex is a
// plain repeat that hexrun can produce.
std::array<std::uint8_t, 32> id32(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  return a;
}
// The 16-byte counterpart of id32, for the families whose key holds a shorter binary id.
std::array<std::uint8_t, 16> id16(std::uint8_t fill) {
  std::array<std::uint8_t, 16> a;
  a.fill(fill);
  return a;
}
// Returns hex digits for use inside the notation, not raw bytes: hexrun(0x07, 16) is "07" sixteen
// times, 32 characters that bytes() turns back into 16 bytes.
std::string hexrun(std::uint8_t fill, std::size_t n) {
  return core::hex_encode(std::string(n, static_cast<char>(fill)));
}

// H32 and H16 go into the builders, X32 and X16 into the expected notation. Their fill bytes and
// lengths must be changed together, or each row that uses them fails.
const auto H32 = id32(0xAB);
const auto H16 = id16(0xCD);
const std::string X32 = hexrun(0xAB, 32);
const std::string X16 = hexrun(0xCD, 16);

// Base keys in notation.
const std::string kTenantKey = "'t' 00 'T1'";
// Each of these strings is built from one defined above it. Objects in one source file are
// initialised in the order of their definitions, so moving one above its base would read a string
// that is not yet constructed.
const std::string kAccountKey = kTenantKey + " 00 'acct' 00 'A1'";
const std::string kMailboxKey = kAccountKey + " 00 'mbox' 00 'INBOX'";
const std::string kCalendarKey = kAccountKey + " 00 'cal' 00 'C1'";

// One table row. key already holds the raw bytes a builder returned, while expected stays in
// notation until the loop converts it, so the two must not be compared directly.
struct Case {
  // Printed when the row fails. Rows that call the same builder twice add a word, such as "meter
  // eleven digits", to tell them apart.
  const char* name;
  std::string key;
  std::string expected;  // notation
};

// Covers the keys that start with the tenant key. They are written as base plus tail, so the base
// layouts are spelled out once. The prefixes in this table end in 00, which keeps a scan for the
// term 'word' from also taking in 'words'.
TEST(Keyspace, EveryFamilyBuildsTheTableBytes) {
  // The number 7 as a 64-bit big-endian value, eight bytes with the lowest byte last.
  const std::string seven = "0000000000000007";
  // Numbers take several forms here: eight or four big-endian bytes, one byte for the ordinal of
  // email_change, or decimal text padded with zeros. The padding is a minimum: 20000 becomes
  // '0000020000', while 12345678901 keeps its eleven digits. In thread_member the time has its
  // sign bit flipped, so -1 (FFFFFFFFFFFFFFFF) is stored as 7FFFFFFFFFFFFFFF. Time and uid are of
  // fixed width there, so no 00 stands between them or before the mailbox.
  const Case cases[] = {
      // Base keys.
      {"tenant_root", K::tenant_root("T1"), kTenantKey},
      {"account", K::account("T1", "A1"), kAccountKey},
      {"mailbox", K::mailbox("T1", "A1", "INBOX"), kMailboxKey},
      {"dav_collection", K::dav_collection("T1", "A1", "cal", "C1"), kCalendarKey},
      // Below the tenant key.
      {"domain", K::domain("T1", "ex.org"), kTenantKey + " 00 'dom' 00 'ex.org'"},
      {"dns_zone", K::dns_zone("T1", "ex.org"), kTenantKey + " 00 'dns' 00 'zone' 00 'ex.org'"},
      {"dns_rrset", K::dns_rrset("T1", "ex.org", "www", "A"),
       kTenantKey + " 00 'dns' 00 'rr' 00 'ex.org' 00 'www' 00 'A'"},
      {"dns_rrset_prefix", K::dns_rrset_prefix("T1", "ex.org"), kTenantKey + " 00 'dns' 00 'rr' 00 'ex.org' 00"},
      {"dns_key", K::dns_key("T1", "ex.org"), kTenantKey + " 00 'dns' 00 'key' 00 'ex.org'"},
      {"dkim_key", K::dkim_key("T1", "ex.org"), kTenantKey + " 00 'dns' 00 'dkim' 00 'ex.org'"},
      {"dns_audit", K::dns_audit("T1", "z", 7, 2),
       kTenantKey + " 00 'dns' 00 'audit' 00 'z' 00 " + seven + " 00 00000002"},
      {"dns_audit_prefix", K::dns_audit_prefix("T1", "z"), kTenantKey + " 00 'dns' 00 'audit' 00 'z' 00"},
      {"spam_token", K::spam_token("T1", "w"), kTenantKey + " 00 'spam' 00 'tok' 00 'w'"},
      {"spam_token_prefix", K::spam_token_prefix("T1"), kTenantKey + " 00 'spam' 00 'tok' 00"},
      {"spam_corpus", K::spam_corpus("T1"), kTenantKey + " 00 'spam' 00 'meta' 00 'msgs'"},
      {"spam_generation", K::spam_generation("T1"), kTenantKey + " 00 'spam' 00 'meta' 00 'gen'"},
      {"spam_overlay_account", K::spam_overlay_account("T1", "A1"), kTenantKey + " 00 'spam' 00 'accts' 00 'A1'"},
      {"spam_overlay_accounts_prefix", K::spam_overlay_accounts_prefix("T1"), kTenantKey + " 00 'spam' 00 'accts' 00"},
      {"meter", K::meter("T1", "msgs_in", 20000), kTenantKey + " 00 'meter' 00 'msgs_in' 00 '0000020000'"},
      {"meter eleven digits", K::meter("T1", "bytes_in", 12345678901ULL),
       kTenantKey + " 00 'meter' 00 'bytes_in' 00 '12345678901'"},
      {"meter_stock", K::meter_stock("T1", 5), kTenantKey + " 00 'meterstock' 00 '0000000005'"},
      {"usage_period", K::usage_period("T1", "2024-02"), kTenantKey + " 00 'usage' 00 '2024-02'"},
      {"dmarc_domain_prefix", K::dmarc_domain_prefix("T1", "ex.org"), kTenantKey + " 00 'dmarc' 00 'ex.org' 00"},
      // Below the account key.
      {"state", K::state("T1", "A1", "Email"), kAccountKey + " 00 'state' 00 'Email'"},
      {"quota", K::quota("T1", "A1"), kAccountKey + " 00 'quota'"},
      {"email_change", K::email_change("T1", "A1", 7, 1), kAccountKey + " 00 'chg' 00 " + seven + " 01"},
      {"email_change_prefix", K::email_change_prefix("T1", "A1"), kAccountKey + " 00 'chg' 00"},
      {"append_token", K::append_token("T1", "A1", "tok"), kAccountKey + " 00 'apptok' 00 'tok'"},
      {"retired_uid_counter", K::retired_uid_counter("T1", "A1", "INBOX"), kAccountKey + " 00 'uidgone' 00 'INBOX'"},
      {"retired_expunge_log", K::retired_expunge_log("T1", "A1", "INBOX", 7),
       kAccountKey + " 00 'gonelog' 00 'INBOX' 00 " + seven},
      {"retired_expunge_log_prefix", K::retired_expunge_log_prefix("T1", "A1", "INBOX"),
       kAccountKey + " 00 'gonelog' 00 'INBOX' 00"},
      {"thread_member", K::thread_member("T1", "A1", "th", -1, 7, "INBOX"),
       kAccountKey + " 00 'thr' 00 'th' 00 7FFFFFFFFFFFFFFF " + seven + " 'INBOX'"},
      {"thread_member_prefix", K::thread_member_prefix("T1", "A1", "th"), kAccountKey + " 00 'thr' 00 'th' 00"},
      {"thread_alias", K::thread_alias("T1", "A1", "th"), kAccountKey + " 00 'thrgone' 00 'th'"},
      {"thread_msgid", K::thread_msgid("T1", "A1", H16), kAccountKey + " 00 'midx' 00 " + X16},
      {"fts_forward", K::fts_forward("T1", "A1", "INBOX", 7), kAccountKey + " 00 'ftf' 00 'INBOX' 00 " + seven},
      {"fts_posting", K::fts_posting("T1", "A1", "word", "INBOX", 7),
       kAccountKey + " 00 'fti' 00 'word' 00 'INBOX' 00 " + seven},
      {"fts_term_prefix", K::fts_term_prefix("T1", "A1", "word"), kAccountKey + " 00 'fti' 00 'word' 00"},
      {"fts_block", K::fts_block("T1", "A1", "word", "INBOX", std::string(16, '\x07')),
       kAccountKey + " 00 'fti' 00 'word' 00 FF 'INBOX' 00 " + hexrun(0x07, 16)},
      {"fts_block_terms", K::fts_block_terms("T1", "A1", "INBOX", std::string(16, '\x07')),
       kAccountKey + " 00 'ftb' 00 'INBOX' 00 " + hexrun(0x07, 16)},
      {"fts_block_terms_prefix", K::fts_block_terms_prefix("T1", "A1", "INBOX"),
       kAccountKey + " 00 'ftb' 00 'INBOX' 00"},
      {"fts_segment", K::fts_segment("T1", "A1", "INBOX", std::string(16, '\x07')),
       kAccountKey + " 00 'ftg' 00 'INBOX' 00 " + hexrun(0x07, 16)},
      {"fts_segment_prefix", K::fts_segment_prefix("T1", "A1"), kAccountKey + " 00 'ftg' 00"},
      {"fts_segment_mailbox_prefix", K::fts_segment_mailbox_prefix("T1", "A1", "INBOX"),
       kAccountKey + " 00 'ftg' 00 'INBOX' 00"},
      {"fts_pending", K::fts_pending("T1", "A1", "INBOX", 7), kAccountKey + " 00 'ftq' 00 'INBOX' 00 " + seven},
      {"fts_pending_prefix", K::fts_pending_prefix("T1", "A1"), kAccountKey + " 00 'ftq' 00"},
      {"fts_pending_mailbox_prefix", K::fts_pending_mailbox_prefix("T1", "A1", "INBOX"),
       kAccountKey + " 00 'ftq' 00 'INBOX' 00"},
      {"spam_account_token", K::spam_account_token("T1", "A1", "w"), kAccountKey + " 00 'spam' 00 'tok' 00 'w'"},
      {"spam_account_token_prefix", K::spam_account_token_prefix("T1", "A1"), kAccountKey + " 00 'spam' 00 'tok' 00"},
      {"spam_mark", K::spam_mark("T1", "A1", "m1"), kAccountKey + " 00 'spam' 00 'mark' 00 'm1'"},
      {"shared_with", K::shared_with("T1", "A1", "O1", "Work"), kAccountKey + " 00 'shared' 00 'O1' 00 'Work'"},
      {"shared_with_prefix", K::shared_with_prefix("T1", "A1"), kAccountKey + " 00 'shared' 00"},
      {"account_mbox_prefix", K::account_mbox_prefix("T1", "A1"), kAccountKey + " 00 'mbox' 00"},
      {"undelete", K::undelete("T1", "A1", 5, 42), kAccountKey + " 00 'undel' 00 0000000000000005 000000000000002a"},
      {"undelete_prefix", K::undelete_prefix("T1", "A1"), kAccountKey + " 00 'undel' 00"},
      {"upload", K::upload("T1", "A1", "u1"), kAccountKey + " 00 'upl' 00 'u1'"},
      {"upload_staged", K::upload_staged("T1", "A1"), kAccountKey + " 00 'uplstaged'"},
      {"email_submission", K::email_submission("T1", "A1", "s1"), kAccountKey + " 00 'sub' 00 's1'"},
      {"email_submission_prefix", K::email_submission_prefix("T1", "A1"), kAccountKey + " 00 'sub' 00"},
      {"email_submission_change", K::email_submission_change("T1", "A1", 7), kAccountKey + " 00 'subchg' 00 " + seven},
      {"email_submission_change_prefix", K::email_submission_change_prefix("T1", "A1"),
       kAccountKey + " 00 'subchg' 00"},
      {"submission_queued", K::submission_queued("T1", "A1", "dg"), kAccountKey + " 00 'subq' 00 'dg'"},
      {"correspondent", K::correspondent("T1", "A1", "Bob@Ex.org"),
       kAccountKey + " 00 'corr' 00 " + core::hex_encode(core::sha256("bob@ex.org").substr(0, 16))},
      {"correspondent_prefix", K::correspondent_prefix("T1", "A1"), kAccountKey + " 00 'corr' 00"},
      {"vacation_sent", K::vacation_sent("T1", "A1", "b@x"), kAccountKey + " 00 'vac' 00 'b@x'"},
      {"outbound_counter", K::outbound_counter("T1", "A1", "msgs", 42),
       kAccountKey + " 00 'outb' 00 'msgs' 00 '0000000000000042'"},
      {"account_link", K::account_link("T1", "A1", 7, H32), kAccountKey + " 00 'dl' 00 " + seven + " 00 " + X32},
      {"download_audit", K::download_audit("T1", "A1", H32, 7, 3),
       kAccountKey + " 00 'dlaud' 00 " + X32 + " 00 " + seven + " 00 00000003"},
      {"p11_keys", K::p11_keys("T1", "A1"), kAccountKey + " 00 'p11'"},
      {"ai_config", K::ai_config("T1", "A1"), kAccountKey + " 00 'ai'"},
      {"dav_home", K::dav_home("T1", "A1", "cal"), kAccountKey + " 00 'calhome'"},
      {"dav_home abook", K::dav_home("T1", "A1", "abook"), kAccountKey + " 00 'abookhome'"},
      // Below the mailbox key.
      {"mailbox_scan_skip", K::mailbox_scan_skip("T1", "A1", "INBOX"), kMailboxKey + " 00 FF"},
      {"message", K::message("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'uid' 00 " + seven},
      {"message_uid_prefix", K::message_uid_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'uid' 00"},
      {"message_flags", K::message_flags("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'flags' 00 " + seven},
      {"message_flags_prefix", K::message_flags_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'flags' 00"},
      {"message_modseq", K::message_modseq("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'modseq' 00 " + seven},
      {"message_thread", K::message_thread("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'thread' 00 " + seven},
      {"message_thread_prefix", K::message_thread_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'thread' 00"},
      {"message_summary", K::message_summary("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'summary' 00 " + seven},
      {"message_summary_prefix", K::message_summary_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'summary' 00"},
      {"message_compact", K::message_compact("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'csum' 00 " + seven},
      {"message_compact_prefix", K::message_compact_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'csum' 00"},
      {"message_texts", K::message_texts("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'ftxt' 00 " + seven},
      {"message_texts_prefix", K::message_texts_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'ftxt' 00"},
      {"message_count", K::message_count("T1", "A1", "INBOX"), kMailboxKey + " 00 'count'"},
      {"uid_counter", K::uid_counter("T1", "A1", "INBOX"), kMailboxKey + " 00 'uidnext'"},
      {"mailbox_meta", K::mailbox_meta("T1", "A1", "INBOX"), kMailboxKey + " 00 'meta'"},
      {"expunge_log", K::expunge_log("T1", "A1", "INBOX", 7), kMailboxKey + " 00 'gone' 00 " + seven},
      {"expunge_log_prefix", K::expunge_log_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'gone' 00"},
      {"mailbox_acl", K::mailbox_acl("T1", "A1", "INBOX", "bob"), kMailboxKey + " 00 'acl' 00 'bob'"},
      {"mailbox_acl_prefix", K::mailbox_acl_prefix("T1", "A1", "INBOX"), kMailboxKey + " 00 'acl' 00"},
      // Below the DAV collection key.
      {"dav_collection_prefix", K::dav_collection_prefix("T1", "A1", "cal"), kAccountKey + " 00 'cal' 00"},
      {"dav_object", K::dav_object("T1", "A1", "cal", "C1", "e.ics"), kCalendarKey + " 00 'obj' 00 'e.ics'"},
      {"dav_object_prefix", K::dav_object_prefix("T1", "A1", "cal", "C1"), kCalendarKey + " 00 'obj' 00"},
      {"dav_object_chunk", K::dav_object_chunk("T1", "A1", "cal", "C1", "e.ics", 3),
       kCalendarKey + " 00 'objdata' 00 'e.ics' 00 00000003"},
      {"dav_object_chunk_prefix", K::dav_object_chunk_prefix("T1", "A1", "cal", "C1", "e.ics"),
       kCalendarKey + " 00 'objdata' 00 'e.ics' 00"},
      {"dav_object_data_prefix", K::dav_object_data_prefix("T1", "A1", "cal", "C1"), kCalendarKey + " 00 'objdata' 00"},
      {"dav_change", K::dav_change("T1", "A1", "cal", "C1", 7), kCalendarKey + " 00 'changes' 00 " + seven},
      {"dav_change_prefix", K::dav_change_prefix("T1", "A1", "cal", "C1"), kCalendarKey + " 00 'changes' 00"},
      {"dav_count", K::dav_count("T1", "A1", "cal", "C1"), kCalendarKey + " 00 'count'"},
      {"dav_synctoken", K::dav_synctoken("T1", "A1", "cal", "C1"), kCalendarKey + " 00 'synctoken'"},
      {"dav_incarnation", K::dav_incarnation("T1", "A1", "cal", "C1"), kCalendarKey + " 00 'incarnation'"},
      {"dav_uid", K::dav_uid("T1", "A1", "cal", "C1", "U"), kCalendarKey + " 00 'uid' 00 'U'"},
      {"dav_object_uid", K::dav_object_uid("T1", "A1", "cal", "C1", "o"), kCalendarKey + " 00 'objuid' 00 'o'"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all the rows that a layout
  // change has broken.
  for (const auto& c : cases) {
    // Both sides are turned into hex because the keys contain 00 and FF bytes, which would be hard
    // to read in a failure message.
    EXPECT_EQ(core::hex_encode(c.key), core::hex_encode(bytes(c.expected))) << c.name;
  }
}

// These keys start with a tag of their own instead of the tenant key, and a tenant or account id,
// where there is one, comes later as an ordinary part. That lets one scan cross tenants, for
// instance over the jobs that are ready.
TEST(Keyspace, RegistryAndAdministrationFamilies) {
  const std::string seven = "0000000000000007";
  // Two rows break the usual pattern. prov_token_prefix has no closing 00, unlike the other
  // prefixes in this table, and ops_blocklist_status is one text with a slash and no separator
  // byte. submission_queued_at_end(6) holds 7: it is an exclusive bound, so a scan up to it takes
  // in entries with time 6 and stops before those with time 7.
  const Case cases[] = {
      {"prov_tenant", K::prov_tenant("T1"), "'prov' 00 'tenant' 00 'T1'"},
      {"prov_tenant_prefix", K::prov_tenant_prefix(), "'prov' 00 'tenant' 00"},
      {"prov_tenant_name", K::prov_tenant_name("Acme"), "'prov' 00 'tenantname' 00 'Acme'"},
      {"prov_account", K::prov_account("T1", "A1"), "'prov' 00 'acct' 00 'T1' 00 'A1'"},
      {"prov_account_prefix", K::prov_account_prefix("T1"), "'prov' 00 'acct' 00 'T1' 00"},
      {"prov_account_id", K::prov_account_id("A1"), "'prov' 00 'acctid' 00 'A1'"},
      {"prov_addr", K::prov_addr("a@x"), "'prov' 00 'addr' 00 'a@x'"},
      {"prov_addr_prefix", K::prov_addr_prefix(), "'prov' 00 'addr' 00"},
      {"prov_cred", K::prov_cred("A1"), "'prov' 00 'cred' 00 'A1'"},
      {"prov_session", K::prov_session("A1", "S1"), "'prov' 00 'session' 00 'A1' 00 'S1'"},
      {"prov_session_prefix", K::prov_session_prefix("A1"), "'prov' 00 'session' 00 'A1' 00"},
      {"app_password", K::app_password("A1", "P1"), "'prov' 00 'apppw' 00 'A1' 00 'P1'"},
      {"app_password_prefix", K::app_password_prefix("A1"), "'prov' 00 'apppw' 00 'A1' 00"},
      {"prov_totp", K::prov_totp("A1"), "'prov' 00 'totp' 00 'A1'"},
      {"prov_totp_recovery", K::prov_totp_recovery("A1", "R1"),
       "'prov' 00 'totprc' 00 'A1' 00 'R1'"},
      {"prov_totp_recovery_prefix", K::prov_totp_recovery_prefix("A1"),
       "'prov' 00 'totprc' 00 'A1' 00"},
      {"prov_authfail", K::prov_authfail("bob"), "'prov' 00 'authfail' 00 'bob'"},
      {"prov_recovery", K::prov_recovery("A1"), "'prov' 00 'recovery' 00 'A1'"},
      {"prov_token", K::prov_token(H32), "'prov' 00 'token' 00 " + X32},
      {"prov_token_prefix", K::prov_token_prefix(), "'prov' 00 'token'"},
      {"prov_invite", K::prov_invite(H32), "'prov' 00 'invite' 00 " + X32},
      {"prov_idem", K::prov_idem("k"), "'prov' 00 'idem' 00 'k'"},
      {"prov_group", K::prov_group("T1", "G1"), "'prov' 00 'group' 00 'T1' 00 'G1'"},
      {"prov_group_prefix", K::prov_group_prefix("T1"), "'prov' 00 'group' 00 'T1' 00"},
      {"prov_sieve", K::prov_sieve("A1"), "'prov' 00 'sieve' 00 'A1'"},
      {"prov_sieve_active", K::prov_sieve_active("A1"), "'prov' 00 'sieveactive' 00 'A1'"},
      {"prov_sieve_script", K::prov_sieve_script("A1", "s"),
       "'prov' 00 'sievescript' 00 'A1' 00 's'"},
      {"prov_sieve_script_prefix", K::prov_sieve_script_prefix("A1"),
       "'prov' 00 'sievescript' 00 'A1' 00"},
      {"prov_delegation", K::prov_delegation("D1"), "'prov' 00 'delegation' 00 'D1'"},
      {"prov_delegation_client", K::prov_delegation_client("C1", "T1"),
       "'prov' 00 'delegclient' 00 'C1' 00 'T1'"},
      {"prov_delegation_client_prefix", K::prov_delegation_client_prefix("C1"),
       "'prov' 00 'delegclient' 00 'C1' 00"},
      {"prov_delegation_tenant", K::prov_delegation_tenant("T1", "C1"),
       "'prov' 00 'delegtenant' 00 'T1' 00 'C1'"},
      {"prov_delegation_tenant_prefix", K::prov_delegation_tenant_prefix("T1"),
       "'prov' 00 'delegtenant' 00 'T1' 00"},
      {"prov_migration", K::prov_migration("A1"), "'prov' 00 'migration' 00 'A1'"},
      {"prov_stats_accounts", K::prov_stats_accounts(), "'prov' 00 'stats' 00 'accounts'"},
      {"submission_queued_at", K::submission_queued_at(7, "k"), "'subqat' 00 " + seven + " 00 'k'"},
      {"submission_queued_at_prefix", K::submission_queued_at_prefix(), "'subqat' 00"},
      {"submission_queued_at_end", K::submission_queued_at_end(6), "'subqat' 00 " + seven},
      {"domain_index", K::domain_index("ex.org"), "'domidx' 00 'ex.org'"},
      {"domain_index_prefix", K::domain_index_prefix(), "'domidx' 00"},
      {"domain_by_id", K::domain_by_id("d1"), "'domidbyid' 00 'd1'"},
      {"admin_token", K::admin_token(H32), "'admtok' 00 't' 00 " + X32},
      {"admin_token_index", K::admin_token_index("o", 7, H32),
       "'admtok' 00 'by' 00 'o' 00 " + seven + " 00 " + X32},
      {"admin_token_index_prefix", K::admin_token_index_prefix("o"), "'admtok' 00 'by' 00 'o' 00"},
      {"job", K::job("j1"), "'jobs' 00 'r' 00 'j1'"},
      {"job_prefix", K::job_prefix(), "'jobs' 00 'r' 00"},
      {"job_payload", K::job_payload("j1", 2), "'jobs' 00 'p' 00 'j1' 00 00000002"},
      {"job_payload_prefix", K::job_payload_prefix("j1"), "'jobs' 00 'p' 00 'j1' 00"},
      {"job_ready", K::job_ready(7, "j1"), "'jobs' 00 'q' 00 " + seven + " 00 'j1'"},
      {"job_ready_prefix", K::job_ready_prefix(), "'jobs' 00 'q' 00"},
      {"job_by_subject", K::job_by_subject("k", "s", 7, "j1"),
       "'jobs' 00 's' 00 'k' 00 's' 00 " + seven + " 00 'j1'"},
      {"job_subject_prefix", K::job_subject_prefix("k", "s"), "'jobs' 00 's' 00 'k' 00 's' 00"},
      {"plan", K::plan("p1"), "'plans' 00 'r' 00 'p1'"},
      {"plan_prefix", K::plan_prefix(), "'plans' 00 'r' 00"},
      {"plan_version", K::plan_version("p1", 2), "'plans' 00 'v' 00 'p1' 00 00000002"},
      {"plan_version_prefix", K::plan_version_prefix("p1"), "'plans' 00 'v' 00 'p1' 00"},
      {"plan_assignment", K::plan_assignment("T1", 7), "'plans' 00 'a' 00 'T1' 00 " + seven},
      {"plan_assignment_prefix", K::plan_assignment_prefix("T1"), "'plans' 00 'a' 00 'T1' 00"},
      {"plan_subscriber", K::plan_subscriber("p1", "T1"), "'plans' 00 't' 00 'p1' 00 'T1'"},
      {"plan_subscriber_prefix", K::plan_subscriber_prefix("p1"), "'plans' 00 't' 00 'p1' 00"},
      {"webhook_endpoint", K::webhook_endpoint("e1"), "'wh' 00 'e' 00 'e1'"},
      {"webhook_endpoint_prefix", K::webhook_endpoint_prefix(), "'wh' 00 'e' 00"},
      {"webhook_delivery", K::webhook_delivery(7, "d1"), "'wh' 00 'q' 00 " + seven + " 00 'd1'"},
      {"webhook_delivery_prefix", K::webhook_delivery_prefix(), "'wh' 00 'q' 00"},
      {"platform_settings", K::platform_settings(), "'settings' 00 'platform'"},
      {"ops_blocklist_status", K::ops_blocklist_status(), "'opsstatus/blocklist'"},
      {"fts_pending_account", K::fts_pending_account("T1", "A1"), "'ops' 00 'ftq' 00 'T1' 00 'A1'"},
      {"fts_pending_account_prefix", K::fts_pending_account_prefix(), "'ops' 00 'ftq' 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::hex_encode(c.key), core::hex_encode(bytes(c.expected))) << c.name;
  }
  // The lengths are checked against plain numbers too, which does not rely on bytes(). 'prov', 00
  // and 'token' make 4 + 1 + 5 = 10.
  EXPECT_EQ(K::prov_token_prefix().size(), 10u);
  // The prefix of 10, one separator and the 32 raw bytes of the hash: 43. A hash stored as hex
  // text would give 75.
  EXPECT_EQ(K::prov_token(H32).size(), 43u);
  // 'admtok' 00 't' 00 and the hash: 6 + 1 + 1 + 1 + 32 = 41.
  EXPECT_EQ(K::admin_token(H32).size(), 41u);
  EXPECT_EQ(K::platform_settings().size(), 17u);
  // 'opsstatus', the slash and 'blocklist': 9 + 1 + 9 = 19.
  EXPECT_EQ(K::ops_blocklist_status().size(), 19u);
}

// Covers queues, blobs, cells, alarms and reports, with the stress on range ends at the limits of
// their number types. The cell keys join their parts with a slash instead of 00, so 'cellmap/'
// must stay apart from 'cellmap-dom/' and 'cellmap-sync'; the character after 'cellmap' does that.
TEST(Keyspace, MailFlowCellAndScheduleFamilies) {
  const std::string seven = "0000000000000007";
  // The largest 64-bit value in notation; u64max below is the same number as the argument for the
  // builders.
  const std::string max = "FFFFFFFFFFFFFFFF";
  const auto u64max = std::numeric_limits<std::uint64_t>::max();
  // A due end is the time plus one, so 0 gives 1. At the maximum it stays there, since adding one
  // would wrap to 0 and put the end before the whole range. Alarm times are signed: a negative
  // time is stored as 0, so alarm_due_end(-5) and alarm_due_end(0) both give 1, and the largest
  // signed time gives 8000000000000000, which fits only because the sum is unsigned. cell_audit
  // pads its time to 20 decimal digits, the length of the largest 64-bit number. blob_epoch keeps
  // four hex digits, the first two bytes of the hash.
  const Case cases[] = {
      {"queue_entry", K::queue_entry(7, "e1"), "'q' 00 'out' 00 " + seven + " 00 'e1'"},
      {"queue_prefix", K::queue_prefix(), "'q' 00 'out' 00"},
      {"queue_due_end 0", K::queue_due_end(0), "'q' 00 'out' 00 0000000000000001"},
      {"queue_due_end max", K::queue_due_end(u64max), "'q' 00 'out' 00 " + max},
      {"queue_inflight", K::queue_inflight("e1"), "'q' 00 'inflight' 00 'e1'"},
      {"queue_inflight_prefix", K::queue_inflight_prefix(), "'q' 00 'inflight' 00"},
      {"queue_paused", K::queue_paused(), "'q' 00 'paused'"},
      {"dsn_due", K::dsn_due("e1"), "'q' 00 'dsn' 00 'e1'"},
      {"dsn_due_prefix", K::dsn_due_prefix(), "'q' 00 'dsn' 00"},
      {"audit", K::audit("acc1"), "'audit' 00 'acc1'"},
      {"prov_sieve_all_prefix", K::prov_sieve_all_prefix(), "'prov' 00 'sieve' 00"},
      {"prov_sieve_script_all_prefix", K::prov_sieve_script_all_prefix(), "'prov' 00 'sievescript' 00"},
      {"blob", K::blob(H32), "'blob' 00 " + X32},
      {"blob_data", K::blob_data(H32), "'blobdata' 00 " + X32},
      {"blob_gc", K::blob_gc(7, H32), "'blobgc' 00 " + seven + " 00 " + X32},
      {"blob_gc_prefix", K::blob_gc_prefix(), "'blobgc' 00"},
      {"blob_gc_latest", K::blob_gc_latest(H32), "'blobgclast' 00 " + X32},
      {"blob_deleting", K::blob_deleting(H32), "'blobdel' 00 " + X32},
      {"blob_epoch", K::blob_epoch(H32), "'blobepoch' 00 " + X32.substr(0, 4)},
      {"blob_object", K::blob_object(H32), "'blobobj' 00 " + X32},
      {"queue_blob_hold", K::queue_blob_hold(H32), "'qblob' 00 " + X32},
      {"blob_gc_due_end 0", K::blob_gc_due_end(0), "'blobgc' 00 0000000000000001"},
      {"blob_gc_due_end max", K::blob_gc_due_end(u64max), "'blobgc' 00 " + max},
      {"upload_due", K::upload_due(7, "T1", "A1", "u1"),
       "'uplgc' 00 " + seven + " 00 'T1' 00 'A1' 00 'u1'"},
      {"cell_record", K::cell_record("c1"), "'cells/c1'"},
      {"cell_record_prefix", K::cell_record_prefix(), "'cells/'"},
      {"cell_binding", K::cell_binding("T1"), "'cellmap/T1'"},
      {"cell_binding_prefix", K::cell_binding_prefix(), "'cellmap/'"},
      {"cell_domain", K::cell_domain("ex.org"), "'cellmap-dom/ex.org'"},
      {"cell_domain_prefix", K::cell_domain_prefix(), "'cellmap-dom/'"},
      {"cell_digest", K::cell_digest("c1"), "'celldigest/c1'"},
      {"cell_digest_prefix", K::cell_digest_prefix(), "'celldigest/'"},
      {"domain_pause", K::domain_pause("ex.org"), "'cellpause/ex.org'"},
      {"domain_pause_prefix", K::domain_pause_prefix(), "'cellpause/'"},
      {"cell_map_sync", K::cell_map_sync(), "'cellmap-sync'"},
      {"cell_audit", K::cell_audit(1700000000123, "ab12"), "'cellaudit/00000001700000000123/ab12'"},
      {"cell_audit_prefix", K::cell_audit_prefix(), "'cellaudit/'"},
      {"alarm_at", K::alarm_at("T1", "A1", "C1", "o"), "'alarmat' 00 'T1' 00 'A1' 00 'C1' 00 'o'"},
      {"alarm_due", K::alarm_due(5, "T1", "A1", "C1", "o"),
       "'alarmdue' 00 0000000000000005 00 'T1' 00 'A1' 00 'C1' 00 'o'"},
      {"alarm_due negative", K::alarm_due(-5, "T1", "A1", "C1", "o"),
       "'alarmdue' 00 0000000000000000 00 'T1' 00 'A1' 00 'C1' 00 'o'"},
      {"alarm_due_prefix", K::alarm_due_prefix(), "'alarmdue' 00"},
      {"alarm_due_end -5", K::alarm_due_end(-5), "'alarmdue' 00 0000000000000001"},
      {"alarm_due_end 0", K::alarm_due_end(0), "'alarmdue' 00 0000000000000001"},
      {"alarm_due_end 5", K::alarm_due_end(5), "'alarmdue' 00 0000000000000006"},
      {"alarm_due_end max", K::alarm_due_end(std::numeric_limits<std::int64_t>::max()),
       "'alarmdue' 00 8000000000000000"},
      {"dmarc_obs count", K::dmarc_obs(7, "ex.org", H16, true),
       "'dmarcobs' 00 " + seven + " 00 'ex.org' 00 " + X16 + " 00 'c'"},
      {"dmarc_obs data", K::dmarc_obs(7, "ex.org", H16, false),
       "'dmarcobs' 00 " + seven + " 00 'ex.org' 00 " + X16 + " 00 'd'"},
      {"dmarc_obs_day_prefix", K::dmarc_obs_day_prefix(7), "'dmarcobs' 00 " + seven + " 00"},
      {"dmarc_report_sent", K::dmarc_report_sent("ex.org", 7),
       "'dmarcsent' 00 'ex.org' 00 " + seven},
      {"hyg_rep", K::hyg_rep("ex.org"), "'hyg' 00 'rep' 00 'ex.org'"},
      {"hyg_grey", K::hyg_grey(H16), "'hyg' 00 'grey' 00 " + X16},
      {"download_link", K::download_link(H32), "'dl' 00 " + X32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::hex_encode(c.key), core::hex_encode(bytes(c.expected))) << c.name;
  }
}

// prefix_end gives the exclusive upper bound of a prefix scan. It drops the FF bytes at the end,
// which cannot be raised, and adds one to the last byte left.
TEST(Keyspace, PrefixEnd) {
  // Both fields are raw bytes, unlike in Case, so the initialisers call bytes() themselves.
  struct Edge {
    std::string in;
    std::string out;
  };
  // 61 FF FF loses both FF bytes and 61 becomes 62, while in 61 FE FF only the last byte goes and
  // FE becomes FF. When no byte is left to raise, for empty input or FF FF, the result is a single
  // FF.
  const Edge edges[] = {
      {bytes("'t' 00 'x' 00"), bytes("'t' 00 'x' 01")},
      {bytes("61 FF FF"), bytes("62")},
      {bytes("FF FF"), bytes("FF")},
      {"", bytes("FF")},
      {bytes("00"), bytes("01")},
      {bytes("61 FE FF"), bytes("61 FF")},
  };
  for (const auto& e : edges) {
    // Edge has no name field, so the input in hex identifies the failing row.
    EXPECT_EQ(core::hex_encode(K::prefix_end(e.in)), core::hex_encode(e.out)) << core::hex_encode(e.in);
  }
}

// Scans return keys in byte order, so that order has to match the order of the numbers inside.
// std::string compares its chars as unsigned bytes, which is why 80 and FF sort above 7F here as
// well.
TEST(Keyspace, OrderingOfNumbersAndScanBounds) {
  // Thread member times -1, 0, 1 sort in numeric order.
  auto m = [](std::int64_t t) { return K::thread_member("T", "A", "th", t, 1, "INBOX"); };
  // With the sign bit flipped the smallest time is stored as all zero bytes and -1 as
  // 7FFFFFFFFFFFFFFF. Plain two's complement would put the negative times after the positive ones.
  EXPECT_LT(m(std::numeric_limits<std::int64_t>::min()), m(-1));
  EXPECT_LT(m(-1), m(0));
  EXPECT_LT(m(0), m(1));
  // Cuts the time out of the key: in hex the prefix is twice as long as in bytes, and the 16
  // digits after it are the eight bytes of the time. Zero is stored as 80 followed by seven 00
  // bytes.
  EXPECT_EQ(core::hex_encode(m(0)).substr(core::hex_encode(K::thread_member_prefix("T", "A", "th")).size(), 16),
            "8000000000000000");
  // Change-log ordinals inside one sequence, sequences in order.
  EXPECT_LT(K::email_change("T", "A", 5, 0), K::email_change("T", "A", 5, 1));
  // 255 fills the one-byte ordinal. The sequence is compared first, so 5 with FF still comes
  // before 6 with 00.
  EXPECT_LT(K::email_change("T", "A", 5, 255), K::email_change("T", "A", 6, 0));
  // Big-endian numbers sort numerically.
  EXPECT_LT(K::job_ready(1, "j"), K::job_ready(256, "j"));
  // 1 ends in 00 01 and 256 in 01 00. With the low byte first the order would be reversed.
  EXPECT_LT(K::webhook_delivery(1, "d"), K::webhook_delivery(256, "d"));
  // Written as unpadded text, '10' would sort before '2'; the four-byte number avoids that.
  EXPECT_LT(K::plan_version("p", 2), K::plan_version("p", 10));
  // The mailbox range and the scan skip.
  const auto prefix = K::account_mbox_prefix("T", "A");
  // Strictly greater, since the mailbox key is the prefix with the name after it. A scan that
  // starts at the prefix therefore meets this mailbox.
  EXPECT_LT(prefix, K::mailbox("T", "A", "a"));
  const auto skip = K::mailbox_scan_skip("T", "A", "a");
  // The skip key is the mailbox key, 00 and FF. The keys below a mailbox continue after the 00
  // with a tag in ASCII, such as 'uid', which is lower than FF, so even the highest uid stays
  // under the skip.
  EXPECT_GT(skip, K::message("T", "A", "a", std::numeric_limits<std::uint64_t>::max()));
  // 'acl' is a different tag from 'uid', and a long name after it changes nothing: the comparison
  // is decided at the first byte after the 00.
  EXPECT_GT(skip, K::mailbox_acl("T", "A", "a", "zzzz"));
  // After the shared 'a' the skip has 00 where the next mailbox has 'b'. A walk over mailboxes can
  // thus seek to the skip and land on 'ab' without passing through the messages of 'a', and
  // without missing 'ab'.
  EXPECT_LT(skip, K::mailbox("T", "A", "ab"));
  // Everything of a family lies in [prefix, prefix_end(prefix)).
  const auto up = K::message_uid_prefix("T", "A", "a");
  // The highest uid ends the key in eight FF bytes, the hardest case for the upper bound.
  const auto msg = K::message("T", "A", "a", std::numeric_limits<std::uint64_t>::max());
  // The range is half open: the prefix itself belongs to it, the end does not. The end differs
  // from the prefix in its last byte, 01 instead of 00, so no uid can reach it.
  EXPECT_TRUE(msg >= up && msg < K::prefix_end(up));
}

// The key holds a hash of the address, so the address cannot be read back, and the tests compare
// two keys instead. The literal with U+00A0 is split in two because a hex escape goes on through
// hex digits, and the b of bob is one.
TEST(Keyspace, CorrespondentNormalisation) {
  // Spaces, tab and newline go from both ends and ASCII capitals are folded before hashing.
  // Without this, one person written in two ways would get two entries.
  EXPECT_EQ(K::correspondent("T", "A", "  Bob@Example.ORG\t\n"),
            K::correspondent("T", "A", "bob@example.org"));
  // Unicode white space (U+00A0, U+3000) is trimmed as well.
  EXPECT_EQ(K::correspondent("T", "A", "\xC2\xA0" "bob@x\xE3\x80\x80"), K::correspondent("T", "A", "bob@x"));
  // Only ASCII letters fold: É (C3 89) and é (C3 A9) stay apart.
  EXPECT_NE(K::correspondent("T", "A", "\xC3\x89@x"), K::correspondent("T", "A", "\xC3\xA9@x"));
  // Inner white space stays.
  EXPECT_NE(K::correspondent("T", "A", "a b@x"), K::correspondent("T", "A", "ab@x"));
}

// The parser takes any key at or below a mailbox key and returns tenant, account and mailbox, so
// callers can map a message key to its mailbox.
TEST(Keyspace, ParseMailboxKey) {
  // The tail 00 'uid' 00 and the number must be ignored: the name ends at the first 00 after it.
  // The slash is an ordinary character of the name.
  auto p = K::parse_mailbox_key(K::message("T1", "A1", "Work/Sub", 9));
  ASSERT_TRUE(p);
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(*p, (MailboxKeyParts{"T1", "A1", "Work/Sub"}));
  EXPECT_EQ(K::parse_mailbox_key(K::mailbox("T1", "A1", "INBOX"))->mailbox, "INBOX");
  // These have a wrong tag at each of the three fixed places, an empty mailbox, an empty tenant, a
  // mailbox of the byte FF, which is not valid UTF-8, and keys that stop before the mailbox part.
  const std::string rejects[] = {
      bytes("'tt' 00 'T1' 00 'acct' 00 'A1' 00 'mbox' 00 'X'"),
      bytes("'t' 00 'T1' 00 'acc' 00 'A1' 00 'mbox' 00 'X'"),
      bytes("'t' 00 'T1' 00 'acct' 00 'A1' 00 'mbox' 00"),
      bytes("'t' 00 00 'acct' 00 'A1' 00 'mbox' 00 'X'"),
      bytes("'t' 00 'T1' 00 'acct' 00 'A1' 00 'mbx' 00 'X'"),
      bytes("'t' 00 'T1' 00 'acct' 00 'A1' 00 'mbox' 00 FF"),
      bytes("'t' 00 'T1'"),
      K::account("T1", "A1"),
  };
  for (const auto& k : rejects) EXPECT_FALSE(K::parse_mailbox_key(k)) << core::hex_encode(k);
}

// Most parsers here take a full key and the length of the scan prefix, or only the suffix after
// that prefix, because a scan already knows the prefix it asked for. The length must belong to the
// same family and ids as the key.
TEST(Keyspace, ParseSharedThreadAndPosting) {
  const auto sp = K::shared_with_prefix("T", "A");
  // After the prefix come the owner, 00 and the name, and both are returned as text.
  auto s = K::parse_shared_with(K::shared_with("T", "A", "O1", "Work"), sp.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::pair<std::string, std::string>{"O1", "Work"}));
  // The separator is there but the name is empty, which is refused. The zero byte is added as
  // std::string(1, '\0') because a literal "\0" would be taken as an empty text.
  EXPECT_FALSE(K::parse_shared_with(sp + "O1" + std::string(1, '\0'), sp.size()));
  // Without a separator the owner cannot be told from the name.
  EXPECT_FALSE(K::parse_shared_with(sp + "O1", sp.size()));
  // The key has five bytes and the prefix eighteen, so the length has to be checked before
  // anything is read after the prefix.
  EXPECT_FALSE(K::parse_shared_with("short", sp.size()));

  const auto tp = K::thread_member_prefix("T", "A", "th");
  // The smallest time is stored as eight 00 bytes, which shows that time and uid are read by width
  // and not by looking for a separator. It also shows that the flip of the sign bit is undone.
  for (std::int64_t t : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                         std::numeric_limits<std::int64_t>::min()}) {
    auto m = K::parse_thread_member(K::thread_member("T", "A", "th", t, 42, "INBOX"), tp.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (ThreadMemberKey{t, 42, "INBOX"}));
  }
  // A thread member must name a mailbox, so a key that ends after the uid gives no result.
  EXPECT_FALSE(K::parse_thread_member(K::thread_member("T", "A", "th", 1, 42, ""), tp.size()));

  // A posting's suffix is the mailbox, 00 and an eight-byte uid. Here, unlike for thread members,
  // an empty mailbox is accepted, which makes the shortest valid suffix nine bytes.
  auto f = K::parse_fts_posting_suffix(bytes("00 0000000000000007"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::pair<std::string, std::uint64_t>{"", 7}));
  const auto fp = K::fts_term_prefix("T", "A", "w");
  // The prefix covers the term and its closing 00, so cutting it off leaves just the suffix that
  // the parser expects.
  auto g = K::parse_fts_posting_suffix(K::fts_posting("T", "A", "w", "INBOX", 9).substr(fp.size()));
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (std::pair<std::string, std::uint64_t>{"INBOX", 9}));
  // Eight bytes are enough for the uid alone and leave no place for the separator.
  EXPECT_FALSE(K::parse_fts_posting_suffix(bytes("0000000000000007")));
  // Nine bytes, but the one before the uid is 01 instead of 00.
  EXPECT_FALSE(K::parse_fts_posting_suffix(bytes("01 0000000000000007")));

  // A block's suffix: FF, the mailbox, 00 and the 16-byte id; the parser of
  // single postings does not take it, nor this one theirs.
  const std::string id = std::string(8, '\0') + "\x01\x02\x03\x04\x05\x06\x07\x08";
  // The suffix has 1 + 3 + 1 + 16 = 21 bytes. The id starts with eight zero bytes, so a parser
  // that looked for the last 00 would split it in the wrong place.
  const std::string block = K::fts_block("T", "A", "w", "a/b", id).substr(fp.size());
  EXPECT_EQ(K::parse_fts_block_suffix(block), (std::pair<std::string, std::string>{"a/b", id}));
  // The end of this block looks just like a posting: eight bytes with a 00 before them, here from
  // inside the id. The refusal therefore has to come from what stands earlier, such as the leading
  // FF.
  EXPECT_FALSE(K::parse_fts_posting_suffix(block));
  // A posting starts with its mailbox name and has no FF marker in front.
  EXPECT_FALSE(K::parse_fts_block_suffix(K::fts_posting("T", "A", "w", "INBOX", 9).substr(fp.size())));
  // With one byte cut off the id is 15 bytes long, and a partial id must not be returned.
  EXPECT_FALSE(K::parse_fts_block_suffix(block.substr(0, block.size() - 1)));
  EXPECT_FALSE(K::parse_fts_block_suffix("\xFF\xFF" + std::string(1, '\0') + id));  // mailbox not UTF-8
  const std::string pp = K::fts_pending_prefix("T", "A");
  // Pending entries have the layout of mailbox, 00 and uid too, but the parser gets the whole key
  // and the prefix length.
  EXPECT_EQ(K::parse_fts_pending(K::fts_pending("T", "A", "INBOX", 9), pp.size()),
            (std::pair<std::string, std::uint64_t>{"INBOX", 9}));
  // A segment's key: the mailbox (which may hold 00-free slashes) and the id.
  const std::string gp = K::fts_segment_prefix("T", "A");
  EXPECT_EQ(K::parse_fts_segment(K::fts_segment("T", "A", "a/b", id), gp.size()),
            (std::pair<std::string, std::string>{"a/b", id}));
  // Dropping the first byte leaves 15 bytes after the separator, too few for an id.
  EXPECT_FALSE(K::parse_fts_segment(K::fts_segment("T", "A", "a/b", id.substr(1)), gp.size()));
  EXPECT_FALSE(K::parse_fts_segment(gp + "\xFF" + std::string(1, '\0') + id, gp.size()));  // mailbox not UTF-8
  // The whole key is passed without a length, so the parser has to check the tags 'ops' and 'ftq'
  // itself.
  EXPECT_EQ(K::parse_fts_pending_account(K::fts_pending_account("T", "A")),
            (std::pair<std::string, std::string>{"T", "A"}));
  // The tenant is there, but the separator and the account are not.
  EXPECT_FALSE(K::parse_fts_pending_account(K::fts_pending_account_prefix() + "T"));
  EXPECT_FALSE(K::parse_fts_pending_account(K::fts_backfill()));

  // A message's posting keys put together from their parts are its keys.
  struct Posting {
    // The views point into string literals, which live as long as the program. A view also carries
    // its length, so a term can contain a zero byte.
    std::string_view term, mailbox;
    std::uint64_t uid;
  };
  // Covers an ordinary word, empty texts with uid 0, a term outside ASCII with the largest uid,
  // and a term with a zero byte inside. That last one is given its length of 3, as the literal
  // would otherwise end after the x.
  for (const Posting& p : {Posting{"w", "INBOX", 9}, Posting{"", "", 0}, Posting{"stra\xC3\x9F", "a/b", ~0ull},
                           Posting{std::string_view("x\0y", 3), "Sent", 1ull << 40}}) {
    // The call does not get the term: head is the part of the key before it and tail the part
    // after. An indexer can thus build both once per message and put each word between them.
    const auto [head, tail] = K::fts_posting_parts("T", "A", p.mailbox, p.uid);
    // fts_posting is the reference, so a change to its layout that is not also made in
    // fts_posting_parts fails here.
    EXPECT_EQ(head + std::string(p.term) + tail, K::fts_posting("T", "A", p.term, p.mailbox, p.uid)) << p.term;
  }
}

// The index key ends in the raw token hash, so the hash can be taken from the last 32 bytes
// whatever the length of the owner before it.
TEST(Keyspace, AdminTokenIndexHash) {
  auto h = K::admin_token_index_hash(K::admin_token_index("owner", 3, H32));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, H32);
  // 32 bytes would fill the hash but leave no room for the separator that must stand before it.
  EXPECT_FALSE(K::admin_token_index_hash(std::string(32, 'x')));
  // One byte longer, but the byte before the hash is 'y' and not 00.
  EXPECT_FALSE(K::admin_token_index_hash("y" + std::string(32, 'x')));
}

// The key holds the time first and then tenant, account, collection and object, so a scan by time
// finds the alarms that are due and the parser recovers whose they are.
TEST(Keyspace, ParseAlarmDue) {
  // 1234 is 04D2, so six of the eight time bytes are 00. The time must be read by its width, or
  // these zeros would be taken for separators.
  auto p = K::parse_alarm_due(K::alarm_due(1234, "T1", "A1", "C1", "ev.ics"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (AlarmDueKey{"T1", "A1", "C1", 1234, "ev.ics"}));
  // An empty object is a valid result, not a failure: the key still ends with the 00 that follows
  // the collection.
  auto empty_object = K::parse_alarm_due(K::alarm_due(5, "T1", "A1", "C1", ""));
  ASSERT_TRUE(empty_object);
  EXPECT_EQ(empty_object->object, "");
  // An object may contain zero bytes: everything after the third separator.
  auto zero = K::parse_alarm_due(bytes("'alarmdue' 00 0000000000000005 00 'T' 00 'A' 00 'C' 00 'x' 00 'y'"));
  // The object is the last part, so nothing after it needs a separator and its own zero bytes are
  // kept.
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->object, bytes("'x' 00 'y'"));
  // Ends right after the collection: absent.
  EXPECT_FALSE(K::parse_alarm_due(bytes("'alarmdue' 00 0000000000000005 00 'T' 00 'A' 00 'C'")));
  // The byte after the time must be 00; here it is 01, though the rest has the right shape.
  EXPECT_FALSE(K::parse_alarm_due(bytes("'alarmdue' 00 0000000000000005 01 'T' 00 'A' 00 'C' 00")));
  // The key stops after the time, with no part to read.
  EXPECT_FALSE(K::parse_alarm_due(bytes("'alarmdue' 00 0000000000000005")));
  // alarm_at holds the same four ids but has another tag and no time.
  EXPECT_FALSE(K::parse_alarm_due(K::alarm_at("T", "A", "C", "o")));
}

// Like the alarm key, with the time first and then the ids, but the last part must not be empty
// here.
TEST(Keyspace, ParseUploadDue) {
  // A due time whose bytes include 00, and an upload id with any byte but 00.
  auto p = K::parse_upload_due(K::upload_due(0x0100, "T1", "A1", "up/load:1"));
  // Four parts come back and are checked one by one, so a failure names the part that is wrong.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->due, 0x0100u);
  EXPECT_EQ(p->tenant, "T1");
  EXPECT_EQ(p->account, "A1");
  EXPECT_EQ(p->upload_id, "up/load:1");
  // The end for 7 must lie above an entry due at 7, although that key goes on with ids after the
  // time, and not above one due at 8. Together the two checks fix the bound between two
  // neighbouring times.
  EXPECT_LT(K::upload_due(7, "T", "A", "u"), K::upload_due_end(7));
  EXPECT_GE(K::upload_due(8, "T", "A", "u"), K::upload_due_end(7));
  // The scan starts at this prefix, so a built key has to begin with exactly these bytes.
  EXPECT_EQ(K::upload_due(1, "T", "A", "u").substr(0, K::upload_due_prefix().size()), K::upload_due_prefix());
  // No upload id, a missing separator, another family: none.
  EXPECT_FALSE(K::parse_upload_due(bytes("'uplgc' 00 0000000000000005 00 'T' 00 'A' 00")));
  EXPECT_FALSE(K::parse_upload_due(bytes("'uplgc' 00 0000000000000005 00 'T' 00 'A'")));
  EXPECT_FALSE(K::parse_upload_due(bytes("'uplgc' 00 0000000000000005 01 'T' 00 'A' 00 'u'")));
  // A blob_gc key also has a tag, 00, an eight-byte number, 00 and more bytes, so the tag is what
  // tells the families apart.
  EXPECT_FALSE(K::parse_upload_due(K::blob_gc(5, H32)));
}

// The second argument is the day that was scanned. The parser checks it against the key and does
// not return it.
TEST(Keyspace, ParseDmarcObsKey) {
  // The last byte of the key is 'c' for a count and 'd' for data, and it comes back as the bool
  // count.
  auto p = K::parse_dmarc_obs_key(K::dmarc_obs(7, "ex.org", H16, true), 7);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (DmarcObsKey{"ex.org", H16, true}));
  auto d = K::parse_dmarc_obs_key(K::dmarc_obs(7, "ex.org", H16, false), 7);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->count);
  // The same valid key asked for under day 8 gives no result, so an entry cannot be counted
  // towards the wrong day.
  EXPECT_FALSE(K::parse_dmarc_obs_key(K::dmarc_obs(7, "ex.org", H16, true), 8));
  std::string other_flag = K::dmarc_obs(7, "ex.org", H16, true);
  // 'e' is neither of the two flags. Reading it as "not a count" would pass an unknown entry off
  // as data.
  other_flag.back() = 'e';
  EXPECT_FALSE(K::parse_dmarc_obs_key(other_flag, 7));
  // The other parts are well formed, so the empty domain alone causes the refusal.
  EXPECT_FALSE(K::parse_dmarc_obs_key(K::dmarc_obs(7, "", H16, true), 7));
}

// 00 separates the parts, so a text that contains it could imitate another key: joined as it is,
// the account id 'A1' 00 'quota' would give the bytes of the quota key of A1. The check refuses
// such texts and names the argument.
TEST(Keyspace, ZeroBytesInTextsAreRefusedAtTheCheck) {
  EXPECT_TRUE(check_key_text("mailbox", "INBOX"));
  // The length 6 is needed because a string made from the literal alone would end at the zero byte
  // and pass as "IN".
  auto bad = check_key_text("mailbox", std::string("IN\0BOX", 6));
  ASSERT_FALSE(bad);
  // to_string() puts the kind of error in front of the message, while text(), used below, gives
  // the message alone.
  EXPECT_EQ(bad.error().to_string(), "invalid argument: mailbox must not contain a zero byte");
  // The first pair is valid and the second ends in a zero byte, so the message has to name
  // account, the text that failed, and not the first in the list.
  auto many = check_key_texts({{"tenant", "t"}, {"account", std::string("a\0", 2)}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "account must not contain a zero byte");
}

}  // namespace
}  // namespace mirvak::store
