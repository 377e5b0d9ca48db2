// The command layer of the POP3 server: splitting a command line, message
// numbers, the multi-line forms of RETR and TOP, and the maildrop snapshot
// with the replies that only read or mark it. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::pop3 {

// One message of the maildrop: its UID in the INBOX, its size as RETR sends
// it (wire_size) and whether DELE marked it.
struct MaildropEntry {
  std::uint64_t uid = 0;
  std::uint64_t size = 0;
  bool deleted = false;
};

// The snapshot of an account's INBOX taken at login. Message number n (from
// 1) names entries[n - 1]; the snapshot is never reloaded.
struct Maildrop {
  std::string tenant;
  std::string account;
  std::vector<MaildropEntry> entries;

  // The entry of message number n when it exists and is not marked.
  const MaildropEntry* live(std::uint64_t n) const;
  // The count and total size of the entries not marked.
  std::pair<std::uint64_t, std::uint64_t> stat() const;
};

// A command line split at its first space: the word upper-cased (ASCII
// letters only, not trimmed) and the rest with white space removed at both
// ends.
struct CommandLine {
  std::string word;
  std::string arg;
};
CommandLine split_command(std::string_view line);

// A message number: optional "+", decimal digits, not zero, within 64 bits,
// surrounding white space ignored.
std::optional<std::uint64_t> parse_msg_num(std::string_view text);
// A line count for TOP: as a message number, zero allowed.
std::optional<std::uint64_t> parse_line_count(std::string_view text);

// The multi-line form of a body: lines split at LF with one trailing CR
// removed, each sent with CRLF and a leading "." doubled, then ".\r\n".
std::string dot_stuffed(std::string_view body);
// The size RETR gives a body (RFC 1939): the octets of its lines as sent,
// each with CRLF, before the leading dots are doubled and without the
// terminating line; the stored size whenever the body has CRLF line ends
// throughout and ends with one.
std::uint64_t wire_size(std::string_view body);
// What TOP sends of a body: the header, the empty line ending it, and at
// most `lines` lines after it (each line with CRLF). A message without an
// empty line is given whole.
std::string top_slice(std::string_view body, std::uint64_t lines);

// The multi-line form of a body made as the body is read, a piece at a
// time: dot_stuffed's, or with a line count dot_stuffed of top_slice's,
// whatever the pieces' bounds (a line, or a CR before its LF, may be cut
// between two).
class MultiLine {
 public:
  // `top`: TOP's count of lines after the header; none: the whole body.
  explicit MultiLine(std::optional<std::uint64_t> top = std::nullopt) : top_(top) {}
  // Appends to `out` what the next octets of the body give.
  void feed(std::string_view in, std::string& out);
  // Appends the end of the last line, if it has none, and ".\r\n".
  void finish(std::string& out);
  // Whether the rest of the body adds nothing (TOP has all its lines).
  bool full() const { return full_; }

 private:
  void begin_line();
  void end_line(std::string& out);
  std::optional<std::uint64_t> top_;
  std::uint64_t sent_ = 0;   // lines after the header
  bool in_body_ = false;     // past the header's empty line
  bool started_ = false;     // the line has begun (a CR counts)
  bool empty_ = true;        // and has nothing but perhaps a CR held back
  bool cr_ = false;          // a CR that may be the line's last, held back
  bool full_ = false;
};

// The authentication identity and password of a SASL PLAIN response.
std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view response);

// Replies (CRLF included) of the TRANSACTION commands that only read or mark
// the maildrop. `uidl` picks the UID instead of the size for the listing.
std::string stat_reply(const Maildrop& m);
std::string list_reply(const Maildrop& m, std::string_view arg, bool uidl);
std::string dele_reply(Maildrop& m, std::string_view arg);
std::string rset_reply(Maildrop& m);
// "+OK maildrop has N messages (M octets)".
std::string maildrop_reply(const Maildrop& m);

// The CAPA listing; `bearer` adds XOAUTH2 and OAUTHBEARER, `stls` the STLS
// line; without `logins` (no login taken on this connection yet) USER and
// SASL are left out.
std::string capa_reply(bool bearer, bool stls, bool logins = true);

}  // namespace mirvak::pop3
