// The outbound-queue routes of the admin API (under "/admin/api", behind the
// bearer and authorization layers, which admit only platform-wide grants):
//
//   GET    /mailops/queue/messages                   bounded listing with filters
//   GET    /mailops/queue/messages/{queue_id}        one entry
//   GET    /mailops/queue/status                     the fleet-wide delivery pause
//   PUT    /mailops/queue/status                     {"paused": bool, "reason"?}
//   POST   /mailops/queue/messages/{queue_id}/retry  bring an entry forward
//   DELETE /mailops/queue/messages/{queue_id}        cancel: bounce to the sender
//
// Each write is one store transaction and is logged with the acting caller.
// Retry and cancel never act under a runner's live claim: retry reports it,
// cancel refuses it (409).
#pragma once

#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {
class JsonFields;
}

namespace mirvak::adminapi {

// PUT /mailops/queue/status.
struct SetQueuePause {
  bool paused = false;
  std::optional<std::string> reason;
};
void json_fields(core::JsonFields& f, SetQueuePause& b);

// The optional body of DELETE /mailops/queue/messages/{queue_id}.
struct CancelQueueMessage {
  std::optional<std::string> reason;
};
void json_fields(core::JsonFields& f, CancelQueueMessage& b);

}  // namespace mirvak::adminapi

namespace mirvak::adminapi::ops {

// The longest reason kept, in characters.
inline constexpr std::size_t kReasonChars = 200;

using Handler = boost::asio::awaitable<http::Response>;

// The node's queue, or the 501 "no queue view" problem.
std::expected<std::reference_wrapper<const queue::OutboundQueue>, http::Response> queue_handle(
    const AdminState& state);

// The first `max_chars` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

// A pause or cancel reason as given (none: empty): trimmed of Unicode white
// space, its first kReasonChars characters (trimmed again); refused unless it is UTF-8 text
// without control characters, since a cancel reason goes into the bounce's
// Diagnostic-Code header and both are logged.
std::expected<std::string, std::string_view> operator_reason(const std::optional<std::string>& text);

Handler search_queue(const AdminState& s, http::Request& r);
Handler get_queue_message(const AdminState& s, http::Request& r);
Handler get_queue_pause(const AdminState& s, http::Request& r);
Handler set_queue_pause(const AdminState& s, http::Request& r);
Handler retry_queue_message(const AdminState& s, http::Request& r);
Handler cancel_queue_message(const AdminState& s, http::Request& r);

}  // namespace mirvak::adminapi::ops
