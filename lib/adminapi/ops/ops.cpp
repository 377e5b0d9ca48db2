/*
 * Builds the JSON of the operations pages: counters and switches, active alerts, deliverability
 * and the trace of one message. The render and decode functions work on data and a clock value
 * handed to them, while the handlers do the reads and splice the finished JSON text in with raw().
 * The alerts and trace handlers answer 501 when their source is not configured. The deliverability
 * page instead reports a missing or failing source as a status inside the section, so one bad
 * source does not hide the others. Objects written by hand list their members in ascending order,
 * as sorted_text() does for parsed ones.
 */
#include "adminapi/ops/ops.hpp"

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "queue/queue.hpp"
#include "settings/switches.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/records/trace_alias.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::ops {

namespace {

using store::Keyspace;
namespace metrics = core::metrics;

// Bounds the queue listing and also each range read of the accept ledger. A listing that reaches
// it is treated as cut short.
constexpr std::size_t kTraceCap = 200;
// Three different limits: at most 400 stored rows are read, the totals cover whatever decodes from
// them, and the page lists 60 reports and 50 failing sources. With 100 summaries the totals count
// 100 and the list shows 60.
constexpr std::size_t kDmarcRows = 400;
constexpr std::size_t kDmarcReports = 60;
constexpr std::size_t kFailingSources = 50;

// A clock set before 1970 gives a negative count, which would become a huge number when made
// unsigned; it is reported as 0 instead.
std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A JSON value with every object's members in ascending byte order.
void write_sorted(core::JsonWriter& w, const boost::json::value& v) {
  // Recurses through objects and arrays. Objects are sorted through pointers to their members, so
  // `v` itself is neither copied nor changed; arrays keep their order, since there the position
  // carries meaning.
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : o) members.push_back(&kv);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.begin_object();
      for (const auto* kv : members) {
        w.key(kv->key());
        write_sorted(w, kv->value());
      }
      w.end_object();
      return;
    }
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& x : v.get_array()) write_sorted(w, x);
      w.end_array();
      return;
    default: w.dom(v); return;
  }
}

std::string sorted_text(const boost::json::value& v) {
  core::JsonWriter w;
  write_sorted(w, v);
  return w.take();
}

// An optional count of milliseconds as whole seconds, or null.
void age_member(core::JsonWriter& w, std::string_view name, std::optional<std::uint64_t> ms) {
  // Whole seconds are rounded down, so 1999 gives 1 and 999 gives 0. Null stands for "no age
  // known" and is thus distinct from an age of 0.
  w.key(name);
  if (ms)
    w.uint64(*ms / 1000);
  else
    w.null();
}

// ---- DMARC summary layout -------------------------------------------------------

struct Reader {
  // The part not read yet; a successful read cuts its bytes off the front.
  std::string_view in;
  // Once false it stays false: a read that runs short clears it and returns zero or an empty
  // string, and no read sets it again. A caller can therefore do several reads in a row and test
  // it once, but must do so before using the values.
  bool ok = true;
  std::uint64_t u64() {
    if (in.size() < 8) return ok = false, 0;
    std::uint64_t v = 0;
    // Big-endian, the first byte being the highest: six zero bytes, then 01 and 02, give 258. The
    // cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits
    // above it.
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    in.remove_prefix(8);
    return v;
  }
  std::uint16_t u16() {
    if (in.size() < 2) return ok = false, 0;
    const auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]));
    in.remove_prefix(2);
    return v;
  }
  std::uint8_t u8() {
    if (in.empty()) return ok = false, 0;
    const auto v = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
    return v;
  }
  // A two-byte length followed by that many bytes. A length of 3 with 2 bytes left fails without
  // taking them. Bytes that are not valid UTF-8 are returned but clear `ok`, which makes
  // decode_dmarc_summary() drop the whole summary.
  std::string text() {
    const std::uint16_t n = u16();
    if (!ok || in.size() < n) return ok = false, std::string();
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    if (!core::is_valid_utf8(s)) ok = false;
    return s;
  }
};

void put_u64(std::string& out, std::uint64_t v) { out += core::be64(v); }
// The counterpart of Reader::text(): the length goes first in two bytes, high byte first, so a
// text of 300 bytes starts with 01 2C. The length counts bytes, not characters.
void put_text(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>((s.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out.append(s);
}

}  // namespace

// Reads a version byte, five 64-bit numbers and three texts; version 2 adds a row count and the
// rows. Anything cut short or malformed gives nullopt, never a partly filled summary. Bytes after
// the last expected field are ignored.
std::optional<DmarcSummary> decode_dmarc_summary(std::string_view bytes) {
  if (bytes.empty() || (bytes[0] != 1 && bytes[0] != 2)) return std::nullopt;
  // 41 is the version byte plus five numbers of 8 bytes, the least that can come before the texts.
  if (bytes.size() < 41) return std::nullopt;
  const bool rows = bytes[0] == 2;
  Reader r{bytes.substr(1)};
  DmarcSummary s;
  s.date_begin = r.u64();
  s.date_end = r.u64();
  s.total = r.u64();
  s.passing = r.u64();
  s.failing = r.u64();
  s.report_id = r.text();
  s.org = r.text();
  s.policy = r.text();
  // One test covers the eight reads above, because `ok` keeps the first failure.
  if (!r.ok) return std::nullopt;
  if (rows) {
    const std::uint16_t n = r.u16();
    // Bounds the loop before it starts. A count that is within 512 but larger than the data ends
    // at the first row that runs short.
    if (!r.ok || n > 512) return std::nullopt;
    for (std::uint16_t i = 0; i < n; ++i) {
      DmarcSourceRow row;
      row.source_ip = r.text();
      row.count = r.u64();
      row.disposition = r.text();
      // Two results share a byte: bit 0 is DKIM, bit 1 is SPF. A value of 2 means SPF passed and
      // DKIM did not; higher bits are ignored.
      const std::uint8_t flags = r.u8();
      row.dkim_pass = (flags & 1) != 0;
      row.spf_pass = (flags & 2) != 0;
      row.header_from = r.text();
      if (!r.ok) return std::nullopt;
      s.rows.push_back(std::move(row));
    }
  }
  return s;
}

// Writes version 2 in each case, so a summary that was decoded from version 1 comes out as version
// 2 with zero rows. The order of the fields must stay that of decode_dmarc_summary(), as nothing
// in the bytes names them.
std::string encode_dmarc_summary(const DmarcSummary& s) {
  std::string out(1, '\x02');
  for (std::uint64_t v : {s.date_begin, s.date_end, s.total, s.passing, s.failing}) put_u64(out, v);
  put_text(out, s.report_id);
  put_text(out, s.org);
  put_text(out, s.policy);
  // The row count in two bytes, high byte first, as Reader::u16() reads it: 260 rows are written
  // as 01 04. The decoder refuses a count above 512.
  out.push_back(static_cast<char>((s.rows.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(s.rows.size() & 0xFF));
  for (const auto& row : s.rows) {
    put_text(out, row.source_ip);
    put_u64(out, row.count);
    put_text(out, row.disposition);
    out.push_back(static_cast<char>((row.dkim_pass ? 1 : 0) | (row.spf_pass ? 2 : 0)));
    put_text(out, row.header_from);
  }
  return out;
}

// ---- Overview ---------------------------------------------------------------------

std::string switch_state(const AdminState& s, std::uint64_t now) {
  core::JsonWriter w;
  // Without a switch table the answer is just known = false, so a reader cannot take missing
  // values for switches that are off.
  if (!s.ops.switches) {
    w.begin_object().member("known", false).end_object();
    return w.take();
  }
  const settings::Switches& sw = *s.ops.switches;
  // The map puts the switches in order of their keys, so the order of SWITCH_ROWS does not show in
  // the output.
  std::map<std::string, bool> platform;
  for (std::size_t i = 0; i < settings::SWITCH_COUNT; ++i)
    platform.emplace(std::string(settings::SWITCH_ROWS[i]->key), sw.get(i));
  w.begin_object();
  w.key("domainOverlay").begin_object();
  // Both ages are measured against the caller's `now`, in milliseconds; domains and platform
  // switches have separate ages since they are tracked apart.
  age_member(w, "ageSeconds", sw.domains_age_ms(now));
  w.member("domains", sw.domain_count())
      .member("sweepFailures", metrics::SWITCH_DOMAIN_SWEEP_FAILURES.value())
      .end_object();
  w.member("known", true).member("platform", platform);
  age_member(w, "platformAgeSeconds", sw.age_ms(now));
  w.key("spam")
      .begin_object()
      .member("minCorpus", sw.spam_min_corpus())
      .member("thresholdPercent", sw.spam_threshold())
      .end_object();
  w.end_object();
  return w.take();
}

// Reads the counters one after another, so the numbers are not a snapshot of a single instant. The
// names stand in ascending order by hand, in the nested objects too; a new counter belongs at its
// place in that order.
std::string counters() {
  core::JsonWriter w;
  w.begin_object();
  w.key("blobGc")
      .begin_object()
      .member("due", metrics::BLOB_GC_DUE.value())
      .member("pending", metrics::BLOB_GC_PENDING.value())
      .end_object();
  w.member("deliveryFailures", metrics::DELIVERY_FAILURES.value());
  w.member("imapFetches", metrics::IMAP_FETCHES.value());
  w.member("jmapCalls", metrics::JMAP_CALLS.value());
  w.key("mailAv")
      .begin_object()
      .member("clean", metrics::MAIL_AV_CLEAN.value())
      .member("errors", metrics::MAIL_AV_ERRORS.value())
      .member("infected", metrics::MAIL_AV_INFECTED.value())
      .member("skipped", metrics::MAIL_AV_SKIPPED.value())
      .end_object();
  w.member("mboxCountFallbacks", metrics::MBOX_COUNT_FALLBACKS.value());
  w.member("messagesAccepted", metrics::MESSAGES_ACCEPTED.value());
  w.member("messagesDelivered", metrics::MESSAGES_DELIVERED.value());
  w.key("outbound")
      .begin_object()
      .member("autoLocked", metrics::OUTBOUND_AUTO_LOCKED.value())
      .member("capRefusals", metrics::OUTBOUND_CAP_REFUSED.value())
      .end_object();
  w.key("p11")
      .begin_object()
      .member("encrypted", metrics::P11_ENCRYPTED.value())
      .member("noKey", metrics::P11_NO_KEY.value())
      .member("refused", metrics::P11_REFUSED.value())
      .end_object();
  w.member("parserPanics", metrics::PARSER_PANICS.value());
  w.member("pop3Retr", metrics::POP3_RETR.value());
  w.key("push")
      .begin_object()
      .member("drops", metrics::PUSH_DROPS.value())
      .member("notifies", metrics::PUSH_NOTIFIES.value())
      .end_object();
  w.key("rbl")
      .begin_object()
      .member("clean", metrics::RBL_CLEAN.value())
      .member("errors", metrics::RBL_ERRORS.value())
      .member("listed", metrics::RBL_LISTED.value())
      .member("refused", metrics::RBL_REFUSED.value())
      .end_object();
  w.key("settingsCache")
      .begin_object()
      .member("evictions", metrics::SETTINGS_CACHE_EVICTIONS.value())
      .member("hits", metrics::SETTINGS_CACHE_HITS.value())
      .member("misses", metrics::SETTINGS_CACHE_MISSES.value())
      .end_object();
  w.end_object();
  return w.take();
}

Handler get_overview(const AdminState& s, http::Request&) {
  core::JsonWriter w;
  w.begin_object();
  w.key("counters").raw(counters());
  // The features are JSON text prepared elsewhere and copied in as they are. An empty text would
  // leave the key without a value and break the document, hence the empty object.
  w.key("features").raw(s.ops.features.empty() ? std::string("{}") : s.ops.features);
  w.key("switches").raw(switch_state(s, now_ms()));
  w.end_object();
  co_return http::Response::json(200, w.take());
}

// ---- Alerts -------------------------------------------------------------------------

Handler get_alerts(const AdminState& s, http::Request&) {
  if (!s.ops.alertmanager_url)
    co_return http::Response::problem(501, "no alertmanager",
                                      "this node has no Alertmanager configured (MIRVAK_ALERTMANAGER_URL)");
  // The path is appended directly to the configured URL. The result is already JSON text, so it
  // goes into the answer through raw() without being parsed again.
  auto got = co_await http_get_json(*s.ops.alertmanager_url + "/api/v2/alerts?active=true");
  if (!got)
    co_return http::Response::problem(502, "alertmanager unreachable",
                                      "could not read alerts (" + got.error() +
                                          "); this is \"could not look\", never \"no alerts firing\"");
  core::JsonWriter w;
  w.begin_object().key("alerts").raw(*got).end_object();
  co_return http::Response::json(200, w.take());
}

// Takes the complete bytes of an HTTP response, head included, and returns the body's JSON with
// sorted members. An error is a short reason meant to be shown to an operator, as get_alerts()
// does with the errors of its fetch.
std::expected<std::string, std::string> parse_json_response(std::string_view bytes) {
  // Invalid UTF-8 becomes the replacement character.
  std::string text = core::is_valid_utf8(bytes) ? std::string(bytes) : core::decode_utf8_lossy(bytes);
  // The first empty line ends the head. Later ones belong to the body, so the search must run from
  // the front.
  const std::size_t split = text.find("\r\n\r\n");
  if (split == std::string::npos) return std::unexpected(std::string("malformed http response"));
  const std::string head = text.substr(0, split);
  std::string body = text.substr(split + 4);
  // 12 is the length of "HTTP/1.1 200". Other status codes count as failures, including other
  // successes such as 204, since a JSON body is needed.
  if (head.size() < 12 || !(head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200"))) {
    // Just the status line goes into the error, without its carriage return, for example "upstream
    // said HTTP/1.1 503 Service Unavailable". An empty head gives "?".
    std::string first = head.substr(0, head.find('\n'));
    first.erase(std::remove(first.begin(), first.end(), '\r'), first.end());
    if (head.empty()) first = "?";
    return std::unexpected("upstream said " + first);
  }
  // Lower-cased in a copy because header names and this value are matched without regard to case,
  // while the status line and the body keep their spelling.
  std::string lower = head;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    std::size_t pos = 0;
    while (pos <= body.size()) {
      std::size_t nl = body.find('\n', pos);
      std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      const std::string_view t = core::trim_white_space(line);
      const bool size_line = !t.empty() && t.size() <= 8 && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
      if (!size_line) joined += line;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    body = std::move(joined);
  }
  // With an error code the parser reports bad input through `ec` instead of throwing, so a broken
  // body becomes an ordinary error result.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return std::unexpected("upstream body is not json: " + ec.message());
  return sorted_text(v);
}

// ---- Deliverability ------------------------------------------------------------------

std::string render_blocklist(const std::optional<std::string>& stored, std::uint64_t now) {
  core::JsonWriter w;
  // Tells apart a check that never ran, a record that does not parse and a recorded result. An
  // empty `stored` means that the read worked and found no record; a failed read is handled by
  // get_deliverability() before it calls this.
  if (!stored) {
    w.begin_object()
        .member("detail", "no blocklist self-check has ever recorded a result on this cluster")
        .member("status", "neverRan")
        .end_object();
    return w.take();
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*stored, ec);
  if (ec) {
    w.begin_object()
        .member("detail", "a status record exists but does not parse (" + ec.message() + ")")
        .member("status", "unreadable")
        .end_object();
    return w.take();
  }
  if (auto* o = v.if_object()) {
    std::uint64_t checked = 0;
    // Boost.JSON parses a whole number as signed when it fits and as unsigned otherwise, so both
    // kinds are accepted. The age is in seconds: 1000 now and 940 checked give 60, and a time
    // ahead of this node's clock gives 0.
    if (const auto* c = o->if_contains("checkedAt")) {
      if (c->is_uint64()) checked = c->get_uint64();
      else if (c->is_int64() && c->get_int64() >= 0) checked = static_cast<std::uint64_t>(c->get_int64());
    }
    (*o)["status"] = "recorded";
    (*o)["ageSeconds"] = now > checked ? now - checked : 0;
  }
  // Sorting comes after the two members were added, so they land at their places among those of
  // the stored record.
  return sorted_text(v);
}

// Takes the tenant and the domain by value, so the coroutine owns them across its awaits. An error
// is returned only when the read itself fails; a domain without reports gives an empty list.
boost::asio::awaitable<std::expected<std::vector<DmarcSummary>, std::string>> read_dmarc(const kv::Database& db,
                                                                                       std::string tenant,
                                                                                       std::string domain) {
  const std::string begin = Keyspace::dmarc_domain_prefix(tenant, domain);
  // The range runs from the prefix to the prefix followed by 0xFF, so it holds the keys that
  // continue the prefix with a lower byte.
  const std::string end = begin + '\xFF';
  auto rows = co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
    co_return co_await tr.get_range(begin, end, kDmarcRows);
  });
  if (!rows) co_return std::unexpected(rows.error().message());
  std::vector<DmarcSummary> out;
  // A row that does not decode is passed over, so one bad record does not hide the rest. It still
  // counts towards the 400 rows read.
  for (const auto& row : rows->rows)
    if (auto s = decode_dmarc_summary(row.value)) out.push_back(std::move(*s));
  co_return out;
}

// Pure rendering: takes the summaries by value because it sorts them. Newest date_begin goes
// first, and the stable sort keeps reports of the same start in the order they were read. The
// limits below then cut off the oldest.
std::string render_dmarc(std::string_view domain, std::vector<DmarcSummary> summaries) {
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const DmarcSummary& a, const DmarcSummary& b) { return a.date_begin > b.date_begin; });
  // Summed over the whole list before any limit applies, so the totals can exceed what the listed
  // reports add up to.
  std::uint64_t messages = 0, passing = 0, failing = 0;
  for (const auto& s : summaries) {
    messages += s.total;
    passing += s.passing;
    failing += s.failing;
  }
  core::JsonWriter w;
  w.begin_object().member("domain", domain).key("failingSources").begin_array();
  std::size_t taken = 0;
  // Walks the rows from the newest report on and stops at 50. The inner break leaves just the rows
  // of one report, so the test is repeated after it to leave the outer loop. Summaries of version
  // 1 have no rows and add nothing here.
  for (const auto& s : summaries) {
    for (const auto& row : s.rows) {
      if (taken == kFailingSources) break;
      // A source counts as failing when neither DKIM nor SPF passed; one pass is enough to leave
      // it out. Both flags are therefore false in each entry written below.
      if (row.dkim_pass || row.spf_pass) continue;
      w.begin_object()
          .member("count", row.count)
          .member("dateBegin", s.date_begin)
          .member("disposition", row.disposition)
          .member("dkimPass", row.dkim_pass)
          .member("headerFrom", row.header_from)
          .member("org", s.org)
          .member("sourceIp", row.source_ip)
          .member("spfPass", row.spf_pass)
          .end_object();
      ++taken;
    }
    if (taken == kFailingSources) break;
  }
  w.end_array().key("reports").begin_array();
  for (std::size_t i = 0; i < summaries.size() && i < kDmarcReports; ++i) {
    const auto& s = summaries[i];
    w.begin_object()
        .member("dateBegin", s.date_begin)
        .member("dateEnd", s.date_end)
        .member("failing", s.failing)
        .member("org", s.org)
        .member("passing", s.passing)
        .member("policy", s.policy)
        .member("reportId", s.report_id)
        .member("total", s.total)
        .end_object();
  }
  w.end_array().member("status", "recorded").key("totals").begin_object();
  w.member("failing", failing)
      .member("messages", messages)
      .member("passing", passing)
      .member("reports", static_cast<std::uint64_t>(summaries.size()))
      .end_object();
  w.end_object();
  return w.take();
}

namespace {

// Gives a section's failure the same shape as its result, an object with a status, so that it can
// be placed in the page like any other section.
std::string unreadable(std::string detail) {
  core::JsonWriter w;
  w.begin_object().member("detail", detail).member("status", "unreadable").end_object();
  return w.take();
}

// Finds the reports through the mailbox that receives them: the configured address is resolved to
// an account, and that account's tenant plus the configured domain select the stored rows. Each
// step that fails ends the section with its own reason.
boost::asio::awaitable<std::string> dmarc_section(const AdminState& s) {
  if (!s.ops.dmarc_source) {
    core::JsonWriter w;
    w.begin_object()
        .member("detail", "no rua source configured on this node (MIRVAK_OPS_DMARC_ADDRESS)")
        .member("status", "unconfigured")
        .end_object();
    co_return w.take();
  }
  const OpsDmarcSource& src = *s.ops.dmarc_source;
  auto entry = co_await s.registry.resolve_address(core::to_lower_full(src.address));
  if (!entry) co_return unreadable("could not resolve " + src.address + " (" + entry.error().to_string() + ")");
  // The address may be unknown or may resolve to something other than an account. Both must be
  // excluded here, because the next line goes through account() to the tenant.
  if (!*entry || !(*entry)->account()) co_return unreadable(src.address + " is not a provisioned address");
  auto summaries = co_await read_dmarc(s.registry.database(), (*entry)->account()->tenant_id, src.domain);
  if (!summaries) co_return unreadable("could not read stored reports (" + summaries.error() + ")");
  co_return render_dmarc(src.domain, std::move(*summaries));
}

}  // namespace

// Answers 200 even when a section could not be read; the status member inside each section tells
// what happened.
Handler get_deliverability(const AdminState& s, http::Request&) {
  const std::uint64_t now = store::now_secs();
  const std::string key = Keyspace::ops_blocklist_status();
  // The outer result is the read, the inner optional the record. Below, a failed read becomes
  // "unreadable" and a missing record "neverRan", so the two must not be merged.
  auto stored = co_await s.registry.database().run(
      [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      });
  const std::string blocklist = stored ? render_blocklist(*stored, now)
                                       : unreadable("could not read the stored status (" +
                                                    stored.error().message() + ")");
  const std::string dmarc = co_await dmarc_section(s);
  core::JsonWriter w;
  w.begin_object();
  w.key("blocklist").raw(blocklist);
  w.key("dmarc").raw(dmarc);
  // These two come from counters of this process, not from the store, which sinceProcessStart
  // tells the reader: they begin again after a restart.
  w.key("outbound")
      .begin_object()
      .member("autoLocked", metrics::OUTBOUND_AUTO_LOCKED.value())
      .member("capRefusals", metrics::OUTBOUND_CAP_REFUSED.value())
      .member("sinceProcessStart", true)
      .end_object();
  w.end_object();
  co_return http::Response::json(200, w.take());
}

// ---- Message trace ---------------------------------------------------------------------

namespace {

constexpr std::string_view kLedgerNote =
    ". NOTE: the accept ledger records the terminal state but not when it was reached, so this timestamp is the "
    "ACCEPTANCE and not the transition.";

// Writes one entry of the trace array. The node is this host's name, or null when none is set, and
// traceId is null in each event. `ts` must be a time that utc_stamp() takes.
void event(core::JsonWriter& w, const AdminState& s, std::uint64_t ts, std::string_view stage,
           std::string_view detail) {
  w.begin_object().member("detail", detail);
  w.key("node");
  if (s.ops.host_name.empty())
    w.null();
  else
    w.string(s.ops.host_name);
  w.member("stage", stage).member("traceId", nullptr).member("ts", utc_stamp(ts)).end_object();
}

// The order of the tests matters: an item with a lease owner is in_flight even after failed
// attempts. With no owner, 2 attempts give deferred and 0 give scheduled.
std::string_view trace_status(const queue::QueueItem& it) {
  if (!it.lease_owner.empty()) return "in_flight";
  if (it.attempts > 0) return "deferred";
  return "scheduled";
}

}  // namespace

namespace {

// A submission id: 32 lower-case hexadecimal digits.
bool is_submission_id(std::string_view id) {
  // Upper-case digits do not qualify, so an id typed in capitals is not searched as a submission.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Appends `id` unless it is there already.
void add_once(std::vector<std::string>& ids, std::string id) {
  // Keeps the order in which ids were first found. trace_message() writes its events in that
  // order, so a set that sorts them would change the output.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

}  // namespace

// A message is found by the ids an operator holds: a queue id or an accept
// id (the records' own ids), the reply id an SMTP client was told ("queued
// as ..."), a submission id (the reply of submission, and the id of its log
// line) or its Message-ID. The last three lead through the trace aliases
// (store/records/trace_alias.hpp) and the submission's id prefix to the
// accept ids; each accept id found gives its events in turn.
Handler trace_message(const AdminState& s, http::Request& r) {
  auto id_r = http::path_param<std::string>(r, "message_id");
  if (!id_r) co_return std::move(id_r).error();
  const std::string id = std::move(*id_r);
  // An "@" anywhere or a leading "<" marks a Message-ID. Such an id is looked up through its alias
  // alone and is not compared with queue or accept ids.
  const bool by_message_id = id.find('@') != std::string::npos || id.starts_with("<");
  if (!s.ops.queue)
    co_return http::Response::problem(501, "no queue view", "this node was not handed an outbound-queue handle");
  if (!s.ops.store)
    co_return http::Response::problem(501, "no ledger view",
                                      "this node was not handed a store handle, so it cannot read the accept ledger "
                                      "that records what became of a message");
  auto items = co_await s.ops.queue->list(kTraceCap);
  if (!items)
    co_return http::Response::problem(500, "queue read failed", "could not list queue entries: " + items.error().text());
  // A listing of exactly 200 counts as cut short too, since it cannot be told from one that had
  // more. This changes just the wording of the 404 below.
  const bool truncated = items->size() >= kTraceCap;

  // The accept ids behind the id, and the submission ids.
  std::vector<std::string> ledger_ids, submissions;
  // Pointers into `items`, which must therefore stay unchanged until the response is written.
  std::vector<const queue::QueueItem*> matched;
  // Yields the ids stored under the alias of the given id, or an empty list when no alias can be
  // formed from it, which is not an error.
  auto alias_reads = [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    std::optional<std::string> alias =
        by_message_id ? store::trace::message_id_alias(id) : store::trace::reply_alias(id);
    if (alias) {
      auto got = co_await store::trace::read(tr, *alias);
      if (!got) co_return std::unexpected(got.error());
      out = std::move(*got);
    }
    co_return out;
  };
  auto aliased = co_await s.ops.queue->db().run(alias_reads);
  if (!aliased)
    co_return http::Response::problem(500, "ledger read failed",
                                      "could not read the accept ledger: " + aliased.error().message());
  for (auto& a : *aliased) {
    // An alias leads either to a submission, marked by the four characters "sub:" that are cut off
    // here, or directly to an accept id.
    if (a.starts_with("sub:"))
      add_once(submissions, a.substr(4));
    else
      add_once(ledger_ids, std::move(a));
  }
  if (!by_message_id) {
    // Matches a queue id or an accept id and stops at the first hit. Its accept id is noted as
    // well, so that asking by queue id also finds the ledger record.
    for (const auto& it : *items)
      if (it.id == id || it.message_id == id) {
        matched.push_back(&it);
        add_once(ledger_ids, it.message_id);
        break;
      }
    // A message that has left the queue may still have its ledger record, so the id itself is
    // tried as an accept id. If there is no such record, the read below simply finds nothing.
    if (matched.empty()) add_once(ledger_ids, id);
    if (is_submission_id(id)) add_once(submissions, id);
  }
  // A submission's copies: its queue entries "<id>-<n>" (accept ids
  // "acc-<id>-<n>") and its hosted copies "acc-sub-<id>-<recipient>".
  for (const auto& sub : submissions) {
    // The "-" belongs to the comparison: without it, an id that merely starts with the same
    // characters would match. The second test keeps an item already matched above from being told
    // twice.
    for (const auto& it : *items)
      if (it.id.starts_with(sub + "-") && std::find(matched.begin(), matched.end(), &it) == matched.end())
        matched.push_back(&it);
    const std::vector<std::string> prefixes{"acc-" + sub + "-", "acc-sub-" + sub + "-"};
    for (const std::string& prefix : prefixes) {
      const std::string begin = Keyspace::audit(prefix);
      auto rows = co_await s.ops.queue->db().run(
          [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
            co_return co_await tr.get_range(begin, begin + "\xFF", kTraceCap);
          });
      if (!rows)
        co_return http::Response::problem(500, "ledger read failed",
                                          "could not read the accept ledger: " + rows.error().message());
      const std::string head = Keyspace::audit("");
      // Cutting the common head off a key leaves the accept id, the form that the rest of the
      // handler works with.
      for (const auto& row : rows->rows)
        if (row.key.starts_with(head)) add_once(ledger_ids, row.key.substr(head.size()));
    }
  }
  // Queue entries found through a submission bring their accept ids along, so their ledger records
  // are read too, even when the range reads above stopped at their limit.
  for (const auto* it : matched) add_once(ledger_ids, it->message_id);

  // The ledger records.
  std::vector<std::pair<std::string, store::AuditState>> ledger;
  {
    auto raw = co_await s.ops.queue->db().run(
        [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::vector<std::optional<std::string>>>> {
          std::vector<std::string> keys;
          for (const auto& l : ledger_ids) keys.push_back(Keyspace::audit(l));
          co_return co_await tr.get_many(std::move(keys));
        });
    if (!raw)
      co_return http::Response::problem(500, "ledger read failed",
                                        "could not read the accept ledger: " + raw.error().message());
    // Results are matched to ids by position, so `ledger_ids` must not change between the read and
    // this loop. Ids without a record, or with one that does not decode, drop out here.
    for (std::size_t i = 0; i < ledger_ids.size() && i < raw->size(); ++i)
      if ((*raw)[i])
        if (auto state = store::decode_audit(*(*raw)[i])) ledger.emplace_back(ledger_ids[i], *state);
  }
  // Either source is enough: a queue entry without a ledger record is still reported below, and so
  // is a record whose queue entry is gone.
  if (matched.empty() && ledger.empty()) {
    if (truncated)
      co_return http::Response::problem(
          404, "no such message",
          "nothing for " + id + " in the accept ledger, and the queue scan was truncated at " +
              std::to_string(kTraceCap) +
              " entries \xE2\x80\x94 so this is \"not found here\", not \"does not exist\"");
    co_return http::Response::problem(404, "no such message",
                                      "nothing for " + id + " in the queue or the accept ledger");
  }
  core::JsonWriter w;
  w.begin_array();
  auto queue_event = [&](const queue::QueueItem& it) {
    std::string detail = "queued for " + it.next_hop_domain + " as " + it.id + ": " + std::to_string(it.attempts) +
                         " attempt(s), status " + std::string(trace_status(it));
    if (!it.lease_owner.empty()) detail += ", held by " + it.lease_owner;
    // The time given is that of the next attempt, so this event can lie in the future.
    event(w, s, it.next_retry_at, "queue_out", detail);
  };
  // Remembers the queue entries already written under their ledger record, so that the last loop
  // adds just the ones left over.
  std::vector<const queue::QueueItem*> told;
  // Events come grouped by accept id and are not sorted by time: acceptance, then the queue
  // entries of that id, then the outcome. A message accepted once with two queue entries and then
  // delivered gives four events.
  for (const auto& [ledger_id, state] : ledger) {
    event(w, s, state.number, "smtp_in", "accepted for delivery; 250 issued (accept id " + ledger_id + ")");
    for (const auto* it : matched)
      if (it->message_id == ledger_id) {
        queue_event(*it);
        told.push_back(it);
      }
    // Other states add no closing event, so the trace of such a message ends with its acceptance
    // or its queue entries.
    switch (state.state) {
      case 1: event(w, s, state.number, "delivery", "delivered" + std::string(kLedgerNote)); break;
      case 2:
        event(w, s, state.number, "dsn",
              "bounced; a delivery status notification was generated for the sender" + std::string(kLedgerNote));
        break;
      case 3: event(w, s, state.number, "delivery", "quarantined" + std::string(kLedgerNote)); break;
      default: break;
    }
  }
  // Entries whose accept id has no readable ledger record are told here, without an acceptance
  // event in front of them.
  for (const auto* it : matched)
    if (std::find(told.begin(), told.end(), it) == told.end()) queue_event(*it);
  w.end_array();
  co_return http::Response::json(200, w.take());
}

}  // namespace mirvak::adminapi::ops
