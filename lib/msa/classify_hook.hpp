// Advisory classification of stored inbound copies.
//
// After a copy is stored, the SMTP acceptance hands it to the ClassifySink.
// ClassifyHook queues the work on a bounded HookPool and returns at once;
// the work asks the AI gateway for a category (model first, keyword
// heuristic otherwise) and marks the copy with the category's IMAP keyword.
// It never moves, rejects or delays mail; personal mail gets no keyword;
// mail the account stores opaque at rest is not read at all.
#pragma once

#include "ai/classify.hpp"
#include "ai/gateway.hpp"
#include "msa/classify_features.hpp"
#include "msa/hooks.hpp"
#include "smtp/sinks.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::msa {


// "$transactional", "$promotional", "$social", "$junk"; none for personal.
std::optional<std::string_view> category_keyword(ai::classify::Category category);

// Tenant id to that tenant's consent to an external backend.
using ConsentMap = std::map<std::string, ai::ExternalConsent, std::less<>>;

class ClassifyHook : public smtp::ClassifySink {
 public:
  ClassifyHook(store::Store store, std::shared_ptr<ai::Gateway> gateway, ConsentMap consents,
               std::shared_ptr<HookPool> pool)
      : store_(std::move(store)),
        gateway_(std::move(gateway)),
        consents_(std::make_shared<const ConsentMap>(std::move(consents))),
        pool_(std::move(pool)) {}

  // smtp::ClassifySink: queues the work and returns at once (without a pool
  // nothing is done).
  void classify(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                std::shared_ptr<const std::string> message) override;

  // The work for one copy, as the pool runs it. Logs "classified" or "could
  // not apply a classification label" at debug level; never fails.
  boost::asio::awaitable<void> label(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                                     std::shared_ptr<const std::string> message) const;

 private:
  store::Store store_;
  std::shared_ptr<ai::Gateway> gateway_;
  std::shared_ptr<const ConsentMap> consents_;
  std::shared_ptr<HookPool> pool_;
};

}  // namespace mirvak::msa
