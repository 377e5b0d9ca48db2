// The server's environment file and the admin API client credential file:
// both KEY=VALUE, 0640 root:mirvak, written once and never rewritten.
#include "quorvel/doctor.hpp"
#include "quorvel/install.hpp"
#include "quorvel/report.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

namespace mirvak::quorvel::install {

namespace {

// Stands in for the MinIO password while the environment is rendered. render_mirvakd_env writes it
// on the MIRVAK_S3_SECRET_KEY line, the act of mirvakd_env swaps in the value read from minio.env,
// and the preview prints the text with the marker still in it, so a plan can be shown without the
// credential.
constexpr std::string_view kSecretMarker = "__S3_SECRET__";

// The check looks at the file's existence and not at its content, so an admin.env that is already
// there counts as done and its secret stays valid for whoever holds it. Once the file is deleted
// the check returns nullopt and the act mints a new secret.
InstallStep admin_credentials() {
  return {
      "admin-credentials",
      "The admin API's client credential (OAuth2 client-credentials), minted into admin.env. Without it mirvakd's "
      "admin API fails closed (503) — which is the correct posture and also why first-boot provisioning needs this "
      "file to exist before mirvakd starts.",
      [](const World&) -> std::optional<std::string> {
        if (exists(kAdminEnv)) return std::string(kAdminEnv) + " exists";
        return std::nullopt;
      },
      [](World&) -> std::expected<engine::Lines, std::string> {
        // 24 random bytes become the 48 hex digits the preview announces. Hex has no quotes,
        // spaces or line breaks, so render_admin_env can append the value to its KEY= line without
        // escaping.
        auto secret = util::random_hex(24);
        if (!secret) return std::unexpected(secret.error());
        if (auto wr = util::write_file_owned(kAdminEnv, render_admin_env(*secret), 0640, "root", "mirvak"); !wr)
          return std::unexpected(wr.error());
        return engine::Lines{std::string("minted admin client credential into ") + kAdminEnv};
      },
      [](const World&) {
        return engine::Lines{std::string("mint MIRVAK_ADMIN_CLIENT_ID=mirvak-ops + 48-hex secret into ") + kAdminEnv +
                             " (0640 root:mirvak)"};
      },
  };
}

// With MinIO in the plan this step depends on minio-credentials having run, because it copies that
// step's password out of minio.env instead of minting one. Two different secrets would leave
// mirvakd unable to sign in to the blob store.
InstallStep mirvakd_env() {
  return {
      "mirvakd-env",
      "mirvakd's environment, rendered from the plan: listeners, identity, S3, TLS, DKIM. If the file already exists "
      "it is LEFT ALONE — an operator's edits outrank a re-run; delete it to regenerate.",
      [](const World&) -> std::optional<std::string> {
        if (exists(kMirvakdEnv)) return std::string(kMirvakdEnv) + " exists (left as-is; operator edits are respected)";
        return std::nullopt;
      },
      [](World& w) -> std::expected<engine::Lines, std::string> {
        std::string password;
        // When this guard skips the read, password stays empty. That does no harm for a plan that
        // keeps blobs as files: render_mirvakd_env emits the marker under Blobs::Minio alone, so
        // there is nothing to replace below.
        if (!unless_minio(w)) {
          auto text = util::read_small_file(kMinioEnv);
          if (!text)
            return std::unexpected(std::string("reading ") + kMinioEnv + " (minted two steps ago): " + text.error());
          const doctor::EnvMap env = doctor::parse_env_file(*text);
          const auto pw = env.find("MINIO_ROOT_PASSWORD");
          if (pw == env.end())
            return std::unexpected(std::string("minio.env exists but has no MINIO_ROOT_PASSWORD — re-mint it"));
          // The value comes from a file an operator may have edited, and it is about to be pasted
          // into a KEY=VALUE line, so it gets the same test as the plan's own strings.
          if (auto bad = line_safe("MINIO_ROOT_PASSWORD", pw->second)) return std::unexpected(*bad);
          password = pw->second;
        }
        const plan::Plan& p = w.plan;
        // These three names go into the rendered lines unescaped, so they are tested before
        // rendering. The pairs hold references to the plan's strings, which outlive the loop; the
        // label is there for the error text.
        for (const auto& [what, value] :
             {std::pair<std::string_view, const std::string&>{"mail_hostname", p.mail_hostname},
              {"ehlo_name", p.ehlo_name},
              {"mail_domain", p.mail_domain}})
          if (auto bad = line_safe(what, value)) return std::unexpected(*bad);
        if (p.public_ipv4)
          if (auto bad = plan::public_ipv4_ok(*p.public_ipv4)) return std::unexpected("public_ipv4: " + *bad);
        std::string out = render_mirvakd_env(p, server_store(p));
        // The search resumes behind the inserted password, so text that was just inserted is not
        // scanned again and the loop ends whatever the password holds. With the marker at offset
        // 100 and a 64-character password, the 13 marker characters go and the next search starts
        // at 164.
        for (std::size_t at = out.find(kSecretMarker); at != std::string::npos; at = out.find(kSecretMarker, at))
          out.replace(at, kSecretMarker.size(), password), at += password.size();
        // Each test above returns before this write. A refused value therefore leaves no
        // mirvakd.env behind, and the next run does not take the step for done.
        if (auto wr = util::write_file_owned(kMirvakdEnv, out, 0640, "root", "mirvak"); !wr)
          return std::unexpected(wr.error());
        return engine::Lines{std::string("wrote ") + kMirvakdEnv};
      },
      [](const World& w) {
        engine::Lines lines{std::string("write ") + kMirvakdEnv + " (0640 root:mirvak) with:"};
        // The store is looked up at the moment of the preview. For a plan that wants FoundationDB,
        // a preview made before the cluster file exists shows the embedded store, while the act,
        // run after that file appears, writes the cluster lines.
        const std::string text = render_mirvakd_env(w.plan, server_store(w.plan));
        for (std::string_view line : report::split_lines(text))
          if (!trim(line).empty()) lines.push_back("  " + std::string(line));
        return lines;
      },
  };
}

}  // namespace

std::string render_admin_env(const std::string& secret) {
  return "# Minted by `quorvel install` — admin API client credential.\n"
         "# Used by `quorvel` itself for provisioning, and by any operator\n"
         "# tooling that drives /admin/api. Rotate by re-minting and restarting\n"
         "# mirvakd.\n"
         "MIRVAK_ADMIN_CLIENT_ID=mirvak-ops\n"
         "MIRVAK_ADMIN_CLIENT_SECRET=" +
         secret + "\n";
}

// Asks the host as well as the plan: a plan that wants FoundationDB still gets Embedded while
// kFdbClusterFile is absent. Keeping this lookup out of render_mirvakd_env lets the renderer take
// the answer as a parameter.
ServerStore server_store(const plan::Plan& p) {
  if (p.store_or_default() == plan::Store::Embedded) return ServerStore::Embedded;
  return exists(kFdbClusterFile) ? ServerStore::Cluster : ServerStore::Embedded;
}

std::string render_mirvakd_env(const plan::Plan& p, ServerStore store) {
  const plan::Derived d = p.derive();
  // A listener the plan does not derive gives an empty string, not an error, so its line is still
  // written with nothing after the equals sign, as in "MIRVAK_POP3_ADDR=".
  auto l = [&](const char* name) {
    const auto it = d.listeners.find(name);
    return it == d.listeners.end() ? std::string() : it->second;
  };
  std::string t;
  t += "# Written by `quorvel install` from quorvel.plan.json. Edit and `systemctl\n";
  t += "# restart mirvakd`, except for a listen address below; a re-run of the\n";
  t += "# installer will NOT overwrite this file.\n";
  t += "\n";
  t += "# --- listeners ---\n";
  t += "# 0.0.0.0 = world-facing, 127.0.0.1 = this machine only. Cleartext\n";
  t += "# IMAP/POP3 stay on loopback (RFC 8314: the TLS variants are the public\n";
  t += "# ones). JMAP/webmail is loopback until something terminates HTTPS for it.\n";
  t += "# The service manager holds each address in a socket unit of its own\n";
  t += "# (mirvakd-smtp.socket, ...): after changing one, re-run `quorvel install\n";
  t += "# --plan <plan> --yes`, which restarts that socket unit alone and the\n";
  t += "# server on it (a plain restart would fail at every start on the address\n";
  t += "# the unit still holds). `quorvel doctor` then checks the ports.\n";
  t += "MIRVAK_SMTP_ADDR=" + l("smtp") + "\n";
  t += "MIRVAK_SUBMISSION_ADDR=" + l("submission") + "\n";
  t += "MIRVAK_SUBMISSIONS_ADDR=" + l("submissions") + "\n";
  t += "MIRVAK_IMAP_ADDR=" + l("imap") + "\n";
  t += "MIRVAK_IMAPS_ADDR=" + l("imaps") + "\n";
  t += "MIRVAK_POP3_ADDR=" + l("pop3") + "\n";
  t += "MIRVAK_POP3S_ADDR=" + l("pop3s") + "\n";
  t += "MIRVAK_MANAGESIEVE_ADDR=" + l("managesieve") + "\n";
  t += "MIRVAK_JMAP_ADDR=" + l("jmap_http") + "\n";
  t += "MIRVAK_METRICS_ADDR=" + l("metrics") + "\n";
  t += "\n";
  t += "# --- identity ---\n";
  t += "MIRVAK_HOSTNAME=" + p.mail_hostname + "\n";
  t += "MIRVAK_HELO=" + p.ehlo_name + "\n";
  t += "\n";
  t += "# --- store ---\n";
  // The last two cases both omit MIRVAK_FDB_CLUSTER_FILE and so describe the same store; they
  // differ in the explanation. The second is the plan's own choice, the third a plan for
  // FoundationDB on a host without the cluster file.
  if (store == ServerStore::Cluster) {
    t += "# The metadata store: the local FoundationDB cluster the install set up\n";
    t += "# and backs up. MIRVAK_DATA_DIR holds only the server's working files.\n";
    t += std::string("MIRVAK_FDB_CLUSTER_FILE=") + kFdbClusterFile + "\n";
  } else if (p.store_or_default() == plan::Store::Embedded) {
    t += "# The plan's store is embedded: the embedded engine under MIRVAK_DATA_DIR.\n";
    t += "# Back that directory up yourself (docs/operations.md, Backup and restore).\n";
  } else {
    t += "# No FoundationDB cluster file was on this host when this was written:\n";
    t += "# the store is the embedded engine under MIRVAK_DATA_DIR, which the\n";
    t += "# FoundationDB backup does not cover (docs/operations.md, Backups).\n";
  }
  t += std::string("MIRVAK_DATA_DIR=") + kServerDataDir + "\n";
  t += "\n";
  t += "# --- DKIM (outbound signing; the DNS record is in the install summary) ---\n";
  t += std::string("MIRVAK_DKIM_KEY=") + kDkimKey + "\n";
  t += "MIRVAK_DKIM_DOMAIN=" + p.mail_domain + "\n";
  t += "MIRVAK_DKIM_SELECTOR=qvl1\n";
  t += "\n";
  t += "# --- TLS (self-signed at install; replace when DNS is live) ---\n";
  t += std::string("MIRVAK_TLS_CERT=") + kTlsCert + "\n";
  t += std::string("MIRVAK_TLS_KEY=") + kTlsKey + "\n";
  t += "# Built-in ACME stays off until this hostname resolves publicly to this\n";
  t += "# machine; flip to on afterwards and mirvakd renews its own certificate.\n";
  t += "MIRVAK_ACME=off\n";
  t += "# The plan's contact, the ACME account's address once ACME is on.\n";
  t += "MIRVAK_ACME_CONTACT=" + p.acme_contact + "\n";
  t += "\n";
  if (p.blobs_or_default() == plan::Blobs::Minio) {
    t += "# --- blob store (local MinIO; credential minted at install) ---\n";
    t += "MIRVAK_S3_ENDPOINT=http://127.0.0.1:9000\n";
    t += "MIRVAK_S3_REGION=us-east-1\n";
    t += "MIRVAK_S3_BUCKET=mirvak-blobs\n";
    // This name has to equal MINIO_ROOT_USER in render_minio_env, and the endpoint above has to
    // equal the --address in minio_unit_text. Change either one in both places.
    t += "MIRVAK_S3_ACCESS_KEY=quorvel-root\n";
    t += "MIRVAK_S3_SECRET_KEY=" + std::string(kSecretMarker) + "\n";
  } else {
    t += "# --- blob store: files under MIRVAK_DATA_DIR/blobs (no MIRVAK_S3_*) ---\n";
  }
  t += "\n";
  t += "# --- calendars and contacts (CalDAV/CardDAV under /dav on the JMAP listener) ---\n";
  t += "MIRVAK_DAV=on\n";
  t += "\n";
  t += "# --- the DNS records the server lists (quorvel dns-check) ---\n";
  t += "MIRVAK_DNS_MAIL_HOST=" + p.mail_hostname + "\n";
  // Without an address the key is written commented out, so a reader of the file finds the key
  // unset and not set to an empty value.
  if (p.public_ipv4) {
    t += "MIRVAK_DNS_MAIL_IPV4=" + *p.public_ipv4 + "\n";
  } else {
    t += "# The plan names no public address: set it, or the A, SPF and MTA-STS\n";
    t += "# records name 127.0.0.1.\n";
    t += "#MIRVAK_DNS_MAIL_IPV4=\n";
  }
  t += "\n";
  t += "# --- safety posture ---\n";
  t += "# Self-service signup stays OFF: an open registration form hands your\n";
  t += "# sending reputation to whoever finds it. Make accounts through the\n";
  t += "# admin API instead (docs/admin-api.md).\n";
  t += "MIRVAK_SIGNUP=off\n";
  t += "# Blob GC grace: a purged message's body stays a day (a backup taken\n";
  t += "# before the purge can still restore it), then mirvakd's collection\n";
  t += "# sweep, run hourly, deletes it unless a message holds it again.\n";
  t += "MIRVAK_BLOB_GC_GRACE_SECS=86400\n";
  t += "MIRVAK_BLOB_GC_SWEEP_SECS=3600\n";
  t += "\n";
  t += "# --- per-IP brakes (this host carries the public :25, so they are ON) ---\n";
  t += "MIRVAK_LIMIT_CONNS_PER_IP=64\n";
  t += "MIRVAK_LIMIT_CONN_RATE=16\n";
  t += "MIRVAK_LIMIT_AUTH_FAILS=10\n";
  t += "MIRVAK_LIMIT_RCPT_FAILS=10\n";
  return t;
}

std::vector<InstallStep> env_steps() { return {admin_credentials(), mirvakd_env()}; }

}  // namespace mirvak::quorvel::install
