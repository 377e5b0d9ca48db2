/*
 * Turns an account holder's material into one prompt, sends it through the gateway and cleans what
 * comes back. `assist` ties the steps together: `has_material` decides whether there is enough to
 * ask, `prompt` joins the fixed texts with the fenced material, and `sanitize` reduces the answer
 * to bounded plain text or nothing. The same fixed texts and size limits are written out as JSON
 * by the scaffold functions, so a change to the prompt's layout has to be made in both places.
 * Nothing is kept between calls.
 */
#include "ai/respond.hpp"

#include "ai/transport.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

#include <unicode/uchar.h>

namespace mirvak::ai::respond {

namespace {

// s cut to at most n bytes, shortened to a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view s, std::size_t n) {
  // Past this check s[n] exists, and the loop below reads it.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // s[n] is the first byte left out. Cutting "aé" (3 bytes) at 2 finds a continuation byte at
  // index 2, steps back to 1 and returns "a" instead of half a character.
  return s.substr(0, n);
}

bool is_alnum(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  // Number categories beyond decimal digits count as well, so "²" passes.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Every character of s is a letter or digit (true for the empty text).
bool all_alnum(std::string_view s) {
  while (!s.empty()) {
    const auto d = core::decode_utf8_one(s);
    // Unlike in `any_alnum`, an invalid byte settles the answer here.
    if (!d.valid || !is_alnum(d.code_point)) return false;
    s.remove_prefix(d.length);
  }
  return true;
}

bool any_alnum(std::string_view s) {
  while (!s.empty()) {
    const auto d = core::decode_utf8_one(s);
    if (d.valid && is_alnum(d.code_point)) return true;
    // Invalid bytes are stepped over, so `decode_utf8_one` has to report a length of at least 1
    // for them too, or this loop would not end.
    s.remove_prefix(d.length);
  }
  return false;
}

// Whether a line of material could be read as one of the fence lines: three
// or more dashes, then (after blanks) BEGIN or END in any letter case.
bool looks_like_fence_line(std::string_view line) {
  // Trimming first means that indenting a marker does not hide it.
  line = core::trim_white_space(line);
  std::size_t dashes = 0;
  while (dashes < line.size() && line[dashes] == '-') ++dashes;
  if (dashes < 3) return false;
  line.remove_prefix(dashes);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Only the line is upper-cased, and just its ASCII letters, so `word` must be given in capitals.
  auto starts_with_word = [&](std::string_view word) {
    if (line.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = line[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return true;
  };
  // This is a prefix test: "--- Beginning" matches as well and merely gets quoted.
  return starts_with_word("BEGIN") || starts_with_word("END");
}

// The material between its fence lines. A line of the material that looks
// like a fence line is quoted ("> " in front), so no material can close its
// own fence or open another one.
void fence(std::string& out, std::string_view open, std::string_view text, std::size_t max, std::string_view close) {
  out += open;
  // The cut comes before the quoting, so `max` bounds the material's own bytes and added "> "
  // marks come on top. It also means the last line is tested in the form in which it is sent.
  std::string_view rest = cut_utf8(text, max);
  for (;;) {
    const auto nl = rest.find('\n');
    // On the last line `nl` is npos, and substr then yields all that remains.
    const std::string_view line = rest.substr(0, nl);
    if (looks_like_fence_line(line)) out += "> ";
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
  // The closing marker brings its own leading newline, so the material needs none at its end.
  out += close;
}

}  // namespace

std::string_view task_name(Task task) {
  switch (task) {
    case Task::Draft: return "draft";
    case Task::Reply: return "reply";
    case Task::Rewrite: return "rewrite";
  }
  return "draft";
}

// Accepts the names `task_name` gives, so the two must change together; " Reply " parses as
// Task::Reply.
std::optional<Task> parse_task(std::string_view text) {
  std::string word(core::trim_white_space(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "draft") return Task::Draft;
  if (word == "reply") return Task::Reply;
  if (word == "rewrite") return Task::Rewrite;
  return std::nullopt;
}

std::string_view AssistError::name() const {
  switch (kind) {
    case Kind::NoBackend: return "no_backend";
    case Kind::ConsentRequired: return "consent_required";
    case Kind::TimedOut: return "timed_out";
    case Kind::BackendFailed: return "backend";
    case Kind::Empty: return "empty";
    case Kind::NothingToWorkFrom: return "nothing_to_work_from";
  }
  return "backend";
}

// The capitalised names in these texts refer to the labels in the fence markers, so renaming a
// marker means changing the text here.
std::string_view lead(Task task) {
  switch (task) {
    case Task::Draft:
      return "Write a new email body following the REQUEST below.\nOutput only the body text: no subject line, no "
             "To or Cc line, no explanation, no quotation of these instructions.\n";
    case Task::Reply:
      return "Write a reply to the message in ORIGINAL MESSAGE, following the REQUEST if one is given.\nOutput only "
             "the reply body: no subject line, no To or Cc line, no quoted original, no explanation.\n";
    case Task::Rewrite:
      return "Rewrite the text in MY DRAFT following the REQUEST.\nKeep the author's meaning and any facts, dates "
             "and figures exactly as written. Output only the rewritten body.\n";
  }
  return "";
}

// Trims the same way as `prompt`, so a field that counts here also gets its fence there.
bool has_material(Task task, const Material& m) {
  const bool instruction = !core::trim_white_space(m.instruction).empty();
  const bool original = !core::trim_white_space(m.original).empty();
  const bool draft = !core::trim_white_space(m.draft).empty();
  switch (task) {
    case Task::Draft: return instruction || draft;
    case Task::Reply: return original;
    case Task::Rewrite: return draft;
  }
  return false;
}

std::string prompt(Task task, const Material& m) {
  std::string out(lead(task));
  out += kDataWarning;
  // The attempt number itself is not sent: attempts 1 and 2 give the same prompt. A repeat still
  // reaches the model, because the gateway does not cache DraftReply answers.
  if (m.attempt != 0) out += kVariation;
  const auto instruction = core::trim_white_space(m.instruction);
  const auto draft = core::trim_white_space(m.draft);
  const auto original = core::trim_white_space(m.original);
  // Blank fields leave no empty fence behind. Filled ones are included whatever the task, so a
  // rewrite that comes with an original shows that too.
  if (!instruction.empty()) fence(out, kRequestOpen, instruction, kMaxInstructionBytes, kRequestClose);
  if (!draft.empty()) fence(out, kDraftOpen, draft, kMaxDraftBytes, kDraftClose);
  if (!original.empty()) fence(out, kOriginalOpen, original, kMaxOriginalBytes, kOriginalClose);
  return out;
}

std::optional<Suggestion> sanitize(std::string_view answer) {
  std::string_view text = core::trim_white_space(answer);

  // A code fence around the whole answer: keep what it encloses, without a
  // first line that only names a language.
  if (text.size() > 2 && text.starts_with("```")) {
    std::string_view rest = text.substr(3);
    // Searching from the end keeps inner fences intact. For "```text\nHi\n```" the close is at 8
    // in `rest`, `inner` is "text\nHi\n", and "Hi" remains. Without a closing fence the text stays
    // as it was.
    if (const auto close = rest.rfind("```"); close != std::string_view::npos) {
      std::string_view inner = rest.substr(0, close);
      // A first line with a blank or punctuation, such as "Dear Ann,", is content and stays; an
      // empty one is removed.
      if (const auto nl = inner.find('\n'); nl != std::string_view::npos && all_alnum(inner.substr(0, nl))) {
        inner.remove_prefix(nl + 1);
      }
      text = core::trim_white_space(inner);
    }
  }

  // Line breaks normalised to LF; other control characters dropped. Bytes of
  // multi-byte characters are never below 0x80, so a byte walk is exact.
  std::string clean;
  clean.reserve(text.size());
  bool after_cr = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Remembers whether the byte just before was a CR, so "\r\n" yields one LF while "\r\r" yields
    // two.
    const bool was_cr = after_cr;
    after_cr = false;
    if (c == '\t') {
      clean += '\t';
    } else if (c == '\r') {
      clean += '\n';
      after_cr = true;
    } else if (c == '\n') {
      if (!was_cr) clean += '\n';
    } else if (c < 0x20 || c == 0x7F) {
      // dropped
    } else {
      clean += ch;
    }
  }

  // Trimmed again because dropping a control character can expose blanks: "\x01 Hi" has become "
  // Hi".
  std::string_view kept = core::trim_white_space(clean);
  if (!any_alnum(kept)) return std::nullopt;
  Suggestion s;
  if (kept.size() > kMaxSuggestionBytes) {
    // The boundary rule can leave the text a few bytes under the limit.
    kept = cut_utf8(kept, kMaxSuggestionBytes);
    s.truncated = true;
  }
  // Copied because `kept` points into the local `clean`.
  s.text = std::string(kept);
  return s;
}

std::string scaffold_json(Task task) {
  std::string out = "{\"system\":";
  core::append_json_string(out, transport::system_text(Purpose::DraftReply));
  // Names are written unescaped below, so they must stay plain identifiers; the values contain
  // newlines and go through the escaper. The variation text is included regardless, since no
  // attempt number is known here.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"lead", lead(task)},           {"dataWarning", kDataWarning},     {"variation", kVariation},
      {"requestOpen", kRequestOpen},  {"requestClose", kRequestClose},   {"draftOpen", kDraftOpen},
      {"draftClose", kDraftClose},    {"originalOpen", kOriginalOpen},   {"originalClose", kOriginalClose},
  };
  for (const auto& [name, value] : texts) {
    out += ",\"";
    out += name;
    out += "\":";
    core::append_json_string(out, value);
  }
  out += ",\"maxInstructionBytes\":" + std::to_string(kMaxInstructionBytes);
  out += ",\"maxDraftBytes\":" + std::to_string(kMaxDraftBytes);
  out += ",\"maxOriginalBytes\":" + std::to_string(kMaxOriginalBytes);
  out += '}';
  return out;
}

std::string scaffolds_json() {
  std::string out = "{";
  bool first = true;
  // A new Task has to be added to this list by hand to be published.
  for (Task t : {Task::Draft, Task::Reply, Task::Rewrite}) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, task_name(t));
    out += ':';
    out += scaffold_json(t);
  }
  out += '}';
  return out;
}

// `gateway` is a reference and the material holds views, so the caller keeps both alive until the
// await completes.
boost::asio::awaitable<std::expected<Suggestion, AssistError>> assist(Gateway& gateway, std::string tenant,
                                                                      std::string account, Task task,
                                                                      Material material,
                                                                      std::optional<ExternalConsent> consent) {
  using K = AssistError::Kind;
  if (!has_material(task, material)) co_return std::unexpected(AssistError{K::NothingToWorkFrom});
  auto answer = co_await gateway.infer(std::move(tenant), std::move(account), Purpose::DraftReply,
                                       prompt(task, material), std::move(consent));
  if (!answer) {
    // Each kind returns, so the code below runs with an answer in hand. Only Unavailable carries a
    // reason across: "decode" becomes BackendFailed with "decode".
    switch (answer.error().kind) {
      case InferError::Kind::NoBackend: co_return std::unexpected(AssistError{K::NoBackend});
      case InferError::Kind::ConsentRequired: co_return std::unexpected(AssistError{K::ConsentRequired});
      case InferError::Kind::TimedOut: co_return std::unexpected(AssistError{K::TimedOut});
      case InferError::Kind::Unavailable:
        co_return std::unexpected(AssistError{K::BackendFailed, answer.error().reason});
    }
  }
  auto suggestion = sanitize(*answer);
  // An answer such as "..." is not blank to the gateway, yet ends up here as Empty.
  if (!suggestion) co_return std::unexpected(AssistError{K::Empty});
  co_return std::move(*suggestion);
}

}  // namespace mirvak::ai::respond
