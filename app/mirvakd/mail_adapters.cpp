#include "mail_adapters.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "hygiene/outbound.hpp"
#include "core/unicode.hpp"
#include "links/clamd.hpp"
#include "links/offload.hpp"
#include "settings/registry.hpp"
#include "msa/mailav.hpp"
#include "msa/signer_load.hpp"

namespace mirvak::daemon {

namespace env = core::env;

namespace {

constexpr std::string_view kAdaptersLog = "mirvakd";

// Decimal digits with an optional leading "+"; none otherwise.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::expected<std::shared_ptr<smtp::AvScan>, std::string> build_mail_av(const env::Source& src) {
  const std::string mode = env::env_or(src, "MIRVAK_MAIL_AV", "off");
  std::string addr = env::env_or(src, "MIRVAK_AV_CLAMD", "");
  if (addr.empty()) addr = env::env_or(src, "MIRVAK_LINK_AV_CLAMD", "");
  if (mode != "on" && mode != "off") return std::unexpected(fmt::format("MIRVAK_MAIL_AV must be on|off, got {:?}", mode));
  // The scanner runs only when mail scanning is switched on; an address alone
  // (the download links' scanner) does not make the mail path scan.
  if (mode == "off") return std::shared_ptr<smtp::AvScan>();
  if (addr.empty())
    return std::unexpected(std::string("MIRVAK_MAIL_AV=on but no clamd address") + std::string(33, ' ') +
                           "(MIRVAK_AV_CLAMD or MIRVAK_LINK_AV_CLAMD)");
  auto parsed = links::ClamdAddr::parse(addr);
  if (!parsed) return std::unexpected(parsed.error());
  const auto timeout_ms = decimal(env::env_or(src, "MIRVAK_MAIL_AV_TIMEOUT_MS", "")).value_or(10000);
  const auto max_bytes = decimal(env::env_or(src, "MIRVAK_MAIL_AV_MAX_SCAN_BYTES", "")).value_or(26214400);
  auto clamd = std::make_shared<const links::Clamd>(*parsed, std::chrono::milliseconds(timeout_ms), max_bytes);
  MIRVAK_INFO(kAdaptersLog, "mail av client built (the av.enabled switch decides whether it scans)",
              {"clamd", addr}, {"timeout_ms", timeout_ms}, {"max_scan_bytes", max_bytes});
  return std::make_shared<msa::MailAv>(std::move(clamd));
}

// The submission pipeline's offload step over the link feature: a refusal
// that asks the sender to try again is temporary, any other permanent.
class LinkOffload final : public msa::Offloader {
 public:
  LinkOffload(std::shared_ptr<const links::Offloader> links, admin::ProvisionRegistry registry, store::Store store)
      : links_(std::move(links)), registry_(std::move(registry)), store_(std::move(store)) {}
  boost::asio::awaitable<msa::OffloadOutcome> process(msa::Coords sender, std::string_view message,
                                                      const std::vector<std::string>& rcpts) override {
    auto links = links_;
    // A link body is stored as it is, in plain text: a message that is
    // stored sealed, for the sender or a recipient here whose mail is
    // encrypted at rest, keeps its attachments inline, to be sealed with it.
    const links::LinkPolicy policy = co_await links->policy_for(sender.account);
    if (message.size() >= std::min(policy.threshold_bytes, policy.max_outbound_bytes) &&
        co_await stored_sealed(sender, rcpts)) {
      MIRVAK_INFO(kAdaptersLog,
                  "kept oversized attachments inline: the message is stored encrypted at rest for its sender or a "
                  "recipient, and a link's file would not be",
                  {"account", core::logsafe::Addr(sender.account)}, {"size", message.size()});
      co_return msa::OffloadOutcome{};
    }
    auto got = co_await links->process(sender.tenant, sender.account, message);
    switch (got.kind) {
      case links::OffloadResult::Kind::Unchanged: co_return msa::OffloadOutcome{};
      case links::OffloadResult::Kind::Rewritten:
        co_return msa::OffloadOutcome{msa::OffloadOutcome::Kind::Replaced, std::move(got.text)};
      case links::OffloadResult::Kind::Refused: break;
    }
    const bool again = got.text.find("try again") != std::string::npos;
    const bool too_big = got.text.starts_with("The message is over the");
    co_return msa::OffloadOutcome{msa::OffloadOutcome::Kind::Refused,
                                  std::string(again ? "451 4.7.0 " : too_big ? "552 5.3.4 " : "554 5.7.1 ") +
                                      reply_text(got.text)};
  }

  // An SMTP reply line is ASCII without line ends: the dash of the texts
  // becomes "-", any other byte outside printable ASCII (a file name's
  // letters) "?".
  // Whether the sender's or any local recipient's mail is stored sealed; a
  // recipient who cannot be looked up counts as sealed.
  boost::asio::awaitable<bool> stored_sealed(const msa::Coords& sender, const std::vector<std::string>& rcpts) const {
    if (!store_.at_rest()) co_return false;
    if (!co_await store_.body_searchable(sender.tenant, sender.account)) co_return true;
    for (const std::string& rcpt : rcpts) {
      auto coords = co_await registry_.mailbox_coords(rcpt);
      if (!coords) co_return true;
      if (!*coords) continue;
      if (!co_await store_.body_searchable((*coords)->tenant_id, (*coords)->address)) co_return true;
    }
    co_return false;
  }

  static std::string reply_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text.substr(i, 3) == "\xe2\x80\x94") {
        out.push_back('-');
        i += 2;
        continue;
      }
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c <= 0x7e) out.push_back(static_cast<char>(c));
      else if ((c & 0xC0) != 0x80) out.push_back('?');
    }
    return out;
  }

 private:
  std::shared_ptr<const links::Offloader> links_;
  admin::ProvisionRegistry registry_;
  store::Store store_;
};

// Trimmed, then a signed decimal.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  std::string t(core::trim_white_space(text));
  if (t.empty()) return std::nullopt;
  std::size_t at = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (at == t.size() || t.size() - at > 18) return std::nullopt;
  for (std::size_t i = at; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  return std::stoll(t);
}

// The link scanner of MIRVAK_LINK_AV_CLAMD; none when unset, empty or not
// an address.
std::shared_ptr<const links::Clamd> build_link_scanner(const env::Source& src) {
  const std::string addr = env::env_or(src, "MIRVAK_LINK_AV_CLAMD", "");
  if (addr.empty()) return nullptr;
  auto parsed = links::ClamdAddr::parse(addr);
  if (!parsed) {
    MIRVAK_ERROR(kAdaptersLog,
                 "MIRVAK_LINK_AV_CLAMD is not an address (want tcp://host:port or a unix socket path), so "
                 "link-attachments are NOT being scanned");
    return nullptr;
  }
  const auto timeout_ms = decimal(env::env_or(src, "MIRVAK_LINK_AV_TIMEOUT_MS", "")).value_or(20000);
  std::int64_t cap = 26214400;
  if (auto v = signed_decimal(env::env_or(src, "MIRVAK_LINK_AV_MAX_SCAN_BYTES", "")); v && *v >= 65536 && *v <= 104857600)
    cap = *v;
  MIRVAK_INFO(kAdaptersLog, "link-attachment malware scanning enabled (submission and pre-serve)", {"clamd", addr},
              {"timeout_ms", timeout_ms}, {"max_scan_bytes", cap});
  return std::make_shared<const links::Clamd>(*parsed, std::chrono::milliseconds(timeout_ms),
                                              static_cast<std::uint64_t>(cap));
}

}  // namespace

std::expected<MailPipeline, std::string> build_mail_pipeline(const env::Source& src,
                                                             const admin::ProvisionRegistry& registry,
                                                             const store::Store& store,
                                                             const queue::OutboundQueue& queue,
                                                             const std::string& dkim_domain,
                                                             std::shared_ptr<const hygiene::OutboundLimits> caps,
                                                             std::shared_ptr<const settings::SettingsResolver> resolver,
                                                             std::shared_ptr<smtp::BatcherSlot> batcher,
                                                             std::optional<cells::CellRegistry> cells,
                                                             std::shared_ptr<smtp::FtsSink> fts,
                                                             std::shared_ptr<smtp::SchedulingSink> scheduling) {
  MailPipeline p;
  p.signer = msa::load_signer(src, dkim_domain);
  // A platform key named but not usable (the error above says why) would
  // leave the platform's own mail unsigned: the start ends instead.
  if (auto named = env::get(src, "MIRVAK_DKIM_KEY"); named && !p.signer)
    return std::unexpected("MIRVAK_DKIM_KEY=" + *named +
                           ": not a usable private key (an RSA key in PKCS#8 PEM; the log says why)");
  if (p.signer)
    MIRVAK_INFO(kAdaptersLog, "DKIM signing on with the platform key", {"domain", p.signer->signer().domain()},
                {"selector", p.signer->signer().selector()});
  auto av = build_mail_av(src);
  if (!av) return std::unexpected(av.error());
  p.av = *av;
  // Per-domain DKIM keys, sealed under the master key: only with a readable
  // MIRVAK_DNS_MASTER_KEY_FILE; an empty path turns them off silently.
  std::shared_ptr<msa::DkimResolver> dkim;
  if (const std::string path = env::env_or(src, "MIRVAK_DNS_MASTER_KEY_FILE", ""); !path.empty()) {
    if (auto master = admin::MasterKey::from_file(path)) {
      MIRVAK_INFO(msa::kDkimTarget,
                  "per-domain DKIM signing on (internal-hosted domains, and external domains whose published key "
                  "has been verified)");
      dkim = std::make_shared<msa::DkimResolver>(store.db(), std::move(*master), admin::DomainRegistry(store.db()));
    } else {
      // A key named but not usable would leave every hosted domain's mail
      // unsigned: the start ends instead.
      return std::unexpected("MIRVAK_DNS_MASTER_KEY_FILE=" + path + ": " + master.error().to_string());
    }
  }
  msa::MsaServices services{registry, store, queue, p.av, nullptr, p.signer, std::move(dkim), std::move(caps),
                            std::move(resolver), std::move(batcher)};
  services.cells = std::move(cells);
  services.fts = std::move(fts);
  services.scheduling = std::move(scheduling);
  // Link attachments: an Offloader only with a link domain.
  p.link_scanner = build_link_scanner(src);
  p.link_domain = env::env_or(src, "MIRVAK_LINK_DOMAIN", "");
  if (!p.link_domain.empty()) {
    std::string base = env::env_or(src, "MIRVAK_LINK_BASE_URL", "");
    if (base.empty()) base = "https://" + p.link_domain;
    std::optional<std::string> cell;
    if (auto id = env::env_or(src, "MIRVAK_CELL_ID", ""); !id.empty()) cell = std::move(id);
    p.links = std::make_shared<const links::Offloader>(base, cell, services.settings, store, links::Links(store),
                                                       p.link_scanner);
    services.offloader = std::make_shared<LinkOffload>(p.links, registry, store);
    auto platform = [&](const settings::Setting& row) -> std::int64_t {
      auto v = services.settings ? services.settings->platform_layer(row) : std::nullopt;
      return v && v->is_int() ? v->as_int() : row.default_value.as_int();
    };
    MIRVAK_INFO(kAdaptersLog,
                "link-attachments enabled on submission (platform layer; domains and senders may override)",
                {"domain", p.link_domain}, {"base_url", base},
                {"threshold_bytes", platform(settings::registry::LINKS_THRESHOLD_BYTES)},
                {"hard_cap_bytes", platform(settings::registry::LINKS_HARD_CAP_BYTES)},
                {"ttl_days", platform(settings::registry::LINKS_TTL_DAYS)});
  }
  p.sink = msa::MsaSink::create(std::move(services));
  p.relay = std::make_shared<msa::CellRelaySink>(std::make_shared<const msa::Submitter>(store, queue));
  return p;
}

}  // namespace mirvak::daemon
