// What the S3 client reads from an object store's replies: the small XML
// documents (errors, multipart uploads, listings) scanned for the elements
// it needs, and their time stamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::store::s3xml {

// The <Code> of an S3 error document: letters, digits, ".", "_" and "-",
// at most 128 of them; empty when there is none.
std::string error_code(std::string_view body);
// The text of the first <tag> element, as written; none without one.
std::optional<std::string> xml_text(std::string_view body, std::string_view tag);
// The text with the five predefined entities replaced.
std::string xml_unescape(std::string_view text);
// xml_text, unescaped.
std::optional<std::string> xml_value(std::string_view body, std::string_view tag);
// The contents of every <tag> element of a listing, in order.
std::vector<std::string_view> xml_elements(std::string_view body, std::string_view tag);
// Milliseconds since the Unix epoch of a time stamp in UTC
// ("2026-12-18T06:20:00.000Z", the fraction optional, "+00:00" for "Z").
std::optional<std::int64_t> s3_time_ms(std::string_view t);

}  // namespace mirvak::store::s3xml
