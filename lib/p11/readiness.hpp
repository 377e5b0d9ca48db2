// Which accounts would have their mail refused if their domain required
// at-rest encryption: those without an active key (a failed lookup counts as
// none, logged).
#pragma once

#include "admin/domains/survey.hpp"
#include "p11/keys.hpp"
#include "store/store.hpp"

namespace mirvak::p11 {

class KeyReadiness : public admin::AtRestReadiness {
 public:
  explicit KeyReadiness(const store::Store& store) : ring_(store.db()) {}
  boost::asio::awaitable<std::vector<std::string>> accounts_without_keys(
      std::string tenant, std::vector<std::string> addresses) const override;

 private:
  KeyRing ring_;
};

}  // namespace mirvak::p11
