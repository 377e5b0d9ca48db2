/*
 * Builds the JSON error object for one item that could not be written. storage_set_error maps a
 * store failure to one of two types and goes through the general set_error; invalid_properties
 * fills its own object, since it carries a property list.
 */
#include "jmap/set_error.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace mirvak::jmap {

namespace json = boost::json;

json::value set_error(std::string_view type, std::optional<std::string_view> description) {
  json::object o;
  o["type"] = type;
  if (description) o["description"] = *description;
  return o;
}

json::value storage_set_error(const store::StoreError& error) {
  if (error.unavailable()) return set_error("serverUnavailable", "storage unavailable, try later");
  return set_error("serverFail", "storage error");
}

json::value invalid_properties(std::string_view property, std::string_view description) {
  json::object o;
  o["type"] = "invalidProperties";
  o["properties"] = json::array{json::value(property)};
  o["description"] = description;
  return o;
}

}  // namespace mirvak::jmap
