/*
 * Defines the settings table: what each row accepts, its default, the scopes that may hold it and
 * how it is treated, plus a lookup by key. Rows are constants that other code names directly or
 * reaches through ALL, which get scans. The resolver reads them as rules, and stored values never
 * change a row. The included header declares the rows extern; without that, these const
 * definitions would have internal linkage and other files could not link to them.
 */
#include "settings/registry.hpp"

namespace mirvak::settings::registry {

namespace {
using S = SettingScope;
constexpr auto kBool = ValueType::boolean();
// Names the factory function itself, not a type: integer rows call it with their lower and upper
// bounds, as in kInt(50, 100).
constexpr auto kInt = ValueType::integer;
constexpr auto kProt = SettingKind::Protective;
constexpr auto kOper = SettingKind::Operational;
constexpr ScopeSet kP{S::Platform};
constexpr ScopeSet kPD{S::Platform, S::Domain};
constexpr ScopeSet kPDA{S::Platform, S::Domain, S::Account};
constexpr ScopeSet kDA{S::Domain, S::Account};
constexpr ScopeSet kA{S::Account};
// An empty owner marks a row kept in the ordinary settings maps.
// SettingsResolver::refuse_dedicated tests for this and declines rows whose owner is set.
constexpr std::optional<std::string_view> kNone;
}  // namespace

// The initialisers are positional: key, value type, default, scopes, unit, description, owner of a
// separately stored setting, kind, and a final flag that is true only for LINKS_MAX_DOWNLOADS and
// LINKS_TTL_DAYS. Lookup compares the key, which need not resemble the constant's name.
const Setting MAIL_AV_ENABLED{
    "av.enabled", kBool, Value::Bool(false), kPD, "",
    "Scan inbound and submitted mail for malware. Needs a clamd address to be configured.", kNone,
    kProt, false};
const Setting HYGIENE_ENABLED{
    "hygiene.enabled", kBool, Value::Bool(true), kP, "",
    "Run inbound hygiene: content heuristics, the virus-signature hook and sender reputation.",
    kNone, kOper, false};
const Setting HYGIENE_GREYLIST{
    "hygiene.greylist", kBool, Value::Bool(true), kP, "",
    "Greylist first contact from an unrecognised sender. Delays legitimate first mail by minutes; "
    "turn off if that is unacceptable.",
    kNone, kOper, false};
const Setting LINKS_AV_FAIL_OPEN{
    "links.av_fail_open", kBool, Value::Bool(false), kPD, "",
    "Serve a link-attachment when the malware scanner is unreachable, timed out or gave no "
    "verdict. Default false: no verdict, no download.",
    kNone, kOper, false};
// Works together with LINKS_AV_FAIL_OPEN: with both defaults, a 30 MiB attachment exceeds the 25
// MiB limit (26214400 bytes), gets no verdict and is therefore not served.
const Setting LINKS_AV_MAX_SCAN_BYTES{
    "links.av_max_scan_bytes", kInt(65536, 104857600), Value::Int(26214400), kPD, "bytes",
    "Largest link-attachment sent to the malware scanner. A bigger file gets no verdict, which is "
    "treated as the scanner being unavailable.",
    kNone, kOper, false};
const Setting LINKS_HARD_CAP_BYTES{
    "links.hard_cap_bytes", kInt(1048576, 104857600), Value::Int(104857600), kPD, "bytes",
    "Size above which a signed or encrypted message \u2014 which cannot be rewritten into links "
    "\u2014 is refused at submission.",
    kNone, kOper, false};
// Zero is the default and the bottom of the range, yet it is the loosest setting. Code that
// enforces the limit must test for it first, or zero would read as no downloads at all.
const Setting LINKS_MAX_DOWNLOADS{
    "links.max_downloads", kInt(0, 1000000), Value::Int(0), kPDA, "downloads",
    "Times a link-attachment may be downloaded before it is finished. 0 is unlimited.", kNone,
    kOper, true};
const Setting LINKS_MAX_OUTBOUND_BYTES{
    "links.max_outbound_bytes", kInt(65536, 104857600), Value::Int(26214400), kPD, "bytes",
    "Largest whole message put on the wire; attachments are replaced with download links, "
    "largest first, until the message fits.",
    kNone, kOper, false};
// Measures one part, where LINKS_MAX_OUTBOUND_BYTES measures the whole message. With the defaults
// of 10 MiB and 25 MiB, three 9 MiB parts each stay under this threshold but together exceed the
// other limit.
const Setting LINKS_THRESHOLD_BYTES{
    "links.threshold_bytes", kInt(65536, 104857600), Value::Int(10485760), kPD, "bytes",
    "Attachment size at or above which a part is replaced by a download link.", kNone, kOper,
    false};
const Setting LINKS_TTL_DAYS{
    "links.ttl_days", kInt(1, 365), Value::Int(30), kPDA, "days",
    "Days a link-attachment download URL stays valid before it expires.", kNone, kOper, true};
const Setting MAILAUTH_ENABLED{
    "mailauth.enabled", kBool, Value::Bool(true), kPD, "",
    "Evaluate SPF, DKIM and DMARC and stamp Authentication-Results on stored mail.", kNone, kProt,
    false};
const Setting MAILAUTH_ENFORCE{
    "mailauth.enforce", kBool, Value::Bool(false), kPD, "",
    "Act on a failing DMARC verdict with a published policy (reject -> 550, quarantine -> Junk) "
    "rather than only recording it.",
    kNone, kProt, false};
const Setting OUTBOUND_MSGS_PER_HOUR{
    "outbound.msgs_per_hour", kInt(0, 100000), Value::Int(0), kPD, "messages/hour",
    "Messages one account may submit per hour before submission is refused. 0 is unlimited.",
    kNone, kOper, false};
const Setting OUTBOUND_RCPTS_PER_DAY{
    "outbound.rcpts_per_day", kInt(0, 1000000), Value::Int(0), kPD, "recipients/day",
    "Recipients one account may address per day before submission is refused. 0 is unlimited.",
    kNone, kOper, false};
const Setting RBL_ENABLED{
    "rbl.enabled", kBool, Value::Bool(false), kP, "",
    "Check connecting servers against DNS blocklists. Needs a dedicated recursive resolver to be "
    "configured.",
    kNone, kOper, false};
const Setting RBL_ENFORCE{
    "rbl.enforce", kBool, Value::Bool(false), kP, "",
    "Refuse a listed sender (554) instead of only logging what would have been refused. Watch the "
    "observe counters before turning this on.",
    kNone, kOper, false};
// The one row with an owner, which names the endpoints that store it.
// SettingsResolver::resolve_all answers it with this default, false, marked as a fallback,
// whatever the maps hold, so that answer must not be read as the mailbox's real state.
const Setting AT_REST_REQUIRED{
    "security.at_rest_encryption_required", kBool, Value::Bool(false), kDA, "",
    "Whether mail for a mailbox must be encrypted at rest to a key its owner holds.",
    std::string_view("PUT /admin/api/domains/{domainId}/encryption (domain) or PUT "
                     "/account/encryption (account)"),
    kProt, false};
const Setting SMTP_SUBADDRESS{
    "smtp.subaddress", kBool, Value::Bool(true), kPD, "",
    "Deliver user+detail@ to user@ when the exact address does not exist (RFC 5233 detail "
    "addressing).",
    kNone, kOper, false};
const Setting SMTP_VERIFY_RECIPIENTS{
    "smtp.verify_recipients", kBool, Value::Bool(true), kPD, "",
    "Refuse RCPT for a recipient this platform does not host, rather than accepting and bouncing "
    "later.",
    kNone, kOper, false};
const Setting SPAM_AUTOFILE{
    "spam.autofile", kBool, Value::Bool(false), kPD, "",
    "Deliver a message the classifier scores as spam to Junk instead of the inbox. An explicit "
    "Sieve rule still wins.",
    kNone, kOper, false};
const Setting SPAM_AUTOLEARN{
    "spam.autolearn", kBool, Value::Bool(false), kPD, "",
    "Train from signals we already trust \u2014 a DMARC quarantine verdict as spam, an "
    "authenticated user's own outbound mail as ham.",
    kNone, kOper, false};
const Setting SPAM_ENABLED{
    "spam.enabled", kBool, Value::Bool(false), kPD, "",
    "Learn from users marking mail as spam, and score inbound messages.", kNone, kOper, false};
// The default 50 is repeated as the initial value of SpamPolicy::min_corpus, and the 90 of
// SPAM_THRESHOLD as that of SpamPolicy::threshold, so a change to either row's default concerns
// both places.
const Setting SPAM_MIN_CORPUS{
    "spam.min_corpus", kInt(1, 100000), Value::Int(50), kPD, "messages",
    "Training examples needed IN EACH CLASS before the classifier may file anything. A corpus "
    "with no ham in it is confident and wrong about every ordinary word.",
    kNone, kOper, false};
const Setting SPAM_THRESHOLD{
    "spam.threshold", kInt(50, 100), Value::Int(90), kPD, "percent",
    "Spam score at or above which a message is filed into Junk. Higher is more cautious; 100 "
    "files nothing.",
    kNone, kOper, false};
const Setting SPAM_TRAP{
    "spam.trap", kBool, Value::Bool(false), kA, "",
    "Treat every message delivered to this mailbox as spam training evidence. For a decoy address "
    "no real correspondent writes to.",
    kNone, kProt, false};

// Size and entries are kept by hand. One entry too many does not compile, but a missing one does,
// leaving a null pointer at the end that get would dereference. A new row goes in at its sorted
// place, and the size changes in the header too.
const std::array<const Setting*, 25> ALL{
    &MAIL_AV_ENABLED,        &HYGIENE_ENABLED,       &HYGIENE_GREYLIST,
    &LINKS_AV_FAIL_OPEN,     &LINKS_AV_MAX_SCAN_BYTES, &LINKS_HARD_CAP_BYTES,
    &LINKS_MAX_DOWNLOADS,    &LINKS_MAX_OUTBOUND_BYTES, &LINKS_THRESHOLD_BYTES,
    &LINKS_TTL_DAYS,         &MAILAUTH_ENABLED,      &MAILAUTH_ENFORCE,
    &OUTBOUND_MSGS_PER_HOUR, &OUTBOUND_RCPTS_PER_DAY, &RBL_ENABLED,
    &RBL_ENFORCE,            &AT_REST_REQUIRED,      &SMTP_SUBADDRESS,
    &SMTP_VERIFY_RECIPIENTS, &SPAM_AUTOFILE,         &SPAM_AUTOLEARN,
    &SPAM_ENABLED,           &SPAM_MIN_CORPUS,       &SPAM_THRESHOLD,
    &SPAM_TRAP,
};

// A linear scan, so a hit does not depend on the order of ALL. The pointer refers to a constant
// with static storage: callers may keep it and must not free it.
const Setting* get(std::string_view key) {
  for (const Setting* row : ALL) {
    if (row->key == key) return row;
  }
  return nullptr;
}

}  // namespace mirvak::settings::registry
