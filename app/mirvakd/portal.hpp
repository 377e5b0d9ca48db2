// Start-up of the self-service routes on the JMAP listener: the recovery
// mailer (MIRVAK_RECOVERY_FROM) over the submission pipeline, the client
// settings advertised to account holders (MIRVAK_CLIENT_HOST), and the
// routers themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "admin/domains/mailcheck.hpp"
#include "admin/domains/registry.hpp"
#include "adminapi/account/frame.hpp"
#include "auth/verify.hpp"
#include "core/env.hpp"
#include "http/router.hpp"
#include "settings/resolver.hpp"
#include "smtp/sinks.hpp"
#include "store/store.hpp"

namespace mirvak::daemon {

// The sender of recovery and verification mail through `sink`, from
// MIRVAK_RECOVERY_FROM; none (logged) when that variable is unset or empty.
std::shared_ptr<adminapi::account::MailSender> recovery_sender(const core::env::Source& src,
                                                            std::shared_ptr<smtp::SubmitSink> sink);

// The client settings (none without MIRVAK_CLIENT_HOST); ports only when the
// server has a TLS certificate.
std::optional<adminapi::account::ClientConfig> client_config(const core::env::Source& src, bool has_tls);

// The reachability check of proposed recovery addresses (MIRVAK_DNS_SERVER,
// MIRVAK_RECOVERY_PROBE), trusting the hosted `domains`; none (logged) when
// its resolver cannot be built.
std::shared_ptr<admin::MailCheck> recovery_mail_check(const core::env::Source& src, admin::DomainRegistry domains);

// The self-service router, the account settings routes, the mail rules,
// spam training and recoverable-deletion routes, and (when switched on) the
// sign-up route, ready to merge.
http::Router portal_router(const core::env::Source& src, const auth::Credentials& credentials,
                           std::shared_ptr<smtp::SubmitSink> sink, std::string base_url, bool has_tls,
                           std::uint64_t reauth_max_age, std::shared_ptr<const settings::SettingsResolver> resolver,
                           std::shared_ptr<admin::MailCheck> mail_check, store::Store store);

}  // namespace mirvak::daemon
