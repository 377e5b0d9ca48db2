// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "acme.hpp"

#include "acme/dns.hpp"
#include "core/log.hpp"
#include "http/tls.hpp"
#include "net/blocking.hpp"
#include "net/spawn.hpp"
#include "queue/ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvak::daemon::acme {

namespace asio = boost::asio;
namespace env = core::env;
using mirvak::acme::AccountKey;
using mirvak::acme::AcmeConfig;
using mirvak::acme::Dns01Provider;

namespace {

constexpr const char* kAcmeTarget = "mirvak_acme";
constexpr std::string_view kProduction = "https://acme-v02.api.letsencrypt.org/directory";
constexpr std::string_view kStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";

// The whole file, or "<path>: <system error>".
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + std::strerror(errno));
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(path + ": read failed");
  return out;
}

// Quotes and escapes a setting's value, so that control characters in it cannot break up an error
// message.
std::string json_quoted(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// Reads decimal digits with at most one leading "+": "+60" gives 60. Empty text, a lone "+", a
// minus sign, inner spaces and values past 64 bits all give nullopt, so callers need no separate
// range check.
std::optional<std::uint64_t> parse_u64_plus(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 passes and gives exactly UINT64_MAX, while a 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A value that does not parse counts as unset: "30s" yields the fallback without an error or a log
// line.
std::uint64_t u64_or(const env::Source& src, std::string_view name, std::uint64_t fallback) {
  return parse_u64_plus(env::env_or(src, name, std::to_string(fallback))).value_or(fallback);
}

// The wording assumes ACME is on, which holds because spawn_renewal() checks enabled() before it
// reads the settings.
std::expected<std::string, std::string> req(const env::Source& src, std::string_view name) {
  auto v = env::get(src, name);
  if (!v) return std::unexpected("MIRVAK_ACME on but " + std::string(name) + " is not set");
  return *v;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A clock set before 1970 gives 0, which renewal_due() takes as "time not known" rather than as a
// real date.
std::uint64_t unix_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// as_tuple hands the wait's error back as a value, so a cancelled timer ends the sleep early
// instead of throwing into the renewal loop.
asio::awaitable<void> sleep_secs(std::uint64_t secs) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(secs));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A provider that writes no record: for a certificate authority that does
// not look the challenge up in DNS (a test authority, or one with its own
// validation arrangement). Only accepted with a directory URL of one's own.
class NoRecordProvider final : public Dns01Provider {
 public:
  asio::awaitable<std::expected<void, std::string>> set_txt(std::string name, std::string) override {
    MIRVAK_INFO(kAcmeTarget, "acme: challenge record not published (MIRVAK_ACME_DNS=none)", {"name", name});
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> clear_txt(std::string) override {
    co_return std::expected<void, std::string>{};
  }
};

// Everything the renewal task needs, read once at start-up. run() owns it for its whole life, so a
// later change of the environment has no effect until a restart.
struct Settings {
  std::shared_ptr<Dns01Provider> provider;
  std::string cert_path;
  std::string key_path;
  std::string account_key_path;
  std::string state_path;
  // Counted from the last successful issue, not back from the expiry date. With 60, a certificate
  // valid for 90 days is replaced with about 30 days left, so the value must stay well below the
  // lifetime the authority grants.
  std::uint64_t renew_days = 60;
  std::uint64_t propagation_secs = 30;
  std::uint64_t poll_secs = 3;
  std::uint64_t poll_timeout_secs = 120;
  // Seconds between looks at the files while nothing is due, 12 hours by default. A look costs no
  // request to the authority.
  std::uint64_t check_secs = 43200;
  std::uint64_t retry_secs = 3600;
  std::vector<std::string> domains;
  std::string directory;
  std::optional<std::string> contact;
  mirvak::acme::Requester http;
};

// Makes the HTTPS client for the authority and the GoDaddy API. A configured CA file adds to the
// system's roots and does not replace them. A file that cannot be read or parsed is an error, so a
// typing mistake shows at start-up and not as a failed handshake later.
std::expected<mirvak::acme::Requester, std::string> requester(const env::Source& src) {
  const std::string ca_file = env::env_or(src, "MIRVAK_ACME_CA_FILE", "");
  if (ca_file.empty()) return mirvak::acme::Requester(net::TrustStore::system());
  auto pem = read_file(ca_file);
  if (!pem) return std::unexpected("MIRVAK_ACME_CA_FILE: " + pem.error());
  auto trust = net::TrustStore::system_and_pem(*pem);
  if (!trust) return std::unexpected("MIRVAK_ACME_CA_FILE: " + trust.error().to_string());
  return mirvak::acme::Requester(std::move(*trust));
}

// Checks the whole configuration before the task starts and gives up at the first problem. The
// numeric settings are the exception: they fall back to their defaults.
std::expected<Settings, std::string> read_settings(const env::Source& src, const kv::Database& db) {
  Settings s;
  s.directory = directory_url(src);
  const std::string backend = env::env_or(src, "MIRVAK_ACME_DNS", "godaddy");
  auto http = requester(src);
  if (!http) return std::unexpected(http.error());
  s.http = *http;
  if (backend == "godaddy") {
    auto zone = req(src, "MIRVAK_ACME_ZONE");
    if (!zone) return std::unexpected(zone.error());
    auto key = req(src, "GODADDY_KEY");
    if (!key) return std::unexpected(key.error());
    auto secret = req(src, "GODADDY_SECRET");
    if (!secret) return std::unexpected(secret.error());
    s.provider = std::make_shared<mirvak::acme::GoDaddyDns>(*zone, *key, *secret, s.http);
  } else if (backend == "none") {
    // Compares the resolved URL, so the words "production" and "staging" are caught as well as the
    // same two URLs written out in full.
    if (s.directory == kProduction || s.directory == kStaging)
      return std::unexpected(
          "MIRVAK_ACME_DNS none publishes no challenge record, which a public certificate authority needs; set "
          "MIRVAK_ACME_DNS to godaddy or mirvak");
    MIRVAK_WARN(kAcmeTarget, "acme: dns-01 challenge records are not published (MIRVAK_ACME_DNS=none)");
    s.provider = std::make_shared<NoRecordProvider>();
  } else if (backend == "mirvak") {
    auto check = req(src, "MIRVAK_ACME_DNS_CHECK");
    if (!check) return std::unexpected(check.error());
    // The only backend that uses db; its nameserver list is parsed here, so a bad entry also stops
    // the start.
    auto provider = make_hosted_zone_provider(src, *check, db);
    if (!provider) return std::unexpected(provider.error());
    s.provider = std::move(*provider);
  } else {
    return std::unexpected("MIRVAK_ACME_DNS must be godaddy or mirvak, got " + json_quoted(backend));
  }
  auto cert = req(src, "MIRVAK_TLS_CERT");
  if (!cert) return std::unexpected(cert.error());
  auto key = req(src, "MIRVAK_TLS_KEY");
  if (!key) return std::unexpected(key.error());
  s.cert_path = *cert;
  s.key_path = *key;
  s.account_key_path = env::env_or(src, "MIRVAK_ACME_ACCOUNT_KEY", "/etc/quorvel/tls/acme-account.key");
  s.state_path = env::env_or(src, "MIRVAK_ACME_STATE", "/etc/quorvel/tls/acme-state");
  s.renew_days = u64_or(src, "MIRVAK_ACME_RENEW_DAYS", 60);
  s.propagation_secs = u64_or(src, "MIRVAK_ACME_PROPAGATION_SECS", 30);
  s.poll_secs = std::max<std::uint64_t>(1, u64_or(src, "MIRVAK_ACME_POLL_SECS", 3));
  s.poll_timeout_secs = u64_or(src, "MIRVAK_ACME_POLL_TIMEOUT_SECS", 120);
  // Zero would make the loop in run() go round without a pause, so both sleeps last at least one
  // second.
  s.check_secs = std::max<std::uint64_t>(1, u64_or(src, "MIRVAK_ACME_CHECK_SECS", 43200));
  s.retry_secs = std::max<std::uint64_t>(1, u64_or(src, "MIRVAK_ACME_RETRY_SECS", 3600));
  s.domains = domains(src);
  // Reached when the list is set but holds no name, for example " , ".
  if (s.domains.empty()) return std::unexpected("MIRVAK_ACME on but no domains resolved");
  if (auto contact = env::get(src, "MIRVAK_ACME_CONTACT")) {
    // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
    // view would end before it and a NUL in the contact would pass.
    if (contact->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected("MIRVAK_ACME_CONTACT holds a line break or NUL");
    s.contact = *contact;
  }
  return s;
}

// Leaves key_pem unset, which asks issue() for a fresh key. issue_and_install() fills it in on a
// copy when the key on disk is to be reused.
AcmeConfig build_config(const Settings& s) {
  AcmeConfig c;
  c.directory_url = s.directory;
  c.domains = s.domains;
  c.contact = s.contact;
  c.propagation_wait = std::chrono::seconds(s.propagation_secs);
  c.poll_interval = std::chrono::seconds(s.poll_secs);
  c.poll_timeout = std::chrono::seconds(s.poll_timeout_secs);
  c.http = s.http;
  return c;
}

// Issues (reusing the key on disk when it can), checks the new pair loads,
// writes both files and swaps them in. On any failure the served
// certificate and the files stay as they were, unless a write fails midway.
asio::awaitable<std::expected<void, std::string>> issue_and_install(const AcmeConfig& config, Dns01Provider& provider,
                                                                    const AccountKey& key, const Settings& s,
                                                                    http::TlsConfig& tls, net::BlockingPool& pool) {
  auto read_key = [&] { return read_file(s.key_path); };
  // File access runs on the blocking pool so that a slow disk does not hold up the runtime's
  // threads. The closures may capture locals by reference because each is awaited before those
  // locals go away.
  auto on_disk = co_await net::run_blocking(pool, read_key);
  // Only a starting value, as the type needs one; both branches below assign the real result.
  std::expected<mirvak::acme::Issued, mirvak::acme::AcmeError> got =
      std::unexpected(mirvak::acme::AcmeError::protocol("no domains requested"));
  // The key on disk is kept (a DANE TLSA record may pin it) unless the
  // key itself is refused; any other failure is retried later with it.
  const bool had_key = on_disk && on_disk->find("PRIVATE KEY") != std::string::npos;
  if (had_key) {
    AcmeConfig reuse = config;
    reuse.key_pem = *on_disk;
    got = co_await mirvak::acme::issue(reuse, key, provider);
    if (!got && got.error().key_refused) {
      MIRVAK_WARN(kAcmeTarget, "acme: the on-disk key was refused; trying a fresh key",
                  {"error", got.error().to_string()});
      // Passes config, not reuse, so the refused key is left out. This second attempt is made at
      // most once per round.
      got = co_await mirvak::acme::issue(config, key, provider);
    }
  } else {
    got = co_await mirvak::acme::issue(config, key, provider);
  }
  if (!got) co_return std::unexpected(got.error().to_string());
  // The pair must load as a TLS identity before it replaces anything.
  if (auto check = http::TlsConfig::from_pem(got->cert_pem, got->key_pem, std::nullopt, tls.options()); !check)
    co_return std::unexpected("issued certificate does not load: " + check.error());
  // The chain may be read by everyone, the key by its owner only. The certificate goes first, and
  // if that write fails the key file is not touched.
  auto write_both = [&]() -> std::expected<void, std::string> {
    if (auto w = write_secret_file(s.cert_path, got->cert_pem, 0644); !w) return std::unexpected("write cert: " + w.error());
    if (auto w = write_secret_file(s.key_path, got->key_pem, 0600); !w) return std::unexpected("write key: " + w.error());
    return {};
  };
  auto written = co_await net::run_blocking(pool, write_both);
  if (!written) co_return std::unexpected(written.error());
  // Swapped in only after both files are written, so a restart right afterwards loads the same
  // pair that is being served.
  if (auto r = tls.replace_pem(got->cert_pem, got->key_pem); !r) co_return std::unexpected(r.error());
  // on_disk still holds the key as read before the write, so this compares old with new. had_key
  // must be tested first, because on_disk has no value when the read failed.
  if (had_key && got->key_pem != *on_disk)
    MIRVAK_WARN(kAcmeTarget,
                "acme: the certificate now uses a FRESH key \u2014 the DANE TLSA record must be republished for the "
                "new SPKI");
  co_return std::expected<void, std::string>{};
}

std::string domain_list(const std::vector<std::string>& d) {
  boost::json::array a;
  for (const auto& x : d) a.emplace_back(x);
  return boost::json::serialize(a);
}

// Returns only when the account key cannot be loaded or made; after that it loops until the
// runtime stops. Settings and the TLS handle are taken by value, so they live in the coroutine's
// frame, while pool is a reference and must outlive the task.
asio::awaitable<std::expected<void, std::string>> run(Settings s, std::shared_ptr<http::TlsConfig> tls,
                                                      net::BlockingPool& pool) {
  // (Named before the co_await: GCC 12 destroys a temporary closure with
  // owned captures twice inside a co_await expression.)
  const std::string account_path = s.account_key_path;
  auto load_account = [&account_path] { return load_or_create_account(account_path); };
  // Loaded once, so every renewal of this run uses the same ACME account.
  auto account = co_await net::run_blocking(pool, load_account);
  if (!account) co_return std::unexpected(account.error());
  MIRVAK_INFO(kAcmeTarget, "acme: renewal loop started", {"domains", domain_list(s.domains)},
              {"directory", s.directory});
  for (;;) {
    // The clock and both files are read anew on each pass, so removing the certificate or the
    // state file brings on a renewal at the next check, without a restart.
    auto check = [&] { return renewal_due(s.state_path, s.cert_path, s.renew_days, unix_now()); };
    const bool due = co_await net::run_blocking(pool, check);
    if (!due) {
      co_await sleep_secs(s.check_secs);
      continue;
    }
    const AcmeConfig config = build_config(s);
    auto installed = co_await issue_and_install(config, *s.provider, *account, s, *tls, pool);
    if (installed) {
      // The time of the install in decimal Unix seconds, the form renewal_due() reads back. It is
      // written only after success, so a failed round stays due.
      const std::string now = std::to_string(unix_now());
      auto write_state = [&] { (void)write_secret_file(s.state_path, now, 0644); };
      co_await net::run_blocking(pool, write_state);
      MIRVAK_INFO(kAcmeTarget, "acme: certificate renewed and hot-reloaded", {"domains", domain_list(s.domains)});
      co_await sleep_secs(s.check_secs);
    } else {
      MIRVAK_ERROR(kAcmeTarget, "acme: issuance failed; retrying later", {"error", installed.error()},
                   {"retry_secs", s.retry_secs});
      // The state file was not touched, so the next pass normally finds the renewal still due and
      // makes a whole new attempt.
      co_await sleep_secs(s.retry_secs);
    }
  }
}

}  // namespace

bool enabled(const env::Source& src) { return env::env_or(src, "MIRVAK_ACME", "off") == "on"; }

std::vector<std::string> domains(const env::Source& src) {
  std::string text;
  if (auto d = env::get(src, "MIRVAK_ACME_DOMAINS"))
    text = *d;
  else
    text = env::env_or(src, "MIRVAK_HELO", queue::default_helo());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // "a.example, ,b.example" is cut into "a.example", " " and "b.example"; the middle piece trims
    // to nothing and is dropped, which leaves two names.
    const auto comma = text.find(',', start);
    std::string piece = trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos
                                                                                              : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    // Tested after the push, so the text behind the last comma, or the whole text when there is
    // none, is still taken.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Any other text is passed on unchanged as the URL, so "Production" with a capital is not the
// keyword.
std::string directory_url(const env::Source& src) {
  const std::string v = env::env_or(src, "MIRVAK_ACME_DIRECTORY", "production");
  if (v == "production") return std::string(kProduction);
  if (v == "staging") return std::string(kStaging);
  return v;
}

// Replaces a file in one step: a reader sees either the old contents or the complete new ones. The
// temporary file lies in the same directory because rename() cannot cross file systems. A failure
// before the rename leaves the old file in place, and the temporary one is unlinked.
std::expected<void, std::string> write_secret_file(const std::string& path, std::string_view contents,
                                                   unsigned mode) {
  // A name of its own beside the file, made new (never an existing file
  // or a link planted there), so the contents reach only the file renamed
  // into place.
  std::string tmp;
  int fd = -1;
  // Tries again only when the name is already taken; another error, such as a missing directory,
  // ends it at once. After eight taken names the last error is returned.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return std::unexpected(path + ": no random bytes for a temporary name");
    tmp = path + ".tmp.";
    // Eight bytes become 16 hex digits, high half first: 0x3f is written as "3f".
    for (unsigned char b : random) {
      constexpr char kHex[] = "0123456789abcdef";
      tmp.push_back(kHex[b >> 4]);
      tmp.push_back(kHex[b & 15]);
    }
    // The file starts with the owner's bits at most: 0644 is opened as 0600. The full mode is set
    // by fchmod() once the contents are complete, and unlike the mode given here that is not
    // narrowed by the umask.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 0600));
    if (fd < 0 && errno != EEXIST) return std::unexpected(tmp + ": " + std::strerror(errno));
  }
  if (fd < 0) return std::unexpected(tmp + ": " + std::strerror(errno));
  auto discard = [&] { ::unlink(tmp.c_str()); };
  std::size_t done = 0;
  while (done < contents.size()) {
    // write() may take fewer bytes than offered, so it carries on from done until everything is
    // written. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken first, because close() and unlink() may overwrite errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      discard();
      return std::unexpected(tmp + ": " + e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose data
  // never reached the disk.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    discard();
    return std::unexpected(tmp + ": " + e);
  }
  // Some file systems report a failed write only on close, so its result counts too. The
  // descriptor is not closed a second time.
  if (::close(fd) != 0) {
    const std::string e = std::strerror(errno);
    discard();
    return std::unexpected(tmp + ": " + e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string e = std::strerror(errno);
    discard();
    return std::unexpected(path + ": " + e);
  }
  return {};
}

std::expected<AccountKey, std::string> load_or_create_account(const std::string& path) {
  // A file that can be read but not parsed is returned as an error and is not overwritten, so a
  // damaged key does not quietly turn into a new account.
  if (auto bytes = read_file(path)) return AccountKey::from_pkcs8(*bytes);
  auto made = AccountKey::generate();
  if (!made) return std::unexpected(made.error());
  // Stored before it is handed out: a key that could not be saved is dropped, otherwise the next
  // start would not find the account registered with it.
  if (auto w = write_secret_file(path, made->second, 0600); !w) return std::unexpected("write account key: " + w.error());
  MIRVAK_INFO(kAcmeTarget, "acme: generated a new account key", {"path", path});
  return std::move(made->first);
}

bool renewal_due(const std::string& state_path, const std::string& cert_path, std::uint64_t renew_days,
                 std::uint64_t now) {
  struct stat st{};
  if (::stat(cert_path.c_str(), &st) != 0) return true;
  auto text = read_file(state_path);
  if (!text) return true;
  auto stored = parse_u64_plus(trim(*text));
  if (!stored) return true;
  // Without a usable clock the age cannot be judged, so the certificate is kept. The missing-file
  // cases above are decided before this and do not need the time.
  if (now == 0) return false;
  // A stored time in the future, as after the clock was set back, counts as age 0; the plain
  // subtraction would wrap to a huge number and force a renewal.
  const std::uint64_t elapsed = now > *stored ? now - *stored : 0;
  // Strictly more: with 60 days the limit is 5184000 seconds, so an age of exactly 5184000 is not
  // due and 5184001 is.
  return elapsed > renew_days * 86400;
}

// Reads the settings before it returns and starts nothing when they are wrong. The error is only
// logged, so the daemon goes on with the certificate it has.
void spawn_renewal(const asio::any_io_executor& ex, const env::Source& src, std::shared_ptr<http::TlsConfig> tls,
                   net::BlockingPool& pool, kv::Database db) {
  if (!enabled(src)) return;
  auto settings = read_settings(src, db);
  if (!settings) {
    MIRVAK_ERROR(kAcmeTarget, "acme: renewal loop stopped", {"error", settings.error()});
    return;
  }
  // Captures nothing and takes its data as parameters: a coroutine copies parameters into its
  // frame, whereas captures would stay in this local closure, which is gone when spawn_renewal()
  // returns.
  auto task = [](Settings s, std::shared_ptr<http::TlsConfig> tls, net::BlockingPool& pool) -> asio::awaitable<void> {
    auto ended = co_await run(std::move(s), std::move(tls), pool);
    if (!ended) MIRVAK_ERROR(kAcmeTarget, "acme: renewal loop stopped", {"error", ended.error()});
  };
  // On a strand: the DNS-01 look-ups race a reply against a timer, both
  // ending on the runtime's threads, and Asio cancels the loser from the
  // thread the winner finished on, which is unsafe while the loser is woken
  // on another.
  net::spawn(asio::make_strand(ex), task(std::move(*settings), std::move(tls), pool), "acme renewal");
}

}  // namespace mirvak::daemon::acme
