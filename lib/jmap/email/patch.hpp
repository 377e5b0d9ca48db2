// The patch pointers of an Email/set update: "keywords/..." and
// "mailboxIds/..." keys folded into whole "keywords" and "mailboxIds" values.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <vector>

namespace mirvak::jmap {

// A patch with "keywords/..." and "mailboxIds/..." pointers turned into whole
// "keywords" and "mailboxIds" values, keyword pointers applied to
// `stored_flags` (the message's flags now), or the invalidPatch SetError. A
// pointer's last token is unescaped ("~1" for "/", "~0" for "~") and names
// one keyword or Mailbox id; its value is true or null.
std::expected<boost::json::object, boost::json::value> fold_patch_pointers(
    const boost::json::object& patch, const std::vector<std::string>& stored_flags);
// Whether a patch has "keywords/..." pointers (and so needs the stored flags).
bool patch_has_keyword_pointers(const boost::json::object& patch);

}  // namespace mirvak::jmap
