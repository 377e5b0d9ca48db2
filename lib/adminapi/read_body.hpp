// A request body read from its content type and bytes, with the refusal the
// HTTP framework's JSON extractor gives (415, 400 or 422 and its plain text).
// For callers that hold the bytes already (jobs, imports, tests); routes use
// http::json<T> directly.
#pragma once

#include "admin/registry/bodies.hpp"
#include "core/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::adminapi {

struct BodyRejection {
  unsigned status = 0;
  std::string text;
  friend bool operator==(const BodyRejection&, const BodyRejection&) = default;
};

namespace detail {
bool json_content_type(std::string_view content_type);
BodyRejection content_type_rejection();
BodyRejection body_rejection(const core::JsonError& error);
}  // namespace detail

template <class T>
std::expected<T, BodyRejection> read_body(std::optional<std::string_view> content_type, std::string_view body) {
  if (!content_type || !detail::json_content_type(*content_type))
    return std::unexpected(detail::content_type_rejection());
  auto value = core::from_json<T>(body);
  if (!value) return std::unexpected(detail::body_rejection(value.error()));
  return std::move(*value);
}

}  // namespace mirvak::adminapi
