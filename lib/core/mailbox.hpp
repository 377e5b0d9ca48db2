// Envelope addresses: the mailbox grammar of SMTP (RFC 5321 section 4.1.2,
// with the UTF-8 of RFC 6531), checked wherever an address enters that will
// later be written into an SMTP command (MAIL FROM, RCPT TO), and the guard
// that every SMTP command writer applies to its arguments.
//
//   Mailbox       = Local-part "@" ( Domain / address-literal )
//   Local-part    = Dot-string / Quoted-string
//   Dot-string    = Atom *("." Atom)            atext, UTF-8 beyond ASCII
//   Quoted-string = DQUOTE *( qtextSMTP / "\" %d32-126 ) DQUOTE
//   Domain        = sub-domain *("." sub-domain)  letters, digits, inner "-";
//                                                 a label beyond ASCII is
//                                                 taken as a U-label
//   address-literal = "[" IPv4 / "IPv6:" IPv6 / tag ":" 1*dcontent "]"
//
// Limits: a local part of at most 64 octets, a domain of at most 255, an
// ASCII label of at most 63, a mailbox of at most 254 (the 256 octets of a
// path less its angle brackets). No control character (C0, DEL, C1) is
// part of any production, so a valid mailbox never holds CR, LF or NUL.
// Pure functions; no allocation on the valid path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

inline constexpr std::size_t kMaxLocalPart = 64;
inline constexpr std::size_t kMaxMailboxDomain = 255;
inline constexpr std::size_t kMaxMailbox = 254;

// Why `text` is not a Mailbox ("the local part is longer than 64 octets",
// ...), or none when it is one.
std::optional<std::string_view> mailbox_problem(std::string_view text);
inline bool valid_mailbox(std::string_view text) { return !mailbox_problem(text); }

// A reverse path as MAIL FROM carries it: a Mailbox, or the null path
// (empty) where `null_allowed`.
std::optional<std::string_view> reverse_path_problem(std::string_view text, bool null_allowed);

// True when `text` holds CR, LF or NUL: such text is never written into an
// SMTP (or LMTP) command line, whatever produced it.
bool breaks_command_line(std::string_view text);

// The return path of mail the server passes on for an account (a Sieve
// redirect, a forward of the simple rules, a group's copy for its outside
// members, a coexistence copy): the account's own address with the
// sub-address "fwd" ("ann+fwd@example.org"), so that a bounce or a reply to
// the return path comes back to that account, never to the original sender
// or to another domain's servers. None when the address cannot carry it as
// a plain ASCII mailbox (a quoted or non-ASCII local part, or one that the
// tag would take past 64 octets).
inline constexpr std::string_view kForwardReturnTag = "+fwd";
std::optional<std::string> forward_return_address(std::string_view account);
// The address a forward return address leads back to ("ann@example.org"
// for "ann+fwd@example.org", the tag in any letter case), or none when
// `address` is not one.
std::optional<std::string> forward_return_owner(std::string_view address);

}  // namespace mirvak::core
