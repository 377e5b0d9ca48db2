#include "pop3/command.hpp"

#include <charconv>

#include "auth/sasl.hpp"
#include "core/unicode.hpp"

namespace mirvak::pop3 {

const MaildropEntry* Maildrop::live(std::uint64_t n) const {
  if (n == 0 || n > entries.size()) return nullptr;
  const auto& e = entries[n - 1];
  return e.deleted ? nullptr : &e;
}

std::pair<std::uint64_t, std::uint64_t> Maildrop::stat() const {
  std::uint64_t count = 0, octets = 0;
  for (const auto& e : entries) {
    if (e.deleted) continue;
    ++count;
    octets += e.size;
  }
  return {count, octets};
}

CommandLine split_command(std::string_view line) {
  CommandLine out;
  auto sp = line.find(' ');
  out.word = std::string(line.substr(0, sp));
  for (auto& ch : out.word)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  if (sp != std::string_view::npos) out.arg = std::string(core::trim_white_space(line.substr(sp + 1)));
  return out;
}

namespace {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  auto t = core::trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The body's lines: split at LF, one trailing CR removed from each, an empty
// last piece (the body ended with a line end) dropped.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto lf = body.find('\n', start);
    std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lf == std::string_view::npos) {
      if (!line.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

std::string n(std::uint64_t v) { return std::to_string(v); }

constexpr std::string_view kNoSuchMessage = "-ERR no such message\r\n";

}  // namespace

std::optional<std::uint64_t> parse_msg_num(std::string_view text) {
  auto v = parse_decimal(text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_line_count(std::string_view text) { return parse_decimal(text); }

std::string dot_stuffed(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 64);
  for (auto line : body_lines(body)) {
    if (!line.empty() && line.front() == '.') out += '.';
    out += line;
    out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

std::uint64_t wire_size(std::string_view body) {
  std::uint64_t total = 0;
  for (auto line : body_lines(body)) total += line.size() + 2;
  return total;
}

std::string top_slice(std::string_view body, std::uint64_t lines) {
  std::string out;
  bool in_body = false;
  std::uint64_t sent = 0;
  for (auto line : body_lines(body)) {
    if (in_body) {
      if (sent == lines) break;
      ++sent;
    }
    out += line;
    out += "\r\n";
    if (!in_body && line.empty()) in_body = true;
  }
  return out;
}

void MultiLine::begin_line() {
  started_ = true;
  empty_ = true;
  if (!in_body_ || !top_) return;
  if (sent_ == *top_) {
    full_ = true;
    return;
  }
  ++sent_;
}

void MultiLine::end_line(std::string& out) {
  out += "\r\n";
  if (!in_body_ && empty_) in_body_ = true;
  started_ = false;
  cr_ = false;
}

void MultiLine::feed(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size() && !full_;) {
    if (!started_) {
      begin_line();
      if (full_) break;
    }
    const char c = in[i];
    if (cr_) {
      cr_ = false;
      if (c == '\n') {
        end_line(out);
        ++i;
        continue;
      }
      // Not the line's last: it stays in the line.
      if (empty_) empty_ = false;
      out += '\r';
    }
    if (c == '\r') {
      cr_ = true;
      ++i;
      continue;
    }
    if (c == '\n') {
      end_line(out);
      ++i;
      continue;
    }
    // The rest of the line up to its next CR or LF, in one append.
    std::size_t end = i;
    while (end < in.size() && in[end] != '\r' && in[end] != '\n') ++end;
    if (empty_ && in[i] == '.') out += '.';
    empty_ = false;
    out.append(in.data() + i, end - i);
    i = end;
  }
}

void MultiLine::finish(std::string& out) {
  // A last line without its LF: one trailing CR dropped, and given only
  // when something is left of it.
  if (started_ && !full_ && !empty_) out += "\r\n";
  started_ = false;
  cr_ = false;
  out += ".\r\n";
}

std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view response) {
  return auth::decode_auth_plain(response);
}

std::string maildrop_reply(const Maildrop& m) {
  auto [count, octets] = m.stat();
  return "+OK maildrop has " + n(count) + " messages (" + n(octets) + " octets)\r\n";
}

std::string stat_reply(const Maildrop& m) {
  auto [count, octets] = m.stat();
  return "+OK " + n(count) + " " + n(octets) + "\r\n";
}

std::string list_reply(const Maildrop& m, std::string_view arg, bool uidl) {
  auto value = [uidl](const MaildropEntry& e) { return uidl ? e.uid : e.size; };
  if (!arg.empty()) {
    auto num = parse_msg_num(arg);
    const MaildropEntry* e = num ? m.live(*num) : nullptr;
    if (e == nullptr) return std::string(kNoSuchMessage);
    return "+OK " + n(*num) + " " + n(value(*e)) + "\r\n";
  }
  auto [count, octets] = m.stat();
  std::string out = "+OK " + n(count) + " messages (" + n(octets) + " octets)\r\n";
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    if (m.entries[i].deleted) continue;
    out += n(i + 1) + " " + n(value(m.entries[i])) + "\r\n";
  }
  out += ".\r\n";
  return out;
}

std::string dele_reply(Maildrop& m, std::string_view arg) {
  auto num = parse_msg_num(arg);
  if (!num || *num > m.entries.size()) return std::string(kNoSuchMessage);
  auto& e = m.entries[*num - 1];
  if (e.deleted) return "-ERR message " + n(*num) + " already deleted\r\n";
  e.deleted = true;
  return "+OK message " + n(*num) + " deleted\r\n";
}

std::string rset_reply(Maildrop& m) {
  for (auto& e : m.entries) e.deleted = false;
  return maildrop_reply(m);
}

std::string capa_reply(bool bearer, bool stls, bool logins) {
  std::string out = "+OK capability list follows\r\n";
  if (logins) {
    out += "USER\r\n";
    out += bearer ? "SASL PLAIN XOAUTH2 OAUTHBEARER\r\n" : "SASL PLAIN\r\n";
  }
  if (stls) out += "STLS\r\n";
  out += "TOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\nIMPLEMENTATION Quorvel\r\n.\r\n";
  return out;
}

}  // namespace mirvak::pop3
