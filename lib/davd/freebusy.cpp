// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "davd/freebusy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/cores.hpp"
#include "core/log.hpp"
#include "core/wait_all.hpp"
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
#include "net/blocking.hpp"
#include "store/dav/batch.hpp"
#include "store/store.hpp"

namespace mirvak::davd::freebusy {

namespace asio = boost::asio;
using boost::asio::awaitable;
using store::dav::DavKind;

namespace {

// The threads that parse and expand the objects read, so that a scan of
// thousands of objects holds no runtime thread, and the recipients of one
// request are worked out side by side. Shared by every request on the
// runtime, and ended with it.
net::BlockingPool& workers(const asio::any_io_executor& ex) {
  return net::named_pool(ex, "dav free/busy", std::clamp<std::size_t>(core::usable_cores(), 2, 8));
}

constexpr std::string_view kTarget = "mirvak_davd::freebusy";

void clip_into(std::vector<BusyPeriod>& out, std::pair<std::int64_t, std::int64_t> span, std::int64_t start,
               std::int64_t end, FbType type) {
  const std::int64_t s = std::max(span.first, start), e = std::min(span.second, end);
  if (s < e) out.push_back({s, e, type});
}

void add_object_busy(std::string_view data, std::int64_t start, std::int64_t end, std::uint64_t& budget,
                     std::vector<BusyPeriod>& out) {
  if (!may_be_busy(data, start, end)) return;
  // Text read with replacement characters where it is not UTF-8; most is,
  // and is parsed where it lies.
  std::string spare;
  if (!core::is_valid_utf8(data)) {
    spare = core::decode_utf8_lossy(data);
    data = spare;
  }
  auto roots = ical::parse(data);
  if (!roots) return;
  for (const auto& root : *roots) {
    auto periods = object_busy(root, start, end, budget);
    out.insert(out.end(), periods.begin(), periods.end());
  }
}

// The rest of a collection after `after`, listed and read one object at a
// time: the way on when a batch cannot be read, so that one unreadable
// object costs only itself.
awaitable<bool> busy_one_by_one(const store::Store& store, const std::string& tenant, const std::string& account,
                                const std::string& collection, const std::optional<std::string>& after,
                                std::int64_t start, std::int64_t end, std::uint64_t& budget, std::size_t& read,
                                std::vector<BusyPeriod>& out) {
  auto listed = co_await store.dav_list_objects(tenant, account, DavKind::Calendar, collection);
  if (!listed) co_return false;
  for (const auto& ref : *listed) {
    if (after && ref.name <= *after) continue;
    if (read >= kObjectCap) co_return true;
    ++read;
    auto one = co_await store.dav_get_object(tenant, account, DavKind::Calendar, collection, ref.name);
    if (one && *one) add_object_busy((*one)->data, start, end, budget, out);
  }
  co_return false;
}

// Appends the busy periods of one collection; true when the object cap was
// hit. The objects are the time index's candidates for the window (a day
// beyond it on each side: free/busy reads floating times as UTC, as the
// index does), read kReadBatch at a time in name order, the next page while
// the one before is worked out.
awaitable<bool> collection_busy(const store::Store& store, const std::string& tenant, const std::string& account,
                                const std::string& collection, std::int64_t start, std::int64_t end,
                                std::uint64_t& budget, std::size_t& read, std::vector<BusyPeriod>& out) {
  using Page = std::expected<std::vector<std::optional<store::dav::DavObject>>, store::StoreError>;
  constexpr std::int64_t kMargin = 86400;
  auto found = co_await store.dav_query_candidates(tenant, account, DavKind::Calendar, collection,
                                                   ical::time::sat_add(start, -kMargin),
                                                   ical::time::sat_add(end, kMargin));
  if (!found) co_return co_await busy_one_by_one(store, tenant, account, collection, std::nullopt, start, end, budget,
                                                 read, out);
  std::vector<std::string> names;
  names.reserve(found->size());
  for (auto& t : *found) names.push_back(std::move(t.name));
  const bool capped = read + names.size() > kObjectCap;
  if (capped) names.resize(read < kObjectCap ? kObjectCap - read : 0);
  std::size_t from = 0, last_begin = 0;
  auto read_next = [&]() -> awaitable<Page> {
    last_begin = from;
    const std::size_t to = std::min(names.size(), from + kReadBatch);
    std::vector<std::string> page(names.begin() + static_cast<std::ptrdiff_t>(from),
                                  names.begin() + static_cast<std::ptrdiff_t>(to));
    from = to;
    co_return co_await store::dav::get_objects(store, tenant, account, DavKind::Calendar, collection,
                                               std::move(page));
  };
  if (names.empty()) {
    if (capped) read = kObjectCap;
    co_return capped;
  }
  Page page = co_await read_next();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (!page) {
      // A page that cannot be read: the rest of the collection one object
      // at a time, so that one unreadable object costs only itself.
      for (std::size_t i = last_begin; i < names.size(); ++i) {
        if (read >= kObjectCap) co_return true;
        ++read;
        auto one = co_await store.dav_get_object(tenant, account, DavKind::Calendar, collection, names[i]);
        if (one && *one) add_object_busy((*one)->data, start, end, budget, out);
      }
      co_return capped;
    }
    read += page->size();
    if (from >= names.size()) {
      co_await net::run_blocking(workers(ex), [&, &objects = *page] {
        for (const auto& object : objects)
          if (object) add_object_busy(object->data, start, end, budget, out);
      });
      co_return capped;
    }
    // The next page is read while this one is worked on (a read's error
    // first).
    std::optional<Page> next;
    std::vector<awaitable<void>> both;
    both.push_back(core::result_into(next, read_next()));
    both.push_back(net::run_blocking(workers(ex), [&, &objects = *page] {
      for (const auto& object : objects)
        if (object) add_object_busy(object->data, start, end, budget, out);
    }));
    co_await core::wait_all(std::move(both));
    page = std::move(*next);
  }
}

// ---- The line reader of may_be_busy ----------------------------------------

// The logical lines of a text as the calendar parser reads them: CR LF, LF
// or CR end a physical line; one starting with a space or a tab continues
// the one before.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) { have_ = physical(next_); }
  bool next(std::string_view& out) {
    if (!have_) return false;
    const std::string_view first = next_;
    have_ = physical(next_);
    if (!have_ || !continues(next_)) {
      out = first;
      return true;
    }
    buffer_.assign(first);
    while (have_ && continues(next_)) {
      buffer_.append(next_.substr(1));
      have_ = physical(next_);
    }
    out = buffer_;
    return true;
  }

 private:
  static bool continues(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }
  bool physical(std::string_view& out) {
    if (pos_ >= text_.size()) return false;
    const char* from = text_.data() + pos_;
    const std::size_t left = text_.size() - pos_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', left));
    const std::size_t upto = lf ? static_cast<std::size_t>(lf - from) : left;
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', upto));
    const std::size_t len = cr ? static_cast<std::size_t>(cr - from) : upto;
    out = std::string_view(from, len);
    // CR LF, a lone CR or a lone LF.
    pos_ += len + (cr && cr + 1 == lf ? 2 : 1);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view next_;
  bool have_ = false;
  std::string buffer_;
};

// What one VEVENT says of its time, first property of each name (copies:
// an unfolded line lives only until the next one).
struct EventTimes {
  std::optional<std::string> dtstart, dtend, duration, rrule;
  bool second_rrule = false, rdate = false, recurrence_id = false;
};

// Two days: more than any zone's offset between a written time and UTC.
constexpr std::int64_t kZoneSlack = 2 * 86400;

// The latest start of a series' occurrences (written time), or none when
// the rule is not bounded plainly.
std::optional<std::int64_t> last_start(std::string_view rule_text, std::int64_t first) {
  auto rule = ical::recur::RRule::parse(rule_text);
  if (!rule) return std::nullopt;
  if (rule->until) return rule->until->secs + (rule->until->is_date() ? 86400 : 0);
  if (!rule->count) return std::nullopt;
  if (!rule->by_month.empty() || !rule->by_month_day.empty() || !rule->by_set_pos.empty()) return std::nullopt;
  for (const auto& d : rule->by_day)
    if (d.ordinal) return std::nullopt;
  const std::int64_t count = *rule->count, interval = rule->interval;
  // Times of day before DTSTART's leave the first day without one.
  const bool times = !rule->by_hour.empty() || !rule->by_minute.empty() || !rule->by_second.empty();
  if (rule->freq == ical::recur::Freq::Daily && rule->by_day.empty())
    return first + (times ? count : count - 1) * interval * 86400;
  // Every interval's week from the first holds at least one occurrence.
  if (rule->freq == ical::recur::Freq::Weekly) return first + (count + 1) * interval * 7 * 86400;
  return std::nullopt;
}

bool event_may_be_busy(const EventTimes& ev, std::int64_t start, std::int64_t end) {
  if (!ev.dtstart || ev.rdate || ev.second_rrule) return true;
  const auto s = ical::time::parse_time(*ev.dtstart);
  if (!s) return true;
  std::int64_t e = s->secs + (s->is_date() ? 86400 : 0);
  if (ev.dtend) {
    const auto t = ical::time::parse_time(*ev.dtend);
    if (!t) return true;
    e = std::max(e, t->secs + (t->is_date() ? 86400 : 0));
  }
  if (ev.duration) {
    const auto d = ical::time::parse_duration(*ev.duration);
    if (!d) return true;
    e = std::max(e, s->secs + *d);
  }
  if (ev.recurrence_id && !ev.dtend && !ev.duration) return true;
  // No occurrence starts before the first.
  if (s->secs - kZoneSlack >= end) return false;
  std::int64_t last = s->secs;
  if (ev.rrule) {
    const auto bound = last_start(*ev.rrule, s->secs);
    if (!bound) return true;
    last = std::max(last, *bound);
  }
  return s->secs - kZoneSlack < end && last + (e - s->secs) + kZoneSlack > start;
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

bool may_be_busy(std::string_view text, std::int64_t start, std::int64_t end) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Lines lines(text);
  std::string_view line;
  int depth = 0;
  std::optional<EventTimes> event;  // a VEVENT directly under a root
  while (lines.next(line)) {
    // The name and value as the parser splits them: the first colon outside
    // double quotes, the first semicolon before it, a group before a dot.
    // Most lines are of no interest: their name alone is looked at.
    std::size_t i = 0;
    while (i < line.size() && line[i] != ':' && line[i] != ';' && line[i] != '"') ++i;
    if (i == line.size()) continue;
    std::size_t colon = std::string_view::npos, semi = std::string_view::npos;
    if (line[i] == ':') colon = i;
    else if (line[i] == ';') semi = i;
    std::string_view name = line.substr(0, i);
    if (line[i] != '"') {
      if (const auto dot = name.find('.'); dot != std::string_view::npos && dot != 0) name = name.substr(dot + 1);
      name = ical::trim(name);
      if (name.empty()) continue;
      const char c = static_cast<char>(name[0] & ~0x20);
      if (c != 'B' && c != 'E' && c != 'D' && c != 'R') continue;
    }
    if (colon == std::string_view::npos) {
      // A quote in the name part, or parameters: the exact split.
      bool quoted = false;
      semi = std::string_view::npos;
      for (std::size_t k = 0; k < line.size(); ++k) {
        const char ch = line[k];
        if (ch == '"') {
          quoted = !quoted;
        } else if (!quoted) {
          if (ch == ':') {
            colon = k;
            break;
          }
          if (ch == ';' && semi == std::string_view::npos) semi = k;
        }
      }
      if (colon == std::string_view::npos) continue;
      name = line.substr(0, semi == std::string_view::npos ? colon : semi);
      if (const auto dot = name.find('.'); dot != std::string_view::npos && dot != 0) name = name.substr(dot + 1);
      name = ical::trim(name);
    }
    const std::string_view value = line.substr(colon + 1);
    if (ical::iequals(name, "BEGIN")) {
      if (++depth == 2 && ical::iequals(ical::trim(value), "VEVENT")) event.emplace();
      continue;
    }
    if (ical::iequals(name, "END")) {
      if (depth == 2 && event) {
        if (event_may_be_busy(*event, start, end)) return true;
        event.reset();
      }
      if (--depth < 0) return true;
      continue;
    }
    if (!event || depth != 2) continue;
    auto first = [&](std::optional<std::string>& slot) {
      if (!slot) slot = std::string(value);
    };
    if (ical::iequals(name, "DTSTART")) first(event->dtstart);
    else if (ical::iequals(name, "DTEND")) first(event->dtend);
    else if (ical::iequals(name, "DURATION")) first(event->duration);
    else if (ical::iequals(name, "RRULE")) {
      if (event->rrule) event->second_rrule = true;
      first(event->rrule);
    } else if (ical::iequals(name, "RDATE")) event->rdate = true;
    else if (ical::iequals(name, "RECURRENCE-ID")) event->recurrence_id = true;
  }
  // An unclosed text does not parse; whatever is left is read the long way.
  return depth != 0;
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
    // Not expanded (a rule beyond the work budget, or one that cannot be
    // read): the one occurrence known for certain, its first; never the
    // series' whole reach.
    const ical::Component& c = *series.component;
    auto type = blocks_time(c);
    if (!type) continue;
    if (c.get("RRULE") || c.get("RDATE"))
      MIRVAK_DEBUG(kTarget, "a series not expanded counts its first occurrence only",
                   {"error", std::string(ical::recur::to_string(series.instances.error()))});
    auto span = ical::tz::utc_interval(zones, c);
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
  if (!s || !e) return ParseError::BadRange;
  const auto st = ical::time::parse_time(*s);
  const auto en = ical::time::parse_time(*e);
  if (!st || !en) return ParseError::BadRange;
  const std::int64_t start = st->secs, end = en->secs;
  if (start >= end || end - start > kMaxRange) return ParseError::BadRange;
  r.start = start;
  r.end = end;
  return r;
}

namespace {

awaitable<void> answer_one(const store::Store& store, const std::string& tenant, const FreeBusyRequest& request,
                           const std::string& recipient, RecipientResult& result) {
  auto listed = co_await store.dav_list_collections(tenant, recipient, DavKind::Calendar);
  if (!listed || listed->empty()) {
    result = {recipient, std::nullopt, "5.3;No scheduling support for user"};
    co_return;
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
  result = {recipient,
            vfreebusy(std::pair<std::string, std::string>{request.organizer, recipient}, request.start, request.end,
                      merge_typed(periods)),
            "2.0;Success"};
}

}  // namespace

// The recipients are worked out side by side (kParallelRecipients at a
// time), each with its own object cap and budget; the answers keep the
// request's order.
awaitable<std::vector<RecipientResult>> answer(const store::Store& store, const std::string& tenant,
                                               const FreeBusyRequest& request) {
  std::vector<RecipientResult> out(request.recipients.size());
  if (out.empty()) co_return out;
  std::atomic<std::size_t> next{0};
  auto worker = [&]() -> awaitable<void> {
    for (std::size_t i = next++; i < out.size(); i = next++)
      co_await answer_one(store, tenant, request, request.recipients[i], out[i]);
  };
  std::vector<awaitable<void>> tasks;
  for (std::size_t w = 0; w < std::min(out.size(), kParallelRecipients); ++w) tasks.push_back(worker());
  co_await core::wait_all(std::move(tasks));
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
