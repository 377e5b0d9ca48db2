#include "admin/domains/expected.hpp"


#include "core/json.hpp"

namespace mirvak::admin {

namespace {

// Trailing dots dropped, ASCII letters lower-cased.
std::string name_new(std::string_view s) { return dns::Name::make(s).text; }

std::string strip_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool iequal(std::string_view a, std::string_view b) { return name_new(a) == name_new(b) && a.size() == b.size(); }

bool ends_with_label(std::string_view owner_lower, std::string_view domain_lower) {
  return owner_lower.size() > domain_lower.size() + 1 && owner_lower.ends_with(domain_lower) &&
         owner_lower[owner_lower.size() - domain_lower.size() - 1] == '.';
}

std::string quoted_txt(std::string_view text) {
  // Presentation form: character-strings of at most 255 bytes, quoted,
  // with '"' and '\' escaped.
  std::string out;
  std::size_t i = 0;
  do {
    const std::string_view piece = text.substr(i, 255);
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : piece) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    i += 255;
  } while (i < text.size());
  return out;
}

}  // namespace

std::string ExpectedRecord::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("recordType", record_type);
  w.member("name", name);
  w.member("value", value);
  w.member("purpose", purpose);
  w.member("verified", verified);
  w.member("checked", checked);
  if (note) w.member("note", *note);
  w.end_object();
  return w.take();
}

std::vector<ExpectedRecord> records_for(const Zone& zone, std::string_view domain, const AuthStatus& st,
                                        const OwnDkim& own) {
  std::vector<ExpectedRecord> out;
  const std::string form = name_new(domain);
  for (const auto& rec : zone.records) {
    const std::string owner = strip_dots(rec.name.fqdn());
    const std::string type(rec.rdata.rtype());
    const std::string lowered = name_new(owner);
    if (lowered != form && !ends_with_label(lowered, form)) continue;
    std::string purpose;
    bool checked = false, verified = false;
    if (type == "MX") {
      purpose = "mx", checked = true, verified = st.mx;
    } else if (type == "A" || type == "AAAA") {
      purpose = lowered.starts_with("mta-sts." + form) ? "mta_sts" : "mx";
    } else if (const auto* txt = rec.rdata.get<dns::Rdata::Txt>()) {
      const std::string& text = txt->text;
      if (lowered == form && text.starts_with("v=spf1"))
        purpose = "spf", checked = true, verified = st.spf;
      else if (text.starts_with("v=DMARC1"))
        purpose = "dmarc", checked = true, verified = st.dmarc;
      else if (text.starts_with("v=STSv1"))
        purpose = "mta_sts", checked = true, verified = st.mta_sts;
      else if (text.starts_with("v=TLSRPTv1"))
        purpose = "tls_rpt";
      else
        continue;
    } else if (type == "SRV") {
      purpose = "autodiscover";
    } else if (type == "TLSA") {
      purpose = "tlsa";
    } else {
      continue;
    }
    out.push_back({type, owner, rec.rdata.presentation(), purpose, verified, checked, std::nullopt});
  }
  const std::string d(domain);
  if (const auto* unavailable = std::get_if<OwnDkimUnavailable>(&own)) {
    out.push_back({"TXT", "qk1._domainkey." + d, "", "dkim", false, false, unavailable->note});
  } else {
    for (const auto& key : std::get<std::vector<dkimkeys::DkimPublic>>(own)) {
      bool verified = false, checked = false;
      for (const auto& p : st.probes) {
        if (!iequal(p.selector, key.selector)) continue;
        if (p.outcome == DkimMatch::Ours) verified = checked = true;
        if (p.outcome == DkimMatch::Foreign || p.outcome == DkimMatch::Absent) checked = true;
        break;
      }
      out.push_back({"TXT", key.selector + "._domainkey." + d, key.txt, "dkim", verified, checked, std::nullopt});
    }
  }
  return out;
}

ExpectedRecord ownership_record(std::string_view domain, std::string_view token, bool published) {
  return {"TXT", std::string(kOwnershipLabel) + "." + std::string(domain),
          quoted_txt(std::string(kOwnershipPrefix) + std::string(token)), "ownership", published, true, std::nullopt};
}

std::string expected_records_json(const std::vector<ExpectedRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += records[i].to_json();
  }
  out += ']';
  return out;
}

}  // namespace mirvak::admin
