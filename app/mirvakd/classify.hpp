// Advisory classification of inbound mail, wired when an AI endpoint is set:
//   MIRVAK_AI_ENDPOINT     base URL of a chat-completions service; empty or
//                          unset: no classification at all
//   MIRVAK_AI_MODEL        model name (default "default")
//   MIRVAK_AI_API_KEY      non-empty: the service is an outside provider
//                          (the key is a secret: never logged)
//   MIRVAK_AI_BUDGET_MS    time budget per request (default 800)
//   MIRVAK_AI_CONSENT_REF  the platform tenant's consent to an outside
//                          provider; without it an outside provider gets
//                          nothing and every message is labelled locally
#pragma once

#include "core/env.hpp"
#include "smtp/sinks.hpp"
#include "store/store.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace mirvak::daemon {

// The classification sink for inbound delivery, or null when
// MIRVAK_AI_ENDPOINT is unset or empty. Logs what it wired.
std::shared_ptr<smtp::ClassifySink> build_classify_sink(const core::env::Source& env, const store::Store& store,
                                                        const std::string& platform_tenant,
                                                        boost::asio::any_io_executor executor);

}  // namespace mirvak::daemon
