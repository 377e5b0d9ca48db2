// The strict JSON reader (core/json.hpp) on arbitrary bytes.
//
// Properties: both entry points accept and refuse the same texts; a parsed
// document never holds two members of one name (find() lands on each member
// at its own index); what the compact writer produces parses again and
// writes back to the same bytes, and the pretty form reads as the same
// document; reading the document into generic shapes refuses or succeeds
// without faults, and every refusal names a position inside the text. The
// input's bytes as one JSON string read back as themselves when they are
// UTF-8 (repaired otherwise), with what is written depending only on them,
// not on what the writer held before.
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace mirvak;

namespace {

void walk(core::JsonValue v) {
  switch (v.kind()) {
    case core::JsonKind::Object:
      for (std::size_t i = 0; i < v.size(); ++i) {
        auto found = v.find(v.key_at(i));
        FUZZ_CHECK(found.has_value());
        FUZZ_CHECK(&found->dom() == &v.value_at(i).dom());
        FUZZ_CHECK(core::is_valid_utf8(v.key_at(i)));
        walk(v.value_at(i));
      }
      break;
    case core::JsonKind::Array:
      for (std::size_t i = 0; i < v.size(); ++i) walk(v[i]);
      break;
    case core::JsonKind::String:
      FUZZ_CHECK(core::is_valid_utf8(v.as_string()));
      break;
    default:
      FUZZ_CHECK(v.size() == 0);
      break;
  }
}

std::string compact(core::JsonValue v) {
  core::JsonWriter w;
  w.value(v);
  return w.take();
}

// An error position, when known, names a line and column inside the text
// (the column may be one past the end of the line).
void check_position(const core::JsonError& e, std::string_view text) {
  if (e.line == 0) return;
  FUZZ_CHECK(e.line <= 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  std::size_t start = 0;
  for (std::size_t l = 1; l < e.line; ++l) start = text.find('\n', start) + 1;
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  FUZZ_CHECK(e.column <= end - start + 1);
}

template <class T>
void read_as(core::JsonValue v, std::string_view text) {
  auto r = core::from_json_value<T>(v);
  if (!r) {
    FUZZ_CHECK(r.error().kind == core::JsonError::Kind::Data);
    FUZZ_CHECK(!r.error().to_string().empty());
    check_position(r.error(), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  {
    const std::string quoted = core::json_quote(text);
    FUZZ_CHECK(core::is_valid_utf8(quoted));
    auto back = core::from_json<std::string>(quoted);
    FUZZ_CHECK(back.has_value());
    if (core::is_valid_utf8(text)) FUZZ_CHECK(*back == text);
    FUZZ_CHECK(core::json_quote(*back) == quoted);
    std::string after = "[1,";
    core::append_json_string(after, text);
    FUZZ_CHECK(after.substr(3) == quoted);
  }
  auto doc = core::JsonDocument::parse(text);
  auto dom = core::parse_json_strict(text);
  FUZZ_CHECK(doc.has_value() == dom.has_value());
  if (!doc) {
    FUZZ_CHECK(!doc.error().message().empty());
    check_position(doc.error(), text);
    return 0;
  }
  const core::JsonValue root = doc->root();
  walk(root);

  const std::string once = compact(root);
  FUZZ_CHECK(core::is_valid_utf8(once));
  auto again = core::JsonDocument::parse(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(compact(again->root()) == once);

  core::JsonWriter pretty(core::JsonWriter::Style::Pretty);
  pretty.value(root);
  auto from_pretty = core::JsonDocument::parse(pretty.view());
  FUZZ_CHECK(from_pretty.has_value());
  FUZZ_CHECK(compact(from_pretty->root()) == once);

  read_as<std::map<std::string, std::int64_t>>(root, text);
  read_as<std::map<std::string, std::vector<std::uint32_t>>>(root, text);
  read_as<std::vector<std::optional<std::string>>>(root, text);
  read_as<std::vector<double>>(root, text);
  read_as<std::vector<std::int8_t>>(root, text);
  read_as<bool>(root, text);
  return 0;
}
