// Batch reads of DAV objects: several objects of one collection in one
// store transaction, for readers that answer many objects at once.
#pragma once

#include "store/dav/dav.hpp"
#include "store/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::store {
class Store;
}  // namespace mirvak::store

namespace mirvak::store::dav {

// The objects of the names in one transaction, their point reads in flight
// together (and the chunks of large ones read after); one result per name,
// in the order given, none where no object has that name. Each answer is
// what Store::dav_get_object gives for the name, which is checked as there.
boost::asio::awaitable<std::expected<std::vector<std::optional<DavObject>>, StoreError>> get_objects(
    const Store& store, std::string tenant, std::string account, DavKind kind, std::string collection,
    std::vector<std::string> names);

}  // namespace mirvak::store::dav
