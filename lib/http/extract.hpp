// Extractors: what a handler takes from a request, with the refusal it
// answers when the request does not fit. A refusal is a finished Response
// (plain text) that the handler sends unchanged.
//
//   auto body = co_await http::json<GroupCreate>(req);       // strict JSON body
//   if (!body) co_return std::move(body).error();
//   auto params = http::query<ListParams>(req);               // query string
//   auto form = co_await http::form<LoginForm>(req);          // form body
//   auto id = http::path_param<std::uint64_t>(req, "id");     // path parameter
//
// JSON body (a record with json_fields, core/json.hpp):
//   no "application/json" (or "application/<x>+json") content type
//       415 "Expected request with `Content-Type: application/json`"
//   body beyond the route's limit   413 "Failed to buffer the request body: length limit exceeded"
//   other failure reading the body  400 "Failed to buffer the request body: <cause>"
//   not JSON                        400 "Failed to parse the request body as JSON: <message>"
//   JSON of the wrong shape         422 "Failed to deserialize the JSON body into the target type: [<path>: ]<message>"
//
// Query strings and form bodies (application/x-www-form-urlencoded, "+" for
// a blank, percent escapes, bytes that are not UTF-8 replaced) are read into
// a record that declares its members:
//
//   void form_fields(http::FormFields& f, ListParams& p) {
//     f.optional("limit", p.limit);     // std::optional<std::uint64_t>
//     f.optional("cursor", p.cursor);   // std::optional<std::string>
//     f.required("accountId", p.account_id);
//   }
//
// Members not declared are ignored. The first fault in the order of the
// text decides: "duplicate field `x`", or "x: <message>" for a value that
// does not read; then the first missing required member in declaration
// order, "missing field `x`". An empty value is a present value. Values:
// text, integers (digits with one optional leading "+", or "-" for signed
// types: "invalid digit found in string", "cannot parse integer from empty
// string", "number too large to fit in target type", "number too small to
// fit in target type"), bool ("true" or "false", else "provided string was
// not `true` or `false`"), enums with json_enum_names, and std::optional of
// these. Refusals:
//   query   400 "Failed to deserialize query string: <message>"
//   form    415 "Form requests must have `Content-Type: application/x-www-form-urlencoded`"
//           (the content type must begin with exactly that text)
//           422 "Failed to deserialize form body: <message>"; the body refusals above
//
// Path parameters (decoded by the router):
//   text that is not UTF-8   400 "Invalid URL: Invalid UTF-8 in `<name>`"
//   integer that does not read 400 "Invalid URL: Cannot parse `<name>` with value `"<value>"` to a `u64`"
//   no such parameter         500 "No paths parameters found for matched route"
#pragma once

#include "core/json.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirvak::http {

// ---- JSON bodies -------------------------------------------------------------

// True for "application/json" and "application/<anything>+json", parameters
// allowed, letter case ignored.
bool is_json_content_type(std::string_view value) noexcept;

namespace detail {
std::optional<Response> json_content_type_refusal(const Request& request);
}  // namespace detail

// The refusal for a body that the strict reader refused.
Response json_refusal(const core::JsonError& error);

template <class T>
boost::asio::awaitable<std::expected<T, Response>> json(Request& request) {
  if (auto refusal = detail::json_content_type_refusal(request)) co_return std::unexpected(std::move(*refusal));
  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(std::move(body).error());
  auto value = core::from_json<T>(*body);
  if (!value) co_return std::unexpected(json_refusal(value.error()));
  co_return std::move(*value);
}

// ---- Query strings and form bodies ---------------------------------------------

// Decodes application/x-www-form-urlencoded text into name/value pairs in order.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);

namespace detail {
std::expected<void, std::string> parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);
std::expected<void, std::string> parse_signed(std::string_view text, std::int64_t min, std::int64_t max,
                                              std::int64_t& out);
std::expected<void, std::string> parse_bool(std::string_view text, bool& out);
std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::expected<void, std::string> read_form_value(std::string_view text, T& out) {
  if constexpr (is_optional<T>::value) {
    typename T::value_type inner{};
    auto r = read_form_value(text, inner);
    if (!r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return parse_bool(text, out);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    auto r = parse_unsigned(text, std::numeric_limits<T>::max(), v);
    if (!r) return r;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t v = 0;
    auto r = parse_signed(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
    if (!r) return r;
    out = static_cast<T>(v);
    return {};
  } else if constexpr (core::JsonEnum<T>) {
    std::vector<std::string_view> words;
    for (const auto& [e, word] : json_enum_names(T{})) {
      if (word == text) {
        out = e;
        return {};
      }
      words.push_back(word);
    }
    return std::unexpected(unknown_variant(text, words));
  } else {
    static_assert(sizeof(T) == 0, "no form reader for this type");
  }
}
}  // namespace detail

// The members of a record read from a query string or form body; handed to
// form_fields(FormFields&, T&).
class FormFields {
 public:
  template <class T>
  void required(std::string_view name, T& out) {
    declare(name, true, [&out](std::string_view text) { return detail::read_form_value(text, out); });
  }
  template <class T>
  void optional(std::string_view name, T& out) {
    declare(name, false, [&out](std::string_view text) { return detail::read_form_value(text, out); });
  }

  // Reads the pairs into the declared members: the refusal message, or nothing.
  std::expected<void, std::string> read(const std::vector<std::pair<std::string, std::string>>& pairs);

 private:
  struct Field {
    std::string name;
    bool required;
    std::function<std::expected<void, std::string>(std::string_view)> read;
  };
  void declare(std::string_view name, bool required,
               std::function<std::expected<void, std::string>(std::string_view)> read);
  std::vector<Field> fields_;
};

template <class T>
concept FormRecord = requires(FormFields& f, T& t) { form_fields(f, t); };

// Reads a record from form-encoded text; the error is the message.
template <FormRecord T>
std::expected<T, std::string> from_form(std::string_view text) {
  T out{};
  FormFields f;
  form_fields(f, out);
  if (auto r = f.read(decode_form(text)); !r) return std::unexpected(std::move(r).error());
  return out;
}

template <FormRecord T>
std::expected<T, Response> query(const Request& request) {
  auto v = from_form<T>(request.query());
  if (!v) return std::unexpected(Response::text(400, "Failed to deserialize query string: " + v.error()));
  return std::move(*v);
}

namespace detail {
std::optional<Response> form_content_type_refusal(const Request& request);
}  // namespace detail

template <FormRecord T>
boost::asio::awaitable<std::expected<T, Response>> form(Request& request) {
  if (auto refusal = detail::form_content_type_refusal(request)) co_return std::unexpected(std::move(*refusal));
  auto body = co_await request.read_body();
  if (!body) co_return std::unexpected(std::move(body).error());
  auto v = from_form<T>(*body);
  if (!v) co_return std::unexpected(Response::text(422, "Failed to deserialize form body: " + v.error()));
  co_return std::move(*v);
}

// ---- Path parameters -------------------------------------------------------------

namespace detail {
std::expected<std::string_view, Response> raw_path_param(const Request& request, std::string_view name);
std::string_view type_name_of_int(std::size_t size, bool is_signed);
Response path_parse_refusal(std::string_view name, std::string_view value, std::string_view type);
}  // namespace detail

template <class T>
std::expected<T, Response> path_param(const Request& request, std::string_view name) {
  auto raw = detail::raw_path_param(request, name);
  if (!raw) return std::unexpected(std::move(raw).error());
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(*raw);
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "path parameters are text or integers");
    T out{};
    if (!detail::read_form_value(*raw, out))
      return std::unexpected(detail::path_parse_refusal(
          name, *raw, detail::type_name_of_int(sizeof(T), std::is_signed_v<T>)));
    return out;
  }
}

}  // namespace mirvak::http
