/*
 * Turns one domain's counted DMARC outcomes into the XML feedback document, wraps that in a mail
 * and judges where it may go. Data runs from build_report through BuiltReport::xml to
 * report_message: the first settles rows, total and error notes, and the other two read them
 * without changing anything. The destination checks stand apart: rua_mailbox cleans an address,
 * is_internal_destination compares its domain with the policy domain, and
 * external_authorisation_names gives the DNS names whose TXT text authorises_reporting can judge.
 * DNS queries and sending are left to the caller, and no state is kept between calls.
 */
#include "mailauth/dmarc_gen.hpp"

#include "core/text.hpp"
#include "mime/builder.hpp"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace mirvak::mailauth::dmarc_gen {

namespace {

void esc(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // The cast matters where plain char is signed: bytes of multi-byte UTF-8 would then
        // compare below 0x20 and be lost.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;  // not allowed in XML
        out += c;
    }
  }
}

// Only the value is escaped. The indent and the tag name go out as given, so they have to be
// literals and not report data.
void element(std::string& out, std::string_view indent, std::string_view name, std::string_view value) {
  out += indent;
  out += '<';
  out += name;
  out += '>';
  esc(out, value);
  out += "</";
  out += name;
  out += ">\n";
}

// Messages that passed DMARC had no policy applied: "none" (the report
// format knows no "pass" disposition).
std::string_view disposition_word(std::uint8_t d) {
  // 0 (passed) and 1 (no action) share the default, and so does a code outside 0 to 3.
  switch (d) {
    case 2: return "quarantine";
    case 3: return "reject";
    default: return "none";
  }
}

// Folds SoftFail into fail, since the report format has no softfail among its DKIM results;
// spf_word keeps the two apart.
std::string_view dkim_word(AuthResultCode r) {
  switch (r) {
    case AuthResultCode::Pass: return "pass";
    case AuthResultCode::Fail:
    case AuthResultCode::SoftFail: return "fail";
    case AuthResultCode::Neutral: return "neutral";
    case AuthResultCode::None: return "none";
    case AuthResultCode::TempError: return "temperror";
    case AuthResultCode::PermError: return "permerror";
  }
  // Reached only by a value that is no enumerator. Leaving out a default case lets the compiler
  // warn when an enumerator is added without a word.
  return "none";
}

std::string_view spf_word(AuthResultCode r) {
  switch (r) {
    case AuthResultCode::Pass: return "pass";
    case AuthResultCode::Fail: return "fail";
    case AuthResultCode::SoftFail: return "softfail";
    case AuthResultCode::Neutral: return "neutral";
    case AuthResultCode::None: return "none";
    case AuthResultCode::TempError: return "temperror";
    case AuthResultCode::PermError: return "permerror";
  }
  return "none";
}

std::string_view policy_word(DmarcRequested p) {
  switch (p) {
    case DmarcRequested::Quarantine: return "quarantine";
    case DmarcRequested::Reject: return "reject";
    default: return "none";
  }
}

// Parses the text and prints it again, so 2001:db8::7 gives 2001:db8:0:0:0:0:0:7. An empty result
// means neither IPv4 nor IPv6; build_report drops rows on that, and xml calls this again for the
// printed form.
std::optional<std::string> canonical_ip(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, out, sizeof out)) return std::string(out);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    // All eight groups written out: the report format's address pattern
    // does not accept the compressed "::" form.
    std::snprintf(out, sizeof out, "%x:%x:%x:%x:%x:%x:%x:%x", buf[0] << 8 | buf[1], buf[2] << 8 | buf[3],
                  buf[4] << 8 | buf[5], buf[6] << 8 | buf[7], buf[8] << 8 | buf[9], buf[10] << 8 | buf[11],
                  buf[12] << 8 | buf[13], buf[14] << 8 | buf[15]);
    return std::string(out);
  }
  return std::nullopt;
}

std::string trim(std::string_view s) { return std::string(core::trim(s)); }
// Gives names one form for comparison: Example.NET. becomes example.net. A name made only of dots
// ends up empty.
std::string prepare_domain(std::string_view d) {
  std::string out(d);
  while (!out.empty() && out.back() == '.') out.pop_back();
  core::ascii_lower_in_place(out);
  return out;
}

std::optional<std::string> gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in place of its
  // own, which the .gz attachment needs.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  // deflateBound needs the initialised stream and gives a worst-case size, so the single deflate
  // call below has room to finish without a loop.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Released before rc is judged, so the failure return does not leak the stream either.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

// The order counts: unreadable rows go first, so they take no place under kMaxRows, and the total
// is summed last, so it covers only the rows kept.
BuiltReport build_report(const ReportSpec& spec, const DmarcRecord& record, std::vector<AggregateRow> rows) {
  BuiltReport r;
  r.spec = spec;
  r.record = record;
  // Every row names its source address (the report format requires one): a
  // row whose address does not read as one is left out and said so.
  std::uint64_t unknown_source = 0;
  // The lambda captures by reference because the algorithm may copy it; the count still lands in
  // the one variable. Each row is tested exactly once.
  std::erase_if(rows, [&](const AggregateRow& row) {
    if (canonical_ip(row.source_ip)) return false;
    ++unknown_source;
    return true;
  });
  if (unknown_source != 0)
    r.errors.push_back(std::to_string(unknown_source) + " source row(s) without a readable source address omitted");
  if (rows.size() > kMaxRows) {
    // Sorting happens only above the limit, so a report of exactly 5000 rows keeps the given
    // order. A stable sort lets rows with equal counts keep their order, which settles which of
    // them is cut.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    r.omitted = rows.size() - kMaxRows;
    rows.resize(kMaxRows);
    r.errors.push_back("report truncated to the " + std::to_string(kMaxRows) + " highest-volume sources; " +
                       std::to_string(r.omitted) + " lower-volume source rows omitted");
  }
  for (const auto& row : rows) {
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping: the room left is compared before adding, so a total 2 below
    // the maximum plus a count of 5 stays at the maximum.
    r.messages = row.count > max - r.messages ? max : r.messages + row.count;
  }
  r.rows = std::move(rows);
  return r;
}

// The elements follow the fixed sequence of the report schema, so moving a line can make the
// document invalid even though it stays well-formed.
std::string BuiltReport::xml() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feedback xmlns=\"http://dmarc.org/dmarc-xml/0.1\">\n";
  out += "  <version>1.0</version>\n  <report_metadata>\n";
  element(out, "    ", "org_name", spec.org_name);
  element(out, "    ", "email", spec.email);
  element(out, "    ", "report_id", spec.report_id);
  out += "    <date_range>\n";
  element(out, "      ", "begin", std::to_string(spec.begin));
  element(out, "      ", "end", std::to_string(spec.end));
  out += "    </date_range>\n";
  for (const auto& e : errors) element(out, "    ", "error", e);
  out += "  </report_metadata>\n  <policy_published>\n";
  element(out, "    ", "domain", spec.domain);
  element(out, "    ", "adkim", record.adkim_strict ? "s" : "r");
  element(out, "    ", "aspf", record.aspf_strict ? "s" : "r");
  element(out, "    ", "p", policy_word(record.p));
  // Without an sp tag subdomains fall under p, so the effective policy is written out:
  // p=quarantine alone also gives sp quarantine.
  element(out, "    ", "sp", policy_word(record.sp.value_or(record.p)));
  element(out, "    ", "pct", std::to_string(record.pct));
  out += "  </policy_published>\n";
  for (const auto& row : rows) {
    out += "  <record>\n    <row>\n";
    element(out, "      ", "source_ip", canonical_ip(row.source_ip).value_or(""));
    // The count is capped at the largest 32-bit value: 4294967301 is written as 4294967295, while
    // the messages total keeps the full number.
    element(out, "      ", "count", std::to_string(std::min<std::uint64_t>(row.count, 4294967295ull)));
    out += "      <policy_evaluated>\n";
    element(out, "        ", "disposition", disposition_word(row.disposition));
    element(out, "        ", "dkim", row.dkim_aligned == AlignedResult::Pass ? "pass" : "fail");
    element(out, "        ", "spf", row.spf_aligned == AlignedResult::Pass ? "pass" : "fail");
    out += "      </policy_evaluated>\n    </row>\n    <identifiers>\n";
    element(out, "      ", "envelope_from", row.envelope_from);
    element(out, "      ", "header_from", row.header_from);
    out += "    </identifiers>\n    <auth_results>\n";
    for (const auto& d : row.dkim) {
      out += "      <dkim>\n";
      element(out, "        ", "domain", d.domain);
      element(out, "        ", "selector", d.selector);
      element(out, "        ", "result", dkim_word(d.result));
      out += "      </dkim>\n";
    }
    // The SPF result is always given; mail with the null sender has no
    // domain to name.
    out += "      <spf>\n";
    element(out, "        ", "domain", row.spf_domain);
    element(out, "        ", "scope", "mfrom");
    element(out, "        ", "result", spf_word(row.spf_result));
    out += "      </spf>\n";
    out += "    </auth_results>\n  </record>\n";
  }
  out += "</feedback>\n";
  return out;
}

std::expected<std::string, std::string> report_message(const BuiltReport& report, std::string_view submitter,
                                                       std::string_view from, const std::vector<std::string>& to) {
  auto gz = gzip(report.xml());
  if (!gz) return std::unexpected(std::string("could not compress the report"));
  std::string id = report.spec.report_id;
  std::string text = "DMARC aggregate report from " + std::string(submitter) + "\r\n\r\nReport Domain: " +
                     report.spec.domain + "\r\nSubmitter: " + std::string(submitter) + "\r\nReport-ID: <" + id + ">\r\n";
  // Aggregate reports are named submitter!domain!begin!end, for example
  // mx.mirvak.example!example.net!1800000000!1800086400.xml.gz.
  std::string name = std::string(submitter) + "!" + report.spec.domain + "!" + std::to_string(report.spec.begin) + "!" +
                     std::to_string(report.spec.end) + ".xml.gz";
  std::vector<mime::MailAddress> rcpts;
  for (const auto& t : to) rcpts.push_back({"", t});
  mime::MessageBuilder b;
  b.add_address("From", {{"", std::string(from)}});
  b.add_address("To", rcpts);
  // Marks the mail as machine-made, so that automatic responders do not answer it.
  b.add_raw("Auto-Submitted", "auto-generated");
  b.add_text("Subject", "Report Domain: " + report.spec.domain + " Submitter: " + std::string(submitter) +
                            " Report-ID: <" + id + ">");
  b.set_body(mime::BodyPart::multipart(
      "mixed", {mime::BodyPart::text("plain", text), mime::BodyPart::attachment("application/gzip", name, *gz)}));
  auto built = b.build();
  if (!built) return std::unexpected(built.error().message);
  return *built;
}

std::optional<std::string> rua_mailbox(std::string_view uri) {
  std::string t = trim(uri);
  if (t.size() >= 7 && (t.starts_with("mailto:") || t.starts_with("MAILTO:"))) t = trim(std::string_view(t).substr(7));
  auto at = t.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == t.size() || t.find('@', at + 1) != std::string::npos) return std::nullopt;
  // Percent-encoding is not decoded here, so an address that uses it is refused rather than taken
  // literally.
  if (t.find('%') != std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c <= 32 || c == 127) return std::nullopt;
    // C1 controls and the non-ASCII white space code points, in UTF-8.
    if (c == 0xc2 && i + 1 < t.size()) {
      unsigned char d = static_cast<unsigned char>(t[i + 1]);
      if ((d >= 0x80 && d <= 0x9f) || d == 0xa0 || d == 0x85) return std::nullopt;
    }
    if (c == 0xe1 && t.compare(i, 3, "\xe1\x9a\x80") == 0) return std::nullopt;
    if (c == 0xe2 && i + 2 < t.size()) {
      unsigned char d = static_cast<unsigned char>(t[i + 1]), e = static_cast<unsigned char>(t[i + 2]);
      // These are U+2000 to U+200A, U+2028, U+2029 and U+202F; the next test is U+205F.
      if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return std::nullopt;
      if (d == 0x81 && e == 0x9f) return std::nullopt;
    }
    if (c == 0xe3 && t.compare(i, 3, "\xe3\x80\x80") == 0) return std::nullopt;
  }
  return t;
}

// Only the first tag decides, so "DMARC1; v=DMARC1" fails while " V = dmarc1 ; rua=x" passes.
// prepare_domain serves here just to lower-case both sides.
bool authorises_reporting(std::string_view txt) {
  std::string t = trim(txt);
  std::string_view first = std::string_view(t).substr(0, t.find(';'));
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return false;
  std::string name = prepare_domain(trim(first.substr(0, eq))), value = prepare_domain(trim(first.substr(eq + 1)));
  return name == "v" && value == "dmarc1";
}

bool is_internal_destination(std::string_view policy_domain, std::string_view mailbox) {
  auto at = mailbox.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string p = prepare_domain(policy_domain), d = prepare_domain(mailbox.substr(at + 1));
  // The added dot keeps the match on a label boundary: mail.example.net lies within example.net,
  // badexample.net does not.
  return d == p || d.ends_with("." + p);
}

// Gives the name for this policy domain first, then the wildcard by which a receiver accepts
// reports for any domain. The final dot makes each fully qualified, so no search suffix is added.
std::vector<std::string> external_authorisation_names(std::string_view policy_domain, std::string_view mailbox) {
  auto at = mailbox.rfind('@');
  if (at == std::string_view::npos) return {};
  std::string p = prepare_domain(policy_domain), d = prepare_domain(mailbox.substr(at + 1));
  return {p + "._report._dmarc." + d + ".", "*._report._dmarc." + d + "."};
}

}  // namespace mirvak::mailauth::dmarc_gen
