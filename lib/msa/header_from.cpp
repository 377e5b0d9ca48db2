/*
 * Cuts a message's header into fields and reads one address from each field of the wanted name.
 * header_field_addresses decodes the head, splits it into lines, joins folded values and hands
 * each value to single_address, which judges it alone. header_from_address builds on that list and
 * accepts it only when it has exactly one entry.
 */
#include "msa/header_from.hpp"

#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::msa {

namespace {

constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kFoldLimit = 999;
// Counted in bytes on the trimmed address, without its angle brackets.
constexpr std::size_t kMaxAddress = 320;

bool space(char c) { return core::kAsciiSpace.find(c) != std::string_view::npos; }

using core::trim;
}  // namespace

namespace {

// The one address of a field's value, read strictly; none on any doubt.
std::optional<std::string> single_address(const std::string& value) {
  // Quoted strings go, with their escapes.
  std::string bare;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) {
      // Skips the escaped character, so an escaped quote does not close the string. A backslash at
      // the very end leaves quoted set, and the value is refused below.
      if (c == '\\') ++i;
      continue;
    }
    bare.push_back(c);
  }
  if (quoted) return std::nullopt;
  if (bare.find(',') != std::string::npos || bare.find(';') != std::string::npos) return std::nullopt;

  std::string_view addr;
  auto lt = bare.rfind('<');
  auto gt = bare.rfind('>');
  if (lt != std::string::npos) {
    // At least one character must stand between the brackets: in "<>" gt is lt + 1, which is
    // refused, as is a closing bracket that comes before the opening one.
    if (gt == std::string::npos || gt < lt + 2) return std::nullopt;
    addr = std::string_view(bare).substr(lt + 1, gt - lt - 1);
  } else {
    if (gt != std::string::npos) return std::nullopt;
    addr = bare;
  }
  addr = trim(addr);
  if (addr.empty() || addr.size() > kMaxAddress) return std::nullopt;
  std::size_t ats = 0;
  for (char c : addr) {
    if (c == '@') ++ats;
    if (c == '(' || c == ')' || space(c)) return std::nullopt;
  }
  if (ats != 1) return std::nullopt;
  std::string out;
  for (char c : addr) out.push_back(core::ascii_lower(c));
  auto at = out.find('@');
  // There is exactly one @ by now, so this checks that neither side of it is empty.
  if (at == 0 || at + 1 == out.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::optional<std::string>>> header_field_addresses(std::string_view message,
                                                                             std::string_view field) {
  const bool cut = message.size() > kHeadLimit;
  // The lines below are views into this string, so it has to stay alive and unchanged while they
  // are used.
  const std::string text = core::decode_utf8_lossy(message.substr(0, kHeadLimit));

  // Lines at LF, one CR dropped from each; the header ends at the first empty line.
  std::vector<std::string_view> lines;
  bool ended = false;
  std::string_view rest(text);
  for (;;) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {  // also the empty last line after a final LF
      ended = true;
      break;
    }
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // A header without an empty line is accepted when the whole message was read. In a cut message,
  // more fields of this name could follow, so no list is given.
  if (!ended && cut) return std::nullopt;

  std::vector<std::string> values;
  bool in_field = false;
  for (std::string_view line : lines) {
    // A line opening with a blank continues the field above it. Under another field it is skipped,
    // so " From: x" below a Subject is not taken for a From field.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (in_field && values.back().size() <= kFoldLimit) {
        values.back().push_back(' ');
        values.back().append(trim(line));
      }
      continue;
    }
    in_field = false;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    if (core::iequals(name, field)) {
      values.emplace_back(trim(line.substr(colon + 1)));
      in_field = true;
    }
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(single_address(v));
  return out;
}

// The single entry may itself be none, when its field was in doubt; that is passed on as it is.
std::optional<std::string> header_from_address(std::string_view message) {
  auto fields = header_field_addresses(message, "from");
  if (!fields || fields->size() != 1) return std::nullopt;
  return std::move(fields->front());
}

}  // namespace mirvak::msa
