// The outbound hand-off of the copies inbound delivery sends on: vacation
// replies, Sieve redirects, group forwards and coexistence copies. Each
// message is stored as a body and queued in the outbound queue, one entry
// per recipient domain (or one entry for an explicit next hop), with the
// envelope sender as given (empty: the null reverse-path). No signing and no
// submission caps: these copies are not mail our users submitted. The queue
// runner delivers them like every other queued message.
#pragma once

#include <memory>

#include "queue/queue.hpp"
#include "smtp/sinks.hpp"
#include "store/blob.hpp"

namespace mirvak::daemon {

class QueueRedirectSink : public smtp::SubmitSink {
 public:
  QueueRedirectSink(queue::OutboundQueue queue, std::shared_ptr<store::BlobStore> blobs)
      : queue_(std::move(queue)), blobs_(std::move(blobs)) {}

  // ---- smtp::SubmitSink
  boost::asio::awaitable<std::expected<std::string, std::string>> submit(
      std::string_view account, std::string_view sender, const std::vector<std::string>& rcpts,
      std::string_view message) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_via(
      std::string_view next_hop, std::string_view account, std::string_view sender,
      const std::vector<std::string>& rcpts, std::string_view message) override;

 private:
  boost::asio::awaitable<std::expected<std::string, std::string>> enqueue(
      std::optional<std::string> next_hop, std::string sender, std::vector<std::string> rcpts,
      std::string message);

  queue::OutboundQueue queue_;
  std::shared_ptr<store::BlobStore> blobs_;
};

}  // namespace mirvak::daemon
