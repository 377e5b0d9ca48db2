// First-boot provisioning through the admin API and the closing screen.
#include "quorvel/adminapi.hpp"
#include "quorvel/doctor.hpp"
#include "quorvel/install.hpp"
#include "quorvel/runner.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include "dns/generate.hpp"

namespace mirvak::quorvel::install {

namespace {

// The records of the mail domain that the server lists for it (`quorvel
// dns-check`): its own zone generator over the settings of mirvakd.env, the
// file as it is on this host, or as this run writes it. The MX, SPF and
// DMARC records and the mail host's addresses, in the zone's order.
std::vector<dns::Record> listed_records(const plan::Plan& p) {
  auto text = util::read_small_file(kMirvakdEnv);
  const doctor::EnvMap env = doctor::parse_env_file(text ? *text : render_mirvakd_env(p, server_store(p)));
  const auto setting = [&env](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const dns::MailPlane plane = dns::dnsplane::plane_for(p.mail_domain, setting);
  const dns::Zone zone = dns::generate::generate_zone(p.mail_domain, plane);
  std::vector<dns::Record> out;
  for (const dns::Record& r : zone.records) {
    const std::string_view type = r.rdata.rtype();
    const bool at_origin = r.name == zone.origin;
    const bool mail_host = r.name == plane.mail_host && (type == "A" || type == "AAAA");
    const auto* txt = r.rdata.get<dns::Rdata::Txt>();
    const bool spf = at_origin && txt && txt->text.starts_with("v=spf1");
    const bool dmarc = txt && txt->text.starts_with("v=DMARC1");
    if ((at_origin && type == "MX") || spf || dmarc || mail_host) out.push_back(r);
  }
  return out;
}

// A read of the admin API, tried up to three times a second apart: the
// server's per-address connection rate (MIRVAK_LIMIT_CONN_RATE, on in the
// environment this install writes) also counts the installer's own burst of
// one-request connections on loopback, and refuses it until tokens refill.
template <class F>
auto again(F&& read) -> decltype(read()) {
  auto r = read();
  for (int i = 1; i < 3 && !r; ++i) {
    sleep_secs(1);
    r = read();
  }
  return r;
}

std::expected<adminapi::AdminApi, std::string> provision_api(const plan::Plan& p) {
  auto text = util::read_small_file(kAdminEnv);
  if (!text) return std::unexpected(std::string("cannot read ") + kAdminEnv + " (" + text.error() + ")");
  const doctor::EnvMap env = doctor::parse_env_file(*text);
  const auto id = env.find("MIRVAK_ADMIN_CLIENT_ID");
  if (id == env.end()) return std::unexpected(std::string("admin.env has no MIRVAK_ADMIN_CLIENT_ID"));
  const auto secret = env.find("MIRVAK_ADMIN_CLIENT_SECRET");
  if (secret == env.end()) return std::unexpected(std::string("admin.env has no MIRVAK_ADMIN_CLIENT_SECRET"));
  adminapi::AdminApi api(doctor::dialable(listener(p, "jmap_http", "127.0.0.1:8080")));
  if (auto t = again([&] { return api.obtain_token(id->second, secret->second); }); !t)
    return std::unexpected(t.error());
  return api;
}

// Nothing when the tool is not installed, else its output lines.
std::expected<std::optional<std::vector<std::string>>, std::string> mint_invites(const plan::Plan& p) {
  if (!util::find_binary("mirvak-invite", {"/usr/local/bin/mirvak-invite", "/usr/bin/mirvak-invite"}))
    return std::optional<std::vector<std::string>>{};
  // The server's settings as its unit reads them (never sourced by a shell),
  // handed to the tool in its environment: secrets among them, so never on
  // a command line, which every local user can read.
  util::Env env;
  for (const char* file : {"/etc/quorvel/mirvakd.env", "/etc/quorvel/admin.env"}) {
    auto text = util::read_file(file);
    if (!text) return std::unexpected(text.error());
    for (const auto& [name, value] : doctor::parse_env_file(*text)) env.emplace_back(name, value);
  }
  util::Args args{"new", "--domain", p.mail_domain};
  for (const char* word : {"--uses", "5", "--days", "30", "--note", "first-boot"}) args.emplace_back(word);
  auto out = util::run_ok("mirvak-invite", args, env);
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> lines;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::optional<std::vector<std::string>>{std::move(lines)};
}

InstallStep first_boot() {
  return {
      "first-boot-provisioning",
      "Create the platform's initial objects THROUGH the admin API with the minted client credential — the audited, "
      "validated door; the installer never writes the database directly. Tenant `Platform`, the mail domain, "
      "postmaster@ and abuse@ (role mailboxes: DMARC reports and feedback-loop complaints deliver there — created "
      "without passwords; set one later through the admin API, PUT /admin/api/accounts/{id}/password, if a human should read them directly), your admin mailbox "
      "(password minted, printed once), and one invite batch if mirvak-invite is installed.",
      [](const World& w) -> std::optional<std::string> {
        auto api = provision_api(w.plan);
        if (!api) return std::nullopt;
        auto tenant = again([&] { return api->find_tenant("Platform"); });
        if (!tenant || !*tenant) return std::nullopt;
        auto found = again([&] { return api->account_exists(**tenant, w.plan.admin_address); });
        if (found && *found) return w.plan.admin_address + " exists under tenant Platform";
        return std::nullopt;
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        engine::Lines lines;
        const plan::Plan& p = w.plan;
        // The listener wait and the check have just spent some of this
        // address's connection allowance; a second refills it, so the
        // creations below (which are not retried) are not refused with 503.
        sleep_secs(1);
        auto api = provision_api(p);
        if (!api) return std::unexpected(api.error());
        auto found = again([&] { return api->find_tenant("Platform"); });
        if (!found) return std::unexpected(found.error());
        std::string tenant;
        if (*found) {
          tenant = **found;
          lines.push_back("tenant Platform already exists (" + tenant + ")");
        } else {
          auto created = api->create_tenant("Platform");
          if (!created) return std::unexpected(created.error());
          tenant = *created;
          lines.push_back("created tenant Platform (" + tenant + ")");
        }
        auto domain = again([&] { return api->add_domain(p.mail_domain, tenant); });
        if (!domain) return std::unexpected(domain.error());
        lines.push_back("domain " + p.mail_domain + " present (id " + *domain + ")");
        for (const char* local : {"postmaster", "abuse"}) {
          const std::string addr = std::string(local) + "@" + p.mail_domain;
          auto there = again([&] { return api->account_exists(tenant, addr); });
          if (!there) return std::unexpected(there.error());
          if (*there) {
            lines.push_back(addr + " already exists");
            continue;
          }
          if (auto c = api->create_account(tenant, local, p.mail_domain, local, std::nullopt); !c)
            return std::unexpected(c.error());
          lines.push_back("created " + addr + " (role mailbox, no password)");
        }
        // mirvakd's first start on an empty store makes "me@" beside
        // postmaster@ on its platform domain, without a password: say so,
        // and how to give it one or remove it.
        if (const std::string me = "me@" + p.mail_domain; me != p.admin_address) {
          auto seeded = again([&] { return api->account_exists(tenant, me); });
          if (seeded && *seeded) {
            lines.push_back(me + " exists (made by mirvakd's first start; no password)");
            w.notes.push_back(
                me + " exists: mirvakd makes it, beside postmaster@, when it first starts on an empty store. It has "
                     "no password, so mail to it is kept and nobody can read it. Give it one through the admin API "
                     "(PUT /admin/api/accounts/{id}/password with a ticketRef) or remove it "
                     "(DELETE /admin/api/accounts/{id}).");
          }
        }
        const std::string& a = p.admin_address;
        auto there = again([&] { return api->account_exists(tenant, a); });
        if (!there) return std::unexpected(there.error());
        if (*there) {
          lines.push_back(a +
                          " already exists — its password is whatever it was; this run mints nothing (a password is "
                          "printed exactly once, at the run that creates the account)");
        } else {
          auto password = util::random_hex(12);
          if (!password) return std::unexpected(password.error());
          const std::string local = a.substr(0, a.find('@'));
          if (auto c = api->create_account(tenant, local, p.mail_domain, "Platform admin", *password); !c)
            return std::unexpected(c.error());
          w.admin_password = *password;
          lines.push_back("created " + a + " with a minted password (see summary)");
        }
        auto invites = mint_invites(p);
        if (!invites) {
          w.notes.push_back("invite minting failed (" + invites.error() +
                            ") — signup stays invite-gated with no invites until you run mirvak-invite by hand.");
          lines.push_back("invite batch failed, continuing: " + invites.error());
        } else if (!*invites) {
          w.notes.push_back(
              "mirvak-invite is not installed, so no invite batch was minted. It is a separate tool that none of "
              "this system's packages ships (quorvel-tools has no such program). Sign-up stays off "
              "(MIRVAK_SIGNUP=off in /etc/quorvel/mirvakd.env); make accounts through the admin API "
              "(POST /admin/api/tenants/{tenant_id}/accounts, docs/admin-api.md).");
          lines.push_back("mirvak-invite not installed — invite batch skipped (noted)");
        } else {
          w.invite_codes = std::move(**invites);
          lines.push_back("minted one invite batch (codes in the summary)");
        }
        return lines;
      },
      [](const World& w) {
        const plan::Plan& p = w.plan;
        return engine::Lines{
            "obtain an OAuth2 token from /admin/api/oauth/token with the minted client credential",
            "ensure tenant `Platform` exists (list, else create)",
            "ensure domain " + p.mail_domain + " exists under it (upsert)",
            "ensure postmaster@" + p.mail_domain + " and abuse@" + p.mail_domain +
                " exist (no password — role mailboxes; they receive, nobody logs in until one is set)",
            "ensure " + p.admin_address + " exists with a minted 24-char password (printed once in the summary)",
            "IF mirvak-invite is installed: mint one invite batch (5 uses, 30 days)"};
      },
  };
}

}  // namespace

std::vector<InstallStep> provision_steps() { return {first_boot()}; }

bool render_summary(const World& w, bool dry_run, std::ostream& out, std::optional<std::string_view> stopped_at) {
  const std::string& h = w.plan.mail_hostname;
  const std::string& d = w.plan.mail_domain;
  const std::string& a = w.plan.admin_address;
  const std::string bar(66, '=');
  out << bar << "\n";
  if (stopped_at)
    out << "Install STOPPED at step " << *stopped_at << " — what is in place so far.\n"
        << "Re-run the same command to resume there. The listeners and records\n"
        << "below are where this install puts them: publish the records now.\n";
  else
    out << (dry_run ? "DRY RUN complete — this is the screen a real install ends with." : "Install complete.") << "\n";
  out << bar << "\n\n";
  out << "WHERE THINGS ARE\n"
      << "  IMAP (TLS)     " << h << ":993\n"
      << "  POP3 (TLS)     " << h << ":995\n"
      << "  Submission     " << h << ":587 (STARTTLS) and :465 (TLS)\n"
      << "  JMAP/API       http://127.0.0.1:8080  (loopback until something\n"
      << "                 terminates HTTPS in front of it)\n"
      << "  CalDAV/CardDAV http://127.0.0.1:8080/dav/  (same listener)\n"
      << "  Metrics        http://127.0.0.1:9464/metrics\n\n";
  out << "SECRETS (all minted on this machine; none are in the plan file)\n";
  // A stopped run names only what it has written.
  if (!unless_minio(w) && (!stopped_at || exists(kMinioEnv)))
    out << "  /etc/quorvel/minio.env   MinIO root credential (0640 root:mirvak)\n";
  out << "  /etc/quorvel/admin.env   admin API client credential\n"
      << "  /etc/quorvel/dkim.pem    DKIM signing key\n"
      << "  /etc/quorvel/tls/tls.key TLS private key (self-signed cert beside it)\n";
  if (stopped_at) {
    out << (w.admin_password ? "  admin mailbox password: printed above (this run created the account).\n"
                             : "  admin mailbox password: not minted by this run.\n");
  } else if (dry_run) {
    out << "  admin mailbox password: minted at the real run, printed once there.\n";
  } else if (!w.admin_password) {
    out << "  admin mailbox password: not minted this run (the account already \n"
        << "existed). If it is lost, set a new one for " << a << " through the admin\n"
        << "  API (PUT /admin/api/accounts/{id}/password with a ticketRef) — nobody can read it back.\n";
  } else {
    out << "\n"
        << "  YOUR ADMIN MAILBOX — " << a << "\n"
        << "  password (printed ONCE, stored only as a hash):  " << *w.admin_password << "\n"
        << "  Change it after first login; if lost before then, set a new one\n"
        << "  through the admin API (PUT /admin/api/accounts/{id}/password with a\n"
        << "  ticketRef) — nobody can read it back, including this tool.\n";
  }
  if (!w.invite_codes.empty()) {
    out << "\nINVITES (signup is invite-gated; codes print once, store hashed)\n";
    for (const std::string& c : w.invite_codes) out << "  " << c << "\n";
  }
  out << "\nDNS RECORDS TO PUBLISH (external DNS mode — mail flows once live)\n";
  const std::vector<dns::Record> records = listed_records(w.plan);
  for (const dns::Record& r : records)
    if (r.rdata.rtype() != "A" && r.rdata.rtype() != "AAAA")
      out << "  " << r.name.fqdn() << "  " << r.rdata.rtype() << "  " << r.rdata.presentation() << "\n";
  if (auto v = dkim_txt_value()) {
    out << "  qvl1._domainkey." << d << ". TXT   (split into <=255-char strings)\n";
    for (std::size_t at = 0; at < v->size(); at += 120) out << "      \"" << v->substr(at, 120) << "\"\n";
  } else {
    out << "  qvl1._domainkey." << d << ". TXT — print it once the key exists:\n"
        << "      (" << v.error() << ")\n"
        << "      openssl rsa -in " << kDkimKey << " -pubout -outform DER | base64 -w0\n"
        << "      then publish \"v=DKIM1; k=rsa; p=<that>\"\n";
  }
  for (const dns::Record& r : records)
    if (r.rdata.rtype() == "A" || r.rdata.rtype() == "AAAA")
      out << "  " << r.name.fqdn() << "  " << r.rdata.rtype() << "  " << r.rdata.presentation()
          << (w.plan.public_ipv4 || r.rdata.rtype() == "AAAA" ? "" : "   <- this machine's PUBLIC address goes here")
          << "\n";
  out << "  These are the records `quorvel dns-check --domain " << d << "` lists and checks\n"
      << "  (with the service records beside them: SRV, MTA-STS); run it once they are published.\n";
  if (w.plan.dns_mode == plan::DnsMode::MirvakHosted)
    out << "DNS: mirvak-hosted mode is recorded; the authoritative nameserver is\n"
        << "wired in P2 of the packaging plan. Until then treat this install as\n"
        << "external-DNS (records above apply) — this screen is honest rather\n"
        << "than optimistic.\n";
  out << "\nTHE DELIVERABILITY TRUTH (read this; software cannot grant it)\n"
      << "  Deliverability is EARNED, not installed. This platform's own record\n"
      << "  is the proof: perfect scores on every configuration test, all\n"
      << "  authentication passing — and Gmail and Yahoo still filed its mail to\n"
      << "  spam for weeks, because the domain and IP were new.\n"
      << "\n"
      << "  * INBOUND works as soon as the MX record and port 25 are real.\n"
      << "  * OUTBOUND to the big providers STARTS IN THE SPAM FOLDER for a new\n"
      << "    IP and domain, and improves with volume and time. Nothing you\n"
      << "    configure changes that curve; sending real mail slowly does.\n"
      << "  * Your first-weeks checklist:\n"
      << "      1. Provider ticket: PTR of your public IP -> " << h << "\n"
      << "         (and outbound port 25, if preflight warned about it).\n"
      << "      2. Replace the self-signed certificate once DNS is live.\n"
      << "      3. Register the feedback loops: Microsoft SNDS/JMRP, Yahoo CFL.\n"
      << "      4. DMARC p=none -> quarantine ONLY after the reports run clean;\n"
      << "         MTA-STS testing -> enforce likewise. Tighten on evidence,\n"
      << "         never on a calendar.\n"
      << "  * `quorvel doctor` is the health command — run it now, run it when\n"
      << "    anything feels wrong, and send its output when asking for help.\n";
  if (!w.plan.public_ipv4)
    out << "\nNOTE: the plan names no public_ipv4, so the records `quorvel dns-check` lists give the mail host\n"
        << "127.0.0.1: set MIRVAK_DNS_MAIL_IPV4 to its public address in " << kMirvakdEnv << " and\n"
        << "restart mirvakd.\n";
  for (const std::string& n : w.notes) out << "\nNOTE: " << n << "\n";
  return static_cast<bool>(out);
}

}  // namespace mirvak::quorvel::install
