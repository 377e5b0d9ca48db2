// The JMAP submission methods, each one row of the dispatcher's table (all
// bind the call's account):
//
//   Identity/get                   one Identity per address the account owns
//                                  (its own address, then its aliases); the
//                                  state is a digest of those addresses
//   Identity/changes               nothing from the current state, else
//                                  cannotCalculateChanges
//   EmailSubmission/set            sends stored Emails through the submission
//                                  pipeline and records each submission,
//                                  raising the account's "EmailSubmission"
//                                  state
//   EmailSubmission/get            the recorded submissions
//   EmailSubmission/changes        the submissions created after a state
//   EmailSubmission/queryChanges   cannotCalculateChanges (no query offered)
//
// Records keep members only the server reads (names beginning with "_",
// such as the queue id); clients never see them.
#pragma once

#include "jmap/dispatch.hpp"
#include "mime/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap {

inline constexpr std::string_view kSubmissionCapability = "urn:ietf:params:jmap:submission";

// The addresses the account may send as: its address, then its aliases,
// ASCII-lower-cased, without duplicates, each only while its domain is held
// by the account's tenant with its ownership proved (none in an unproved
// domain, or one that moved to another tenant). A failed lookup leaves the
// address alone.
boost::asio::awaitable<std::vector<std::string>> owned_addresses(std::string address,
                                                                 std::optional<admin::ProvisionRegistry> registry);

// "I" and the 16 hex digits of the address's identity hash.
std::string identity_id(std::string_view address);
boost::json::value identity_object(std::string_view address);
// The Identity state: "D" and 16 hex digits of a digest of the owned
// addresses in order; it changes when they do.
std::string identity_state(const std::vector<std::string>& owned);

struct SubmissionEnvelope {
  std::string from;
  std::vector<std::string> rcpts;
};
// The envelope of one creation: from the "envelope" value when given, else
// the recipients of To, Cc and Bcc (lower-cased, first occurrence kept).
SubmissionEnvelope envelope_from(const mime::Message& message, const boost::json::value* envelope);

// Why the envelope cannot be sent: the first address (the sender when
// `check_sender` and it is not empty, then each recipient in order) that is
// not an SMTP mailbox, as "recipient (rcptTo[1]) is not a valid address:
// <reason>" or "sender (mailFrom) is not ...". None
// when every address is one. An empty sender is left to the ownership
// check.
std::optional<std::string> envelope_problem(const SubmissionEnvelope& envelope, bool check_sender);

boost::asio::awaitable<boost::json::value> identity_get(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> identity_changes(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_submission_changes(const CallContext& ctx,
                                                                    boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_submission_query_changes(const CallContext& ctx,
                                                                          boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_submission_set(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_submission_get(const CallContext& ctx, boost::json::value arguments);

}  // namespace mirvak::jmap
