// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "ai/classify.hpp"

namespace mirvak::ai::classify {

// An Asio awaitable starts only when awaited and `features` is held by reference, so the features
// and the text they view must stay alive until then.
boost::asio::awaitable<Classification> classify(Gateway& gateway, std::string tenant, std::string account,
                                                std::optional<ExternalConsent> consent, const MailFeatures& features) {
  const Category fallback = heuristic(features);
  auto answer = co_await gateway.infer(std::move(tenant), std::move(account), Purpose::Classify, prompt(features),
                                       std::move(consent));
  if (answer) {
    // An answer that names no category is treated like a failed request: both reach the heuristic
    // result below.
    if (auto category = Category::parse(*answer)) co_return Classification{*category, ClassSource::Model};
  }
  co_return Classification{fallback, ClassSource::Heuristic};
}

}  // namespace mirvak::ai::classify
