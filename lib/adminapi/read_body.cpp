/*
 * Borrows status and text from the HTTP framework's own JSON refusals, so both ways of reading a
 * body answer alike.
 */
#include "adminapi/read_body.hpp"

#include "http/extract.hpp"

namespace mirvak::adminapi::detail {

bool json_content_type(std::string_view content_type) { return http::is_json_content_type(content_type); }

BodyRejection content_type_rejection() {
  http::Request none;
  // An empty request has no content type, so there is a refusal to dereference.
  auto r = http::detail::json_content_type_refusal(none);
  return {r->status, std::move(r->body)};
}

BodyRejection body_rejection(const core::JsonError& error) {
  auto r = http::json_refusal(error);
  return {r.status, std::move(r.body)};
}

}  // namespace mirvak::adminapi::detail
