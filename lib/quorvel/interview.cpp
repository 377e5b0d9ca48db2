/*
 * Asks the installer's questions on a pair of streams and builds a plan::Plan from the answers.
 * run_interview goes through the sections in order, because later defaults are made from earlier
 * answers, and for the Small and Standard presets it calls interview_hosts for the machines.
 * Answers come in one line at a time through ask and ask_valid. A refused answer is asked again,
 * while an ended or failed stream returns an error string and drops the partial plan. The finished
 * plan is derived, then validated as a whole, and only then returned; saving it is left to the
 * caller.
 */
#include "quorvel/interview.hpp"

#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <algorithm>
#include <initializer_list>

namespace mirvak::quorvel::interview {

using plan::Preset;
using plan::Role;

namespace {

// Input can end at any question, by Ctrl-D or a pipe that is too short, and each one then reports
// this same text.
constexpr std::string_view kEof = "input ended mid-interview (EOF) — nothing was written";

// Returns the line untrimmed; the callers trim it. A last line without a line feed still counts as
// an answer, because getline fails only when it has read nothing. The end of input is then
// reported at the next question.
std::expected<std::string, std::string> read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    // Tells an ended input from a broken one, since getline fails in both cases.
    if (in.eof()) return std::unexpected(std::string(kEof));
    return std::unexpected("reading answer: input stream failed");
  }
  return line;
}

// Writes each line and a line feed; the error names the terminal.
std::expected<void, std::string> say(std::ostream& out, std::initializer_list<std::string_view> lines) {
  for (std::string_view l : lines) out << l << "\n";
  // A stream stays failed once a write fails, so one test after the loop covers all the lines and
  // whatever was written before them. This is why some messages below are written without a test
  // of their own.
  if (!out) return std::unexpected("writing to the terminal: output stream failed");
  return {};
}

std::expected<void, std::string> section(std::ostream& out, std::string_view title,
                                         std::initializer_list<std::string_view> lines) {
  // Not tested here; the check in say covers the title as well.
  out << "\n" << title << "\n\n";
  return say(out, lines);
}

}  // namespace

// Returns the trimmed answer, or def when the line is empty or blank. The default comes back as
// given, neither trimmed nor checked, so a caller with rules for the value must apply them to the
// result.
std::expected<std::string, std::string> ask(std::istream& in, std::ostream& out, std::string_view prompt,
                                            std::string_view def) {
  out << prompt << " [" << def << "]: ";
  // The prompt has no line feed, so without the flush it could stay in the buffer while the
  // program waits for input.
  out.flush();
  if (!out) return std::unexpected("output stream failed");
  auto line = read_line(in);
  if (!line) return line;
  const std::string_view t = trim(*line);
  // Copies into a new string, because t is only a view into the local line.
  return std::string(t.empty() ? def : t);
}

// Repeats the question until check accepts, with no limit on tries; only a stream error ends it
// early. A Check returns nothing to accept a value and the reason to refuse it. A default taken
// with Enter goes through the same check as a typed answer.
std::expected<std::string, std::string> ask_valid(std::istream& in, std::ostream& out, std::string_view prompt,
                                                  std::optional<std::string_view> def, const Check& check) {
  while (true) {
    std::string answer;
    // No default and an empty default differ. With nullopt the prompt shows no brackets and an
    // empty line goes to check as "". With "" the prompt shows "[]" and Enter is a choice the
    // check is expected to accept.
    if (def) {
      auto a = ask(in, out, prompt, *def);
      if (!a) return a;
      answer = std::move(*a);
    } else {
      out << prompt << ": ";
      out.flush();
      if (!out) return std::unexpected("output stream failed");
      auto line = read_line(in);
      if (!line) return line;
      answer = std::string(trim(*line));
    }
    auto refused = check(answer);
    if (!refused) return answer;
    out << "   " << quorvel::quoted(answer) << ": " << *refused << "\n";
    if (!out) return std::unexpected("writing to the terminal: output stream failed");
  }
}

// Reads a comma-separated list, ignoring case, blanks around words and empty words. Roles keep the
// order of first mention: "Edge, obs,,edge" gives Edge, Obs. One unknown word refuses the whole
// text. A text without words gives an empty vector, not an error, so the caller must test for
// that.
std::expected<std::vector<Role>, std::string> parse_roles(std::string_view text) {
  std::vector<Role> roles;
  std::size_t start = 0;
  // The "<=" admits an empty last word: for "edge," start becomes 5, the size of the text, substr
  // yields "" and the word is skipped. The loop ends at the break, when no comma is left.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view word =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!word.empty()) {
      std::string lower(word);
      // Folds ASCII letters only, so the result does not depend on the locale. The refusal below
      // quotes the folded word, not the typed one.
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      std::optional<Role> r;
      if (lower == "edge") r = Role::Edge;
      else if (lower == "cell") r = Role::Cell;
      else if (lower == "fdb") r = Role::Fdb;
      else if (lower == "blob") r = Role::Blob;
      else if (lower == "obs" || lower == "observability") r = Role::Obs;
      else if (lower == "backup") r = Role::Backup;
      if (!r) return std::unexpected(quorvel::quoted(lower) + " is not a role (edge, cell, fdb, blob, obs, backup)");
      // A repeated role is dropped without a message.
      if (std::find(roles.begin(), roles.end(), *r) == roles.end()) roles.push_back(*r);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return roles;
}

// Collects hosts until an empty name, then has the plan's own validation judge the list. A list
// that does not fit is thrown away and entered again, three times at most, after which the
// interview ends with an error.
std::expected<std::vector<plan::HostSpec>, std::string> interview_hosts(std::istream& in, std::ostream& out,
                                                                        Preset preset) {
  // Wraps a validator of the plan namespace as a Check. The validator is captured by value, so the
  // Check does not refer back to this call.
  const auto check = [](auto f) { return Check([f](std::string_view s) { return f(s); }); };
// Returns the error from the enclosing function, so it works only where the return type is a
// std::expected with a string error. The do-while makes it a single statement, which the if and
// else without braces below depend on. The commas in the line lists do not split the macro
// argument, because they stand inside the parentheses of the call.
#define QV_TRY(expr)                                  \
  do {                                                \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)
  QV_TRY(say(out, {"", "1b. Hosts and access", "",
                   "   Each host: a short name, the address SSH dials, the login user, and",
                   "   a key. KEYS ONLY — this tool never takes or stores a password; if a",
                   "   host only has password auth today, run `ssh-copy-id user@host` first.",
                   "   An empty key path means your ssh-agent's keys are used.", ""}));
  if (preset == Preset::Standard)
    QV_TRY(say(out, {"   Standard wants: 3 or 5 hosts with role `fdb`, exactly one `blob`,",
                     "   at least one `edge` (public mirvakd frontend), optionally `cell`",
                     "   (internal frontends), `obs`, `backup`. Finish with an empty name."}));
  else
    QV_TRY(say(out, {"   Small wants ONE host with roles `edge,cell` (it IS the mail server);",
                     "   optional extra hosts take `obs` (monitoring) or `backup` (recorded",
                     "   for later wiring). Finish with an empty name."}));
  // Only complete lists count as attempts. A single refused answer is asked again inside the list
  // without using one up.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) QV_TRY(say(out, {"   Re-enter the host list from the top."}));
    // Declared inside the loop together with n, so a new attempt starts with no hosts and gets the
    // first-host defaults again.
    std::vector<plan::HostSpec> hosts;
    std::size_t n = 1;
    while (true) {
      QV_TRY(say(out, {""}));
      auto name = ask(in, out, "   Host " + std::to_string(n) + " name (empty = done)", "");
      if (!name) return std::unexpected(name.error());
      // The default is "", so Enter ends the list. With no host entered yet, an empty list goes on
      // to the validation.
      if (name->empty()) break;
      if (auto r = plan::host_name_ok(*name)) {
        out << "   " << quorvel::quoted(*name) << ": " << *r << "\n";
        // Back to the name question with the same number, since n grows only after a complete
        // host.
        continue;
      }
      plan::HostSpec h;
      h.name = *name;
      auto address = ask_valid(in, out, "     address (IP or resolvable name)", std::nullopt, check(plan::ssh_address_ok));
      if (!address) return std::unexpected(address.error());
      h.address = *address;
      auto user = ask_valid(in, out, "     ssh user", "ubuntu", check(plan::ssh_user_ok));
      if (!user) return std::unexpected(user.error());
      h.ssh_user = *user;
      // The empty answer is let through before ssh_key_file_ok sees it, because here it is a valid
      // choice: the agent's keys.
      auto key = ask_valid(in, out, "     ssh key file (empty = agent)", "", Check([](std::string_view k) {
                             return k.empty() ? std::nullopt : plan::ssh_key_file_ok(k);
                           }));
      if (!key) return std::unexpected(key.error());
      // Left unset for the agent, so an absent path and not an empty string stands for that
      // choice.
      if (!key->empty()) h.ssh_key_file = *key;
      while (true) {
        auto port = ask(in, out, "     ssh port", "22");
        if (!port) return std::unexpected(port.error());
        auto v = util::parse_unsigned(*port, 65535);
        // The cap of 65535 passed to the parser makes the cast to 16 bits lossless. 0 gets past
        // the cap, so the lower bound needs its own test.
        if (v && *v >= 1) {
          // An answer of 22 leaves ssh_port as HostSpec starts it, so only a different port is
          // recorded.
          if (*v != 22) h.ssh_port = static_cast<std::uint16_t>(*v);
          break;
        }
        QV_TRY(say(out, {"   a port is 1-65535."}));
      }
      // The default follows the host's position. In Standard the first host is offered edge and
      // the later ones fdb; in Small the first is offered "edge,cell" and the later ones obs.
      // Other roles, such as blob, have to be typed.
      const std::string def_roles = preset == Preset::Standard ? (n == 1 ? "edge" : "fdb") : (n == 1 ? "edge,cell" : "obs");
      while (true) {
        auto answer = ask(in, out, "     roles (comma-separated)", def_roles);
        if (!answer) return std::unexpected(answer.error());
        auto roles = parse_roles(*answer);
        if (!roles) {
          out << "   " << roles.error() << "\n";
          continue;
        }
        // Enter takes the default, so this is reached only by an answer with separators but no
        // words, such as ",".
        if (roles->empty()) {
          QV_TRY(say(out, {"   at least one role."}));
          continue;
        }
        h.roles = std::move(*roles);
        break;
      }
      // Asked only for a Small host that holds the cell role; for other hosts data_disks keeps its
      // initial value.
      if (preset == Preset::Small && std::find(h.roles.begin(), h.roles.end(), Role::Cell) != h.roles.end()) {
        QV_TRY(say(out, {"     The mail host keeps its database and blobs on a /data volume",
                         "     built from UNPARTITIONED spare disks (root disk excluded by",
                         "     rule, count asserted — a mis-provisioned VM fails at minute 0)."}));
        while (true) {
          auto disks = ask(in, out, "     unpartitioned data disks on it", "1");
          if (!disks) return std::unexpected(disks.error());
          // The cap is the largest 32-bit value, so the cast below keeps the whole number.
          auto v = util::parse_unsigned(*disks, 0xFFFFFFFFu);
          if (v && *v >= 1) {
            h.data_disks = static_cast<std::uint32_t>(*v);
            break;
          }
          QV_TRY(say(out, {"   a count of at least 1."}));
        }
      }
      // h is moved from here and must not be read afterwards; the next round of the loop makes a
      // new one.
      hosts.push_back(std::move(h));
      ++n;
    }
    // A throwaway plan that lets validate() judge the hosts now, before the mail questions are
    // asked. The mail names and the data root are fillers, there so that the problems reported
    // concern the host list. Only the hosts leave this function. A new required field in Plan
    // needs a filler here too, or no host list would be accepted.
    plan::Plan trial;
    trial.plan_version = 2;
    trial.preset = preset;
    trial.dns_mode = plan::DnsMode::External;
    // Copied and not moved, because hosts itself is returned when the trial passes.
    trial.hosts = hosts;
    trial.mail_domain = "example.com";
    trial.mail_hostname = "mail.example.com";
    trial.ehlo_name = "mail.example.com";
    trial.acme_contact = "postmaster@example.com";
    trial.admin_address = "admin@example.com";
    trial.data_root = "/var/lib/quorvel";
    const std::vector<std::string> problems = trial.validate();
    if (problems.empty()) return hosts;
    out << "\n   This host list does not fit the preset:\n";
    for (const std::string& p : problems) out << "     - " << p << "\n";
    if (!out) return std::unexpected("writing to the terminal: output stream failed");
  }
  return std::unexpected(
      "three host lists in a row did not fit the preset — the refusals above say what each needs. Nothing was "
      "written.");
}

// Returns a complete, validated plan or an error text. The order of the sections matters: the mail
// domain feeds the defaults for the hostname, the contact and the admin address, and the preset
// decides whether hosts are asked for and whether sections 9 and 10 appear.
std::expected<plan::Plan, std::string> run_interview(std::istream& in, std::ostream& out) {
  const auto check = [](auto f) { return Check([f](std::string_view s) { return f(s); }); };
  plan::Plan p;
  p.plan_version = 2;
  // The ruler is a temporary string viewed by the list; it lives until the whole call is done, so
  // the view stays valid while say writes it.
  QV_TRY(say(out, {"Quorvel installer — the interview", std::string(34, '='), "",
                   "This wizard asks a handful of questions, writes them to a plan file",
                   "(quorvel.plan.json — reviewable, diffable, re-runnable), and then",
                   "installs from the plan. Nothing on this machine changes until the",
                   "plan is confirmed and preflight passes. Secrets are never written",
                   "into the plan; they are minted on this machine during the install."}));
  QV_TRY(section(out, "1. Topology",
                 {"   Quorvel scales from one box to multi-cell fleets. The presets:",
                  "     1) Solo      — everything on THIS machine: mail edge, database,",
                  "                    blob store. FoundationDB runs single-node; the",
                  "                    machine is the failure domain and the built-in",
                  "                    backups are the recovery story. The right choice",
                  "                    for one domain and up to a few thousand mailboxes.",
                  "     2) Small     — ONE public mail host carrying the whole cell (FDB,",
                  "                    MinIO, mirvakd, Caddy), driven over SSH; optional",
                  "                    obs/backup hosts beside it. Like solo, but the",
                  "                    machine is not the one you are sitting at.",
                  "     3) Standard  — one cell over several machines: 3 or 5 dedicated",
                  "                    database hosts, a blob host, hardened public",
                  "                    edge(s), optional internal frontends and obs. The",
                  "                    non-edge hosts belong on a PRIVATE network.",
                  "     4) Multi-cell — additional cells joined to a platform (arrives in P3)", ""}));
  // Answers are compared exactly: "1", "solo" and "Solo" are accepted, "SOLO" is asked again.
  while (true) {
    auto a = ask(in, out, "   Preset", "1");
    if (!a) return std::unexpected(a.error());
    if (*a == "1" || *a == "solo" || *a == "Solo") {
      p.preset = Preset::Solo;
      break;
    }
    if (*a == "2" || *a == "small" || *a == "Small" || *a == "3" || *a == "standard" || *a == "Standard") {
      p.preset = (*a == "2" || *a == "small" || *a == "Small") ? Preset::Small : Preset::Standard;
      auto hosts = interview_hosts(in, out, p.preset);
      // An error here has already used up the three attempts or lost a stream, so it ends the
      // interview and does not lead back to the preset question.
      if (!hosts) return std::unexpected(hosts.error());
      p.hosts = std::move(*hosts);
      break;
    }
    if (*a == "4") {
      QV_TRY(say(out, {"   Multi-cell arrives with P3 of the packaging plan (the join flow:",
                       "cell-feed CA, cell registration, domain bindings). Choose 1-3."}));
      // Option 4 is listed but cannot be chosen yet, so it explains itself and asks again.
      continue;
    }
    // The write is not tested here; the next ask finds the failed stream and returns the error.
    out << "   " << quorvel::quoted(*a) << " is not one of the options — enter 1, 2 or 3.\n";
  }

  QV_TRY(section(out, "2. The mail domain",
                 {"   The domain after the @ in every address this server will host",
                  "   (example.com for alice@example.com). You must control its DNS —",
                  "   mail flows to whoever the domain's MX record names, so a domain",
                  "   you cannot publish records for cannot receive mail here."}));
  // No default, since nothing earlier suggests one; an empty line goes to hostname_ok like any
  // other answer.
  auto domain = ask_valid(in, out, "   Mail domain", std::nullopt, check(plan::hostname_ok));
  if (!domain) return std::unexpected(domain.error());
  p.mail_domain = *domain;

  QV_TRY(section(out, "3. The mail hostname",
                 {"   The name of THIS machine as the world sees it: the MX target, the",
                  "   name mail clients configure, and the name on the TLS certificate.",
                  "   Its A record must point at this machine's public IP, and the IP's",
                  "   PTR record should point back (receivers check both directions —",
                  "   'forward-confirmed reverse DNS'). The convention mail.<domain> is",
                  "   right unless you have a reason."}));
  // For example.com this offers mail.example.com.
  const std::string def_host = "mail." + p.mail_domain;
  auto host = ask_valid(in, out, "   Mail hostname", def_host, check(plan::hostname_ok));
  if (!host) return std::unexpected(host.error());
  p.mail_hostname = *host;

  QV_TRY(section(out, "4. The EHLO name",
                 {"   What this server announces when it greets another mail server.",
                  "   Receiving servers compare it against DNS; announcing anything but",
                  "   the mail hostname is a spam signal. Take the default unless you",
                  "   know exactly why not."}));
  // The default is the hostname just accepted, not "mail." plus the domain: after mx.example.com
  // this offers mx.example.com.
  auto ehlo = ask_valid(in, out, "   EHLO name", p.mail_hostname, check(plan::hostname_ok));
  if (!ehlo) return std::unexpected(ehlo.error());
  p.ehlo_name = *ehlo;

  QV_TRY(section(out, "5. Certificate contact",
                 {"   The address a certificate authority may use for expiry warnings",
                  "   once automatic issuance (ACME) is switched on. This install starts",
                  "   with a self-signed certificate and records the contact for later —",
                  "   flipping ACME on is then a one-line change, not a new interview."}));
  const std::string def_contact = "postmaster@" + p.mail_domain;
  auto contact = ask_valid(in, out, "   ACME contact", def_contact, check(plan::address_ok));
  if (!contact) return std::unexpected(contact.error());
  p.acme_contact = *contact;

  QV_TRY(section(out, "6. Who serves this domain's DNS?",
                 {"     1) external      — you keep your current DNS provider. The install",
                  "                        prints the exact records to publish (MX, SPF,",
                  "                        DKIM, DMARC) and mail flows once they are live.",
                  "                        The safe default; works with any registrar.",
                  "     2) mirvak-hosted — Quorvel runs the authoritative DNS for the",
                  "                        domain (you delegate NS records to it; DNSSEC",
                  "                        included). Records then publish themselves. The",
                  "                        nameserver wiring arrives in P2 — until then this",
                  "                        choice is recorded and behaves like external."}));
  // Both the number and the word are accepted, and Enter takes 1.
  while (true) {
    auto a = ask(in, out, "   DNS mode", "1");
    if (!a) return std::unexpected(a.error());
    if (*a == "1" || *a == "external") {
      p.dns_mode = plan::DnsMode::External;
      break;
    }
    if (*a == "2" || *a == "mirvak-hosted") {
      p.dns_mode = plan::DnsMode::MirvakHosted;
      break;
    }
    out << "   " << quorvel::quoted(*a) << " is not one of the options — enter 1 or 2.\n";
  }

  QV_TRY(section(out, "7. Your own mailbox",
                 {"   The platform admin's account, created at install with a generated",
                  "   password printed exactly once. postmaster@ and abuse@ are created",
                  "   automatically as role mailboxes (DMARC reports and abuse complaints",
                  "   deliver there), so pick a personal address, not a role."}));
  while (true) {
    auto a = ask(in, out, "   Admin address", "admin@" + p.mail_domain);
    if (!a) return std::unexpected(a.error());
    std::string address = *a;
    if (address.find('@') == std::string::npos) address += "@" + p.mail_domain;
    if (auto r = plan::address_ok(address)) {
      out << "   " << quorvel::quoted(address) << ": " << *r << "\n";
      continue;
    }
    const std::size_t at = address.find('@');
    if (address.substr(at + 1) != p.mail_domain) {
      out << "   " << quorvel::quoted(address) << " is not on " << p.mail_domain
          << " — this mailbox is created BY this install, so it lives on the domain being installed.\n";
      continue;
    }
    const std::string local = address.substr(0, at);
    if (has_white_space(local)) {
      out << "   " << quorvel::quoted(address) << ": a mailbox name holds no white space.\n";
      continue;
    }
    if (local == "postmaster" || local == "abuse") {
      out << "   " << local
          << "@ is a role mailbox created automatically; it receives the platform's own operational mail. Pick a "
             "personal address.\n";
      continue;
    }
    if (local == "me") {
      out << "   me@ is made by the server's first start without a password, so this install could not mint one "
             "for it. Pick another address.\n";
      continue;
    }
    p.admin_address = address;
    break;
  }

  QV_TRY(section(out, "8. Data location",
                 {"   Where message blobs and backups live. The database keeps its own",
                  "   packaged location (/var/lib/foundationdb). Mail only grows; put",
                  "   this on the volume with room."}));
  while (true) {
    auto a = ask(in, out, "   Data root", "/var/lib/quorvel");
    if (!a) return std::unexpected(a.error());
    // Tested before data_root_ok so that a relative path gets the message that explains why it is
    // refused.
    if (!a->starts_with("/")) {
      QV_TRY(say(out, {"   An absolute path, please (it is written into systemd units verbatim)."}));
      continue;
    }
    if (auto r = plan::data_root_ok(*a)) {
      // A space and not a colon follows the path, since this reason is written to read on from it.
      out << "   " << quorvel::quoted(*a) << " " << *r << "\n";
      continue;
    }
    p.data_root = *a;
    break;
  }

  // The last two sections are for Solo only. With the other presets store, blobs and public_ipv4
  // keep the values that Plan starts with.
  if (p.preset == Preset::Solo) {
    // Looks for the server program by name, with two fixed paths besides. The result decides only
    // the default and the closing sentence of the section; option 1 can still be chosen when the
    // program was not found.
    const bool fdb_here = util::find_binary("fdbserver", {"/usr/sbin/fdbserver", "/usr/lib/foundationdb/fdbserver"})
                              .has_value();
    QV_TRY(section(out, "9. Where the data lives",
                   {"     1) foundationdb — a single-node FoundationDB 7.3 and a pinned MinIO",
                    "                       release for message bodies, backed up continuously.",
                    "                       Neither is in Debian: install FoundationDB's",
                    "                       foundationdb-clients and foundationdb-server .debs",
                    "                       first, and pin MinIO's digest (docs/quorvel.md).",
                    "     2) embedded     — mirvakd's embedded store and message bodies as",
                    "                       files, all under /var/lib/quorvel/data: nothing",
                    "                       beyond the Debian packages. No FoundationDB backup;",
                    "                       copy that directory yourself (docs/operations.md).",
                    fdb_here ? "   FoundationDB's server is installed here, so 1 is the default."
                             : "   FoundationDB's server is not installed here, so 2 is the default."}));
    while (true) {
      auto a = ask(in, out, "   Data store", fdb_here ? "1" : "2");
      if (!a) return std::unexpected(a.error());
      if (*a == "1" || *a == "foundationdb") {
        // The store and the place for message bodies are set as a pair in both branches, so this
        // question cannot produce a mix such as the embedded store with MinIO.
        p.store = plan::Store::Foundationdb;
        p.blobs = plan::Blobs::Minio;
        break;
      }
      if (*a == "2" || *a == "embedded") {
        p.store = plan::Store::Embedded;
        p.blobs = plan::Blobs::Files;
        break;
      }
      out << "   " << quorvel::quoted(*a) << " is not one of the options — enter 1 or 2.\n";
    }

    const std::optional<std::string> seen = util::outbound_ipv4();
    const bool usable = seen && !plan::public_ipv4_ok(*seen) && !util::private_ipv4(*seen);
    QV_TRY(section(out, "10. This machine's public address",
                   {"   The IPv4 address other mail servers connect to: the A record of the",
                    "   mail hostname, the SPF record and the MTA-STS host name it. Behind",
                    "   NAT it is the outside address, not this machine's own. Empty = not",
                    "   known yet (set MIRVAK_DNS_MAIL_IPV4 in /etc/quorvel/mirvakd.env later)."}));
    // Printed only when an address was found but cannot be offered; if none was found, nothing is
    // said.
    if (seen && !usable)
      out << "   (this machine's own address is " << *seen << ", which the internet cannot reach)\n";
    // The view points into seen, which outlives the call. Both branches are made string_view so
    // that the conditional has one type.
    auto a = ask_valid(in, out, "   Public IPv4", usable ? std::string_view(*seen) : std::string_view(""),
                       [](std::string_view v) -> std::optional<std::string> {
                         // Empty means not known yet and is accepted before the address check,
                         // which sees only real input.
                         if (v.empty()) return std::nullopt;
                         return plan::public_ipv4_ok(v);
                       });
    if (!a) return std::unexpected(a.error());
    // Left unset when the answer was empty, so the plan tells an unknown address from a given one.
    if (!a->empty()) p.public_ipv4 = *a;
  }

  // Must come after the last answer and before validate(): a field changed later would leave
  // derived computed from old values.
  p.derived = p.derive();
  // Single answers were checked as they came in; this looks at the whole plan, and for Small and
  // Standard it judges the hosts again, now with the real names.
  const std::vector<std::string> problems = p.validate();
  if (!problems.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      // The message below already indents the first problem, so the separator goes only between
      // entries: two problems give "a", a line feed, two spaces, "b".
      if (i > 0) joined += "\n  ";
      joined += problems[i];
    }
    return std::unexpected(
        "the interview produced an invalid plan — this is a bug in the interview's own validation, please report "
        "it:\n  " +
        joined);
  }
  return p;
}
#undef QV_TRY

}  // namespace mirvak::quorvel::interview
