// The SetError objects the /set and /import methods give for one item,
// their members always in the order written here.
#pragma once

#include <boost/json/value.hpp>

#include "store/error.hpp"

#include <optional>
#include <string_view>

namespace mirvak::jmap {

// {"type", "description"}; without a description only the type.
boost::json::value set_error(std::string_view type, std::optional<std::string_view> description = std::nullopt);

// The SetError of a write the store failed: "serverUnavailable" while it
// takes no writes for now (a full disk), "serverFail" otherwise.
boost::json::value storage_set_error(const store::StoreError& error);

// {"type": "invalidProperties", "properties": [property], "description"}.
boost::json::value invalid_properties(std::string_view property, std::string_view description);

}  // namespace mirvak::jmap
