// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "davd/inbound.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "davd/alarms.hpp"
#include "davd/scheduling.hpp"
#include "ical/edit.hpp"

namespace mirvak::davd::inbound {

using boost::asio::awaitable;
using ical::itip::Method;
using store::dav::DavKind;
using store::dav::WriteCondition;

namespace {

constexpr std::string_view kTarget = "mirvak_davd::inbound";

Applied outcome(Applied::Kind kind) {
  Applied a;
  a.kind = kind;
  return a;
}
constexpr std::string_view kInbox = "inbox";

std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

std::string Applied::debug() const {
  switch (kind) {
    case Kind::AttendeeUpdated:
      return "AttendeeUpdated { collection: \"" + collection + "\", uid: \"" + uid + "\" }";
    case Kind::Filed:
      return "Filed { resource: \"" + resource + "\" }";
    case Kind::NoSuchEvent:
      return "NoSuchEvent";
    case Kind::Refused:
      return "Refused";
    case Kind::Ignored:
      return "Ignored";
  }
  return "Ignored";
}

std::string sanitise(std::string_view text) {
  if (text.empty()) return "_";
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 200; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = std::min(utf8_len(c), text.size() - i);
    if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      out += static_cast<char>(c);
    else
      out += '_';
    i += len;
  }
  return out;
}

std::string to_calendar_object(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line after its leading white space (trim cuts both ends; its start is what counts).
    const std::string_view lead = ical::trim(line);
    const std::string_view rest =
        lead.empty() ? std::string_view() : line.substr(static_cast<std::size_t>(lead.data() - line.data()));
    if (rest.size() >= 7 && ical::iequals(rest.substr(0, 7), "METHOD:")) continue;
    if (any) out += "\r\n";
    out += line;
    any = true;
  }
  out += "\r\n";
  return out;
}

bool object_uid_is(std::string_view bytes, std::string_view uid) {
  auto roots = ical::parse_icalendar(core::decode_utf8_lossy(bytes));
  if (!roots || roots->empty()) return false;
  auto got = roots->front().uid();
  return got && *got == uid;
}

awaitable<Applied> Applier::apply(std::string uid, std::string calendar, Method method,
                                  ical::itip::Verdict verdict) const {
  using K = ical::itip::Verdict::Kind;
  switch (verdict.kind) {
    case K::Refuse:
      MIRVAK_INFO(kTarget, "refused an inbound scheduling message", {"account", account_},
                  {"why", verdict.rejection.debug()});
      co_return outcome(Applied::Kind::Refused);
    case K::Reply:
      co_return co_await update_attendee(uid, verdict.sender, verdict.partstat);
    case K::Counter:
      MIRVAK_INFO(kTarget, "filed a counter-proposal for the user to decide", {"account", account_},
                  {"from", verdict.sender}, {"declined", verdict.decline});
      co_return co_await file_in_inbox(uid, calendar, method);
    case K::Cancel: {
      auto filed = co_await file_in_inbox(uid, calendar, method);
      co_await withdraw_invitation(uid);
      co_return filed;
    }
    case K::FromOrganizer: {
      auto filed = co_await file_in_inbox(uid, calendar, method);
      if (method == Method::Request && verdict.verified) co_await materialize_invitation(uid, calendar);
      co_return filed;
    }
  }
  co_return outcome(Applied::Kind::Ignored);
}

awaitable<Applied> Applier::file_in_inbox(const std::string& uid, const std::string& calendar,
                                          Method method) const {
  std::vector<std::string> components;
  components.emplace_back("VEVENT");
  components.emplace_back("VTODO");
  auto opened = co_await store_.dav_create_collection_with(tenant_, account_, DavKind::Calendar, std::string(kInbox),
                                                           "Scheduling Inbox", std::move(components));
  if (!opened) {
    MIRVAK_ERROR(kTarget, "could not open the schedule inbox", {"account", account_},
                 {"error", opened.error().to_string()});
    co_return outcome(Applied::Kind::Ignored);
  }
  const std::string name = sanitise(uid) + "-" + ical::ascii_lower(ical::itip::to_string(method));
  auto put = co_await alarms::put_object(store_, tenant_, account_, DavKind::Calendar, std::string(kInbox), name,
                                         calendar, WriteCondition::none());
  if (!put) {
    MIRVAK_ERROR(kTarget, "could not file a scheduling message", {"account", account_}, {"uid", uid},
                 {"error", put.error().to_string()});
    co_return outcome(Applied::Kind::Ignored);
  }
  MIRVAK_INFO(kTarget, "filed a scheduling message in the inbox", {"account", account_}, {"uid", uid},
              {"method", ical::itip::to_string(method)});
  Applied a = outcome(Applied::Kind::Filed);
  a.resource = name;
  co_return a;
}

awaitable<void> Applier::materialize_invitation(const std::string& uid, const std::string& calendar) const {
  const std::string personal(kDefaultCalendar);
  auto exists = co_await store_.dav_collection_exists(tenant_, account_, DavKind::Calendar, personal);
  if (!exists) {
    MIRVAK_ERROR(kTarget, "could not check the default calendar", {"account", account_},
                 {"error", exists.error().to_string()});
    co_return;
  }
  if (!*exists) {
    auto made = co_await store_.dav_create_collection(tenant_, account_, DavKind::Calendar, personal, "Calendar");
    if (!made) {
      MIRVAK_ERROR(kTarget, "could not open the default calendar for an invitation", {"account", account_},
                   {"error", made.error().to_string()});
      co_return;
    }
  }
  auto put = co_await alarms::put_object(store_, tenant_, account_, DavKind::Calendar, personal, sanitise(uid),
                                         to_calendar_object(calendar), WriteCondition::none());
  if (!put)
    MIRVAK_ERROR(kTarget, "could not reflect an invitation into the calendar", {"account", account_}, {"uid", uid},
                 {"error", put.error().to_string()});
  else
    MIRVAK_INFO(kTarget, "reflected an inbound invitation into the default calendar", {"account", account_},
                {"uid", uid});
}

awaitable<void> Applier::withdraw_invitation(const std::string& uid) const {
  auto gone = co_await alarms::delete_object(store_, tenant_, account_, DavKind::Calendar,
                                             std::string(kDefaultCalendar), sanitise(uid), WriteCondition::none());
  if (!gone)
    MIRVAK_ERROR(kTarget, "could not withdraw a cancelled invitation", {"account", account_}, {"uid", uid},
                 {"error", gone.error().to_string()});
  else if (*gone)
    MIRVAK_INFO(kTarget, "withdrew a cancelled invitation from the calendar", {"account", account_}, {"uid", uid});
}

awaitable<Applied> Applier::update_attendee(const std::string& uid, const std::string& who,
                                            ical::itip::PartStat partstat) const {
  auto calendars = co_await store_.dav_list_collections(tenant_, account_, DavKind::Calendar);
  if (!calendars) co_return outcome(Applied::Kind::NoSuchEvent);
  std::optional<std::pair<std::string, store::dav::DavObject>> hit;
  for (const auto& c : *calendars) {
    if (scheduling::reserved(c.name)) continue;
    auto direct = co_await store_.dav_get_object(tenant_, account_, DavKind::Calendar, c.name, uid);
    if (direct && *direct && object_uid_is((*direct)->data, uid)) {
      hit.emplace(c.name, std::move(**direct));
      break;
    }
    auto listed = co_await store_.dav_list_objects(tenant_, account_, DavKind::Calendar, c.name);
    if (!listed) continue;
    for (const auto& ref : *listed) {
      if (ref.name == uid) continue;
      auto one = co_await store_.dav_get_object(tenant_, account_, DavKind::Calendar, c.name, ref.name);
      if (!one || !*one) continue;
      if (object_uid_is((*one)->data, uid)) {
        hit.emplace(c.name, std::move(**one));
        break;
      }
    }
    if (hit) break;
  }
  if (!hit) {
    MIRVAK_INFO(kTarget, "a reply arrived for an event we do not hold", {"account", account_}, {"uid", uid});
    co_return outcome(Applied::Kind::NoSuchEvent);
  }
  auto edited = ical::edit::set_partstat(core::decode_utf8_lossy(hit->second.data), who, partstat);
  if (!edited) {
    MIRVAK_INFO(kTarget, "a reply named somebody who is not an attendee of this event", {"account", account_},
                {"uid", uid}, {"who", who});
    co_return outcome(Applied::Kind::NoSuchEvent);
  }
  auto put = co_await alarms::put_object(store_, tenant_, account_, DavKind::Calendar, hit->first, hit->second.name,
                                         std::move(*edited), WriteCondition::if_match(hit->second.etag));
  if (!put) {
    MIRVAK_ERROR(kTarget, "could not apply an attendee reply", {"account", account_}, {"uid", uid},
                 {"error", put.error().to_string()});
    co_return outcome(Applied::Kind::Ignored);
  }
  if (put->kind != store::dav::PutOutcome::Kind::Created && put->kind != store::dav::PutOutcome::Kind::Updated) {
    MIRVAK_WARN(kTarget, "the event changed while applying a reply; the reply was dropped", {"account", account_},
                {"uid", uid}, {"who", who});
    co_return outcome(Applied::Kind::Ignored);
  }
  MIRVAK_INFO(kTarget, "applied an attendee reply", {"account", account_}, {"uid", uid}, {"who", who},
              {"partstat", ical::itip::to_string(partstat)}, {"collection", hit->first});
  Applied a = outcome(Applied::Kind::AttendeeUpdated);
  a.collection = hit->first;
  a.uid = uid;
  co_return a;
}

}  // namespace mirvak::davd::inbound
