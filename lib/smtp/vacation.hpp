// Vacation replies: whether a Sieve vacation request may be answered (no
// reply to bounces, automatons, lists, mail not addressed to the mailbox,
// mail from the mailbox itself, or a sender already answered within the
// interval), the reply message, and its hand-off to the outbound sink with
// the null reverse-path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sieve/script.hpp"
#include "smtp/server.hpp"
#include "smtp/sinks.hpp"

namespace mirvak::store {
class Store;
}
namespace mirvak::admin {
class ProvisionRegistry;
}

namespace mirvak::smtp {

// The value of the first header field `name` (ASCII case ignored) of the
// message's header block, unfolded with single spaces and trimmed; read as
// UTF-8 with invalid sequences replaced.
std::optional<std::string> vacation_header(std::string_view message, std::string_view name);

// Why an envelope sender is one no automatic reply may go to (a mailer
// daemon, a list's owner or request address, a list server), or nothing.
std::optional<std::string_view> automated_sender(std::string_view sender);

// The reply's subject: "Automatic reply" without a usable received subject,
// the received subject when it starts with "re:", else "Auto: " and it.
std::string vacation_subject(const std::optional<std::string>& requested, std::string_view message);

// The reply message (CR LF line ends; no Message-ID of its own).
std::string build_vacation_reply(std::string_view from, std::string_view to, std::string_view subject,
                                 std::string_view reason, std::string_view message, std::int64_t now);

// Answers one recipient's vacation request when it may; every outcome is
// only logged. `sink` is the redirect sink (null: none); `now` the clock in
// Unix seconds. The reply goes out from the mailbox address, or from the
// script's ":from" when that is the account's own primary address or one of
// its aliases as `directory` records them (null: only the mailbox address
// itself counts). The script's ":addresses" never make an address owned.
boost::asio::awaitable<void> maybe_vacation_reply(const store::Store& store, const admin::ProvisionRegistry* directory,
                                                  SubmitSink* sink, const Recipient& rcpt,
                                                  const sieve::Vacation& vacation, std::string_view message,
                                                  std::string_view sender,
                                                  const std::function<std::int64_t()>& now = {});

}  // namespace mirvak::smtp
