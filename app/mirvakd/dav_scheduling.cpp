// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dav_scheduling.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "davd/inbound.hpp"
#include "net/spawn.hpp"
#include "smtp/imip_in.hpp"
#include "startup.hpp"

namespace mirvak::daemon {

namespace asio = boost::asio;
namespace env = core::env;
using asio::awaitable;

// The match is exact and case-sensitive, so "ON" and "yes" leave DAV off, as does an unset
// variable.
bool dav_enabled(const env::Source& src) {
  const std::string dav = env::env_or(src, "MIRVAK_DAV", "off");
  return dav == "1" || dav == "true" || dav == "on";
}

namespace {

constexpr std::string_view kAlarmTarget = "mirvakd::alarms";
constexpr std::string_view kSinkTarget = "mirvakd::scheduling";

// Adapts the submission pipeline's sender to the interface the DAV server calls, so that the
// server deals only with davd::ScheduleSender.
class SubmissionScheduleSender : public davd::ScheduleSender {
 public:
  explicit SubmissionScheduleSender(std::shared_ptr<smtp::SubmitSink> sink) : sender_(std::move(sink)) {}
  awaitable<std::expected<void, std::string>> send(std::string from, std::vector<std::string> recipients,
                                                   std::string message) override {
    // The copy lives in this coroutine's frame for the whole send, so the call does not go back to
    // the member after its first suspension.
    msa::DavScheduleSender sender = sender_;
    co_return co_await sender.send(std::move(from), std::move(recipients), std::move(message));
  }

 private:
  msa::DavScheduleSender sender_;
};

// "Mon, 28 Dec 2026 09:45:00 GMT".
std::string fmt_imf_gmt(std::int64_t secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The divisions truncate toward zero, so secs must not be negative; render clamps its value for
  // this reason. For 1798451100 they give day 20815, which is Monday 28 December 2026, and a rest
  // of 35100 seconds, which prints as 09:45:00.
  const std::int64_t days = secs / 86400;
  const std::int64_t rest = secs % 86400;
  const core::CivilDate d = core::civil_from_days(days);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[core::weekday_from_days(days)], d.day,
                     kMonths[d.month - 1], d.year, rest / 3600, rest % 3600 / 60, rest % 60);
}

}  // namespace

// Callers get only the interface, as the adapter class is private to this source file.
std::shared_ptr<davd::ScheduleSender> make_schedule_sender(std::shared_ptr<smtp::SubmitSink> sink) {
  return std::make_shared<SubmissionScheduleSender>(std::move(sink));
}

awaitable<void> DavSchedulingSink::handle(std::string_view tenant, std::string_view account, std::string_view sender,
                                          std::string_view message, const ical::itip::SenderEvidence& evidence) {
  // The text parameters are views and the evidence is a reference, so the caller must keep all of
  // them alive until this coroutine finishes.
  const std::string account_text(account);
  // The extraction yields either the reason why the mail is not a scheduling message or the parsed
  // one. Mail without a calendar part is the ordinary case and ends here without a log line; other
  // reasons are logged at debug level.
  auto extracted = smtp::imip_in::extract(message);
  if (auto* not_scheduling = std::get_if<smtp::imip_in::NotScheduling>(&extracted)) {
    if (not_scheduling->kind != smtp::imip_in::NotScheduling::Kind::NoCalendarPart)
      MIRVAK_DEBUG(kSinkTarget, "not treated as a scheduling message", {"account", account_text},
                   {"why", not_scheduling->debug()});
    co_return;
  }
  auto& in = std::get<smtp::imip_in::InboundScheduling>(extracted);
  ical::itip::Verdict verdict = ical::itip::evaluate(in.scheduling, sender, account, evidence);
  // An attendee's answer counts only from an address the mail system
  // established, as an organizer's message does: the envelope sender alone
  // proves nothing.
  using K = ical::itip::Verdict::Kind;
  // A refused message does not return early. Its verdict is replaced, and it still goes through
  // the applier and the final log line, so a refusal leaves the same trace as an accepted message.
  if ((verdict.kind == K::Reply || (verdict.kind == K::Counter && !verdict.decline)) &&
      !ical::itip::organizer_is_verified(verdict.sender, evidence)) {
    ical::itip::Verdict refused;
    refused.kind = K::Refuse;
    refused.rejection.kind = ical::itip::Rejection::Kind::ReplyFromNonAttendee;
    refused.rejection.sender = verdict.sender;
    verdict = std::move(refused);
  }
  // An organizer's message nothing verifies is ordinary mail only: not
  // filed in the schedule inbox either, where a client could take it up.
  if (verdict.kind == K::FromOrganizer && !verdict.verified) {
    ical::itip::Verdict refused;
    refused.kind = K::Refuse;
    refused.rejection.kind = ical::itip::Rejection::Kind::OrganizerNotSender;
    // The organizer is optional in the parsed message; a missing one is recorded as an empty
    // claimed address.
    refused.rejection.claimed = in.scheduling.organizer.value_or("");
    refused.rejection.sender = std::string(sender);
    verdict = std::move(refused);
  }
  const std::string uid = in.scheduling.uid;
  davd::inbound::Applier applier(store_, std::string(tenant), account_text);
  // The calendar and the verdict are moved out here, so neither may be used afterwards. Both
  // checks above must come first, because the applier acts on whatever verdict it is given.
  auto applied = co_await applier.apply(in.scheduling, std::move(in.calendar), in.method, std::move(verdict));
  MIRVAK_INFO(kSinkTarget, "inbound scheduling", {"account", account_text},
              {"method", ical::itip::to_string(in.method)}, {"uid", uid}, {"applied", applied.debug()});
}

RenderedReminder render(const davd::alarms::Reminder& reminder) {
  // Subject and body share this title, so an event without a summary still gets a readable
  // subject, "Reminder: (no title)".
  const std::string title = reminder.summary.value_or("(no title)");
  RenderedReminder out;
  out.subject = "Reminder: " + title;
  // An anchor before 1970 is shown as the epoch, because fmt_imf_gmt cannot split a negative time.
  out.body = title + "\n\nStarts: " + fmt_imf_gmt(std::max<std::int64_t>(reminder.anchor, 0)) + "\n";
  if (reminder.location) out.body += "Where: " + *reminder.location + "\n";
  if (reminder.description) out.body += "\n" + *reminder.description + "\n";
  out.body +=
      "\n-- \nThis is a reminder you set yourself on an event in your calendar. Invitations from others bring no "
      "reminders of theirs.\n";
  return out;
}

// Reads up to one batch of due slots and, for each, works out the reminders and the next firing,
// claims the slot, and only then sends. Claiming first means that a failed send loses a reminder
// instead of repeating it. A fault with one slot is logged and the loop goes on to the next.
awaitable<TickStats> AlarmScheduler::tick(std::int64_t now) const {
  TickStats stats;
  auto due = co_await store_.alarm_due(now, std::max<std::uint64_t>(batch_, 1));
  if (!due) {
    MIRVAK_WARN(kAlarmTarget, "alarm: could not read the schedule", {"error", due.error().to_string()});
    co_return stats;
  }
  for (const auto& slot : *due) {
    auto object = co_await store_.dav_get_object(slot.tenant, slot.account, store::dav::DavKind::Calendar,
                                                 slot.collection, slot.object);
    if (!object) {
      MIRVAK_WARN(kAlarmTarget, "alarm: could not read a calendar object", {"error", object.error().to_string()});
      continue;
    }
    // The object is gone, so there is nothing to remind of; the claim is made with no next firing.
    // Its result is ignored because nothing would be sent either way.
    if (!*object) {
      (void)co_await store_.alarm_claim(slot, std::nullopt);
      continue;
    }
    const std::string text = core::decode_utf8_lossy((*object)->data);
    // Searching from the later of now and the due time skips firings missed in between: after a
    // long pause an alarm is re-armed once, not once for each missed occurrence.
    const auto next = davd::alarms::next_firing(text, std::max(now, slot.due));
    std::int64_t late = 0;
    // The difference overflows only when the two times have opposite signs. A positive due time
    // then lies far ahead and gets the lowest lateness; a negative one lies far back and gets the
    // highest.
    if (__builtin_sub_overflow(now, slot.due, &late))
      late = slot.due > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // The window is inclusive: with a catch-up of 3600, a reminder 3600 seconds late is still sent
    // and one 3601 seconds late is not.
    const bool stale = late > catchup_;
    std::vector<davd::alarms::Reminder> reminders;
    if (!stale) reminders = davd::alarms::firings_at(text, slot.due);
    auto claimed = co_await store_.alarm_claim(slot, next);
    if (!claimed) {
      MIRVAK_WARN(kAlarmTarget, "alarm: claim failed", {"error", claimed.error().to_string()});
      continue;
    }
    // A false claim means this pass does not own the firing, so the reminders prepared above are
    // dropped and only counted.
    if (!*claimed) {
      ++stats.not_claimed;
      core::metrics::ALARM_NOT_CLAIMED.inc();
      continue;
    }
    // Staleness is acted on only after the claim, since the claim is what moves the slot on to its
    // next firing.
    if (stale) {
      ++stats.stale;
      core::metrics::ALARM_DROPPED_STALE.inc();
      MIRVAK_INFO(kAlarmTarget, "alarm: past the catch-up window; re-armed but not sent", {"late_by", late});
      continue;
    }
    // One firing sends at most four mails. The slot is already claimed, so the rest are dropped
    // and not taken up by a later pass.
    if (reminders.size() > 4) reminders.resize(4);
    for (const auto& r : reminders) {
      auto mail = render(r);
      auto sent = co_await sender_->send(slot.account, std::move(mail.subject), std::move(mail.body));
      if (sent) {
        ++stats.sent;
        core::metrics::ALARM_SENT.inc();
      } else {
        ++stats.errors;
        core::metrics::ALARM_SEND_ERRORS.inc();
        MIRVAK_WARN(kAlarmTarget, "alarm: claimed but not queued; this reminder will not be sent",
                    {"error", sent.error()});
      }
    }
  }
  co_return stats;
}

awaitable<void> AlarmScheduler::run() const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::uint64_t pause = std::max<std::uint64_t>(interval_, 5);
  for (;;) {
    // The wait is set anew after each pass, so passes never overlap and the time between starts is
    // the pause plus the length of the pass. With as_tuple a timer error is returned instead of
    // thrown, and the loop goes on.
    timer.expires_after(std::chrono::seconds(pause));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const TickStats s = co_await tick(core::now_secs());
    // A pass that merely lost claims is not logged; that count appears only alongside another
    // outcome.
    if (s.sent != 0 || s.stale != 0 || s.errors != 0)
      MIRVAK_INFO(kAlarmTarget, "calendar alarms", {"sent", s.sent}, {"stale", s.stale},
                  {"not_claimed", s.not_claimed}, {"errors", s.errors});
  }
}

void start_alarm_scheduler(const env::Source& src, const asio::any_io_executor& ex, const store::Store& st,
                           std::shared_ptr<smtp::SubmitSink> sink) {
  if (!st.alarms()) return;
  const std::string from = env::env_or(src, "MIRVAK_RECOVERY_FROM", "");
  if (from.empty()) {
    MIRVAK_ERROR(kTarget,
                 "MIRVAK_ALARMS is on but there is no sender (set MIRVAK_RECOVERY_FROM); calendar reminders will NOT "
                 "be sent");
    return;
  }
  // A value that does not parse falls back to the same default as an unset one, so a typing error
  // does not stop the scheduler.
  const auto interval = parse_u64(env::env_or(src, "MIRVAK_ALARM_INTERVAL_SECS", "30")).value_or(30);
  const auto catchup = parse_i64(env::env_or(src, "MIRVAK_ALARM_CATCHUP_SECS", "3600")).value_or(3600);
  const auto batch = parse_u64(env::env_or(src, "MIRVAK_ALARM_BATCH", "256")).value_or(256);
  MIRVAK_INFO(kTarget, "calendar alarms on; EMAIL alarms are sent to the calendar's owner", {"interval", interval},
              {"catchup", catchup}, {"batch", batch});
  // The scheduler is handed to the spawned coroutine as a parameter, which the coroutine frame
  // keeps. A lambda capture would die with the temporary lambda while the loop was still running.
  auto scheduler = std::make_shared<const AlarmScheduler>(
      st, std::make_shared<msa::RecoveryMailer>(from, std::move(sink)), catchup, batch, interval);
  // On a strand of its own: the reminders go out through submission, whose
  // malware scan races the scanner's answer against a timer with an || and
  // whose store writes wait on two reads with an &&. Asio cancels the loser
  // of such a race from the thread the winner finished on, unsafe while
  // the loser is woken on another of the runtime's threads.
  net::spawn(
      asio::make_strand(ex),
      [](std::shared_ptr<const AlarmScheduler> s) -> awaitable<void> { co_await s->run(); }(std::move(scheduler)),
      "calendar alarms");
}

}  // namespace mirvak::daemon
