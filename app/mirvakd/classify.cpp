/*
 * Wires the classification of inbound mail from environment settings and returns it as a sink. The
 * settings pick one backend, which goes through a registry into a gateway that carries the time
 * budget; the gateway, the consents and a bounded pool are then handed to the hook. Without an
 * endpoint nothing is built and the caller gets null.
 */
#include "classify.hpp"

#include "ai/gateway.hpp"
#include "core/log.hpp"
#include "msa/classify_hook.hpp"
#include "msa/hooks.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

namespace mirvak::daemon {

namespace env = core::env;

namespace {

constexpr std::string_view kClassifyLog = "mirvakd";
constexpr std::uint64_t kClassifyBudgetMs = 800;
// Labels are advisory: a burst beyond this is dropped (with a warning from
// the pool) rather than held in memory.
constexpr std::size_t kMaxRunning = 16;
constexpr std::size_t kMaxQueued = 256;

}  // namespace

std::shared_ptr<smtp::ClassifySink> build_classify_sink(const env::Source& src, const store::Store& store,
                                                        const std::string& platform_tenant,
                                                        boost::asio::any_io_executor executor) {
  const std::string endpoint = env::env_or(src, "MIRVAK_AI_ENDPOINT", "");
  if (endpoint.empty()) return nullptr;
  const std::string model = env::env_or(src, "MIRVAK_AI_MODEL", "default");
  const std::string key = env::env_or(src, "MIRVAK_AI_API_KEY", "");
  // Text that does not parse as a number gives the constant, while an unset variable gives the
  // literal, so the two defaults have to be kept equal.
  const std::uint64_t budget_ms =
      env::parse_u64(env::env_or(src, "MIRVAK_AI_BUDGET_MS", "800")).value_or(kClassifyBudgetMs);

  // The presence of a key is all that makes a backend external, and with that subject to consent.
  const bool external = !key.empty();
  ai::Registry registry;
  registry.set_operator(external ? ai::Backend::external_provider("configured", endpoint, model, key)
                                 : ai::Backend::self_hosted("configured", endpoint, model));
  // The duration's count is signed. A budget above its maximum would turn negative in the cast, so
  // it is capped first.
  const auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  auto gateway = std::make_shared<ai::Gateway>(
      std::move(registry), std::chrono::milliseconds(static_cast<std::int64_t>(std::min(budget_ms, max_ms))));

  msa::ConsentMap consents;
  if (external) {
    const std::string reference = env::env_or(src, "MIRVAK_AI_CONSENT_REF", "");
    if (!reference.empty() && !platform_tenant.empty())
      consents.emplace(platform_tenant, ai::ExternalConsent{platform_tenant, reference});
  }
  // Worked out before the consent map is moved into the hook. An external backend is usable only
  // if both the reference and the platform tenant were non-empty.
  const bool usable = !external || !consents.empty();

  auto pool = msa::HookPool::create(std::move(executor), kMaxRunning, kMaxQueued);
  auto hook = std::make_shared<msa::ClassifyHook>(store, std::move(gateway), std::move(consents), std::move(pool));
  MIRVAK_INFO(kClassifyLog, "advisory classification wired to smtp ingress", {"external", external}, {"usable", usable},
              {"budget_ms", budget_ms});
  if (external && !usable)
    MIRVAK_WARN(kClassifyLog,
                "an EXTERNAL ai backend is configured with no MIRVAK_AI_CONSENT_REF; every request will be refused "
                "and no content will be sent");
  return hook;
}

}  // namespace mirvak::daemon
