/*
 * Turns environment variables into start-up decisions: the storage modes, the credential checks,
 * the TOTP key, the submission trace level and the platform settings layer. Nothing is kept
 * between calls; each function works from the snapshot it is given. Text that does not parse
 * mostly falls back to a default, sometimes with a warning. The one refusal is a blob grace that
 * is not zero but shorter than the retry window: read_storage_modes returns it as an error, and
 * open_storage ends the start with that text.
 */
#include "startup.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "auth/cred_cache.hpp"
#include "auth/standing.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "settings/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

namespace mirvak::daemon {

namespace env = core::env;
using settings::Value;

// Drops the parser's reason for failing, so callers learn just that the text is no 64-bit number.
// Blanks are not removed here, which is why link_int trims first.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  auto v = env::parse_signed(text, 64, true);
  if (!v) return std::nullopt;
  return *v;
}

std::string redact_url(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto slash = url.find('/', start);
  auto authority = url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

namespace {

// Compares exactly, case included; callers that accept looser spelling normalise the text first.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text == w) return true;
  return false;
}

}  // namespace

// The fallback covers text that fails to parse, not a parsed 0, so 0 reaches the caller as the
// value that turns the sweep off.
std::uint64_t blob_gc_sweep_secs(const env::Source& src) {
  return parse_u64(env::env_or(src, "MIRVAK_BLOB_GC_SWEEP_SECS", "3600")).value_or(3600);
}

// Returns the message when the grace is from 1 to 58859 seconds, and nothing otherwise: 58859 is
// refused, 58860 passes. Zero passes because it selects immediate deletion, and text that does not
// parse counts as zero.
std::optional<std::string> blob_gc_grace_refusal(const env::Source& src) {
  const std::uint64_t grace = parse_u64(env::env_or(src, "MIRVAK_BLOB_GC_GRACE_SECS", "0")).value_or(0);
  const std::uint64_t w = kMaxRetryWindowSecs;
  if (grace == 0 || grace >= w) return std::nullopt;
  return fmt::format(
      "MIRVAK_BLOB_GC_GRACE_SECS={} is shorter than the outbound retry window ({}s), so a queued message can lose "
      "its body before its last attempt. Set it to at least {}s, or to 0 to accept the historical behaviour.",
      grace, w, w);
}

std::expected<StorageModes, std::string> read_storage_modes(const env::Source& src) {
  StorageModes m;

  // 1. Mailbox counts: exact words only, anything else off without a word.
  m.trust_counts = is_one_of(env::env_or(src, "MIRVAK_MBOX_COUNT", "off"), {"1", "on", "trust"});
  if (m.trust_counts) MIRVAK_INFO(kTarget, "mailbox count keys trusted for EXISTS/STATUS/total");

  // 2. Blob-collection grace against the outbound retry window.
  m.blob_gc_grace_secs = parse_u64(env::env_or(src, "MIRVAK_BLOB_GC_GRACE_SECS", "0")).value_or(0);
  const std::uint64_t w = kMaxRetryWindowSecs;
  const std::uint64_t sweep = blob_gc_sweep_secs(src);
  if (m.blob_gc_grace_secs != 0 && sweep != 0)
    MIRVAK_INFO(kTarget, "blob GC deferred; the collection sweep deletes released bodies once their grace has passed",
                {"secs", m.blob_gc_grace_secs}, {"sweep_secs", sweep});
  else if (m.blob_gc_grace_secs != 0)
    MIRVAK_INFO(kTarget,
                "blob GC deferred and the collection sweep is off (MIRVAK_BLOB_GC_SWEEP_SECS=0): released bodies "
                "accumulate",
                {"secs", m.blob_gc_grace_secs});
  if (m.blob_gc_grace_secs == 0) {
    // The default: said, not warned about (the operator set nothing wrong).
    const bool unset = env::env_or(src, "MIRVAK_BLOB_GC_GRACE_SECS", "").empty();
    // A variable that is set but empty is reported as unset too, because both read as the empty
    // string.
    MIRVAK_INFO(kTarget,
                fmt::format("MIRVAK_BLOB_GC_GRACE_SECS is {}: a blob whose last local reference is purged is deleted "
                            "at once, even while an outbound entry is still retrying it. Set it to at least {}s (the "
                            "full retry schedule): released bodies are then kept that long and deleted by the "
                            "collection sweep (MIRVAK_BLOB_GC_SWEEP_SECS; docs/configuration.md).",
                            unset ? "unset (0)" : "0", w),
                {"retry_window_secs", w});
  } else if (auto refused = blob_gc_grace_refusal(src)) {
    // Reached with a nonzero grace below the window. This is the function's only failure, and it
    // leaves before the later modes are read or logged.
    return std::unexpected(std::move(*refused));
  }

  // 3. Threading.
  m.threads = store::parse_thread_mode(env::env_or(src, "MIRVAK_THREADS", "off"));
  if (m.threads == store::ThreadMode::On)
    MIRVAK_INFO(kTarget, "conversation threading on (run mirvak-backfill-threads first)");
  else if (m.threads == store::ThreadMode::Index)
    MIRVAK_INFO(kTarget, "conversation thread links maintained; reads still report one Thread per Email");

  // 4. DMARC aggregate reporting.
  {
    // The original text is kept for the warning while the normalised word is matched, so " Send "
    // selects sending. A blank value becomes the empty word and means off without a warning.
    const std::string text = env::env_or(src, "MIRVAK_DMARC_REPORT", "off");
    const std::string word = env::normalise(text, env::Match::trimmed_lower);
    if (word == "send") m.dmarc = DmarcReportMode::Send;
    else if (word == "record") m.dmarc = DmarcReportMode::Record;
    else if (!is_one_of(word, {"", "0", "off", "false"}))
      MIRVAK_WARN(kTarget,
                  "MIRVAK_DMARC_REPORT is not a value I recognise (off|record|send); dmarc aggregate reporting is OFF",
                  {"value", text});
    // The limit is read just when reporting is on; otherwise the field keeps its initial 20000.
    if (m.dmarc != DmarcReportMode::Off)
      m.dmarc_max_tuples = parse_u64(env::env_or(src, "MIRVAK_DMARC_REPORT_MAX_TUPLES", "20000")).value_or(20000);
  }

  // 5. Full-text index (its start-up lines come with the indexing hook).
  m.fts = store::parse_fts_mode(env::env_or(src, "MIRVAK_FTS", "off"));

  // 6. Spam classifier.
  {
    const std::string text = env::env_or(src, "MIRVAK_SPAM", "off");
    m.spam = store::parse_spam_mode(text);
    // The parser answers Off both for a real "off" and for text it does not know, so the raw text
    // is checked to tell them apart. Empty text stays silent.
    if (m.spam == store::SpamMode::Off && !text.empty() && text != "off")
      MIRVAK_WARN(kTarget, "MIRVAK_SPAM is not a value I recognise; the classifier is OFF", {"value", text});
    else if (m.spam == store::SpamMode::Learn)
      MIRVAK_INFO(kTarget,
                  "spam classifier learning and scoring; nothing will be filed (watch X-Spam-Status before setting "
                  "MIRVAK_SPAM=on)");
    else if (m.spam == store::SpamMode::On)
      MIRVAK_INFO(kTarget, "spam classifier on; messages over the threshold are filed to Junk");
  }

  // 7. Calendar alarms: exact words.
  {
    const std::string text = env::env_or(src, "MIRVAK_ALARMS", "off");
    m.alarms = is_one_of(text, {"1", "on", "true"});
    // Nothing is normalised here, so "On" leaves alarms off and is warned about, while the listed
    // off words are silent.
    if (!m.alarms && !is_one_of(text, {"", "0", "off", "false"}))
      MIRVAK_WARN(kTarget, "MIRVAK_ALARMS is not a value I recognise; calendar alarms are OFF", {"value", text});
  }

  // 8. Recoverable deletions: read directly; unset or blank is 0 silently.
  if (auto raw = env::get(src, "MIRVAK_UNDELETE_DAYS")) {
    const std::string trimmed = env::normalise(*raw, env::Match::trimmed);
    if (!trimmed.empty()) {
      if (auto days = parse_u64(trimmed)) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Days become seconds, so 30 gives 2592000. The division checks the range before
        // multiplying: above 213503982334601 days the product would wrap to a much shorter
        // retention, so it is held at the largest value instead.
        m.undelete_retention_secs = *days > kMax / 86400 ? kMax : *days * 86400;
      } else {
        MIRVAK_WARN(kTarget,
                    "MIRVAK_UNDELETE_DAYS is not a number; deleted-message                          recovery is OFF",
                    {"value", *raw});
      }
    }
  }
  // Zero covers unset, blank, unparsable and an explicit 0, so the notice appears just when
  // recovery is really on.
  if (m.undelete_retention_secs != 0)
    MIRVAK_INFO(kTarget,
                "purged messages stay recoverable (their bytes are held after                  the quota is returned; "
                "see the runbook for the cost)",
                {"days", m.undelete_retention_secs / 86400});
  return m;
}

auth::Credentials build_credentials(const env::Source& src, admin::ProvisionRegistry registry,
                                     std::shared_ptr<const auth::OauthVerifier> oauth,
                                     std::optional<std::string> totp_key) {
  // How often open sessions re-check their sign-in (auth/standing.hpp).
  std::vector<std::string> warnings;
  auth::session_recheck_from_env(src, &warnings);
  for (const auto& w : warnings) MIRVAK_WARN(kTarget, w);
  // The failure bounds and the hash wait are applied in every case. The cache, name ceiling, OAuth
  // verifier and TOTP key are added below just when present, so a missing one leaves the
  // credentials as built so far.
  auth::Credentials credentials =
      auth::Credentials(std::move(registry))
          .with_failure_bounds(auth::FailureBounds::from_env(src))
          .with_hash_wait(auth::Credentials::hash_wait_from_env(src));
  if (auto cache = auth::CredCache::from_env(src)) credentials = credentials.with_cache(std::move(*cache));
  if (auto ceiling = auth::NameCeiling::from_env(src)) credentials = credentials.with_name_ceiling(std::move(ceiling));
  if (oauth) credentials = credentials.with_oauth(std::move(oauth));
  if (totp_key) credentials = credentials.with_totp_key(std::move(*totp_key));
  return credentials;
}

std::optional<std::string> load_totp_key(const env::Source& src) {
  const std::string path = env::env_or(src, "MIRVAK_DNS_MASTER_KEY_FILE", "");
  if (path.empty()) return std::nullopt;
  // The master key's own reader gives the refusal texts; the same file then
  // gives the key bytes.
  auto master = admin::MasterKey::from_file(path);
  std::optional<std::string> key;
  if (master) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trimming lets the file end in a newline; 64 hex digits then decode to the 32 bytes required
    // below.
    key = core::hex_decode(core::trim_white_space(text));
    std::fill(text.begin(), text.end(), '\0');
  }
  // Two failures meet here: the master key reader refused the file, so key was never filled, or it
  // accepted the file but the second read did not yield 32 bytes. The logged error depends on
  // which one happened. Either way start-up goes on without a TOTP key.
  if (!key || key->size() != 32) {
    MIRVAK_WARN(kTarget, "master key unreadable; TOTP secrets are neither sealed nor opened",
                {"error", master ? std::string("the key file changed while it was read") : master.error().to_string()});
    return std::nullopt;
  }
  MIRVAK_INFO(kTarget, "TOTP secrets are sealed under the master key");
  return key;
}

smtp::SubmissionTrace read_submission_trace(const env::Source& src) {
  const std::string text = env::env_or(src, "MIRVAK_SUBMISSION_TRACE", "off");
  if (text == "on" || text == "private") {
    MIRVAK_INFO(kTarget, "submission trace header on (private: no client IP)");
    return smtp::SubmissionTrace::Private;
  }
  if (text == "full") {
    MIRVAK_WARN(kTarget,
                "submission trace records the client IP and EHLO name in every submitted message; every recipient "
                "will see it");
    return smtp::SubmissionTrace::Full;
  }
  // Both "off" and unknown text end up here, and just the latter is logged. Matching is exact, so
  // "Full" writes no header rather than exposing the client's address.
  if (text != "off")
    MIRVAK_WARN(kTarget, "MIRVAK_SUBMISSION_TRACE is not one of off|private|full; no submission trace header will be "
                         "written",
                {"value", text});
  return smtp::SubmissionTrace::Off;
}

namespace {

// Integer rule of the link settings: trimmed, then a signed decimal.
std::optional<std::int64_t> link_int(const env::Source& src, std::string_view name) {
  // Unset and unparsable both give nothing, with no log line, so callers treat a mistyped number
  // as if the variable were absent.
  auto text = env::get(src, name);
  if (!text) return std::nullopt;
  return parse_i64(env::normalise(*text, env::Match::trimmed));
}

// A key the registry does not know is dropped without a log line, so the key strings used below
// must match the registry's spelling.
void set_key(settings::PlatformDefaults& layer, std::string_view key, Value value) {
  if (const auto* s = settings::registry::get(key)) layer.set(*s, value);
}

}  // namespace

settings::PlatformDefaults platform_defaults(const env::Source& src, std::int64_t hard_cap_default,
                                             store::SpamMode spam) {
  settings::PlatformDefaults layer;
  // 1. Link settings.
  if (auto v = link_int(src, "MIRVAK_LINK_THRESHOLD")) set_key(layer, "links.threshold_bytes", Value::Int(*v));
  // Unlike the other link numbers, the hard cap is set in every case, from the caller's default
  // when the variable gives no number. The others stay out of the layer, leaving the registry
  // default in force.
  set_key(layer, "links.hard_cap_bytes",
          Value::Int(link_int(src, "MIRVAK_LINK_HARD_CAP").value_or(hard_cap_default)));
  if (auto v = link_int(src, "MIRVAK_LINK_TTL_DAYS")) set_key(layer, "links.ttl_days", Value::Int(*v));
  if (auto v = link_int(src, "MIRVAK_LINK_MAX_DOWNLOADS")) set_key(layer, "links.max_downloads", Value::Int(*v));
  if (auto v = link_int(src, "MIRVAK_LINK_AV_MAX_SCAN_BYTES"))
    set_key(layer, "links.av_max_scan_bytes", Value::Int(*v));
  if (auto text = env::get(src, "MIRVAK_LINK_AV_FAIL_OPEN")) {
    const std::string w = env::normalise(*text, env::Match::trimmed_lower);
    // Once the variable exists, a value is stored even for blank or unknown text, and that value
    // is false.
    set_key(layer, "links.av_fail_open", Value::Bool(is_one_of(w, {"1", "on", "yes", "true"})));
  }

  // 2. Check every value against the registry; a refused value is reported
  // at every start and left out, so the default applies (and nothing later
  // resolves, shows or reports it again).
  for (const settings::Setting* s : settings::registry::ALL) {
    auto v = layer.get(*s);
    if (!v) continue;
    // At this point the layer holds just the link settings, as the switches and spam numbers are
    // added later. The caller's hard cap default is checked here as well.
    if (auto ok = s->validate(settings::SettingScope::Platform, *v); !ok) {
      MIRVAK_WARN("mirvakd::platform_defaults_from",
                  fmt::format("the environment sets a settings value this build will not accept, so it is IGNORED "
                              "and the default applies: {}",
                              ok.error().message()),
                  {"key", s->key}, {"value", v->debug()});
      layer.erase(*s);
    }
  }

  // 3-4. The twelve switch values.
  const std::string hygiene = env::env_or(src, "MIRVAK_HYGIENE", "scan");
  const std::string rbl = env::env_or(src, "MIRVAK_RBL", "off");
  const std::string mailauth = env::env_or(src, "MIRVAK_MAILAUTH", "observe");
  const std::string av = env::env_or(src, "MIRVAK_MAIL_AV", "off");
  const std::string verify = env::env_or(src, "MIRVAK_RCPT_VERIFY", "on");
  const std::string subaddress = env::env_or(src, "MIRVAK_SUBADDRESS", "on");
  const std::string autolearn = env::env_or(src, "MIRVAK_SPAM_AUTOLEARN", "off");
  // Tests against "off" let unknown text keep a feature enabled, while tests for equality need the
  // exact word. Unset hygiene reads as "scan" and turns on both switches; "on" would enable
  // hygiene without greylisting.
  set_key(layer, "hygiene.enabled", Value::Bool(hygiene != "off"));
  set_key(layer, "hygiene.greylist", Value::Bool(hygiene == "greylist" || hygiene == "scan"));
  set_key(layer, "rbl.enabled", Value::Bool(rbl != "off"));
  // A misspelt "Enforce" leaves the lookups enabled but does not enforce them; mailauth below
  // follows the same pattern.
  set_key(layer, "rbl.enforce", Value::Bool(rbl == "enforce"));
  set_key(layer, "mailauth.enabled", Value::Bool(mailauth != "off"));
  set_key(layer, "mailauth.enforce", Value::Bool(mailauth == "enforce"));
  set_key(layer, "av.enabled", Value::Bool(av == "on"));
  set_key(layer, "smtp.verify_recipients", Value::Bool(verify != "off"));
  set_key(layer, "smtp.subaddress", Value::Bool(subaddress != "off"));
  // Uses the mode passed in rather than reading MIRVAK_SPAM again, so the layer follows the
  // caller's decision. Learn gives enabled without autofile.
  set_key(layer, "spam.enabled", Value::Bool(spam != store::SpamMode::Off));
  set_key(layer, "spam.autofile", Value::Bool(spam == store::SpamMode::On));
  set_key(layer, "spam.autolearn", Value::Bool(autolearn == "on"));

  // 5. Spam numbers.
  for (auto [name, key, fallback] : {std::tuple{"MIRVAK_SPAM_THRESHOLD", "spam.threshold", 90},
                                     std::tuple{"MIRVAK_SPAM_MIN_CORPUS", "spam.min_corpus", 50}}) {
    const std::string text = env::env_or(src, name, "");
    if (text.empty()) continue;
    // The text is not trimmed first, unlike the link numbers.
    if (auto v = parse_i64(text)) {
      set_key(layer, key, Value::Int(*v));
    } else {
      // The fallback (90 or 50) appears just in this warning; the key is left unset, so the
      // default in force comes from the registry.
      MIRVAK_WARN(kTarget, "not a number; the registry default applies", {"key", std::string_view(key)},
                  {"value", text}, {"fallback", std::int64_t{fallback}});
    }
  }
  return layer;
}

}  // namespace mirvak::daemon
