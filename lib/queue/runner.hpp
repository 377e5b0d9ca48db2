// QueueRunner: the daemon's loop over the outbound queue.
//
// Claims due entries into a fixed number of delivery slots and runs each
// delivery as its own task, so a slow remote server holds one slot and never
// the queue: as soon as a slot frees the loop claims again. Every running
// delivery's lease is renewed, so no other runner reaps and delivers the
// same entry meanwhile. Each loop turn also returns expired leases to the
// schedule (those of runners that died), honours the pause record and runs
// the notification pass. With nothing to do it waits 2 seconds, or less when
// a slot frees.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "queue/queue.hpp"
#include "store/store.hpp"

namespace mirvak::queue {

struct RunnerOptions {
  // The lease owner of every claim; runner_name(helo) in the daemon.
  std::string worker;
  // Entries claimed and notifications handled per turn at most.
  std::size_t batch = 16;
  // Deliveries running at once.
  std::size_t concurrency = 16;
  // The wait of a turn that found nothing to do.
  std::chrono::milliseconds idle{2000};
  // Clock and lease renewal of the deliveries.
  PassOptions pass;
};

class QueueRunner {
 public:
  QueueRunner(OutboundQueue queue, store::Store store, std::shared_ptr<Transport> transport,
              RunnerOptions options);
  ~QueueRunner();
  QueueRunner(const QueueRunner&) = delete;
  QueueRunner& operator=(const QueueRunner&) = delete;

  // Runs until stop(). Deliveries still running then finish on their own;
  // their leases keep the entries safe either way.
  boost::asio::awaitable<void> run();
  // Ends run() at its next step; thread-safe.
  void stop();
  // Deliveries running now.
  std::size_t active() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace mirvak::queue
