// PROPPATCH of collections and homes: dead properties and the display
// name, protected live properties refused, all or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dav/xml.hpp"
#include "store/dav/dav.hpp"

namespace mirvak::davd {

// The live properties no client may set or remove (namespace exact, local
// name ASCII case ignored).
bool is_protected_property(const dav::PropName& name);

// The 207 refusal: protected names under 403 with
// cannot-modify-protected-property, every other name under 424.
std::string proppatch_refused(std::string_view href, const std::vector<std::pair<dav::PropName, std::string>>& sets,
                              const std::vector<dav::PropName>& removals);

// The collection an href (a bare path, a full URL or an href element around
// one) names when it is a collection of `kind` in `address`'s account.
std::optional<std::string> href_collection_name(std::string_view href, store::dav::DavKind kind,
                                                std::string_view address);

}  // namespace mirvak::davd
