/*
 * Derives the operations settings from an environment source and prepares the outbound queue that
 * carries the HELO name. read_ops_config gathers everything into one OpsConfig, calling the
 * smaller readers for the host name, the scanner address, the DMARC source and the JSON summary.
 * The readers keep no state between calls, and a setting that cannot be honoured is recorded with
 * its reason instead of raising an error. The blob grace check stands apart and works only on the
 * number it is given.
 */
#include "queue/ops.hpp"

#include <unistd.h>

#include <array>
#include <variant>

#include "core/json.hpp"

namespace mirvak::queue {

namespace env = core::env;

std::string default_helo() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the last zero stays in place and the text is
  // terminated even if the name was cut short.
  if (::gethostname(buf.data(), buf.size() - 1) == 0) {
    std::string name(buf.data());
    // Finding a dot first proves the name is not empty, which front() and back() require. "mx1"
    // and "mx1.example.org." both fall through to the fixed name.
    if (name.find('.') != std::string::npos && name.front() != '.' && name.back() != '.') return name;
  }
  return "localhost.localdomain";
}

std::optional<DmarcSource> dmarc_source(const env::Source& e) {
  std::string address = env::env_or(e, "MIRVAK_OPS_DMARC_ADDRESS", "");
  if (address.empty()) return std::nullopt;
  std::string domain = env::env_or(e, "MIRVAK_OPS_DMARC_DOMAIN", "");
  if (domain.empty()) {
    auto at = address.rfind('@');
    domain = at == std::string::npos ? address : address.substr(at + 1);
  }
  return DmarcSource{std::move(address), std::move(domain)};
}

namespace {

using Object = std::map<std::string, std::string>;
using Value = std::variant<std::string, bool, Object>;

// Used for both av_address and the summary, so the two report the same scanner. An empty first
// variable counts as unset and lets the second one through.
std::string scanner_address(const env::Source& e) {
  std::string av = env::env_or(e, "MIRVAK_AV_CLAMD", "");
  return av.empty() ? env::env_or(e, "MIRVAK_LINK_AV_CLAMD", "") : av;
}

}  // namespace

// Values are written as found, neither parsed nor trimmed: a threshold of " 75" appears as the
// string " 75", not as a number. A new setting may be added at any place here, since the map
// decides the output order.
std::string config_summary(const env::Source& e) {
  auto v = [&](std::string_view name, std::string_view fallback) { return env::env_or(e, name, fallback); };
  // std::map keeps the keys in ascending byte order, as the summary is written.
  std::map<std::string, Value> top;
  top["rbl"] = Object{{"mode", v("MIRVAK_RBL", "off")}, {"zones", v("MIRVAK_RBL_ZONES", kDefaultRblZones)}};
  top["mailAv"] = Object{{"clamd", scanner_address(e)}, {"mode", v("MIRVAK_MAIL_AV", "off")}};
  top["outboundLimits"] = Object{{"autolock", v("MIRVAK_OUTBOUND_AUTOLOCK", "off")},
                                 {"msgsPerHour", v("MIRVAK_OUTBOUND_MSGS_PER_HOUR", "0")},
                                 {"rcptsPerDay", v("MIRVAK_OUTBOUND_RCPTS_PER_DAY", "0")}};
  top["mailauth"] = v("MIRVAK_MAILAUTH", "observe");
  top["hygiene"] = v("MIRVAK_HYGIENE", "scan");
  top["p11"] = v("MIRVAK_P11", "off");
  top["fts"] = v("MIRVAK_FTS", "off");
  top["spam"] = Object{{"autolearn", v("MIRVAK_SPAM_AUTOLEARN", "off")},
                       {"minCorpus", v("MIRVAK_SPAM_MIN_CORPUS", "50")},
                       {"mode", v("MIRVAK_SPAM", "off")},
                       {"threshold", v("MIRVAK_SPAM_THRESHOLD", "90")}};
  top["dav"] = v("MIRVAK_DAV", "off");
  top["signup"] = v("MIRVAK_SIGNUP", "off");
  top["acme"] = v("MIRVAK_ACME", "off");
  top["assist"] = v("MIRVAK_ASSIST", "off");
  // This and otel are written as booleans, so the summary tells whether the variable is filled but
  // not what it holds.
  top["linkAttachments"] = !v("MIRVAK_LINK_DOMAIN", "").empty();
  top["otel"] = !v("MIRVAK_OTEL_ENDPOINT", "").empty();
  top["threads"] = v("MIRVAK_THREADS", "off");
  top["mboxCount"] = v("MIRVAK_MBOX_COUNT", "off");
  top["deliverBatch"] = v("MIRVAK_DELIVER_BATCH", "64");

  core::JsonWriter w;
  w.begin_object();
  for (const auto& [key, value] : top) {
    w.key(key);
    // The variant's type picks the JSON form. The last branch relies on Object being the sole
    // remaining alternative; a further type in Value needs its own branch, or std::get would
    // throw.
    if (auto* s = std::get_if<std::string>(&value)) {
      w.string(*s);
    } else if (auto* b = std::get_if<bool>(&value)) {
      w.boolean(*b);
    } else {
      w.begin_object();
      for (const auto& [k, s] : std::get<Object>(value)) w.key(k).string(s);
      w.end_object();
    }
  }
  w.end_object();
  return w.take();
}

OpsConfig read_ops_config(const env::Source& e) {
  OpsConfig c;
  // default_helo() is an argument, so the host name is looked up even when MIRVAK_HELO is set.
  c.helo = env::env_or(e, "MIRVAK_HELO", default_helo());
  c.av_address = scanner_address(e);
  if (!env::get(e, "MIRVAK_RBL_RESOLVER")) c.unavailable["rbl.enabled"] = std::string(kRblUnavailable);
  // Needs av_address from above, so it must stay after that assignment.
  if (c.av_address.empty()) c.unavailable["av.enabled"] = std::string(kAvUnavailable);
  c.dmarc = dmarc_source(e);
  c.summary_json = config_summary(e);
  if (auto url = env::env_or(e, "MIRVAK_ALERTMANAGER_URL", ""); !url.empty()) c.alert_url = url;
  c.jobs_on = env::env_or(e, "MIRVAK_JOBS", "off") == "on";
  c.dns_master_key_file = env::env_or(e, "MIRVAK_DNS_MASTER_KEY_FILE", "");
  if (auto cell = env::env_or(e, "MIRVAK_CELL_ID", ""); !cell.empty()) c.cell_id = cell;
  // Only whether a command is configured is kept, not its text.
  c.restore_command = !env::env_or(e, "MIRVAK_RESTORE_COMMAND", "").empty();
  return c;
}

OutboundQueue make_outbound_queue(kv::Database db, std::string helo) {
  OutboundQueue q(std::move(db));
  q.set_host(std::move(helo));
  return q;
}

}  // namespace mirvak::queue

namespace mirvak::queue {

GraceCheck check_blob_gc_grace(std::optional<std::uint64_t> grace_secs) {
  // Zero is handled before the comparison, where it would count as below the window and give Fail.
  // Above it, 58859 fails and 58860 is Ok.
  if (!grace_secs || *grace_secs == 0) return GraceCheck::Warn;
  return *grace_secs < max_retry_window_secs() ? GraceCheck::Fail : GraceCheck::Ok;
}

}  // namespace mirvak::queue
