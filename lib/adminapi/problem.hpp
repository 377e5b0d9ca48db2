// Admin errors as HTTP answers (problem documents).
#pragma once

#include "admin/error.hpp"
#include "http/message.hpp"

#include <string_view>

namespace mirvak::adminapi {

// Invalid: 400 "invalid request" with the text as detail; Conflict: 409
// "conflict" with the detail (the existing id is not shown); Fdb, Dns and
// Internal are logged ("admin api internal error") and answered 500
// "internal error", "the request could not be processed".
http::Response problem_of(const admin::AdminError& error);

// 404 "not found", detail "<kind> <id> does not exist".
http::Response not_found(std::string_view kind, std::string_view id);

}  // namespace mirvak::adminapi
