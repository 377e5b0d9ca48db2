// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "portal.hpp"
#include "dav_scheduling.hpp"

#include "adminapi/account/autoreply.hpp"
#include "adminapi/account/deleted.hpp"
#include "adminapi/account/settings_routes.hpp"
#include "adminapi/account/signup.hpp"
#include "adminapi/account/spamtrain.hpp"
#include "core/log.hpp"
#include "msa/producers.hpp"

namespace mirvak::daemon {

namespace env = core::env;

namespace {

// Builds the account holders' self-service routes from the environment and the services passed in.
// portal_router is the centre: it makes the recovery sender and the client settings itself, takes
// the reachability check ready-made from its caller, and merges the separate routers into one. An
// optional part that is not configured is passed around as a null pointer or an empty optional and
// does not stop start-up. The recovery routes and sign-up share one sender and one reachability
// check.
constexpr std::string_view kPortalLog = "mirvakd";

class RecoverySender final : public adminapi::account::MailSender {
 public:
  explicit RecoverySender(msa::RecoveryMailer mailer) : mailer_(std::move(mailer)) {}
  // The arguments are taken by value so that the coroutine owns them while it is suspended.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string to, std::string subject,
                                                                std::string body) override {
    // The mailer keeps nothing between calls; each send works on a copy.
    msa::RecoveryMailer mailer = mailer_;
    co_return co_await mailer.send(std::move(to), std::move(subject), std::move(body));
  }

 private:
  msa::RecoveryMailer mailer_;
};

// Treats a variable that is set but empty like one that is not set.
bool set_and_not_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// Returns null instead of an error when no sender address is configured, so callers have to expect
// a null sender.
std::shared_ptr<adminapi::account::MailSender> recovery_sender(const env::Source& src,
                                                            std::shared_ptr<smtp::SubmitSink> sink) {
  auto from = env::get(src, "MIRVAK_RECOVERY_FROM");
  if (!set_and_not_empty(from)) {
    MIRVAK_INFO(kPortalLog,
                "account recovery has no sender (set MIRVAK_RECOVERY_FROM); change-password still works, recovery "
                "mail does not");
    return nullptr;
  }
  return std::make_shared<RecoverySender>(msa::RecoveryMailer(*from, std::move(sink)));
}

std::optional<adminapi::account::ClientConfig> client_config(const env::Source& src, bool has_tls) {
  auto host = env::get(src, "MIRVAK_CLIENT_HOST");
  if (!set_and_not_empty(host)) return std::nullopt;
  adminapi::account::ClientConfig c;
  c.host = *host;
  // The DAV URL is given out exactly when the DAV server is mounted.
  c.dav_autodiscover = dav_enabled(src);
  // The URL needs both the DAV server and a base URL; "/dav/" is appended to the base as it
  // stands.
  if (auto base = env::get(src, "MIRVAK_JMAP_BASE_URL"); c.dav_autodiscover && set_and_not_empty(base))
    c.dav_url = *base + "/dav/";
  if (has_tls) {
    // The fallback replaces only a variable that is not set; one set to an empty string goes to
    // port_of as it is.
    auto port = [&](std::string_view name, std::optional<std::string> fallback = std::nullopt) {
      auto v = env::get(src, name);
      if (!v) v = std::move(fallback);
      return adminapi::account::port_of(v ? std::optional<std::string_view>(*v) : std::nullopt);
    };
    c.imap = port("MIRVAK_IMAPS_ADDR");
    c.pop3 = port("MIRVAK_POP3S_ADDR");
    c.submissions = port("MIRVAK_SUBMISSIONS_ADDR");
    c.submission = port("MIRVAK_SUBMISSION_ADDR", "127.0.0.1:2587");
  }
  const std::string autoconfig = env::get(src, "MIRVAK_AUTOCONFIG").value_or("off");
  // The comparison is exact, so "On" or "TRUE" leaves autoconfig off.
  c.autoconfig = autoconfig == "1" || autoconfig == "true" || autoconfig == "on";
  auto port_text = [](const std::optional<std::uint16_t>& p) { return p ? std::to_string(*p) : std::string("none"); };
  MIRVAK_INFO(kPortalLog, "client settings advertised to webmail", {"host", c.host}, {"imap", port_text(c.imap)},
              {"submissions", port_text(c.submissions)});
  return c;
}

// A failure here costs only the check: it is logged as a warning, and the null result makes
// portal_router leave the check out.
std::shared_ptr<admin::MailCheck> recovery_mail_check(const env::Source& src, admin::DomainRegistry domains) {
  auto built = admin::MailCheck::from_env(src);
  if (!built) {
    MIRVAK_WARN(kPortalLog, "recovery-address check DISABLED (resolver unavailable)", {"error", built.error().to_string()});
    return nullptr;
  }
  (*built)->with_local_domains(std::move(domains));
  MIRVAK_INFO(kPortalLog, "recovery-address reachability check active", {"mode", admin::probe_mode_name((*built)->mode())});
  return std::move(*built);
}

http::Router portal_router(const env::Source& src, const auth::Credentials& credentials,
                           std::shared_ptr<smtp::SubmitSink> sink, std::string base_url, bool has_tls,
                           std::uint64_t reauth_max_age, std::shared_ptr<const settings::SettingsResolver> resolver,
                           std::shared_ptr<admin::MailCheck> mail_check, store::Store store) {
  auto mailer = recovery_sender(src, std::move(sink));
  // The mailer and base_url are copied here because sign-up needs them again further down.
  adminapi::account::AccountState state(credentials, mailer, base_url);
  state.reauth_max_age = reauth_max_age;
  if (mail_check) state = std::move(state).with_mail_check(mail_check);
  if (auto clients = client_config(src, has_tls)) state = std::move(state).with_clients(std::move(*clients));
  http::Router r = adminapi::account::router(std::move(state));
  r.merge(adminapi::account::account_router(adminapi::account::AccountSettingsState{credentials, std::move(resolver)}));
  r.merge(adminapi::autoreply::router(adminapi::autoreply::AccountState{credentials}));
  // The spam training and deletion routes share this one store; the second takes over the local
  // pointer.
  auto shared_store = std::make_shared<store::Store>(std::move(store));
  r.merge(adminapi::spamtrain::router(adminapi::spamtrain::SpamTrainState{credentials, shared_store}));
  r.merge(adminapi::deleted::router(adminapi::deleted::DeletedState{credentials, std::move(shared_store)}));
  // Sign-up: "/signup" is routed only when it is switched on; it checks
  // recovery addresses with the same reachability check as the recovery
  // route.
  if (adminapi::account::signup_enabled(src)) {
    MIRVAK_INFO(kPortalLog, "self-service sign-up on");
    // The last use of mailer and base_url, so they can be moved. mail_check was only copied
    // earlier and is still valid for the test below.
    adminapi::account::SignupState signup(credentials.registry(), std::move(mailer), std::move(base_url), true);
    if (mail_check) signup = std::move(signup).with_mail_check(std::move(mail_check));
    r.merge(adminapi::account::signup_router(std::move(signup)));
  }
  return r;
}

}  // namespace mirvak::daemon
