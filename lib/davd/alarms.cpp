// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "davd/alarms.hpp"

#include <limits>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "davd/scheduling.hpp"
#include "ical/alarm.hpp"
#include "ical/tz.hpp"

namespace mirvak::davd::alarms {

using boost::asio::awaitable;
using store::dav::DavKind;

namespace {

constexpr std::string_view kTarget = "mirvak_davd::alarms";

// The test is written as a subtraction because a + b could itself overflow, which is undefined for
// signed integers. Only a positive b can pass the top, and the callers here add 1 or kLookAhead.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

bool valid_utf8(std::string_view s) { return core::is_valid_utf8(s); }

// Looks at the alarms as written, whether or not they ever fire. next_firing needs this to tell an
// object with nothing due in the window from one with no EMAIL alarm at all.
bool has_email_alarm(const ical::Component& root) {
  for (const auto& c : root.children) {
    std::size_t seen = 0;
    for (const auto& sub : c.children) {
      if (!ical::iequals(sub.name, "VALARM")) continue;
      // Only VALARMs are counted, and the count starts again for each component. At most
      // kAlarmsPerComponent of them are examined.
      if (seen++ >= ical::alarm::kAlarmsPerComponent) break;
      if (ical::alarm::parse_action(sub.value("ACTION")) == ical::alarm::Action::Email) return true;
    }
  }
  return false;
}

}  // namespace

bool indexable(DavKind kind, std::string_view collection) {
  return kind == DavKind::Calendar && !scheduling::reserved(collection);
}

// A clock set before 1970 gives 0, so the times worked out from it do not start below zero.
std::int64_t now_secs() {
  const std::int64_t now = core::now_secs();
  return now < 0 ? 0 : now;
}

std::optional<std::int64_t> next_firing(std::string_view text, std::int64_t now) {
  auto roots = ical::parse(text);
  if (!roots || roots->empty()) return std::nullopt;
  // The window starts one second after now, so an alarm firing at now itself is not returned
  // again. The additions saturate, so a huge now cannot wrap round to a negative time.
  const std::int64_t from = saturating_add(now, 1);
  const std::int64_t to = saturating_add(now, kLookAhead);
  std::optional<std::int64_t> best;
  bool any_email = false;
  for (const auto& root : *roots) {
    ical::tz::TzIndex zones(root);
    // Declared inside the loop, so each calendar in the text starts with the full budget, whatever
    // the one before it used.
    std::uint64_t budget = kExpansionBudget;
    auto scan = ical::alarm::scan(zones, root, from, to, budget, ical::alarm::Action::Email);
    // A refused series does not end the search: firings of other series still count. If none are
    // found, the EMAIL alarm still leads to the revisit time below.
    for (const auto& refused : scan.refusals) {
      core::metrics::ALARM_REFUSED.inc();
      MIRVAK_DEBUG(kTarget, "alarm: series not expanded", {"uid", refused.uid},
                   {"reason", ical::recur::to_string(refused.reason)});
    }
    // Keeps the smallest time over all the calendars, without relying on the order of the firings.
    for (const auto& f : scan.firings)
      if (f.action == ical::alarm::Action::Email && (!best || f.at < *best)) best = f.at;
    if (!any_email && has_email_alarm(root)) any_email = true;
  }
  if (best) return best;
  // A revisit time, not a firing. With an alarm 500 days ahead, the first call returns now + 400
  // days; a call made then finds the alarm 100 days ahead and returns its real time.
  if (any_email) return to;
  return std::nullopt;
}

std::optional<std::string> text_of(const ical::Component& component, std::string_view name) {
  auto raw = component.value(name);
  if (!raw) return std::nullopt;
  // Unescaping comes before the control character step, so an escaped \n first becomes a real line
  // break and then a space.
  const std::string text = ical::unescape_text(*raw);
  // Whole UTF-8 characters, at most 400 of them, control characters as spaces.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < kMaxTextChars;) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character: 0xC3 shifted right by 5 is 6, so it starts
    // a two-byte character that counts once towards the 400. A stray continuation byte matches no
    // pattern and is taken as a single byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end of the text is shortened to the bytes that are there, so the
    // view never reaches past the end.
    if (i + len > text.size()) len = text.size() - i;
    std::string_view ch(text.data() + i, len);
    if (len == 1 && (c < 0x20 || c == 0x7F)) {
      // The control characters U+0080 to U+009F are written in UTF-8 as 0xC2 and a byte from 0x80
      // to 0x9F. The test on len comes first, so ch[1] is read only when there is a second byte.
      out += ' ';
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) >= 0x80 &&
               static_cast<unsigned char>(ch[1]) <= 0x9F) {
      out += ' ';
    } else {
      out += ch;
    }
    i += len;
    ++chars;
  }
  // Trimming comes after the cut, so outer spaces use up part of the 400 and the result may be
  // shorter.
  std::string trimmed(ical::trim(out));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<Reminder> firings_at(std::string_view text, std::int64_t at) {
  std::vector<Reminder> out;
  auto roots = ical::parse(text);
  if (!roots) return out;
  for (const auto& root : *roots) {
    ical::tz::TzIndex zones(root);
    std::uint64_t budget = kExpansionBudget;
    // No action is passed here, unlike in next_firing, so the loop below has to drop the other
    // actions itself.
    auto scan = ical::alarm::scan(zones, root, at, saturating_add(at, 1), budget);
    for (const auto& f : scan.firings) {
      // The alarm and the component are dereferenced below, so a firing that lacks either is
      // skipped.
      if (f.action != ical::alarm::Action::Email || f.at != at || !f.alarm || !f.component) continue;
      Reminder r;
      r.summary = text_of(*f.component, "SUMMARY");
      // The event's own summary comes first and the alarm's is only a fallback. The description is
      // taken from the alarm alone, and the location from the event alone.
      if (!r.summary) r.summary = text_of(*f.alarm, "SUMMARY");
      r.description = text_of(*f.alarm, "DESCRIPTION");
      r.location = text_of(*f.component, "LOCATION");
      r.anchor = f.occurrence_start;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The strings are taken by value so that they live in the coroutine frame across the wait. The
// store is a reference and must outlive it. An empty next means that no alarm time is left for the
// object.
awaitable<void> reschedule(const store::Store& store, std::string tenant, std::string account, DavKind,
                           std::string collection, std::string object, std::optional<std::int64_t> next) {
  auto done = co_await store.alarm_schedule(tenant, account, collection, std::move(object), next);
  if (!done) {
    core::metrics::ALARM_INDEX_ERRORS.inc();
    // The object's name was moved into the call above, so the log gives only the collection.
    MIRVAK_WARN(kTarget, "alarm: could not update the schedule for a calendar object",
                {"error", done.error().to_string()}, {"collection", collection});
  }
}

awaitable<std::expected<store::dav::PutOutcome, store::StoreError>> put_object(
    const store::Store& store, std::string tenant, std::string account, DavKind kind, std::string collection,
    std::string object, std::string data, store::dav::WriteCondition condition, std::optional<std::string> uid) {
  std::optional<std::int64_t> next;
  const bool index = store.alarms() && indexable(kind, collection);
  // Must run before the write, which moves data away. Text that is not valid UTF-8 is still passed
  // to the store, but has no alarm time.
  if (index && valid_utf8(data)) next = next_firing(data, now_secs());
  auto put = co_await store.dav_put_object(tenant, account, kind, collection, object, std::move(data),
                                           std::move(condition), std::move(uid));
  if (!put) co_return put;
  // When the store wrote nothing, because of an error or another outcome, the index must keep the
  // time that belongs to the object still stored.
  if (put->kind != store::dav::PutOutcome::Kind::Created && put->kind != store::dav::PutOutcome::Kind::Updated)
    co_return put;
  // Runs even when next is empty, so an object that has lost its EMAIL alarm also loses its old
  // time. The names were passed to the store as copies or references, so they can be moved now.
  if (index)
    co_await reschedule(store, std::move(tenant), std::move(account), kind, std::move(collection),
                        std::move(object), next);
  co_return put;
}

awaitable<std::expected<bool, store::StoreError>> delete_object(const store::Store& store, std::string tenant,
                                                                std::string account, DavKind kind,
                                                                std::string collection, std::string object,
                                                                store::dav::WriteCondition condition) {
  auto gone = co_await store.dav_delete_object(tenant, account, kind, collection, object, std::move(condition));
  // Both a store error and a false result leave the index alone. Only a real deletion clears the
  // entry, by passing no time.
  if (gone && *gone && store.alarms() && indexable(kind, collection))
    co_await reschedule(store, std::move(tenant), std::move(account), kind, std::move(collection),
                        std::move(object), std::nullopt);
  co_return gone;
}

}  // namespace mirvak::davd::alarms
