// The daemon's side of CalDAV scheduling and calendar alarms: the sender
// through which the DAV server mails iTIP messages (the submission
// pipeline, as the writing account), the scheduling sink that delivery and
// submission hand every stored copy to, and the alarm scheduler that mails
// EMAIL alarms to the calendar's owner when they fall due.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/env.hpp"
#include "davd/alarms.hpp"
#include "davd/server.hpp"
#include "msa/producers.hpp"
#include "smtp/sinks.hpp"
#include "store/store.hpp"

namespace mirvak::daemon {

// Whether MIRVAK_DAV mounts the DAV server ("1", "on" or "true").
bool dav_enabled(const core::env::Source& src);

std::shared_ptr<davd::ScheduleSender> make_schedule_sender(std::shared_ptr<smtp::SubmitSink> sink);

// Judges each delivered scheduling message and applies it to the
// recipient's calendars. An organizer's message counts as verified, and a
// REPLY or COUNTER as the attendee's, only when the address it claims is
// one the evidence establishes (a From whose domain passed DMARC, or an
// authenticated local submitter): otherwise the copy is ordinary mail, and
// an unverified invitation is not filed in the schedule inbox either.
class DavSchedulingSink : public smtp::SchedulingSink {
 public:
  explicit DavSchedulingSink(store::Store store) : store_(std::move(store)) {}
  boost::asio::awaitable<void> handle(std::string_view tenant, std::string_view account, std::string_view sender,
                                      std::string_view message, const ical::itip::SenderEvidence& evidence) override;

 private:
  store::Store store_;
};

struct TickStats {
  std::uint64_t sent = 0;
  std::uint64_t stale = 0;
  std::uint64_t not_claimed = 0;
  std::uint64_t errors = 0;
};

struct RenderedReminder {
  std::string subject;
  std::string body;  // LF line ends
};
RenderedReminder render(const davd::alarms::Reminder& reminder);

class AlarmScheduler {
 public:
  AlarmScheduler(store::Store store, std::shared_ptr<msa::RecoveryMailer> sender, std::int64_t catchup,
                 std::uint64_t batch, std::uint64_t interval)
      : store_(std::move(store)), sender_(std::move(sender)), catchup_(catchup), batch_(batch),
        interval_(interval) {}
  boost::asio::awaitable<TickStats> tick(std::int64_t now) const;
  // Runs until the runtime ends: a pass after every max(interval, 5) seconds.
  boost::asio::awaitable<void> run() const;

 private:
  store::Store store_;
  std::shared_ptr<msa::RecoveryMailer> sender_;
  std::int64_t catchup_;
  std::uint64_t batch_;
  std::uint64_t interval_;
};

// The alarm task of start-up: with alarms on and a sender address, spawns
// the scheduler; otherwise logs why reminders are not sent.
void start_alarm_scheduler(const core::env::Source& src, const boost::asio::any_io_executor& ex,
                           const store::Store& st, std::shared_ptr<smtp::SubmitSink> sink);

}  // namespace mirvak::daemon
