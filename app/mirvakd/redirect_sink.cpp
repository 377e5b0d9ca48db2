// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "redirect_sink.hpp"

#include <map>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "store/values.hpp"

namespace mirvak::daemon {

using boost::asio::awaitable;
using Result = std::expected<std::string, std::string>;

namespace {

// Folds only A to Z, whatever the locale, so "Example.ORG" becomes "example.org" and the bytes of
// UTF-8 text pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The views are copied into strings that enqueue owns, because its coroutine suspends on the blob
// store and the queue. With no next hop given, enqueue splits the recipients by domain.
awaitable<Result> QueueRedirectSink::submit(std::string_view, std::string_view sender,
                                           const std::vector<std::string>& rcpts, std::string_view message) {
  co_return co_await enqueue(std::nullopt, std::string(sender), rcpts, std::string(message));
}

awaitable<Result> QueueRedirectSink::submit_via(std::string_view next_hop, std::string_view, std::string_view sender,
                                               const std::vector<std::string>& rcpts, std::string_view message) {
  co_return co_await enqueue(std::string(next_hop), std::string(sender), rcpts, std::string(message));
}

awaitable<Result> QueueRedirectSink::enqueue(std::optional<std::string> next_hop, std::string sender,
                                            std::vector<std::string> rcpts, std::string message) {
  // Recipients by the domain their mail exchanger is looked up for.
  std::map<std::string, std::vector<std::string>> by_domain;
  for (auto& r : rcpts) {
    const std::size_t at = r.rfind('@');
    // rfind takes the last '@', so a quoted local part may hold one too. A recipient with no '@',
    // nothing after it, or a NUL byte fails the whole call here, before the body is stored or any
    // entry queued.
    if (at == std::string::npos || at + 1 == r.size() || r.find('\0') != std::string::npos)
      co_return std::unexpected("not a deliverable address: " + r);
    // An explicit next hop gives every recipient the same empty key, hence one entry. Otherwise
    // recipients at X.example, x.example and y.example form two groups, the first holding two of
    // them.
    std::string domain = next_hop ? std::string() : lower_ascii(r.substr(at + 1));
    by_domain[std::move(domain)].push_back(std::move(r));
  }
  if (by_domain.empty()) co_return std::unexpected(std::string("no recipients"));
  // Taken before the body is moved into the blob store on the next line.
  const std::uint64_t size = message.size();
  auto stored = co_await blobs_->put(std::move(message));
  if (!stored) co_return std::unexpected("message body not stored: " + stored.error().to_string());
  std::string first;
  for (auto& [domain, list] : by_domain) {
    queue::QueueEntry e;
    e.id = core::hex_encode(core::random_bytes(16));
    e.message_id = "acc-" + e.id;
    e.sender = sender;
    e.next_hop_domain = next_hop ? *next_hop : domain;
    e.next_hop = next_hop;
    e.recipients = std::move(list);
    // The body is stored once, and the entry of each domain refers to that same blob.
    e.blob = *stored;
    e.size = size;
    auto queued = co_await queue_.enqueue(e, store::now_secs());
    if (!queued) co_return std::unexpected("outbound queue: " + queued.error().to_string());
    // The map iterates in key order, so the id returned belongs to the domain that sorts first,
    // not to the first recipient given.
    if (first.empty()) first = e.id;
    MIRVAK_INFO("mirvakd::redirect", "queued a copy sent on", {"queue_id", e.id},
                {"next_hop", e.next_hop_domain}, {"rcpts", e.recipients.size()});
  }
  co_return first;
}

}  // namespace mirvak::daemon
