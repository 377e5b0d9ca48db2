// Implicit scheduling of calendar writes: after an account stores or
// deletes a calendar object, the server tells the other people of the
// event. An organizer's write sends a REQUEST to the server-scheduled
// attendees whose view of the event changed and a CANCEL to those it
// removed (a deletion a CANCEL to all); an attendee's write sends a REPLY
// with the new participation status, or a COUNTER when the attendee moved
// the event, and an attendee's deletion declines.
// `decide` is pure; the hand-off mails one iMIP message through the
// ScheduleSender and never fails the write.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davd/server.hpp"
#include "ical/content.hpp"
#include "ical/itip.hpp"

namespace mirvak::davd::outbound {

struct ObjectVersion {
  std::string_view text;
  const ical::Component* root = nullptr;
};

struct OutboundMessage {
  std::vector<std::string> recipients;  // lower-case, in ATTENDEE order, never empty
  std::string calendar;
  std::string summary;
  ical::itip::Method method = ical::itip::Method::Request;
};

const ical::Component* schedulable(const ical::Component& root);
bool server_sends(const ical::Property& property);
// None: not an attendee.
std::optional<ical::itip::PartStat> partstat_of(const ical::Component& component, std::string_view address);
std::string time_signature(const ical::Component& component);
std::string summary_of(const ical::Component& component);
std::string with_method(std::string_view text, ical::itip::Method method);
ical::Component with_method_component(const ical::Component& root);

// Whether a recipient address is a mail path the submission listener would
// take in RCPT TO, exactly as written (nothing trimmed or taken apart).
bool deliverable(std::string_view address);

// What an attendee is told of an event: its components and properties
// without alarms, stamps, SEQUENCE, X- properties and the attendees'
// answers, in a canonical order. Equal texts: nothing an attendee sees
// changed.
std::string attendee_view(const ical::Component& root);

// The messages a write sends, at most one per method. An organizer's write
// sends a REQUEST to the attendees whose view changed (all of them when
// the previous version is unknown or anything they see changed, the
// attendee list included; none for an unchanged rewrite) and a CANCEL to
// the attendees it removed; a deletion a CANCEL to
// all. An attendee's write a REPLY or COUNTER; an attendee's deletion a
// DECLINED REPLY (unless already declined).
std::vector<OutboundMessage> decide(std::string_view me, const std::optional<ObjectVersion>& old_version,
                                    const std::optional<ObjectVersion>& new_version);

boost::asio::awaitable<void> send_scheduling(std::optional<OutboundMessage> decision, ScheduleSender& sender,
                                             std::string address);
// After a successful PUT of a calendar object (not in "inbox" or "outbox").
boost::asio::awaitable<void> schedule_for_write(const DavState& state, const Principal& principal,
                                                const std::vector<ical::Component>* new_roots,
                                                const std::optional<store::dav::DavObject>& old_object,
                                                std::optional<std::string_view> new_text);
// After a DELETE that removed an existing calendar object.
boost::asio::awaitable<void> schedule_for_delete(const DavState& state, const Principal& principal,
                                                 const store::dav::DavObject& old_object);

}  // namespace mirvak::davd::outbound
