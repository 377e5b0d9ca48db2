// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "davd/freebusy.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dav/multistatus.hpp"
#include "davd/errors.hpp"
#include "davd/handlers_internal.hpp"
#include "davd/scheduling.hpp"
#include "ical/imip.hpp"
#include "ical/itip.hpp"
#include "ical/recur.hpp"
#include "ical/time.hpp"
#include "ical/tz.hpp"

namespace mirvak::davd::freebusy {

using boost::asio::awaitable;
using store::dav::DavKind;

namespace {

constexpr std::string_view kTarget = "mirvak_davd::freebusy";

void clip_into(std::vector<BusyPeriod>& out, std::pair<std::int64_t, std::int64_t> span, std::int64_t start,
               std::int64_t end, FbType type) {
  const std::int64_t s = std::max(span.first, start), e = std::min(span.second, end);
  if (s < e) out.push_back({s, e, type});
}

// Appends the busy periods of one collection; true when the object cap was hit.
awaitable<bool> collection_busy(const store::Store& store, const std::string& tenant, const std::string& account,
                                const std::string& collection, std::int64_t start, std::int64_t end,
                                std::uint64_t& budget, std::size_t& read, std::vector<BusyPeriod>& out) {
  auto listed = co_await store.dav_list_objects(tenant, account, DavKind::Calendar, collection);
  if (!listed) co_return false;
  for (const auto& ref : *listed) {
    if (read >= kObjectCap) co_return true;
    ++read;
    auto one = co_await store.dav_get_object(tenant, account, DavKind::Calendar, collection, ref.name);
    if (!one || !*one) continue;
    auto roots = ical::parse(core::decode_utf8_lossy((*one)->data));
    if (!roots) continue;
    for (const auto& root : *roots) {
      auto periods = object_busy(root, start, end, budget);
      out.insert(out.end(), periods.begin(), periods.end());
    }
  }
  co_return false;
}

}  // namespace

std::optional<FbType> blocks_time(const ical::Component& component) {
  if (auto transp = component.value("TRANSP"); transp && ical::iequals(*transp, "TRANSPARENT")) return std::nullopt;
  if (auto status = component.value("STATUS")) {
    if (ical::iequals(*status, "TENTATIVE")) return FbType::BusyTentative;
    if (ical::iequals(*status, "CANCELLED")) return std::nullopt;
  }
  return FbType::Busy;
}

std::vector<BusyPeriod> object_busy(const ical::Component& root, std::int64_t start, std::int64_t end,
                                    std::uint64_t& budget) {
  std::vector<BusyPeriod> out;
  ical::tz::TzIndex zones(root);
  for (const auto& series : ical::recur::expand_calendar(zones, root, start, end, budget)) {
    if (!series.component) continue;
    if (series.instances) {
      for (const auto& inst : *series.instances) {
        if (!inst.component) continue;
        if (auto type = blocks_time(*inst.component)) clip_into(out, {inst.start, inst.end}, start, end, *type);
      }
      continue;
    }
    // Not expanded: the coarse window of a series, or the single span.
    const ical::Component& c = *series.component;
    auto type = blocks_time(c);
    if (!type) continue;
    const bool recurring = c.get("RRULE") || c.get("RDATE");
    auto span = recurring ? c.time_interval() : ical::tz::utc_interval(zones, c);
    if (span) clip_into(out, *span, start, end, *type);
  }
  return out;
}

std::vector<Period> merge(std::vector<Period> periods) {
  std::sort(periods.begin(), periods.end());
  std::vector<Period> out;
  for (const auto& p : periods) {
    if (out.empty() || p.first > out.back().second)
      out.push_back(p);
    else
      out.back().second = std::max(out.back().second, p.second);
  }
  return out;
}

std::vector<std::pair<FbType, std::vector<Period>>> merge_typed(const std::vector<BusyPeriod>& periods) {
  std::vector<std::pair<FbType, std::vector<Period>>> out;
  for (FbType type : {FbType::Busy, FbType::BusyTentative}) {
    std::vector<Period> of_type;
    for (const auto& p : periods)
      if (p.type == type) of_type.emplace_back(p.start, p.end);
    auto merged = merge(std::move(of_type));
    if (!merged.empty()) out.emplace_back(type, std::move(merged));
  }
  return out;
}

std::string vfreebusy(const std::optional<std::pair<std::string, std::string>>& party, std::int64_t start,
                      std::int64_t end, const std::vector<std::pair<FbType, std::vector<Period>>>& groups) {
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel//Calendar 1.0//EN\r\n";
  if (party) t += "METHOD:REPLY\r\n";
  t += "BEGIN:VFREEBUSY\r\nDTSTAMP:" + ical::itip::now_utc_stamp() + "\r\nDTSTART:" + ical::time::format_utc(start) +
       "\r\nDTEND:" + ical::time::format_utc(end) + "\r\n";
  if (party) t += "ORGANIZER:mailto:" + party->first + "\r\nATTENDEE:mailto:" + party->second + "\r\n";
  for (const auto& [type, periods] : groups) {
    if (periods.empty()) continue;
    t += std::string("FREEBUSY;FBTYPE=") + (type == FbType::Busy ? "BUSY" : "BUSY-TENTATIVE") + ":";
    for (std::size_t i = 0; i < periods.size(); ++i) {
      if (i) t += ",";
      t += ical::time::format_utc(periods[i].first) + "/" + ical::time::format_utc(periods[i].second);
    }
    t += "\r\n";
  }
  t += "END:VFREEBUSY\r\nEND:VCALENDAR\r\n";
  return ical::imip::fold(t);
}

const char* to_string(ParseError e) noexcept {
  switch (e) {
    case ParseError::NotFreeBusy: return "NotFreeBusy";
    case ParseError::NoOrganizer: return "NoOrganizer";
    case ParseError::OrganizerIsNotYou: return "OrganizerIsNotYou";
    case ParseError::NoRecipients: return "NoRecipients";
    case ParseError::BadRange: return "BadRange";
    case ParseError::TooManyRecipients: return "TooManyRecipients";
  }
  return "NotFreeBusy";
}

std::variant<FreeBusyRequest, ParseError> parse_request(const ical::Component& root, std::string_view asker_in) {
  std::string asker = ical::ascii_lower(ical::trim(asker_in));
  auto method = root.value("METHOD");
  if (!method || method->size() != 7 || !ical::iequals(*method, "REQUEST") || root.children.empty())
    return ParseError::NotFreeBusy;
  const ical::Component* comp = nullptr;
  for (const auto& c : root.children)
    if (ical::iequals(c.name, "VFREEBUSY")) {
      comp = &c;
      break;
    }
  if (!comp) return ParseError::NotFreeBusy;
  const ical::Property* org = comp->get("ORGANIZER");
  auto organizer = org ? ical::itip::mailto_address(org->value) : std::nullopt;
  if (!organizer) return ParseError::NoOrganizer;
  if (*organizer != asker) return ParseError::OrganizerIsNotYou;
  FreeBusyRequest r;
  r.organizer = *organizer;
  for (const auto* p : comp->all("ATTENDEE")) {
    auto a = ical::itip::mailto_address(p->value);
    if (!a || std::find(r.recipients.begin(), r.recipients.end(), *a) != r.recipients.end()) continue;
    r.recipients.push_back(*a);
  }
  if (r.recipients.empty()) return ParseError::NoRecipients;
  if (r.recipients.size() > kMaxRecipients) return ParseError::TooManyRecipients;
  auto s = comp->value("DTSTART"), e = comp->value("DTEND");
  auto st = s ? ical::time::parse_time(*s) : std::nullopt;
  auto en = e ? ical::time::parse_time(*e) : std::nullopt;
  if (!st || !en || st->secs >= en->secs || en->secs - st->secs > kMaxRange) return ParseError::BadRange;
  r.start = st->secs;
  r.end = en->secs;
  return r;
}

awaitable<std::vector<RecipientResult>> answer(const store::Store& store, const std::string& tenant,
                                               const FreeBusyRequest& request) {
  std::vector<RecipientResult> out;
  for (const auto& recipient : request.recipients) {
    auto listed = co_await store.dav_list_collections(tenant, recipient, DavKind::Calendar);
    if (!listed || listed->empty()) {
      out.push_back({recipient, std::nullopt, "5.3;No scheduling support for user"});
      continue;
    }
    std::uint64_t budget = kExpansionBudget;
    std::size_t read = 0;
    std::vector<BusyPeriod> periods;
    for (const auto& c : *listed) {
      if (scheduling::reserved(c.name)) continue;
      if (co_await collection_busy(store, tenant, recipient, c.name, request.start, request.end, budget, read,
                                   periods)) {
        MIRVAK_WARN(kTarget, "free/busy scan hit the object cap; the answer is partial", {"recipient", recipient});
        break;
      }
    }
    out.push_back({recipient,
                   vfreebusy(std::pair<std::string, std::string>{request.organizer, recipient}, request.start,
                             request.end, merge_typed(periods)),
                   "2.0;Success"});
  }
  co_return out;
}

std::string schedule_response(const std::vector<RecipientResult>& results) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                  "<C:schedule-response xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n";
  for (const auto& r : results) {
    x += "  <C:response>\n    <C:recipient><D:href>mailto:" + dav::escape(r.recipient) +
         "</D:href></C:recipient>\n    <C:request-status>" + dav::escape(r.request_status) +
         "</C:request-status>\n";
    if (r.calendar_data) x += "    <C:calendar-data>" + dav::escape(*r.calendar_data) + "</C:calendar-data>\n";
    x += "  </C:response>\n";
  }
  x += "</C:schedule-response>\n";
  return x;
}

awaitable<http::Response> free_busy_report(const DavState& state, const Principal& principal,
                                           std::optional<std::string> collection, bool address_books,
                                           std::string start_text, std::string end_text) {
  if (address_books) co_return plain(400, "free-busy-query targets a calendar collection");
  if (collection && scheduling::reserved(*collection))
    co_return plain(403, "a scheduling collection holds no free/busy information");
  auto start = ical::time::parse_time(start_text);
  auto end = ical::time::parse_time(end_text);
  if (!start || !end) co_return plain(400, "unreadable time-range");
  if (start->secs >= end->secs || end->secs - start->secs > kMaxRange)
    co_return plain(403, "time-range out of bounds");
  std::vector<std::string> names;
  if (collection) {
    names.push_back(*collection);
  } else {
    auto listed = co_await state.store.dav_list_collections(principal.tenant, principal.address, DavKind::Calendar);
    if (!listed) co_return storage_error(listed.error());
    for (const auto& c : *listed)
      if (!scheduling::reserved(c.name)) names.push_back(c.name);
  }
  std::uint64_t budget = kExpansionBudget;
  std::size_t read = 0;
  std::vector<BusyPeriod> periods;
  for (const auto& name : names) {
    if (co_await collection_busy(state.store, principal.tenant, principal.address, name, start->secs, end->secs,
                                 budget, read, periods)) {
      MIRVAK_WARN(kTarget, "free-busy-query hit the object cap; the answer is partial", {"collection", name});
      break;
    }
  }
  http::Response r = http::Response::empty(200);
  r.headers.set("Content-Type", "text/calendar; charset=utf-8");
  r.body = vfreebusy(std::nullopt, start->secs, end->secs, merge_typed(periods));
  co_return r;
}

}  // namespace mirvak::davd::freebusy
