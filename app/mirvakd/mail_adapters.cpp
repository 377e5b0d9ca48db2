#include "mail_adapters.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "hygiene/outbound.hpp"
#include "links/clamd.hpp"
#include "msa/mailav.hpp"
#include "msa/signer_load.hpp"

namespace mirvak::daemon {

namespace env = core::env;

namespace {

constexpr std::string_view kTarget = "mirvakd";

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
  MIRVAK_INFO(kTarget, "mail av client built (the av.enabled switch decides whether it scans)",
              {"clamd", addr}, {"timeout_ms", timeout_ms}, {"max_scan_bytes", max_bytes});
  return std::make_shared<msa::MailAv>(std::move(clamd));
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
                                                             std::shared_ptr<smtp::FtsSink> fts) {
  MailPipeline p;
  p.signer = msa::load_signer(src, dkim_domain);
  if (p.signer)
    MIRVAK_INFO(kTarget, "DKIM signing on with the platform key", {"domain", p.signer->signer().domain()},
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
      MIRVAK_WARN(msa::kDkimTarget, "master key unreadable; per-domain DKIM OFF", {"error", master.error().to_string()});
    }
  }
  msa::MsaServices services{registry, store, queue, p.av, nullptr, p.signer, std::move(dkim), std::move(caps),
                            std::move(resolver), std::move(batcher)};
  services.cells = std::move(cells);
  services.fts = std::move(fts);
  p.sink = msa::MsaSink::create(std::move(services));
  p.relay = std::make_shared<msa::CellRelaySink>(std::make_shared<const msa::Submitter>(store, queue));
  return p;
}

}  // namespace mirvak::daemon
