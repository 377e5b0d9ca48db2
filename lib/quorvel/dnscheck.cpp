/*
 * Runs the dns-check command from flags to exit code. The flags are parsed, a credential is looked
 * up in the environment files, the API address is held to loopback, a token is obtained, the
 * domain is turned into its id, and the expected records are fetched and parsed into rows. That
 * order is needed: the later API calls use the token, and the record request uses the id.
 * RecordRow::pending() then decides whether --wait polls, what the verdict says and whether the
 * exit code is 0 or 1. With --json the prose is held back and one document is written at the end,
 * while failures go to the error stream.
 */
#include "quorvel/dnscheck.hpp"

#include <arpa/inet.h>

#include "core/json.hpp"
#include "quorvel/adminapi.hpp"
#include "quorvel/doctor.hpp"
#include "quorvel/text.hpp"
#include "quorvel/util.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace mirvak::quorvel::dnscheck {

namespace json = boost::json;

namespace {

// This is the fallback credential file, and also the text looked for in a token refusal when the
// credential really came from another file.
constexpr std::string_view kAdminEnv = "/etc/quorvel/admin.env";

// Seconds between two polls of --wait: 30, or QUORVEL_DNS_CHECK_POLL_SECS
// (1 to 3600) for a shorter or longer cadence.
std::uint64_t poll_seconds() {
  const char* v = std::getenv("QUORVEL_DNS_CHECK_POLL_SECS");
  if (v == nullptr) return 30;
  auto n = util::parse_unsigned(v, 3600);
  // Zero would make the wait loop poll without a pause. A value out of range is not clamped:
  // "7200" gives 30 seconds, not 3600.
  if (!n || *n == 0) return 30;
  return *n;
}

std::string io_err(std::ostream&) { return "writing output: broken output stream"; }

std::string header(const std::string& domain) {
  // The domain is spliced into the advice so that the example shows the reader's own name: for
  // example.org the text warns about 'mail.example.org'.
  return "DNS records the platform expects for " + domain + "\n" + std::string(50, '=') +
         "\n"
         "Publish these at whoever serves this domain's DNS — the provider whose\n"
         "name servers its NS records point at (registrar panel, or your DNS\n"
         "host's console). Three things that go wrong more than everything else\n"
         "combined:\n"
         "* NAME columns here are fully qualified. Providers that auto-append\n"
         "the domain want only the part LEFT of it ('mail', not\n"
         "'mail." +
         domain +
         "') — a doubled name resolves to nothing and looks\n"
         "exactly like propagation lag.\n"
         "* TXT values longer than 255 characters (the DKIM key) must be split\n"
         "into quoted chunks; most provider forms do it for you — paste the\n"
         "whole value and let them.\n"
         "* 'status: not checked' rows are ones the platform does not probe\n"
         "(SRV, TLSA, the MTA-STS policy host). Publish them too; they are\n"
         "listed because clients and peers use them, not for the verdict.\n"
         "\n";
}

// The admin API speaks plain HTTP and the client secret travels in the
// request: only to this machine's own loopback.
bool loopback_addr(std::string_view addr) {
  std::string_view host = addr;
  // A bracketed host is taken from between the brackets and whatever follows them is ignored: in
  // "[::1]:8080" the bracket closes at index 4, so three characters, "::1", remain.
  if (host.starts_with('[')) {
    const std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(1, end - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "::1") return true;
  unsigned char buf[4];
  // Both tests are needed. The prefix alone would accept a DNS name such as "127.example.org",
  // which could resolve anywhere; inet_pton accepts only a complete dotted address.
  return host.starts_with("127.") && inet_pton(AF_INET, std::string(host).c_str(), buf) == 1;
}

// Rows the platform does not probe are left out, so an SRV or TLSA record cannot hold up --wait or
// spoil the verdict.
std::size_t count_pending(const std::vector<RecordRow>& rows) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const RecordRow& r) { return r.pending(); }));
}

}  // namespace

doctor::EnvMap credential_env(const std::string& env_path, const std::string& admin_env_path) {
  doctor::EnvMap env = doctor::parse_env_file(util::read_small_file(env_path).value_or(""));
  if (!env.contains("MIRVAK_ADMIN_CLIENT_ID")) {
    // The whole second file is merged, not just the credential, so it can also supply
    // MIRVAK_JMAP_ADDR. try_emplace leaves a key alone when the first file already set it.
    for (auto& [k, v] : doctor::parse_env_file(util::read_small_file(admin_env_path).value_or(""))) env.try_emplace(k, v);
  }
  return env;
}

// The result is all or nothing: one element without a required string discards the rows read so
// far and returns an error. An empty array is a success with no rows.
std::expected<std::vector<RecordRow>, std::string> parse_records(const json::value& answer) {
  if (!answer.is_array())
    return std::unexpected("dns-records answered non-array: " + excerpt(json::serialize(answer), 200));
  std::vector<RecordRow> rows;
  for (const json::value& e : answer.as_array()) {
    // For an element that is not an object this is null; both helpers then report the member as
    // absent, and the element fails as "record without recordType".
    const json::object* o = e.if_object();
    const auto str = [&](std::string_view k) -> std::optional<std::string> {
      if (o == nullptr) return std::nullopt;
      const json::value* m = o->if_contains(json::string_view(k.data(), k.size()));
      if (m == nullptr || !m->is_string()) return std::nullopt;
      return std::string(m->as_string().data(), m->as_string().size());
    };
    // A missing or non-boolean flag reads as false, so an incomplete answer cannot make a record
    // look verified.
    const auto flag = [&](std::string_view k) {
      if (o == nullptr) return false;
      const json::value* m = o->if_contains(json::string_view(k.data(), k.size()));
      return m != nullptr && m->is_bool() && m->as_bool();
    };
    RecordRow row;
    auto t = str("recordType");
    if (!t) return std::unexpected("record without recordType");
    auto n = str("name");
    if (!n) return std::unexpected("record without name");
    auto v = str("value");
    if (!v) return std::unexpected("record without value");
    row.record_type = std::move(*t);
    row.name = std::move(*n);
    row.value = std::move(*v);
    // The purpose is optional. Without it a row cannot count as a DKIM key, and probed() then
    // rests on the checked flag alone.
    row.purpose = str("purpose").value_or("");
    row.verified = flag("verified");
    row.checked = flag("checked");
    rows.push_back(std::move(row));
  }
  return rows;
}

void render_rows(const std::vector<RecordRow>& rows, std::ostream& out) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RecordRow& r = rows[i];
    // The status tests run in order. Unprobed rows are sorted out first, then rows other than DKIM
    // get one of two texts. An unverified DKIM row splits on checked, because probed() holds for
    // it even when the look-up got no answer: purpose "dkim", a value, checked false and verified
    // false gives the "got no answer" text.
    out << "--- " << (i + 1) << " of " << rows.size() << " (" << r.purpose << ") ---\n"
        << "  type:   " << r.record_type << "\n"
        << "  name:   " << r.name << "\n"
        << "  value:  " << r.value << "\n"
        << "  status: "
        << (!r.probed()                   ? "not checked (publish it; the platform does not probe this type)"
            : r.purpose != "dkim"         ? (r.verified ? "VERIFIED — seen in public DNS" : "not seen yet")
            : r.verified                  ? "VERIFIED — seen in public DNS with this key's p="
            : !r.checked                  ? "not seen yet: the platform's look-up of it got no answer (it verifies "
                                            "only a record whose p= is this key's)"
                                          : "not seen yet: no record there holds this key's p= (a mistyped or "
                                            "another key does not verify)")
        << "\n\n";
  }
}

int cmd_dns_check(const std::vector<std::string>& words, cli::Io& io) {
  auto flags = cli::parse_flags(words, {"--domain", "--env", "--addr", "--wait", "--timeout", "--json"});
  if (!flags) {
    cli::usage_err(flags.error(), io);
    return 2;
  }
  if (!flags->domain) {
    cli::usage_err("dns-check needs --domain DOMAIN", io);
    return 2;
  }
  const std::string domain = *flags->domain;
  // The returned optional carries the reason for a refusal, so a filled one means the name is bad.
  // This exits with 1, while the flag errors around it exit with 2.
  if (auto r = plan::hostname_ok(domain)) {
    io.err << "--domain " << quorvel::quoted(domain) << ": " << *r << "\n";
    return 1;
  }
  std::uint64_t minutes = 30;
  if (flags->timeout) {
    // No upper limit is set here; a value too large for the clock is dealt with where the deadline
    // is computed.
    auto m = util::parse_unsigned(*flags->timeout, UINT64_MAX);
    if (!m || *m == 0) {
      io.err << "--timeout takes minutes (a positive integer), not " << quorvel::quoted(*flags->timeout) << "\n";
      return 2;
    }
    minutes = *m;
  }
  const auto fail = [&](const std::string& message) {
    io.err << message << "\n";
    return 1;
  };

  const std::string env_path = flags->env.value_or(std::string(cli::kDefaultEnv));
  const doctor::EnvMap env = credential_env(env_path, std::string(kAdminEnv));
  const auto id = env.find("MIRVAK_ADMIN_CLIENT_ID");
  const auto secret = env.find("MIRVAK_ADMIN_CLIENT_SECRET");
  // Both halves are required. The fallback file is read only when the first file lacks the id, so
  // a first file with an id but no secret ends here.
  if (id == env.end() || secret == env.end())
    return fail("no admin API credential found: neither " + env_path +
                " nor /etc/quorvel/admin.env carries MIRVAK_ADMIN_CLIENT_ID/SECRET. Run this ON the mail host (the "
                "install minted the credential there), or pass --env FILE. Note the files are root-readable (0640) — "
                "run with sudo, or a missing-file refusal here may really be a permissions one.");
  std::string addr;
  if (flags->addr) {
    addr = *flags->addr;
  } else {
    const auto j = env.find("MIRVAK_JMAP_ADDR");
    addr = doctor::dialable(j == env.end() ? "127.0.0.1:8080" : j->second);
  }

  // This has to stay ahead of obtain_token, the call that is handed the client secret.
  if (!loopback_addr(addr))
    return fail("the admin API at " + quorvel::quoted(addr) +
                " is not on this machine's loopback — the client secret would cross the network in clear text (the "
                "admin API speaks plain HTTP). Run dns-check ON the mail host, against its loopback listener.");

  adminapi::AdminApi api(addr);
  if (auto t = api.obtain_token(id->second, secret->second); !t) {
    // The refusal names the file the credential came from.
    const doctor::EnvMap own = doctor::parse_env_file(util::read_small_file(env_path).value_or(""));
    // The path in the message is replaced only when the first file itself holds the id, since the
    // merged map no longer tells which file an entry came from.
    std::string why = t.error();
    if (own.contains("MIRVAK_ADMIN_CLIENT_ID") && env_path != kAdminEnv)
      if (const std::size_t at = why.find(kAdminEnv); at != std::string::npos) why.replace(at, kAdminEnv.size(), env_path);
    return fail(why);
  }
  auto found = api.find_domain(domain);
  if (!found) return fail(found.error());
  // There are two layers: the outer result is a failed request, checked above, and the inner one
  // is empty when the platform answered but has no such domain.
  if (!*found)
    return fail("the platform at " + addr + " does not host " + quorvel::quoted(domain) +
                " — dns-check reports what a REGISTERED domain expects published. Register it first (the install's "
                "first-boot provisioning, or POST /domains via the admin console), then re-run.");
  const std::string domain_id = **found;
  const auto fetch = [&]() -> std::expected<std::vector<RecordRow>, std::string> {
    auto answer = api.expected_dns_records(domain_id);
    if (!answer) return std::unexpected(answer.error());
    return parse_records(*answer);
  };
  auto rows = fetch();
  if (!rows) return fail(rows.error());

  // The records are printed and flushed before any waiting, so they can be published while the
  // command polls. A broken output stream ends the run here and not after the whole wait.
  if (!flags->json) {
    io.out << header(domain);
    render_rows(*rows, io.out);
    io.out.flush();
    if (!io.out) return fail(io_err(io.out));
  }

  if (flags->wait && count_pending(*rows) > 0) {
    const std::uint64_t every = poll_seconds();
    // A limit beyond what the clock can hold is no limit, not one already past.
    const auto now = std::chrono::steady_clock::now();
    // This is the number of whole minutes the clock can still represent. Adding more than that to
    // now would overflow the time point, so larger limits become its maximum value.
    const auto room = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::time_point::max() - now);
    const auto deadline = minutes >= static_cast<std::uint64_t>(room.count())
                              ? std::chrono::steady_clock::time_point::max()
                              : now + std::chrono::minutes(minutes);
    if (!flags->json)
      io.out << "\n--wait: polling every " << every << "s for up to " << minutes
             << " minute(s). Publish the records above at your DNS provider; this command notices as they land (allow "
                "for your provider's TTL and propagation, usually minutes).\n\n";
    io.out.flush();
    bool all_verified = false;
    // The limit is tested before the sleep, so the last poll can fall after it: with one minute
    // and a 45 second interval, polls come at about 45 and 90 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::seconds(every));
      // The server is asked to verify first and the records are read afterwards; the other way
      // round, the rows would show the state of the previous round. A failure of either call ends
      // the wait with exit code 1.
      auto status = api.verify_domain(domain);
      if (!status) return fail(status.error());
      auto fresh = fetch();
      if (!fresh) return fail(fresh.error());
      if (!flags->json) {
        // Old and new rows are compared by position, and the smaller size keeps the loop inside
        // both lists if their lengths differ.
        const std::size_t n = std::min(rows->size(), fresh->size());
        for (std::size_t i = 0; i < n; ++i) {
          if ((*rows)[i].pending() && (*fresh)[i].verified)
            io.out << "  " << (*fresh)[i].purpose << " (" << (*fresh)[i].name << "): not seen yet -> VERIFIED\n";
        }
      }
      *rows = std::move(*fresh);
      if (count_pending(*rows) == 0) {
        if (!flags->json) io.out << "\nall checked records verified (domain status: " << *status << ").\n";
        all_verified = true;
        break;
      }
      // Flushing every round lets progress show at once even when the output is a pipe or a file.
      io.out.flush();
    }
    if (!all_verified && !flags->json) {
      io.out << "\ntimed out after " << minutes
             << " minute(s) with records still unseen — listed below. DNS changes are usually visible in minutes; an "
                "hour-plus usually means the record went into the wrong zone, the wrong NAME (a provider that "
                "auto-appends the domain turns 'mail."
             << domain << "' into 'mail." << domain << "." << domain
             << "'), or a proxied/converted record type.\n";
      // The rows are those of the last poll, verified ones included, not the list printed at the
      // start.
      render_rows(*rows, io.out);
    }
    io.out.flush();
    if (!io.out) return fail(io_err(io.out));
  }

  const std::size_t pending = count_pending(*rows);
  if (flags->json) {
    core::JsonWriter w(core::JsonWriter::Style::Pretty);
    w.begin_object();
    w.member("domain", domain);
    w.member("domainId", domain_id);
    // This is the same condition that gives exit code 0, so a script may use either.
    w.member("ok", pending == 0);
    w.key("records").begin_array();
    for (const RecordRow& r : *rows) {
      w.begin_object();
      w.member("checked", r.checked);
      w.member("name", r.name);
      w.member("purpose", r.purpose);
      w.member("recordType", r.record_type);
      w.member("value", r.value);
      w.member("verified", r.verified);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    io.out << w.view() << "\n";
  } else if (pending > 0) {
    io.out << "\nverdict: not yet — " << pending
           << " probed record(s) not seen in public DNS. Publish them where this domain's DNS actually lives "
              "(whoever answers its NS records), then re-run; `--wait` keeps watching.\n";
  } else {
    const auto unprobed = std::count_if(rows->begin(), rows->end(), [](const RecordRow& r) { return !r.probed(); });
    io.out << "\nverdict: ok — every record the platform probes is live in public DNS";
    if (unprobed > 0)
      io.out << " (" << unprobed
             << " more are listed for you to publish but are not probed — SRV/TLSA and the MTA-STS policy host; "
                "publishing them is still worth it)";
    io.out << ".\n";
  }
  // Buffered text may only fail when it is flushed, so the flush must come before the stream is
  // tested.
  io.out.flush();
  if (!io.out) return fail(io_err(io.out));
  return pending > 0 ? 1 : 0;
}

}  // namespace mirvak::quorvel::dnscheck
