// The outbound queue's transport: reads the queued message from the blob
// store and hands it to remote delivery.
//
// lib/mta: outbound delivery over SMTP (resolution, MTA-STS and DANE policy,
// the client). It may include core/, net/, store/ and queue/.
#pragma once

#include <memory>

#include "mta/remote.hpp"
#include "queue/queue.hpp"

namespace mirvak::store {
class BlobStore;
}

namespace mirvak::mta {

class SmtpTransport final : public queue::Transport {
 public:
  SmtpTransport(std::shared_ptr<store::BlobStore> blobs, std::shared_ptr<RemoteDelivery> delivery);

  boost::asio::awaitable<queue::DeliveryOutcome> deliver(const queue::QueueEntry& entry) override;

 private:
  std::shared_ptr<store::BlobStore> blobs_;
  std::shared_ptr<RemoteDelivery> delivery_;
};

}  // namespace mirvak::mta
