// The writers of the generated deployment files. Every value that comes from
// a plan reaches an inventory or a variables file through one of these, and
// each either quotes the value so that it stays one value of that format, or
// refuses it: no value can end its line, start another variable or carry
// template syntax the playbooks' engine would evaluate.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::quorvel::writers {

// Why v cannot be one value of an inventory host line, or nullopt. An INI
// inventory has no quoting that survives its own parsing (quotes are taken
// off, the rest is read as a literal or a template), so only the characters
// of names, addresses and paths pass: ASCII letters and digits and
// ". _ - / : @ + ~ %"; never empty.
std::optional<std::string> inventory_value_problem(std::string_view v);

// One inventory host line: the host name, then "key=value" words.
class InventoryLine {
 public:
  explicit InventoryLine(std::string_view host);
  InventoryLine& var(std::string_view key, std::string_view value);
  // The line without its end, or the first value refused.
  std::expected<std::string, std::string> take() const;

 private:
  std::string text_;
  std::optional<std::string> problem_;
};

// A YAML scalar that reads back as exactly s, as a string, and that the
// playbooks' template engine never evaluates: 'text' when s is printable
// ASCII without a quote or a brace, else a double-quoted scalar tagged
// !unsafe with every quote, backslash, control and non-ASCII character
// escaped. Refused when s is not UTF-8.
std::expected<std::string, std::string> yaml_string(std::string_view s);

}  // namespace mirvak::quorvel::writers
