// DMARC aggregate reports: the report of one domain's observations for a
// period (the aggregate-report XML format), the report mail, and the checks
// on where a report may be sent.
#pragma once

#include "mailauth/dmarc.hpp"
#include "mailauth/verifier.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::mailauth::dmarc_gen {

struct ReportSpec {
  std::string org_name;
  std::string email;
  std::string report_id;
  std::string domain;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct AggregateRow {
  std::string source_ip;
  std::string header_from;
  std::string envelope_from;
  std::vector<DkimAuth> dkim;
  std::string spf_domain;
  std::uint64_t count = 0;
  AlignedResult dkim_aligned = AlignedResult::Fail;
  AlignedResult spf_aligned = AlignedResult::Fail;
  std::uint8_t disposition = 1;  // 0 passed, 1 no action, 2 quarantined, 3 rejected
  AuthResultCode spf_result = AuthResultCode::None;
};

inline constexpr std::size_t kMaxRows = 5000;

struct BuiltReport {
  ReportSpec spec;
  DmarcRecord record;
  std::vector<AggregateRow> rows;  // the rows reported, in report order
  std::vector<std::string> errors;
  std::uint64_t messages = 0;
  std::uint64_t omitted = 0;

  // The report document.
  std::string xml() const;
};

BuiltReport build_report(const ReportSpec& spec, const DmarcRecord& record, std::vector<AggregateRow> rows);

// The report mail: text part and the gzip-compressed XML attached.
std::expected<std::string, std::string> report_message(const BuiltReport& report, std::string_view submitter,
                                                       std::string_view from, const std::vector<std::string>& to);

std::optional<std::string> rua_mailbox(std::string_view uri);
bool authorises_reporting(std::string_view txt);
bool is_internal_destination(std::string_view policy_domain, std::string_view mailbox);
std::vector<std::string> external_authorisation_names(std::string_view policy_domain, std::string_view mailbox);

}  // namespace mirvak::mailauth::dmarc_gen
