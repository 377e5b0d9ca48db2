/*
 * Turns the text of environment files into name and value pairs as systemd would read them, and
 * merges several files into one Source. parse_env_file walks the text one character at a time
 * through a state machine; its push lambda closes an entry by storing the assignment or recording
 * why it is dropped, and parsing goes on either way. read_env_files loads each path under a size
 * limit, passes the text to the parser and lets later files override earlier ones.
 */
#include "core/env_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include <sys/stat.h>

#include "core/unicode.hpp"

namespace mirvak::core::env {

namespace {

bool is_newline(char c) { return c == '\n' || c == '\r'; }
// Line ends count as blank too, so pre_key passes over empty lines and the CR of a CRLF pair
// without starting an entry.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The empty test must come first, since front() on an empty view is undefined. Letters are
// compared as ASCII ranges, so the locale plays no part: MY-NAME fails on the dash, 9LIVES on its
// first digit.
bool valid_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// 1048576 bytes. The error texts below spell the same limit as 1 MiB, so the two change together.
constexpr std::size_t kMaxEnvFileBytes = 1 << 20;

}  // namespace

Source::Map EnvFile::map() const {
  Source::Map m;
  for (const auto& [k, v] : assignments) m[k] = v;
  return m;
}

EnvFile parse_env_file(std::string_view text) {
  enum class State {
    pre_key,
    key,
    pre_value,
    value,
    value_escape,
    single_quote,
    double_quote,
    double_quote_escape,
    comment,
    comment_escape,
  };
  EnvFile out;
  State state = State::pre_key;
  std::string key, value;
  std::size_t line = 1, start = 1;  // the current line, the line the entry began on
  std::size_t key_end = 0;          // the key without its trailing blanks
  // An index into value, unset while the last character is not a blank. For "two words" followed
  // by two spaces it is 9 at the line end, and push cuts the value back to those 9 characters.
  std::optional<std::size_t> value_blank;  // where the value's trailing blanks begin
  bool ends_quoted = false;                // a quote was open at the end of the text

  // Closes the entry held in key, key_end, value and value_blank and leaves all four empty for the
  // next one. The name is tested before the value, so an entry with a bad name is reported once,
  // whatever its value holds.
  auto push = [&] {
    std::string name = key.substr(0, key_end);
    if (value_blank) value.resize(*value_blank);
    // The name has lost its trailing blanks by now, so a plain export=1 gives "export", does not
    // match here and is stored like other names.
    if (name.starts_with("export ") || name.starts_with("export\t")) {
      std::string rest(name.substr(7));
      const std::size_t b = rest.find_first_not_of(" \t");
      rest = b == std::string::npos ? std::string() : rest.substr(b);
      out.problems.push_back(
          {start, fmt::format("\"export {}=\" is shell syntax, which systemd does not read: it skips the line (write {}=...)",
                              rest, rest),
           false});
    } else if (!valid_name(name)) {
      out.problems.push_back(
          {start, fmt::format("{} is not a variable name (letters, digits and _); systemd skips the line", debug_quote(name)),
           false});
    } else if (!is_valid_utf8(value)) {
      out.problems.push_back({start, fmt::format("the value of {} is not UTF-8; systemd skips the line", name), false});
    } else if (value.find('\0') != std::string::npos) {
      out.problems.push_back({start, fmt::format("the value of {} holds a NUL byte", name), true});
    } else {
      out.assignments.emplace_back(std::move(name), std::move(value));
    }
    key.clear();
    // The move above leaves value in an unspecified state, so it must be cleared before it is
    // filled again.
    value.clear();
    key_end = 0;
    value_blank.reset();
  };

  for (char c : text) {
    switch (state) {
      case State::pre_key:
        if (c == '#' || c == ';') {
          state = State::comment;
        } else if (!is_blank(c)) {
          state = State::key;
          start = line;
          key.push_back(c);
          key_end = key.size();
        }
        break;
      case State::key:
        if (is_newline(c)) {
          out.problems.push_back(
              {start, fmt::format("{} has no \"=\"; systemd skips the line", debug_quote(key.substr(0, key_end))),
               false});
          key.clear();
          key_end = 0;
          state = State::pre_key;
        } else if (c == '=') {
          state = State::pre_value;
        } else {
          key.push_back(c);
          if (!is_blank(c)) key_end = key.size();
        }
        break;
      // A closing quote leads back here, which is how quoted parts join: 'a'"b" c stores a, then
      // b, skips the blank and reads c as plain text, giving abc.
      case State::pre_value:
        if (is_newline(c)) {
          push();
          state = State::pre_key;
        } else if (c == '\'') {
          state = State::single_quote;
        } else if (c == '"') {
          state = State::double_quote;
        } else if (c == '\\') {
          state = State::value_escape;
        } else if (!is_blank(c)) {
          state = State::value;
          value.push_back(c);
        }
        break;
      case State::value:
        if (is_newline(c)) {
          push();
          state = State::pre_key;
        } else if (c == '\\') {
          state = State::value_escape;
          // Blanks before a backslash belong to the value, so the pending cut is dropped. An
          // escaped blank at the line end survives for the same reason.
          value_blank.reset();
        } else {
          if (!is_blank(c))
            value_blank.reset();
          else if (!value_blank)
            value_blank = value.size();
          value.push_back(c);
        }
        break;
      case State::value_escape:
        state = State::value;
        if (!is_newline(c)) value.push_back(c);
        break;
      case State::single_quote:
        if (c == '\'')
          state = State::pre_value;
        else
          value.push_back(c);
        break;
      case State::double_quote:
        if (c == '"')
          state = State::pre_value;
        else if (c == '\\')
          state = State::double_quote_escape;
        else
          value.push_back(c);
        break;
      case State::double_quote_escape:
        state = State::double_quote;
        // Only these four characters lose their backslash. Before a line feed both are dropped,
        // which joins the lines; before anything else both are kept.
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          value.push_back(c);
        } else if (c != '\n') {
          value.push_back('\\');
          value.push_back(c);
        }
        break;
      case State::comment:
        if (c == '\\')
          state = State::comment_escape;
        else if (is_newline(c))
          state = State::pre_key;
        break;
      case State::comment_escape:
        state = State::comment;
        break;
    }
    // Counted after the switch, so the line feed that ends an entry still belongs to that entry's
    // line, and in every state, so numbers stay right across quotes and joined lines.
    if (c == '\n') ++line;
  }
  // Text without a final line end leaves its last entry open; it is finished here as a line end
  // would have done.
  switch (state) {
    case State::single_quote:
    case State::double_quote:
    case State::double_quote_escape:
      ends_quoted = true;
      [[fallthrough]];
    case State::pre_value:
    case State::value:
    case State::value_escape: {
      // Copied before push clears key, because the message below still needs it.
      const std::string name = key.substr(0, key_end);
      push();
      if (ends_quoted)
        out.problems.push_back({start,
                                fmt::format("the quote that opens the value of {} is not closed: the rest of the file "
                                            "is taken as its value",
                                            name),
                                true});
      break;
    }
    case State::key:
      out.problems.push_back(
          {start, fmt::format("{} has no \"=\"; systemd skips the line", debug_quote(key.substr(0, key_end))), false});
      break;
    default: break;
  }
  return out;
}

std::expected<Source, std::string> read_env_files(std::span<const std::string> paths, std::vector<Issue>& problems) {
  Source::Map vars;
  for (const std::string& path : paths) {
    // Asked before the open, since opening a FIFO for reading would wait for a writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("cannot read {}: not a regular file", path));
    if (static_cast<std::size_t>(st.st_size) > kMaxEnvFileBytes)
      return std::unexpected(fmt::format("cannot read {}: larger than 1 MiB", path));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    // One byte beyond the limit is requested, so a file that yields more than stat reported is
    // still caught by the size check after the read.
    std::string text(kMaxEnvFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit in a normal read, so only bad() marks
    // an error here.
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxEnvFileBytes) return std::unexpected(fmt::format("cannot read {}: larger than 1 MiB", path));
    EnvFile file = parse_env_file(text);
    for (EnvFileProblem& p : file.problems) {
      Issue issue;
      issue.name = path;
      issue.message = fmt::format("{}:{}: {}", path, p.line, p.message);
      issue.fatal = p.fatal;
      // Appended file by file, so the caller keeps the problems of earlier files even when a later
      // path makes the function return an error.
      problems.push_back(std::move(issue));
    }
    for (auto& [k, v] : file.assignments) vars[k] = std::move(v);
  }
  return Source(std::move(vars));
}

}  // namespace mirvak::core::env
