/*
 * Renders a value as text, testing the kind first because Bool(true) and Int(1) hold the same raw
 * number.
 */
#include "settings/value.hpp"

namespace mirvak::settings {

std::string Value::debug() const {
  if (is_bool()) return as_bool() ? "Bool(true)" : "Bool(false)";
  return "Int(" + std::to_string(raw_) + ")";
}

std::string Value::to_json() const {
  if (is_bool()) return as_bool() ? "true" : "false";
  return std::to_string(raw_);
}

}  // namespace mirvak::settings
