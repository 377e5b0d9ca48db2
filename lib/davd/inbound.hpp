// The inbound iTIP applier: makes a local account's CalDAV data follow a
// judged scheduling message. Organizer messages and counter-proposals are
// filed in the schedule inbox ("inbox"); an invitation whose organizer was
// verified as the sender is reflected into the default calendar
// ("personal"); a verified cancellation withdraws it; an attendee's reply
// updates the organizer's stored event. Every write goes through the
// alarm-aware object operations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "ical/itip.hpp"
#include "store/store.hpp"

namespace mirvak::davd::inbound {

struct Applied {
  enum class Kind { AttendeeUpdated, Filed, NoSuchEvent, Refused, Ignored };
  Kind kind = Kind::Ignored;
  std::string collection;  // AttendeeUpdated
  std::string uid;         // AttendeeUpdated
  std::string resource;    // Filed
  // AttendeeUpdated { collection: "work", uid: "x" }, Filed { resource: "x-request" }, NoSuchEvent, ...
  std::string debug() const;
};

// At most 200 characters of [A-Za-z0-9_-]; "_" for an empty text.
std::string sanitise(std::string_view text);
// The text without its "METHOD:" lines, CR LF line ends.
std::string to_calendar_object(std::string_view text);
// Whether the bytes parse as iCalendar whose first root carries that UID.
bool object_uid_is(std::string_view bytes, std::string_view uid);

class Applier {
 public:
  Applier(store::Store store, std::string tenant, std::string account)
      : store_(std::move(store)), tenant_(std::move(tenant)), account_(std::move(account)) {}

  boost::asio::awaitable<Applied> apply(std::string uid, std::string calendar, ical::itip::Method method,
                                        ical::itip::Verdict verdict) const;

 private:
  boost::asio::awaitable<Applied> file_in_inbox(const std::string& uid, const std::string& calendar,
                                                ical::itip::Method method) const;
  boost::asio::awaitable<void> materialize_invitation(const std::string& uid, const std::string& calendar) const;
  boost::asio::awaitable<void> withdraw_invitation(const std::string& uid) const;
  boost::asio::awaitable<Applied> update_attendee(const std::string& uid, const std::string& who,
                                                  ical::itip::PartStat partstat) const;

  store::Store store_;
  std::string tenant_;
  std::string account_;
};

}  // namespace mirvak::davd::inbound
