// The operations routes of the admin API (under "/admin/api", platform-wide
// grants only):
//
//   GET /ops/overview                 features, live switches, process counters
//   GET /ops/alerts                   Alertmanager's active alerts, passed through
//   GET /ops/deliverability           blocklist self-check, DMARC reports, outbound caps
//   GET /mailops/trace/{message_id}   what became of a message (queue + accept ledger)
//
// Every JSON object built here writes its members in ascending byte order.
#pragma once

#include "adminapi/frame.hpp"
#include "http/message.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::adminapi::ops {

using Handler = boost::asio::awaitable<http::Response>;

Handler get_overview(const AdminState& s, http::Request& r);
Handler get_alerts(const AdminState& s, http::Request& r);
Handler get_deliverability(const AdminState& s, http::Request& r);
Handler trace_message(const AdminState& s, http::Request& r);

// The "switches" member of the overview; `now_ms` is the wall clock.
std::string switch_state(const AdminState& s, std::uint64_t now_ms);
// The "counters" member of the overview.
std::string counters();

// One HTTP/1.1 GET of a plain "http://" URL: 5 s to connect, 5 s to read the
// whole answer (until the peer closes), at most 4 MiB, status 200 only; a
// chunked body is de-chunked by lines. The JSON text of the body, or the
// error text.
boost::asio::awaitable<std::expected<std::string, std::string>> http_get_json(std::string url);
// The parts of http_get_json after the bytes were read.
std::expected<std::string, std::string> parse_json_response(std::string_view bytes);

// One received DMARC aggregate report, in summary.
struct DmarcSourceRow {
  std::string source_ip;
  std::uint64_t count = 0;
  std::string disposition;
  bool dkim_pass = false;
  bool spf_pass = false;
  std::string header_from;
};
struct DmarcSummary {
  std::string report_id;
  std::string org;
  std::string policy;
  std::uint64_t date_begin = 0;
  std::uint64_t date_end = 0;
  std::uint64_t total = 0;
  std::uint64_t passing = 0;
  std::uint64_t failing = 0;
  std::vector<DmarcSourceRow> rows;
};
// The stored layout (version 1 without rows, version 2 with); none for
// anything else.
std::optional<DmarcSummary> decode_dmarc_summary(std::string_view bytes);
std::string encode_dmarc_summary(const DmarcSummary& s);

// At most 400 summaries stored for the domain under the tenant, in key order.
boost::asio::awaitable<std::expected<std::vector<DmarcSummary>, std::string>> read_dmarc(const kv::Database& db,
                                                                                       std::string tenant,
                                                                                       std::string domain);
// The "recorded" DMARC section.
std::string render_dmarc(std::string_view domain, std::vector<DmarcSummary> summaries);

// The blocklist section from the stored value (none: never ran) at `now`.
std::string render_blocklist(const std::optional<std::string>& stored, std::uint64_t now);

}  // namespace mirvak::adminapi::ops
