/*
 * Checks both writers with tables of hostile and ordinary values, comparing the exact output or
 * the refusal. Inventory values are either carried unchanged or refused, while YAML strings are
 * escaped and refused just for bytes that are not UTF-8.
 */
#include "quorvel/writers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirvak::quorvel::writers {
namespace {

TEST(Writers, InventoryValuesEitherStayOneValueOrAreRefused) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // The accepted rows are a path, a home path, an IPv6 address and a host name. The refused ones
  // hold whitespace, control bytes, quotes, "#", "=", template or shell syntax, a backslash or a
  // non-ASCII letter.
  const Case cases[] = {
      {"/home/ops/.ssh/id_ed25519", true},
      {"~/.ssh/key", true},
      {"2001:db8::1", true},
      {"edge-1.example.net", true},
      {"", false},
      {"/keys/k ansible_connection=local", false},
      {"/keys/k\tx", false},
      {"/keys/k\nx=y", false},
      {"/keys/k\rx", false},
      {std::string("/keys/k\0x", 8), false},
      {"/keys/k\x1b[2J", false},
      {"/keys/'k'", false},
      {"/keys/\"k\"", false},
      {"/keys/k#comment", false},
      {"a=b", false},
      {"{{ lookup('pipe', 'id') }}", false},
      {"$(id)", false},
      {"/keys/k;id", false},
      {"/keys/\\k", false},
      {"/keys/kl\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!inventory_value_problem(c.value).has_value(), c.accepted) << c.value;
    // The builder must agree with the bare check on each value, and an accepted one must appear in
    // the line byte for byte.
    auto line = InventoryLine("h1").var("ansible_ssh_private_key_file", c.value).take();
    EXPECT_EQ(line.has_value(), c.accepted) << c.value;
    if (line) {
      EXPECT_EQ(*line, "h1 ansible_ssh_private_key_file=" + c.value);
    }
  }
}

TEST(Writers, InventoryLineKeepsTheFirstRefusal) {
  auto ok = InventoryLine("cell1").var("ansible_host", "10.0.0.1").var("ansible_port", "2222").take();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "cell1 ansible_host=10.0.0.1 ansible_port=2222");
  // The space is the first character refused, so the message names it; the valid pair after it
  // must neither clear nor replace that problem.
  auto bad = InventoryLine("cell1").var("ansible_host", "10.0.0.1 ansible_connection=local").var("x", "y").take();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "ansible_host \"10.0.0.1 ansible_connection=local\" holds \" \", which an inventory value cannot carry "
            "(ASCII letters, digits and . _ - / : @ + ~ % only)");
  EXPECT_FALSE(InventoryLine("bad host").take());
  // Keys take lower-case letters, digits and "_", so both the capitals and the dash are wrong
  // here.
  EXPECT_FALSE(InventoryLine("h").var("Bad-Key", "v").take());
}

TEST(Writers, YamlStringsAreQuotedAndEscaped) {
  struct Case {
    std::string value;
    std::string yaml;
  };
  // Unquoted, "off" could be read as a boolean and "a: b # c" as a mapping with a comment. The row
  // with line breaks would add a serve_dns key if they were not escaped. The length given with the
  // NUL row keeps the byte after it, where a plain literal would stop.
  const Case cases[] = {
      {"ops@example.com", "'ops@example.com'"},
      {"", "''"},
      {"off", "'off'"},
      {"a: b # c", "'a: b # c'"},
      {"o'brien@example.com", "!unsafe \"o'brien@example.com\""},
      {"x'\nserve_dns: true\nz: 'y@example.com", "!unsafe \"x'\\u000Aserve_dns: true\\u000Az: 'y@example.com\""},
      {"say \"hi\"\\", "!unsafe \"say \\\"hi\\\"\\\\\""},
      {"{{ lookup('pipe','id') }}@example.com", "!unsafe \"{{ lookup('pipe','id') }}@example.com\""},
      {"tab\there\r\x1b[31m\x7f", "!unsafe \"tab\\u0009here\\u000D\\u001B[31m\\u007F\""},
      {std::string("nul\0x", 5), "!unsafe \"nul\\u0000x\""},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\xAE", "!unsafe \"caf\\u00E9 \\u2028 \\U0001F4EE\""},
  };
  for (const Case& c : cases) {
    auto y = yaml_string(c.value);
    ASSERT_TRUE(y) << c.value;
    EXPECT_EQ(*y, c.yaml) << c.value;
  }
  EXPECT_FALSE(yaml_string("bad \xFF byte"));
  // These bytes would decode to U+D800, which UTF-8 does not allow although the byte pattern looks
  // like a three-byte character.
  EXPECT_FALSE(yaml_string("\xED\xA0\x80"));  // an encoded surrogate
}

}  // namespace
}  // namespace mirvak::quorvel::writers
