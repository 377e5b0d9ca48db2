// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "assist/http.hpp"
#include "core/log.hpp"
#include "msa/hooks.hpp"
#include "p11/policy.hpp"

#include <limits>

namespace mirvak::daemon {

namespace env = core::env;

namespace {

constexpr std::string_view kAssistLog = "mirvakd";
// Fallback for a MIRVAK_ASSIST_BUDGET_MS that does not parse; an unset one takes the text "30000"
// where it is read, so the two must be changed together.
constexpr std::uint64_t kAssistBudgetMs = 30000;

// Null when no file is named and also when the file cannot be loaded. Either case only logs a
// warning, so start-up goes on and the assistant runs without a sealing key.
std::shared_ptr<const admin::MasterKey> sealing_key(const env::Source& src) {
  const std::string path = env::env_or(src, "MIRVAK_DNS_MASTER_KEY_FILE", "");
  if (path.empty()) {
    MIRVAK_WARN(kAssistLog,
                "response assist has no master key (MIRVAK_DNS_MASTER_KEY_FILE); accounts cannot store an API key "
                "for their own backend");
    return nullptr;
  }
  auto master = admin::MasterKey::from_file(path);
  if (!master) {
    MIRVAK_WARN(kAssistLog, "master key unreadable; accounts cannot store an API key for their own assist backend",
                {"error", master.error().to_string()});
    return nullptr;
  }
  return std::make_shared<const admin::MasterKey>(std::move(*master));
}

// The assistant's question whether a mailbox is encrypted, answered by the
// at-rest policy (a failure counts as encrypted).
class AtRestStatusSource : public assist::AtRestStatus {
 public:
  explicit AtRestStatusSource(const store::Store& st) : status_(std::make_shared<p11::PolicySource>(st)) {}
  boost::asio::awaitable<bool> encrypted(std::string tenant, std::string account) override {
    // Both names are taken by value, so they live in the coroutine's frame and are still there
    // when it first runs.
    co_return co_await status_.encrypted(std::move(tenant), std::move(account));
  }

 private:
  msa::P11AtRestStatus status_;
};

}  // namespace

// None is returned only when the switch is not "on". Past that point a bad or absent setting costs
// just its own feature and the router is still built.
std::optional<http::Router> assist_router(const env::Source& src, const auth::Credentials& credentials,
                                          const kv::Database& db, const std::string& platform_tenant,
                                          const store::Store* at_rest_store) {
  const std::string switch_value = env::env_or(src, "MIRVAK_ASSIST", "off");
  // " ON " counts as on, while "1" or "true" leaves assist off. Returning here, before the key
  // file is read, also keeps a daemon without assist free of the master key warnings.
  if (env::normalise(switch_value, env::Match::trimmed_lower) != "on") return std::nullopt;

  assist::http::AssistState state(credentials, assist::config::AiConfig(db, sealing_key(src)));
  const std::string endpoint = env::env_or(src, "MIRVAK_AI_ENDPOINT", "");
  const std::string key = env::env_or(src, "MIRVAK_AI_API_KEY", "");
  // Without an endpoint no operator backend is set, whatever the model and key say.
  if (!endpoint.empty()) {
    const std::string model = env::env_or(src, "MIRVAK_AI_MODEL", "default");
    state.operator_backend = key.empty() ? ai::Backend::self_hosted("configured", endpoint, model)
                                         : ai::Backend::external_provider("configured", endpoint, model, key);
  }
  const std::string reference = env::env_or(src, "MIRVAK_AI_CONSENT_REF", "");
  // Consent needs both the key and the reference, and names the platform tenant alone.
  if (!key.empty() && !reference.empty()) state.consent = ai::ExternalConsent{platform_tenant, reference};
  // The count of milliseconds is signed. With a 64-bit count, 18446744073709551615 is cut to
  // 9223372036854775807 here, where the bare cast below would make it -1.
  const auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  const std::uint64_t budget_ms =
      std::min(env::parse_u64(env::env_or(src, "MIRVAK_ASSIST_BUDGET_MS", "30000")).value_or(kAssistBudgetMs),
               max_ms);
  state.budget = std::chrono::milliseconds(static_cast<std::int64_t>(budget_ms));
  // Accounts' own backends reach global addresses only, and the networks
  // the operator names here.
  const std::string allow = env::env_or(src, "MIRVAK_ASSIST_ALLOW_NETWORKS", "");
  // The list is taken whole or not at all: one that fails to parse leaves the destinations as the
  // state was built with.
  if (auto policy = assist::destination::Policy::parse(allow)) {
    state.destinations = std::move(*policy);
    if (!state.destinations.allowed().empty())
      MIRVAK_INFO(kAssistLog, "response assist: accounts' own backends may also reach the allowed networks",
                  {"networks", allow});
  } else {
    MIRVAK_WARN(kAssistLog, "MIRVAK_ASSIST_ALLOW_NETWORKS ignored: accounts' own backends reach global addresses only",
                {"error", policy.error()});
  }
  // With at-rest encryption on, the assistant asks the policy whether an
  // account's mail is encrypted before it reads any.
  if (at_rest_store) state.at_rest = std::make_shared<AtRestStatusSource>(*at_rest_store);
  // Logs whether an endpoint is set, not its address or key, and the budget after the cut.
  MIRVAK_INFO(kAssistLog, "response assist self-service at /account/ai", {"operator_backend", !endpoint.empty()},
              {"budget_ms", budget_ms}, {"at_rest_aware", state.at_rest != nullptr});
  // The state is moved away here, so whatever reads it, like the log line above, must come first.
  return assist::http::router(std::move(state));
}

}  // namespace mirvak::daemon
