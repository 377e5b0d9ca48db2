/*
 * Turns the command line and the environment into a checked Invocation, or into text and an exit
 * status when there is nothing to run. parse takes the first word, then collects the options, then
 * checks them, and sets `run` at its very end, so an Invocation that comes out has passed all the
 * checks. Nothing here touches the store; what needs it, such as whether a cell is registered, is
 * left to the subcommands. Refusals use status 2 for a wrong command line and 1 for a missing
 * --yes. serving_staleness_ms stands apart and reads one setting from the environment.
 */
#include "frame.hpp"

#include "admin/domains/names.hpp"
#include "cells/registry.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace mirvak::cellops {

namespace {

// A word added here also needs a branch in run (commands.cpp), or it ends as an internal error,
// and its texts in usage and subcommand_help.
constexpr std::array<std::string_view, 11> kSubcommands = {"list",  "show",   "put",   "bind",   "unbind", "route",
                                                            "audit", "pauses", "pause", "resume", "history"};
// Options that take the word after them.
constexpr std::array<std::string_view, 14> kValued = {"--cell",  "--domain", "--domains", "--secs",  "--reason",
                                                      "--status", "--capacity", "--smtp",  "--https", "--imap",
                                                      "--pop3",  "--sieve",  "--download", "--limit"};
// The help text of `pause` states this limit in words and has to change with it. It also keeps the
// conversion to milliseconds in `pause` far from overflow.
constexpr std::uint64_t kMaxPauseSecs = 300;

// Whole words are matched, so `--smtp=host:25` is not taken as --smtp and is refused as an unknown
// option.
bool is_valued(std::string_view word) { return std::find(kValued.begin(), kValued.end(), word) != kValued.end(); }
bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps text beyond ASCII acceptable.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Leaves `run` unset, which tells the caller that there is nothing to execute, just the text and
// the status.
Parsed refuse(int status, std::string err) {
  Parsed p;
  p.status = status;
  p.err = std::move(err);
  return p;
}

// With no reason given, the usage text stands alone; otherwise the reason comes first, with a
// blank line between them.
Parsed usage_refusal(std::string why = {}) {
  std::string err;
  if (!why.empty()) err = "mirvak-cell-ops: " + why + "\n\n";
  return refuse(2, err + usage());
}

std::string quoted(std::string_view text) { return core::env::debug_quote(text); }

}  // namespace

std::string usage() {
  return "usage:\n"
         "  mirvak-cell-ops list\n"
         "  mirvak-cell-ops show  --cell <id>\n"
         "  mirvak-cell-ops put   --cell <id> [--status active|draining|down]\n"
         "                        [--smtp h:25] [--https URL] [--imap h:143] [--pop3 h:110]\n"
         "                        [--sieve h:4190] [--download h:8081] [--capacity N] [--yes]\n"
         "  mirvak-cell-ops bind  --domain <name> --cell <id> --yes\n"
         "  mirvak-cell-ops unbind --domain <name> --yes\n"
         "  mirvak-cell-ops route --domain <name>\n"
         "  mirvak-cell-ops audit --domains example.com,example.org\n"
         "  mirvak-cell-ops pauses\n"
         "  mirvak-cell-ops pause  --domain <name> --secs N --reason <why> --yes\n"
         "  mirvak-cell-ops resume --domain <name>\n"
         "  mirvak-cell-ops history [--limit N]\n"
         "  mirvak-cell-ops --version\n"
         "\n"
         "Before the subcommand, --env-file FILE (repeatable) reads the server's\n"
         "environment file as its unit does (/etc/quorvel/mirvakd.env); its\n"
         "settings win over the process environment.\n"
         "\n"
         "pause holds a domain's WRITES still on this cell (reads keep working)\n"
         "for a bounded window. It is the cutover step of a tenant move, and it\n"
         "LIFTS ITSELF when the window ends even if nothing lifts it.\n"
         "\n"
         "bind MOVES a domain's mail: the named cell begins serving it and the\n"
         "previous owner stops. Reversible, but not invisible.\n";
}

// Returns an empty string for a word it does not know. parse relies on that to fall back to the
// general usage.
std::string subcommand_help(std::string_view s) {
  if (s == "list")
    return "mirvak-cell-ops list\n\n"
           "Prints every cell record this cell's store holds, in id order, and marks\n"
           "the record of this cell (MIRVAK_CELL_ID). Writes nothing.\n";
  if (s == "show")
    return "mirvak-cell-ops show --cell <id>\n\n"
           "Prints the record of one cell; status 1 when there is none. Writes nothing.\n";
  if (s == "put")
    return "mirvak-cell-ops put --cell <id> [--status active|draining|down] [--smtp host:port]\n"
           "                    [--https https://host[:port][/path]] [--imap host:port] [--pop3 host:port]\n"
           "                    [--sieve host:port] [--download host:port] [--capacity N]\n\n"
           "Creates the record of a cell or changes the fields named; an empty value\n"
           "empties an endpoint. The record is published to the peer cells by this\n"
           "cell's map feed. Every change is kept in the operator trail (history).\n";
  if (s == "bind")
    return "mirvak-cell-ops bind --domain <name> --cell <id> --yes\n\n"
           "Binds a domain to a registered cell: that cell serves the domain's mail\n"
           "from the moment this commits, and every other cell fences it. The\n"
           "binding's epoch grows by one with every change. Needs --yes.\n";
  if (s == "unbind")
    return "mirvak-cell-ops unbind --domain <name> --yes\n\n"
           "Writes a tombstone for a domain: it then belongs to no cell, and on a cell\n"
           "with peers it is refused by every protocol. For a domain leaving the\n"
           "platform; to move a domain, bind it to the new cell. Needs --yes.\n";
  if (s == "route")
    return "mirvak-cell-ops route --domain <name>\n\n"
           "Says how this cell answers for a domain now: local, paused, remote (with\n"
           "the owning cell), remote but down, stale map or unknown. Writes nothing.\n";
  if (s == "audit")
    return "mirvak-cell-ops audit --domains example.com,example.org\n\n"
           "Checks the names given against the bindings and lists those bound to\n"
           "another cell (status 1 when there is one). Writes nothing.\n";
  if (s == "pauses")
    return "mirvak-cell-ops pauses\n\n"
           "Lists the write pauses in force on this cell. Writes nothing.\n";
  if (s == "pause")
    return "mirvak-cell-ops pause --domain <name> [--secs N] --reason <why> --yes\n\n"
           "Refuses writes for a domain on this cell for N seconds (1 to 300, default\n"
           "60); senders get a temporary failure and retry. It lifts itself when the\n"
           "window ends. Needs --reason and --yes.\n";
  if (s == "resume")
    return "mirvak-cell-ops resume --domain <name>\n\n"
           "Lifts the write pause of a domain now (no error when there is none).\n";
  if (s == "history")
    return "mirvak-cell-ops history [--limit N]\n\n"
           "Prints the last N changes made with this tool (default 20, 0 for all),\n"
           "oldest first: time, command, operator, subject and the record written.\n";
  return {};
}

// Accepts decimal digits with one optional plus sign. Empty text, a minus sign, spaces and values
// over 64 bits give no value, so callers can tell bad input from 0.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product itself could wrap. The maximum ends in 1615:
    // with v at 1844674407370955161, a next digit of 5 still fits and a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Accepts labels of 1 to 63 bytes, 253 bytes in all, made of ASCII letters, digits, '-', '_' and
// bytes beyond ASCII. Lengths count bytes, so an umlaut takes two.
bool domain_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 253 || !core::is_valid_utf8(name)) return false;
  std::size_t label = 0;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '.') {
      // An empty label: the name starts with a dot or has two in a row.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || u >= 0x80;
    // The counter grows with each accepted byte, so the 64th byte of a label is refused.
    if (!ok || ++label > 63) return false;
  }
  // Zero here means the name ended in a dot.
  return label != 0;
}

// An endpoint's host is a name: the proxies verify the certificate name,
// so an IP literal (or a dotted run of digits) is refused.
bool endpoint_host_ok(std::string_view host) {
  if (!domain_name_ok(host)) return false;
  // Without a dot, rfind gives npos, and adding one wraps to 0, so the whole host is its own last
  // label.
  const std::string_view top = host.substr(host.rfind('.') + 1);
  return top.find_first_not_of("0123456789") != std::string_view::npos;
}

bool host_port_ok(std::string_view text) {
  auto hp = core::env::parse_host_port(text);
  // Port 0 parses as a number but cannot be connected to. Literals the parser recognizes stop
  // here; other runs of digits are caught by endpoint_host_ok.
  if (!hp || hp->port == 0 || hp->host.empty() || hp->is_ip()) return false;
  return endpoint_host_ok(hp->host);
}

bool https_url_ok(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme) || has_control(text)) return false;
  std::string_view rest = text.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  // Without a slash the authority is all that follows the scheme. A query put right after the host
  // then fails the host check, because '?' is not allowed in a name.
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '<' || c == '>' || u >= 0x80)
      return false;
  }
  // host, host:port, [v6] or [v6]:port
  if (authority.front() == '[') return false;
  if (authority.find(':') == std::string_view::npos) return endpoint_host_ok(authority);
  return host_port_ok(authority);
}

// No value means the option was not given, and an empty string means it was given empty. `put`
// depends on the difference to keep a field or to clear it.
std::optional<std::string> Invocation::value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// The order of the steps decides which message a command with several mistakes gets. Help and
// version are answered first, so they work without MIRVAK_CELL_ID.
Parsed parse(std::span<const std::string_view> args, const core::env::Source& env) {
  // The subcommand word, or a request for help.
  const std::string_view word = args.empty() ? std::string_view{} : args[0];
  if (word == "--version" || word == "-V") {
    Parsed p;
    p.out = "mirvak-cell-ops " + std::string(core::version()) + "\n";
    return p;
  }
  if (is_help(word) || word == "help") {
    Parsed p;
    // `help bind` prints the text for bind; `help` with an unknown word falls back to the usage
    // and is not an error.
    if (word == "help" && args.size() > 1 && !subcommand_help(args[1]).empty())
      p.out = subcommand_help(args[1]);
    else
      p.out = usage();
    return p;
  }
  if (std::find(kSubcommands.begin(), kSubcommands.end(), word) == kSubcommands.end()) {
    // Covers both no arguments at all and an empty first word.
    if (word.empty()) return usage_refusal();
    if (word.starts_with('-')) return usage_refusal("the subcommand comes first (got " + quoted(word) + ")");
    return usage_refusal("unknown subcommand " + quoted(word));
  }

  Invocation inv;
  inv.subcommand = std::string(word);
  bool help = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (is_valued(a)) {
      if (i + 1 == args.size()) return usage_refusal(std::string(a) + " needs a value");
      // The word after the option is taken whatever it looks like: `--reason --yes` makes "--yes"
      // the reason and confirms nothing. When an option is repeated, the first value stays and
      // later ones are skipped.
      inv.values.try_emplace(std::string(a), std::string(args[i + 1]));
      ++i;
    } else if (a == "--yes") {
      inv.yes = true;
    } else if (is_help(a)) {
      help = true;
    } else if (a.starts_with('-')) {
      return usage_refusal("unknown option " + quoted(a));
    } else {
      return usage_refusal("unexpected argument " + quoted(a));
    }
  }
  // Waits until the loop has ended, so an unknown option is still refused, but comes before the
  // required options, so `bind --help` works alone.
  if (help) {
    Parsed p;
    p.out = subcommand_help(inv.subcommand);
    return p;
  }

  // Every value may end up in the map's JSON, which peers must be able to
  // read: text only.
  for (const auto& [name, text] : inv.values)
    if (!core::is_valid_utf8(text))
      return refuse(2, name + " must be UTF-8 text (got " + quoted(text) + ")\n");

  const std::string& s = inv.subcommand;
  // The subcommands dereference these two without a test, which holds because of the checks on
  // required options that follow.
  inv.cell = inv.value("--cell");
  inv.domain = inv.value("--domain");
  // Required options.
  if ((s == "show" || s == "put" || s == "bind") && !inv.cell) return usage_refusal();
  if ((s == "bind" || s == "route" || s == "pause" || s == "unbind" || s == "resume") && !inv.domain)
    return usage_refusal();
  if (s == "audit" && !inv.value("--domains")) return usage_refusal();

  // --secs, for every subcommand.
  if (auto text = inv.value("--secs")) {
    auto n = parse_number(*text);
    // Zero is refused for whichever subcommand was given, but the upper limit below applies to
    // `pause` alone.
    if (!n || *n == 0)
      return refuse(2, "--secs must be a positive number of seconds (got " + quoted(*text) + ")\n");
    inv.secs = *n;
  }
  if (s == "pause") {
    if (inv.secs > kMaxPauseSecs)
      return refuse(2, "--secs " + std::to_string(inv.secs) + " exceeds the " + std::to_string(kMaxPauseSecs) +
                           "s maximum a write-pause may be set for. That ceiling is the bound the gate asks for; it "
                           "is not a default to raise.\n");
    // Asks just for presence. A reason made of spaces gets through and is refused by the registry.
    if (!inv.value("--reason"))
      return refuse(2,
                    "pause needs --reason. It is the only explanation anyone finds in a log at three in the morning, "
                    "and it reaches the operator who has to decide whether to lift it.\n");
  }
  // Text that is stored and printed again: no control characters.
  for (std::string_view name : {"--reason", "--cell"}) {
    // Both end up in output with one line for each entry, where a newline inside the text would
    // split it.
    if (auto text = inv.value(name); text && has_control(*text))
      return refuse(2, std::string(name) + " must not contain control characters (got " + quoted(*text) + ")\n");
  }
  // A domain name that other cells and protocols will read.
  if (inv.domain && (s == "bind" || s == "unbind" || s == "pause" || s == "resume" || s == "route")) {
    // A name of only white space is left to the registry, which refuses it.
    inv.domain_key = *inv.domain;
    if (!core::trim_white_space(*inv.domain).empty()) {
      auto name = admin::normalize_domain(*inv.domain);
      if (!name) return refuse(2, "--domain must be a domain name: " + name.error().text + "\n");
      inv.domain_key = name->ascii;
    }
  }
  // Comes after the limit, the reason and the domain have been checked, so the operator is not
  // asked to confirm a pause that would be refused for one of them.
  if (s == "pause" && !inv.yes) {
    return refuse(1, "pause REFUSES WRITES for " + *inv.domain + " on this cell for " + std::to_string(inv.secs) +
                         "s.\n\nReads keep working; senders get a temporary failure and retry, so no mail is lost. "
                         "It lifts itself when the window ends.\n\nRe-run with --yes.\n");
  }

  // Compared as written, so "Active" is refused. Left out, `status` stays unset and `put` keeps
  // the stored one.
  if (auto text = inv.value("--status")) {
    if (*text == "active")
      inv.status = cells::CellStatus::Active;
    else if (*text == "draining")
      inv.status = cells::CellStatus::Draining;
    else if (*text == "down")
      inv.status = cells::CellStatus::Down;
    else
      return refuse(2, "--status must be one of: active, draining, down (got " + quoted(*text) + ")\n");
  }
  if (auto text = inv.value("--capacity")) {
    auto n = parse_number(*text);
    // Unlike --secs, zero is accepted here.
    if (!n) return refuse(2, "--capacity must be a whole number of mailboxes (got " + quoted(*text) + ")\n");
    inv.capacity = *n;
  }
  if (auto text = inv.value("--limit")) {
    auto n = parse_number(*text);
    // Zero is accepted and asks `history` for all entries.
    if (!n) return refuse(2, "--limit must be a whole number of entries (got " + quoted(*text) + ")\n");
    inv.limit = *n;
  }

  if (s == "put") {
    for (std::string_view name : {"--smtp", "--imap", "--pop3", "--sieve", "--download"}) {
      // An empty value skips the check because it is how `put` clears an endpoint.
      if (auto text = inv.value(name); text && !text->empty() && !host_port_ok(*text))
        return refuse(2, std::string(name) + " must be host:port, a host name (never an IP literal: the proxies verify "
                                             "the certificate name) and a port from 1 to 65535 (got " +
                             quoted(*text) + ")\n");
    }
    if (auto text = inv.value("--https"); text && !text->empty() && !https_url_ok(*text))
      return refuse(2, "--https must be an https:// URL with a host name (never an IP literal) and no user, query or "
                       "fragment (got " +
                           quoted(*text) + ")\n");
  }

  // The prompt goes out with status 1, and nothing has been read from the store yet, so a cell
  // that is not registered shows up after the confirmed run.
  if (s == "bind" && !inv.yes)
    return refuse(1, "About to bind " + *inv.domain + " to cell " + *inv.cell +
                         ".\n"
                         "From the moment this commits, that cell serves the domain's mail and\n"
                         "the previous owner FENCES it \u2014 it stops serving mailboxes whose data\n"
                         "it still holds. Nothing is deleted and binding it back reverses it.\n"
                         "Re-run with --yes to proceed.\n");
  if (s == "unbind" && !inv.yes)
    return refuse(1, "About to UNBIND " + *inv.domain +
                         ".\n"
                         "The domain will then belong to no cell, and on a cell with peers an\n"
                         "unbound domain is REFUSED by every protocol surface \u2014 this is for a\n"
                         "domain leaving the platform, not for moving one. To MOVE a domain,\n"
                         "`bind` it to the new cell instead: that is one atomic change with no\n"
                         "window in which nobody owns it.\n"
                         "Re-run with --yes to proceed.\n");

  // Checked last, so mistakes in the command line and the --yes prompts are reported even where
  // the server's environment is not loaded. An empty id counts as unset.
  auto cell_id = core::env::get(env, "MIRVAK_CELL_ID");
  if (!cell_id || cell_id->empty())
    return refuse(2,
                  "MIRVAK_CELL_ID is not set. Run this on a cell, with its environment file:\n"
                  "  mirvak-cell-ops --env-file /etc/quorvel/mirvakd.env ...\n");
  inv.local_cell = *cell_id;

  Parsed p;
  // The one place where `run` is set; the other returns carry text and a status.
  p.run = std::move(inv);
  return p;
}

// Falls back to the default when the setting is absent or is not a number, without reporting it.
// "0" is a valid number and gives a limit of 0 ms.
std::uint64_t serving_staleness_ms(const core::env::Source& env) {
  auto text = core::env::get(env, "MIRVAK_CELL_SERVING_STALENESS_SECS");
  if (!text) return cells::kDefaultServingStalenessMs;
  auto secs = parse_number(*text);
  if (!secs) return cells::kDefaultServingStalenessMs;
  // Holds at the maximum instead of wrapping: above 18446744073709551 seconds the product would
  // overflow and a huge limit would turn into a small one.
  if (*secs > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return *secs * 1000;
}

}  // namespace mirvak::cellops
