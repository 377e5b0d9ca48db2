#include "admin/domains/expected.hpp"

#include <cstdlib>

#include "core/json.hpp"

namespace mirvak::admin {

namespace {

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Trailing dots dropped, ASCII letters lower-cased.
std::string name_new(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string strip_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool iequal(std::string_view a, std::string_view b) { return name_new(a) == name_new(b) && a.size() == b.size(); }

bool ends_with_label(std::string_view owner_lower, std::string_view domain_lower) {
  return owner_lower.size() > domain_lower.size() + 1 && owner_lower.ends_with(domain_lower) &&
         owner_lower[owner_lower.size() - domain_lower.size() - 1] == '.';
}

bool is_ipv4(std::string_view s) {
  int parts = 0, digits = 0, value = 0;
  for (char c : s) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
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

MailPlane plane_for(std::string_view domain) {
  MailPlane p;
  const std::string d(domain);
  const auto or_default = [](std::string v, std::string fallback) { return v.empty() ? fallback : v; };
  p.mail_host = name_new(or_default(env_value("MIRVAK_DNS_MAIL_HOST"), "mail." + d));
  if (auto v4 = env_value("MIRVAK_DNS_MAIL_IPV4"); is_ipv4(v4)) p.mail_ipv4 = v4;
  if (auto ns = env_value("MIRVAK_DNS_NS"); !ns.empty()) {
    std::size_t pos = 0;
    while (true) {
      const std::size_t comma = ns.find(',', pos);
      p.name_servers.push_back(name_new(ns.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  } else {
    p.name_servers.push_back(name_new("ns1." + d));
  }
  const std::string sel = env_value("MIRVAK_DNS_DKIM_SELECTOR"), txt = env_value("MIRVAK_DNS_DKIM_TXT");
  const std::string dkim_domain = env_value("MIRVAK_DNS_DKIM_DOMAIN");
  if (!sel.empty() && !txt.empty() && (dkim_domain.empty() || dkim_domain == d)) p.dkim.push_back({sel, txt});
  p.dmarc_rua = or_default(env_value("MIRVAK_DNS_DMARC_RUA"), "postmaster@" + d);
  p.dmarc_policy = or_default(env_value("MIRVAK_DNS_DMARC_POLICY"), "none");
  p.mta_sts_id = or_default(env_value("MIRVAK_DNS_MTA_STS_ID"), "1");
  if (auto rua = env_value("MIRVAK_DNS_TLSRPT_RUA"); !rua.empty()) p.tlsrpt_rua = rua;
  p.hostmaster = or_default(env_value("MIRVAK_DNS_HOSTMASTER"), "hostmaster@" + d);
  return p;
}

Zone generate_zone(std::string_view domain, const MailPlane& p) {
  Zone z;
  z.origin = name_new(domain);
  const auto join = [&](std::string_view label) {
    return z.origin.empty() ? name_new(label) : name_new(std::string(label) + "." + z.origin);
  };
  const auto push = [&](std::string owner, std::string type, std::uint32_t ttl, std::string data) {
    z.records.push_back({std::move(owner), std::move(type), ttl, std::move(data)});
  };
  const auto fq = [](std::string_view n) { return std::string(n) + "."; };
  if (!p.name_servers.empty()) {
    std::string rname;
    if (const auto at = p.hostmaster.find('@'); at != std::string::npos) {
      std::string local;
      for (char c : p.hostmaster.substr(0, at)) {
        if (c == '.') local += '\\';
        local += c;
      }
      rname = name_new(local + "." + p.hostmaster.substr(at + 1));
    } else {
      rname = name_new(p.hostmaster);
    }
    push(z.origin, "SOA", 3600,
         fq(p.name_servers.front()) + " " + fq(rname) + " " + std::to_string(p.serial) + " 7200 3600 1209600 300");
    for (const auto& ns : p.name_servers) push(z.origin, "NS", 3600, fq(ns));
  }
  push(p.mail_host, "A", 600, p.mail_ipv4);
  push(z.origin, "MX", 3600, "10 " + fq(p.mail_host));
  push(z.origin, "TXT", 3600, quoted_txt("v=spf1 mx ip4:" + p.mail_ipv4 + " -all"));
  push(join("_dmarc"), "TXT", 3600,
       quoted_txt("v=DMARC1; p=" + p.dmarc_policy + "; rua=mailto:" + p.dmarc_rua + "; adkim=s; aspf=s; fo=1"));
  for (const auto& k : p.dkim) push(join(k.selector + "._domainkey"), "TXT", 3600, quoted_txt(k.txt));
  const std::pair<const char*, int> services[] = {
      {"_imaps._tcp", 993}, {"_pop3s._tcp", 995}, {"_submission._tcp", 587}, {"_submissions._tcp", 465},
      {"_jmap._tcp", 443}};
  for (const auto& [label, port] : services)
    push(join(label), "SRV", 3600, "0 1 " + std::to_string(port) + " " + fq(p.mail_host));
  push(join("_mta-sts"), "TXT", 3600, quoted_txt("v=STSv1; id=" + p.mta_sts_id));
  push(join("mta-sts"), "A", 600, p.mail_ipv4);
  if (p.tlsrpt_rua) push(join("_smtp._tls"), "TXT", 3600, quoted_txt("v=TLSRPTv1; rua=mailto:" + *p.tlsrpt_rua));
  return z;
}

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
  // The record's text from its start: the first character-string unquoted
  // is enough for the prefix tests below.
  const auto txt_text = [](std::string_view data) {
    std::string out;
    bool in = false, esc = false;
    for (char c : data) {
      if (esc) {
        out += c;
        esc = false;
      } else if (c == '\\' && in) {
        esc = true;
      } else if (c == '"') {
        in = !in;
      } else if (in) {
        out += c;
      }
    }
    return out;
  };
  for (const auto& rec : zone.records) {
    const std::string owner = strip_dots(rec.owner);
    const std::string lowered = name_new(owner);
    if (lowered != form && !ends_with_label(lowered, form)) continue;
    std::string purpose;
    bool checked = false, verified = false;
    if (rec.type == "MX") {
      purpose = "mx", checked = true, verified = st.mx;
    } else if (rec.type == "A" || rec.type == "AAAA") {
      purpose = lowered.starts_with("mta-sts." + form) ? "mta_sts" : "mx";
    } else if (rec.type == "TXT") {
      const std::string text = txt_text(rec.data);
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
    } else if (rec.type == "SRV") {
      purpose = "autodiscover";
    } else if (rec.type == "TLSA") {
      purpose = "tlsa";
    } else {
      continue;
    }
    out.push_back({rec.type, owner, rec.data, purpose, verified, checked, std::nullopt});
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
