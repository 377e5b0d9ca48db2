// The at-rest readiness survey of a domain: which of its accounts have no
// usable public key yet, as the domain encryption routes report it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/domains/record.hpp"
#include "admin/registry/registry.hpp"

namespace mirvak::admin {


// The at-rest key service as the survey uses it.
class AtRestReadiness {
 public:
  virtual ~AtRestReadiness() = default;
  // The addresses, among those given, whose accounts have no usable public
  // key (one whose keys cannot be looked up counts as one without). Never fails.
  virtual boost::asio::awaitable<std::vector<std::string>> accounts_without_keys(
      std::string tenant, std::vector<std::string> addresses) const = 0;
};

struct ReadinessSurvey {
  std::uint64_t examined = 0;
  bool complete = false;
  std::uint64_t without_keys = 0;
  std::vector<std::string> without_keys_sample;
  bool ready = false;
  // {"examined","complete","withoutKeys","withoutKeysSample","ready"}
  std::string to_json() const;
  friend bool operator==(const ReadinessSurvey&, const ReadinessSurvey&) = default;
};

// Never fails: a failing account read (logged) or no readiness service gives
// the empty survey.
boost::asio::awaitable<ReadinessSurvey> survey_domain(ProvisionRegistry provision,
                                                      std::shared_ptr<const AtRestReadiness> readiness,
                                                      DomainRecord record);

}  // namespace mirvak::admin
