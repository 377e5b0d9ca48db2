// The inbound iTIP applier: makes a local account's CalDAV data follow a
// judged scheduling message. Organizer messages and counter-proposals are
// filed in the schedule inbox ("inbox"); an invitation whose organizer was
// verified as the sender is reflected into the default calendar
// ("personal"); a verified cancellation withdraws it; an attendee's reply
// updates the organizer's stored event. Every write goes through the
// alarm-aware object operations.
//
// A message changes only what its author owns: the account's event of the
// message's UID (found by UID in any of its calendars, compared exactly) is
// updated or withdrawn only when its ORGANIZER is the message's verified
// organizer and its SEQUENCE is not above the message's; a reply changes
// only an event the account organizes. The account's own events and other
// organizers' events never change. Reflected copies carry no alarm of the
// organizer: the alarms in the account's calendars are the account's own.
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

// At most 200 characters of [A-Za-z0-9_-]; "_" for an empty text. The name
// invitations were once reflected under (an event stored under it is found
// by its UID like any other).
std::string sanitise(std::string_view text);
// The name a new invitation is stored under in the default calendar: 32
// hexadecimal digits of the UID's SHA-256 digest, so that distinct UIDs
// never share a name.
std::string invitation_name(std::string_view uid);
// The name a message is filed under in the schedule inbox: the digest of
// its author (the organizer, or the countering attendee) and UID, "-" and
// the method in lower case, so that two authors' messages never replace
// each other.
std::string inbox_name(std::string_view author, std::string_view uid, ical::itip::Method method);
// The text without its VALARM components (a component nested in one goes
// with it); the other lines unchanged, CR LF line ends.
std::string without_alarms(std::string_view text);
// The reflected text with the alarms of the held copy put back: each
// VALARM of a component directly under a root of `held` is added at the end
// of the component of `reflected` with the same name and RECURRENCE-ID,
// unless the same alarm text is in `message` (the organizer's alarm of an
// earlier copy is not the account's own).
std::string with_own_alarms(std::string_view reflected, std::string_view held, std::string_view message);
// The text without its "METHOD:" lines, CR LF line ends.
std::string to_calendar_object(std::string_view text);
// Whether the bytes can hold that UID at all: its first 16 characters
// appear in them, once folded lines are joined. Most objects of a calendar
// fail this without being parsed.
bool may_hold(std::string_view bytes, std::string_view uid);
// Whether the bytes parse as iCalendar whose first root carries that UID.
bool object_uid_is(std::string_view bytes, std::string_view uid);

class Applier {
 public:
  Applier(store::Store store, std::string tenant, std::string account)
      : store_(std::move(store)), tenant_(std::move(tenant)), account_(std::move(account)) {}

  // `view`: the message's scheduling view (its UID, organizer and
  // SEQUENCE are what the message claims; the verdict says what was
  // verified).
  boost::asio::awaitable<Applied> apply(const ical::itip::Scheduling& view, std::string calendar,
                                        ical::itip::Method method, ical::itip::Verdict verdict) const;

  // An event the account holds: where, and its stored object.
  struct Held {
    std::string collection;
    store::dav::DavObject object;
  };
  // The account's event of exactly that UID in any of its calendars but
  // the schedule inbox and outbox, through the store's lookup by UID (the
  // first holder in collection order); the other objects are not read.
  boost::asio::awaitable<std::optional<Held>> find_by_uid(const std::string& uid) const;

 private:
  boost::asio::awaitable<Applied> file_in_inbox(const std::string& author, const std::string& uid,
                                                const std::string& calendar, ical::itip::Method method) const;
  // Both give false when the write lost a race with another change of the
  // event (logged only when `last`): the caller looks again.
  boost::asio::awaitable<bool> materialize_invitation(const std::string& uid, const std::string& calendar,
                                                      const std::optional<Held>& held, bool last) const;
  boost::asio::awaitable<bool> withdraw_invitation(const std::string& uid, const Held& held, bool last) const;
  boost::asio::awaitable<Applied> update_attendee(const std::string& uid, const std::string& who,
                                                  ical::itip::PartStat partstat) const;

  store::Store store_;
  std::string tenant_;
  std::string account_;
};

}  // namespace mirvak::davd::inbound
