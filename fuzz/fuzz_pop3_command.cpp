// The POP3 command layer (pop3/command.hpp) on client lines and message
// bodies.
//
// Properties: split_command's word is the line up to its first space with
// no lower-case ASCII letter left, its argument has no white space at either
// end; an accepted message number or line count is exactly the decimal
// digits of the text (a "+" and surrounding white space aside) and prints
// back through std::to_string, a message number is never zero; the
// multi-line form of a body ends with ".\r\n", has no line "." before it,
// and undoing the dot-stuffing gives back the body's lines (split at LF,
// one trailing CR dropped, an empty last piece dropped), whose octets with
// CRLF are the size wire_size gives; TOP with n lines
// gives the first lines of the body, grows with n and gives every line when
// n is large; the maildrop replies agree with the entries after any DELE and
// RSET; nothing crashes on any PLAIN response.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "pop3/command.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace mirvak;

namespace {

// The lines the body is sent as, read independently of the code under test.
std::vector<std::string> expected_lines(std::string_view body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto lf = body.find('\n', start);
    std::string line(body.substr(start, lf == std::string_view::npos ? body.size() - start : lf - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lf == std::string_view::npos) {
      if (!line.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    start = lf + 1;
  }
  return out;
}

// A CRLF-terminated text split into its lines (without the CRLFs).
std::vector<std::string> crlf_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find("\r\n", start);
    FUZZ_CHECK(end != std::string_view::npos);
    out.emplace_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

std::string digits_of(std::string_view t) {
  t = core::trim_white_space(t);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return std::string(t);
}

void check_number(std::string_view text) {
  auto count = pop3::parse_line_count(text);
  auto num = pop3::parse_msg_num(text);
  if (count) {
    std::string d = digits_of(text);
    for (char c : d) FUZZ_CHECK(c >= '0' && c <= '9');
    std::size_t lead = d.find_first_not_of('0');
    std::string canon = lead == std::string::npos ? "0" : d.substr(lead);
    FUZZ_CHECK(std::to_string(*count) == canon);
    FUZZ_CHECK(pop3::parse_line_count(std::to_string(*count)) == count);
    FUZZ_CHECK(num.has_value() == (*count != 0));
  } else {
    FUZZ_CHECK(!num);
  }
  if (num) {
    FUZZ_CHECK(*num != 0);
    FUZZ_CHECK(pop3::parse_msg_num(std::to_string(*num)) == num);
    FUZZ_CHECK(pop3::parse_msg_num("+" + std::to_string(*num) + " ") == num);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // The command line.
  auto cmd = pop3::split_command(input);
  {
    auto sp = input.find(' ');
    FUZZ_CHECK(cmd.word.size() == (sp == std::string_view::npos ? input.size() : sp));
    for (std::size_t i = 0; i < cmd.word.size(); ++i) {
      char c = input[i];
      char want = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      FUZZ_CHECK(cmd.word[i] == want);
    }
    if (sp == std::string_view::npos) FUZZ_CHECK(cmd.arg.empty());
    else FUZZ_CHECK(input.substr(sp + 1).find(cmd.arg) != std::string_view::npos);
    FUZZ_CHECK(core::trim_white_space(cmd.arg) == cmd.arg);
  }
  check_number(input);
  check_number(cmd.arg);
  (void)pop3::decode_auth_plain(input);
  (void)pop3::decode_auth_plain(cmd.arg);

  // The body as sent by RETR.
  const auto lines = expected_lines(input);
  {
    const std::string stuffed = pop3::dot_stuffed(input);
    FUZZ_CHECK(stuffed.ends_with(".\r\n"));
    auto sent = crlf_lines(stuffed);
    FUZZ_CHECK(!sent.empty() && sent.back() == ".");
    sent.pop_back();
    FUZZ_CHECK(sent.size() == lines.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      FUZZ_CHECK(sent[i] != ".");
      std::string_view s = sent[i];
      if (s.starts_with('.')) {
        FUZZ_CHECK(s.starts_with(".."));
        s.remove_prefix(1);
      }
      FUZZ_CHECK(s == lines[i]);
    }
    // The size RETR announces: those lines with CRLF, before stuffing.
    std::uint64_t octets = 0;
    for (const auto& line : lines) octets += line.size() + 2;
    FUZZ_CHECK(pop3::wire_size(input) == octets);
  }

  // TOP: a prefix of the lines, header and the empty line always included.
  {
    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].empty()) {
        header = i + 1;
        break;
      }
    std::size_t previous = 0;
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{7},
                            std::uint64_t{UINT64_MAX}}) {
      auto got = crlf_lines(pop3::top_slice(input, n));
      std::size_t want = std::min<std::size_t>(lines.size(), header + std::min<std::uint64_t>(n, lines.size()));
      FUZZ_CHECK(got.size() == want);
      FUZZ_CHECK(got.size() >= previous);
      previous = got.size();
      for (std::size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == lines[i]);
    }
  }

  // The maildrop: entries from the first bytes, then DELE of each line's
  // argument, LIST/UIDL on them, RSET.
  {
    pop3::Maildrop m;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i)
      m.entries.push_back({static_cast<std::uint64_t>(i) * 7 + 1, data[i], false});
    auto count_live = [&m] {
      std::uint64_t c = 0;
      for (const auto& e : m.entries) c += e.deleted ? 0 : 1;
      return c;
    };
    for (const auto& line : lines) {
      auto c = pop3::split_command(line);
      const auto before = count_live();
      auto num = pop3::parse_msg_num(c.arg);
      const bool was_live = num && m.live(*num) != nullptr;
      auto reply = pop3::dele_reply(m, c.arg);
      FUZZ_CHECK(reply.ends_with("\r\n"));
      FUZZ_CHECK(reply.starts_with(was_live ? "+OK message " : "-ERR "));
      FUZZ_CHECK(count_live() == before - (was_live ? 1 : 0));
      if (!c.arg.empty()) {  // just deleted, or never there
        FUZZ_CHECK(pop3::list_reply(m, c.arg, false) == "-ERR no such message\r\n");
      }
      auto all = pop3::list_reply(m, "", c.word == "UIDL");
      FUZZ_CHECK(crlf_lines(all).size() == count_live() + 2);
      auto [cnt, octets] = m.stat();
      FUZZ_CHECK(cnt == count_live());
      FUZZ_CHECK(pop3::stat_reply(m) == "+OK " + std::to_string(cnt) + " " + std::to_string(octets) + "\r\n");
    }
    auto reset = pop3::rset_reply(m);
    FUZZ_CHECK(count_live() == m.entries.size());
    FUZZ_CHECK(reset == pop3::maildrop_reply(m));
  }
  return 0;
}
