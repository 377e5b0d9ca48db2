// What a Mailbox/set update asks of a Mailbox's place, apart from the
// store: whether the patch may be applied at all, and where it moves the
// Mailbox. Mailbox/set (set.cpp) calls these at their points of the update,
// around its store reads; the fuzz targets call them alone.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap {

// Whether the Mailbox path is one of `list`.
bool mailbox_listed(const std::vector<std::string>& list, std::string_view path);
// Whether the Mailbox path lies below `ancestor` ("a/b" and "a/b/c" below "a").
bool mailbox_below(std::string_view path, std::string_view ancestor);

// The SetError an update meets before anything is read: "notFound" for an
// id not in `list` (the account's Mailbox ids), "invalidPatch" for a patch
// that is no object, "invalidProperties" naming the first (in byte order)
// property that is not one of name, role, parentId, sortOrder and
// isSubscribed. None when the update may go on.
std::optional<boost::json::value> mailbox_patch_refusal(const std::string& id, const boost::json::value& patch,
                                                        const std::vector<std::string>& list);

// The Mailbox id (path) the patch gives Mailbox `id` through its "name"
// (a string; another value is left out) and "parentId" (a Mailbox id, "#k"
// for one created as k earlier in the request, resolved by `resolve`, or
// null for the top level): `id` itself when neither moves it, else a new
// path that is not in `list`, below a listed parent that is neither the
// Mailbox nor below it, with a valid leaf name. The SetError otherwise: the
// INBOX is not renamed or moved ("forbidden"), a bad name, parent or a name
// taken there ("invalidProperties").
std::expected<std::string, boost::json::value> mailbox_patched_path(
    const std::string& id, const boost::json::object& patch, const std::vector<std::string>& list,
    const std::function<std::optional<std::string>(std::string_view)>& resolve);

}  // namespace mirvak::jmap
