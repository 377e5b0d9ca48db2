// The account holder's simple mail rules: an automatic vacation reply and
// forwarding to up to five addresses, with or without a copy kept.
//
//   GET /account/rules   the rules the live Sieve script stands for
//   PUT /account/rules   turns the rules into a script and stores it live
//
// The rules have no record of their own: a PUT writes a Sieve script that
// starts with kRulesHeader as the account's live script (the text delivery
// evaluates), and a GET evaluates the live script against a fixed probe
// message to read the rules back. A live script without the header line (one
// made live over ManageSieve or by an administrator) or one that no longer
// parses is reported as custom, and a PUT replaces it only with
// "replaceCustom": true. Refusals are {"error":..,"description":..}.
#pragma once

#include "auth/verify.hpp"
#include "core/json.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::adminapi::autoreply {

// The first line of every script the form writes (UTF-8, U+2014 EM DASH).
inline constexpr std::string_view kRulesHeader =
    "# Quorvel simple rules \xE2\x80\x94 edit in webmail Settings, or replace with your own script.";

// The message a live script is evaluated against when it is read back.
inline constexpr std::string_view kProbeSender = "probe-sender@example.invalid";
inline constexpr std::string_view kProbeMessage =
    "From: probe-sender@example.invalid\r\n"
    "To: probe-recipient@example.invalid\r\n"
    "Subject: probe\r\n"
    "\r\n"
    "x\r\n";

struct Rules {
  bool vacation_enabled = false;
  std::string vacation_message;
  std::string vacation_subject;
  std::uint32_t vacation_days = 0;
  std::vector<std::string> forward_to;
  bool forward_keep_copy = true;
  bool custom = false;       // output only
  std::string script;        // output only
  bool replace_custom = false;  // input only

  // The text of the first violation, or none when the rules are acceptable.
  std::optional<std::string> validate() const;
  // The script text for the rules; empty when they ask for nothing.
  std::string to_sieve() const;
  // The rules a live script text stands for; never fails.
  static Rules from_sieve(std::string_view text);
  // The eight output members, in order (replaceCustom never written).
  std::string to_json() const;
};

void json_fields(core::JsonFields& f, Rules& r);

struct AccountState {
  auth::Credentials credentials;
};

http::Router router(AccountState state);

}  // namespace mirvak::adminapi::autoreply
