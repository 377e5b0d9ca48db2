// PROPFIND: the Depth rule and the live properties of the principal, the
// homes, the collections and the objects, with the dead properties stored
// on collections. The entry builders are pure; `propfind` (in
// handlers_internal.hpp) reads the store.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dav/multistatus.hpp"
#include "davd/server.hpp"
#include "http/message.hpp"
#include "store/dav/dav.hpp"

namespace mirvak::davd {

// The largest object body (the PUT limit), as max-resource-size says.
inline constexpr std::uint64_t kMaxResourceSize = 4194304;

// 0 for "0", "+0", "00" …; 1 for everything else (no header, "infinity",
// other numbers, text). Never refuses.
int depth_of(const http::Headers& headers);

// (namespace, local name) of a "{ns}name" key; none without the braces.
std::optional<std::pair<std::string, std::string>> split_prop_key(std::string_view key);

// Adds the properties every collection of the kind carries besides its
// resourcetype, displayname, sync-token and getctag.
void kind_properties(dav::DavResponse& r, store::dav::DavKind kind, const std::vector<std::string>& components,
                     std::string_view address);
// Adds a home's own entries: default-addressbook-URL in an address-book
// home ("contacts" when no default is given), nothing in a calendar home.
void home_properties(dav::DavResponse& r, bool address_book, std::string_view address,
                     std::optional<std::string> default_collection);

dav::DavResponse collection_response(store::dav::DavKind kind, std::string_view address,
                                     const store::dav::DavCollection& collection);
dav::DavResponse object_response(store::dav::DavKind kind, std::string_view address, std::string_view collection,
                                 std::string_view name, std::string_view etag, std::uint64_t size);

// The collection's CalDAV calendar-timezone dead property, as stored.
boost::asio::awaitable<std::optional<std::string>> collection_timezone(const store::Store& store,
                                                                       const Principal& caller,
                                                                       store::dav::DavKind kind,
                                                                       std::string collection);

}  // namespace mirvak::davd
