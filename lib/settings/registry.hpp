// The one fixed registry of run-time settings: 25 dotted keys that
// administrators (and, for two of them, account holders) may change without a
// restart. Rows are referred to by these constants; `ALL` lists them in
// ascending key order, the order listings show.
#pragma once

#include "settings/setting.hpp"

#include <array>
#include <string_view>

namespace mirvak::settings::registry {

extern const Setting MAIL_AV_ENABLED;          // "av.enabled"
extern const Setting HYGIENE_ENABLED;          // "hygiene.enabled"
extern const Setting HYGIENE_GREYLIST;         // "hygiene.greylist"
extern const Setting LINKS_AV_FAIL_OPEN;       // "links.av_fail_open"
extern const Setting LINKS_AV_MAX_SCAN_BYTES;  // "links.av_max_scan_bytes"
extern const Setting LINKS_HARD_CAP_BYTES;     // "links.hard_cap_bytes"
extern const Setting LINKS_MAX_DOWNLOADS;      // "links.max_downloads"
extern const Setting LINKS_MAX_OUTBOUND_BYTES; // "links.max_outbound_bytes"
extern const Setting LINKS_THRESHOLD_BYTES;    // "links.threshold_bytes"
extern const Setting LINKS_TTL_DAYS;           // "links.ttl_days"
extern const Setting MAILAUTH_ENABLED;         // "mailauth.enabled"
extern const Setting MAILAUTH_ENFORCE;         // "mailauth.enforce"
extern const Setting OUTBOUND_MSGS_PER_HOUR;   // "outbound.msgs_per_hour"
extern const Setting OUTBOUND_RCPTS_PER_DAY;   // "outbound.rcpts_per_day"
extern const Setting RBL_ENABLED;              // "rbl.enabled"
extern const Setting RBL_ENFORCE;              // "rbl.enforce"
extern const Setting AT_REST_REQUIRED;         // "security.at_rest_encryption_required"
extern const Setting SMTP_SUBADDRESS;          // "smtp.subaddress"
extern const Setting SMTP_VERIFY_RECIPIENTS;   // "smtp.verify_recipients"
extern const Setting SPAM_AUTOFILE;            // "spam.autofile"
extern const Setting SPAM_AUTOLEARN;           // "spam.autolearn"
extern const Setting SPAM_ENABLED;             // "spam.enabled"
extern const Setting SPAM_MIN_CORPUS;          // "spam.min_corpus"
extern const Setting SPAM_THRESHOLD;           // "spam.threshold"
extern const Setting SPAM_TRAP;                // "spam.trap"

// All 25 rows in ascending order of key.
extern const std::array<const Setting*, 25> ALL;

// The row whose key equals `key` byte for byte (case-sensitive, no trimming),
// or nullptr.
const Setting* get(std::string_view key);

}  // namespace mirvak::settings::registry
