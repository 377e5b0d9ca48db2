// The command line of mirvak-cell-ops: the subcommand word, the options and
// every check made before the store is opened.
//
// The subcommand word comes first; options follow in any order. A valued
// option takes the word right after it, whatever it looks like (so
// "--cell --yes" names the cell "--yes"); its first occurrence counts. An
// unknown option, a word that is neither an option nor the value of one, and
// a valued option with nothing after it refuse the command line with the
// usage (status 2). "--yes" confirms only where it stands as a flag.
#pragma once

#include "cells/records.hpp"
#include "core/env.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::cellops {

// The usage text (the program's name written in).
std::string usage();
// The help of one subcommand (empty for an unknown word).
std::string subcommand_help(std::string_view subcommand);

// The number grammar of --secs, --capacity and the staleness setting: an
// optional "+", then ASCII digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text);

// Whether a text is a host name an endpoint may carry: labels of ASCII
// letters, digits, "-" and "_" (or UTF-8 beyond ASCII), 1 to 63 bytes each,
// dot-separated, at most 253 bytes, no empty label.
bool domain_name_ok(std::string_view name);
// An endpoint "host:port": a host name or an IP address (IPv6 in brackets)
// and a port from 1 to 65535.
bool host_port_ok(std::string_view text);
// An "https://" URL with a host (and optional port and path), no user part,
// query, fragment, white space or control character.
bool https_url_ok(std::string_view text);

// What one invocation asks for, once every check before the store passed.
struct Invocation {
  std::string subcommand;
  std::optional<std::string> cell;
  std::optional<std::string> domain;  // as typed: what the result lines show
  // The domain as the registry is given it: the A-label form in which hosted
  // domains are stored (so "Bücher.Example" and "xn--bcher-kva.example" name
  // one binding), or the text as typed when it is only white space.
  std::string domain_key;
  std::uint64_t secs = 60;
  std::optional<cells::CellStatus> status;
  std::optional<std::uint64_t> capacity;
  std::uint64_t limit = 20;  // history
  std::string local_cell;    // MIRVAK_CELL_ID
  bool yes = false;
  // Every valued option given, its first occurrence.
  std::map<std::string, std::string, std::less<>> values;

  std::optional<std::string> value(std::string_view name) const;
};

// The outcome of the checks: run, or end now with this status after
// writing `out` to standard output and `err` to standard error.
struct Parsed {
  std::optional<Invocation> run;
  int status = 0;
  std::string out;
  std::string err;
};

// `args` holds the arguments after the program name.
Parsed parse(std::span<const std::string_view> args, const core::env::Source& env);

// MIRVAK_CELL_SERVING_STALENESS_SECS in milliseconds: the default 6 hours
// when unset or malformed; saturating.
std::uint64_t serving_staleness_ms(const core::env::Source& env);

}  // namespace mirvak::cellops
