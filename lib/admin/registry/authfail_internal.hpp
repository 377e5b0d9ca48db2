// Shared by the registry's writes that end a login name's failure
// counters; private to the admin library.
#pragma once

#include "kv/database.hpp"
#include "store/keys/keyspace.hpp"

#include <string>
#include <string_view>

namespace mirvak::admin::detail {

// Clears in `tr` every authentication-failure counter of a login name: the
// name's own and those of the name tried from one source network (the name,
// a zero byte and the network; CredentialStore::authfail_key).
inline void clear_authfail_of(kv::Transaction& tr, std::string_view name) {
  const std::string own = store::Keyspace::prov_authfail(name);
  tr.clear(own);
  const std::string sources = own + std::string(1, '\0');
  tr.clear_range(sources, store::Keyspace::prefix_end(sources));
}

}  // namespace mirvak::admin::detail
