// Start-up of the outgoing mail path: the platform DKIM signer, the mail
// malware scanner, the outbound caps, the submission sink and the cross-cell
// relay sink, built from the environment.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "cells/registry.hpp"
#include "admin/registry/registry.hpp"
#include "core/env.hpp"
#include "hygiene/outbound.hpp"
#include "links/offload.hpp"
#include "msa/msa.hpp"
#include "queue/queue.hpp"
#include "smtp/delivery_steps.hpp"
#include "settings/resolver.hpp"
#include "smtp/sinks.hpp"
#include "store/store.hpp"

namespace mirvak::daemon {

struct MailPipeline {
  msa::Signer signer;                   // none without MIRVAK_DKIM_KEY
  std::shared_ptr<smtp::AvScan> av;     // none when mail scanning is off
  std::shared_ptr<msa::MsaSink> sink;
  std::shared_ptr<msa::CellRelaySink> relay;
  // Link attachments: the Offloader (none without MIRVAK_LINK_DOMAIN), its
  // domain, and the link scanner (none without MIRVAK_LINK_AV_CLAMD), which
  // downloads share.
  std::shared_ptr<const links::Offloader> links;
  std::string link_domain;
  std::shared_ptr<const links::Clamd> link_scanner;
};

// `caps`: the outbound caps the submission sink counts against (none when
// both limits are 0); `resolver` gives the sender's cap settings; `batcher`:
// the delivery group commit slot the hosted copies share with inbound
// delivery (none when batching is off); `cells`: the cell map, by which a
// submission's recipients on a domain another cell serves are queued for
// that cell. The error is the text that ends start-up.
std::expected<MailPipeline, std::string> build_mail_pipeline(const core::env::Source& src,
                                                             const admin::ProvisionRegistry& registry,
                                                             const store::Store& store,
                                                             const queue::OutboundQueue& queue,
                                                             const std::string& dkim_domain,
                                                             std::shared_ptr<const hygiene::OutboundLimits> caps,
                                                             std::shared_ptr<const settings::SettingsResolver> resolver,
                                                             std::shared_ptr<smtp::BatcherSlot> batcher,
                                                             std::optional<cells::CellRegistry> cells = std::nullopt,
                                                             std::shared_ptr<smtp::FtsSink> fts = nullptr,
                                                             std::shared_ptr<smtp::SchedulingSink> scheduling = nullptr);

}  // namespace mirvak::daemon
