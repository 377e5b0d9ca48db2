// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "davd/inbound.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "davd/alarms.hpp"
#include "davd/outbound.hpp"
#include "davd/scheduling.hpp"
#include "ical/edit.hpp"

namespace mirvak::davd::inbound {

using boost::asio::awaitable;
using ical::itip::Method;
using store::dav::DavKind;
using store::dav::WriteCondition;

namespace {

constexpr std::string_view kTarget = "mirvak_davd::inbound";

// Leaves collection, uid and resource empty; file_in_inbox and update_attendee fill in the fields
// that belong to their own kind.
Applied outcome(Applied::Kind kind) {
  Applied a;
  a.kind = kind;
  return a;
}
constexpr std::string_view kInbox = "inbox";
// Looks at the held event before an invitation or cancellation is applied.
constexpr int kAttempts = 3;

// Gives the length a UTF-8 lead byte announces, so that sanitise can step over whole characters. A
// stray continuation byte such as 0x80 matches none of the patterns and counts as 1, so a caller
// always moves forward on malformed text.
std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

// The strings are put between the quotes as they are, without escaping, so the result is for
// reading and not for parsing back.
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
  // Reached only if kind holds a value outside the enumeration; every named kind returns above.
  return "Ignored";
}

// Maps each character, not each byte, to one output character: "a@b" gives "a_b", and a two-byte
// letter gives a single "_". The mapping loses information, so different texts can give the same
// name.
std::string sanitise(std::string_view text) {
  if (text.empty()) return "_";
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 200; ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The announced length is capped at the bytes that remain, so a sequence cut off at the end of
    // the text cannot push i past it.
    const std::size_t len = std::min(utf8_len(c), text.size() - i);
    // The length test alone does not prove ASCII, because utf8_len also gives 1 for malformed
    // bytes; the ranges send those to "_".
    if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      out += static_cast<char>(c);
    else
      out += '_';
    i += len;
  }
  return out;
}

// Splits at LF, drops a CR before it and writes CR LF, so input with either line end comes out
// alike: "A\nMETHOD:REQUEST\nB" gives "A\r\nB\r\n". Blank lines are kept, and an empty text gives
// a lone CR LF.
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
    // The separator goes before each kept line but the first, so a dropped METHOD line leaves no
    // blank line behind, even when it was the first line.
    if (any) out += "\r\n";
    out += line;
    any = true;
  }
  out += "\r\n";
  return out;
}

// The parsed UID is compared without trimming, whereas uid_is below trims it first.
bool object_uid_is(std::string_view bytes, std::string_view uid) {
  auto roots = ical::parse_icalendar(core::decode_utf8_lossy(bytes));
  if (!roots || roots->empty()) return false;
  auto got = roots->front().uid();
  return got && *got == uid;
}

// The name depends on the UID alone, so two deliveries of the same new invitation aim at the same
// object. The create-only write in materialize_invitation relies on this to notice the second one.
std::string invitation_name(std::string_view uid) { return core::hex_encode(core::sha256(uid).substr(0, 16)); }

std::string inbox_name(std::string_view author, std::string_view uid, Method method) {
  std::string key(author);
  // The NUL keeps the boundary between author and UID in the digest: without it, author "ab" with
  // UID "c" and author "a" with UID "bc" would hash the same text. The method suffix lets a
  // request and a cancellation of one event lie side by side.
  key += '\0';
  key += uid;
  return core::hex_encode(core::sha256(key).substr(0, 16)) + "-" + ical::ascii_lower(ical::itip::to_string(method));
}

// A cheap filter that works on raw bytes: true means only that a parse is worthwhile, false that
// the key was not found even after unfolding. An empty UID gives an empty key, which is found in
// any text.
bool may_hold(std::string_view bytes, std::string_view uid) {
  const std::string_view key = uid.substr(0, std::min<std::size_t>(uid.size(), 16));
  if (bytes.find(key) != std::string_view::npos) return true;
  // Without a line end followed by a space or tab there is no fold, so joining could not change
  // the answer and the copy is spared.
  if (bytes.find("\n ") == std::string_view::npos && bytes.find("\n\t") == std::string_view::npos) return false;
  std::string joined;
  joined.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // skip is 1 when a CR LF pair starts here and 0 otherwise, so that bytes[i + skip] is the LF
    // for both kinds of line end.
    const std::size_t skip = bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n' ? 1 : 0;
    if (bytes[i + skip] == '\n' && i + skip + 1 < bytes.size() &&
        (bytes[i + skip + 1] == ' ' || bytes[i + skip + 1] == '\t')) {
      // Together with the loop's own ++i this passes the line end and the one white-space
      // character after it. For CR LF and a space, i moves by 2 and then 1, landing on the first
      // byte of the continued text.
      i += skip + 1;
      continue;
    }
    joined.push_back(bytes[i]);
  }
  return joined.find(key) != std::string::npos;
}

namespace {

// One content line with its folded continuations: the physical lines as
// written (without line ends) and the unfolded text.
struct Line {
  // These views point into the text given to content_lines, so that text must outlive the Line;
  // unfolded is a copy of its own.
  std::vector<std::string_view> physical;
  std::string unfolded;
};

std::vector<Line> content_lines(std::string_view text) {
  std::vector<Line> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are dropped here, which also makes the front() call below valid.
    if (line.empty()) continue;
    // An indented line with nothing before it has no line to continue, so it is kept as a line of
    // its own.
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().physical.push_back(line);
      // Only the first white-space character belongs to the fold; further ones are part of the
      // value.
      out.back().unfolded += line.substr(1);
      continue;
    }
    out.push_back(Line{{line}, std::string(line)});
  }
  return out;
}

// The component name of a BEGIN or END line, upper-cased; empty otherwise.
std::string delimiter(const Line& l, std::string_view word) {
  std::string_view u = l.unfolded;
  // Demands at least one character after the colon, so "BEGIN:" alone is no delimiter. The size
  // test comes first and keeps u[word.size()] within range.
  if (u.size() <= word.size() + 1 || !ical::iequals(u.substr(0, word.size()), word) || u[word.size()] != ':')
    return {};
  return ical::ascii_upper(ical::trim(u.substr(word.size() + 1)));
}

// Writes the physical lines rather than the unfolded text, so a line passes through with its
// folding as it was and only its line ends made CR LF.
void append(std::string& out, const Line& l) {
  for (auto p : l.physical) {
    out += p;
    out += "\r\n";
  }
}

bool is_recurrence_id(const Line& l) {
  std::string_view u = l.unfolded;
  constexpr std::string_view kName = "RECURRENCE-ID";
  // The name must be followed by ":" or by ";", which starts parameters; a longer property name
  // that merely begins the same way does not match.
  return u.size() > kName.size() && ical::iequals(u.substr(0, kName.size()), kName) &&
         (u[kName.size()] == ':' || u[kName.size()] == ';');
}

// The VALARM blocks of the components directly under each root, by the
// component's name and RECURRENCE-ID line; each block as its text.
std::vector<std::pair<std::string, std::string>> alarms_by_component(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Depth 1 is a root, depth 2 a component such as VEVENT and depth 3 its VALARM. The key is the
  // component name, LF and the whole unfolded RECURRENCE-ID line, so a master event has the key
  // "VEVENT\n" and each changed occurrence a key of its own.
  const auto lines = content_lines(text);
  int depth = 0;
  std::string name, rid, block;
  std::vector<std::string> blocks;
  int alarm_depth = 0;  // depth of the VALARM being collected, 0: none
  for (const auto& l : lines) {
    const std::string begin = delimiter(l, "BEGIN");
    const std::string end = delimiter(l, "END");
    if (!begin.empty()) {
      ++depth;
      if (depth == 2) {
        name = begin;
        rid.clear();
        blocks.clear();
      } else if (depth == 3 && begin == "VALARM") {
        alarm_depth = 3;
        block.clear();
      }
    }
    // Runs after the BEGIN handling and before the END handling, so a block contains both of its
    // delimiter lines and can be inserted elsewhere as it stands.
    if (alarm_depth) append(block, l);
    if (depth == 2 && begin.empty() && end.empty() && is_recurrence_id(l)) rid = l.unfolded;
    if (!end.empty()) {
      // A component nested in the alarm ends at depth 4, so its END does not close the block.
      if (alarm_depth && depth == alarm_depth) {
        blocks.push_back(std::move(block));
        block.clear();
        alarm_depth = 0;
      }
      // The blocks wait until the component ends because its RECURRENCE-ID may come after its
      // alarms; only here is the key complete.
      if (depth == 2)
        for (auto& b : blocks) out.emplace_back(name + "\n" + rid, std::move(b));
      // The test keeps a surplus END from taking the depth below zero.
      if (depth > 0) --depth;
    }
  }
  return out;
}

}  // namespace

std::string without_alarms(std::string_view text) {
  std::string out;
  int skip = 0;  // nesting inside a dropped VALARM
  for (const auto& l : content_lines(text)) {
    const std::string begin = delimiter(l, "BEGIN");
    // skip counts open components: BEGIN:VALARM sets it to 1, a nested BEGIN raises it to 2, and
    // the two END lines bring it back to 0. The closing END:VALARM is itself dropped, since
    // copying resumes with the next line.
    if (skip) {
      if (!begin.empty()) ++skip;
      if (!delimiter(l, "END").empty()) --skip;
      continue;
    }
    if (begin == "VALARM") {
      skip = 1;
      continue;
    }
    append(out, l);
  }
  return out;
}

std::string with_own_alarms(std::string_view reflected, std::string_view held, std::string_view message) {
  auto own = alarms_by_component(held);
  const auto organizers = alarms_by_component(message);
  // An alarm is the organizer's if its text equals that of an alarm anywhere in the message,
  // whichever component it sits in. Both sides were rebuilt by append, so a difference in line
  // ends alone does not count, but a difference in folding does.
  std::erase_if(own, [&](const auto& a) {
    return std::any_of(organizers.begin(), organizers.end(), [&](const auto& o) { return o.second == a.second; });
  });
  if (own.empty()) return std::string(reflected);
  std::string out;
  int depth = 0;
  std::string name, rid;
  for (const auto& l : content_lines(reflected)) {
    const std::string begin = delimiter(l, "BEGIN");
    const std::string end = delimiter(l, "END");
    if (!begin.empty()) {
      ++depth;
      if (depth == 2) {
        name = begin;
        rid.clear();
      }
    }
    if (depth == 2 && begin.empty() && end.empty() && is_recurrence_id(l)) rid = l.unfolded;
    if (!end.empty()) {
      // Insertion waits for the component's END line, when its RECURRENCE-ID is known, and
      // precedes the append of that line so that the alarms land inside. Alarms whose key matches
      // no component of the reflected text are left out, for instance those of an occurrence the
      // organizer no longer sends.
      if (depth == 2) {
        const std::string key = name + "\n" + rid;
        for (const auto& a : own)
          if (a.first == key) out += a.second;
      }
      if (depth > 0) --depth;
    }
    append(out, l);
  }
  return out;
}

namespace {

// The organizer (mail address) and SEQUENCE of a stored event.
struct HeldView {
  std::optional<std::string> organizer;
  std::uint64_t sequence = 0;
};

// Gives nothing when the data does not parse or has no scheduling view; apply and update_attendee
// then treat the event as not belonging to the organizer they expect. Only the first root is
// looked at.
std::optional<HeldView> held_view(std::string_view data) {
  auto roots = ical::parse_icalendar(core::decode_utf8_lossy(data));
  if (!roots || roots->empty()) return std::nullopt;
  // to_calendar_object removes the METHOD line from reflected copies, so the root goes through
  // with_method_component before it is read as a scheduling message.
  auto view = ical::itip::parse_scheduling(outbound::with_method_component(roots->front()));
  if (!view) return std::nullopt;
  return HeldView{view->organizer, view->sequence};
}

bool uid_is(std::string_view bytes, std::string_view uid) {
  auto roots = ical::parse_icalendar(core::decode_utf8_lossy(bytes));
  if (!roots || roots->empty()) return false;
  auto got = roots->front().uid();
  // Only the stored UID is trimmed; the one asked for must match the remainder exactly, including
  // case.
  return got && ical::trim(*got) == uid;
}

void log_refusal(std::string_view account, const ical::itip::Rejection& r) {
  MIRVAK_INFO(kTarget, "refused an inbound scheduling message", {"account", std::string(account)},
              {"why", r.debug()});
}

}  // namespace

awaitable<std::optional<Applier::Held>> Applier::find_by_uid(const std::string& uid) const {
  // The store's lookup by UID across the account's calendars: the objects
  // filed under this UID, never a read of the others.
  auto hits = co_await store_.dav_find_by_uid(tenant_, account_, DavKind::Calendar, uid);
  if (!hits) {
    // A failed lookup yields the same empty result as an absent event, so this log entry is the
    // only trace of the difference.
    MIRVAK_WARN(kTarget, "could not look an event up by its UID", {"account", account_}, {"uid", uid},
                {"error", hits.error().to_string()});
    co_return std::nullopt;
  }
  for (auto& h : *hits)
    if (!scheduling::reserved(h.collection) && uid_is(h.object.data, uid))
      co_return Held{std::move(h.collection), std::move(h.object)};
  co_return std::nullopt;
}

awaitable<Applied> Applier::apply(const ical::itip::Scheduling& view, std::string calendar, Method method,
                                  ical::itip::Verdict verdict) const {
  using K = ical::itip::Verdict::Kind;
  const std::string& uid = view.uid;
  switch (verdict.kind) {
    case K::Refuse:
      log_refusal(account_, verdict.rejection);
      co_return outcome(Applied::Kind::Refused);
    case K::Reply:
      co_return co_await update_attendee(uid, verdict.sender, verdict.partstat);
    case K::Counter:
      MIRVAK_INFO(kTarget, "filed a counter-proposal for the user to decide", {"account", account_},
                  {"from", verdict.sender}, {"declined", verdict.decline});
      // The inbox name is built from the author: a declined counter-proposal is filed under the
      // organizer, an open one under the attendee who sent it.
      co_return co_await file_in_inbox(verdict.decline ? view.organizer.value_or("") : verdict.sender, uid,
                                       calendar, method);
    case K::Cancel:
    case K::FromOrganizer: {
      const std::string organizer = view.organizer.value_or("");
      // A cancellation always goes on to the calendar, an organizer's message only if it is a
      // REQUEST with a verified sender. Other organizer messages, such as an unverified REQUEST,
      // are filed in the inbox and touch no calendar.
      const bool changes = verdict.kind == K::Cancel || (method == Method::Request && verdict.verified);
      if (!changes) co_return co_await file_in_inbox(organizer, uid, calendar, method);
      // Only the event this organizer organizes follows the message. The
      // writes are conditional on what was read; one that loses a race
      // with another change of the event looks again.
      std::optional<Applied> filed;
      for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Read afresh on each attempt, because the ownership and SEQUENCE checks and the etag of
        // the following write must all refer to the same version of the event.
        auto held = co_await find_by_uid(uid);
        if (held) {
          const auto hv = held_view(held->object.data);
          // A message without an organizer gives an empty string here, and a held event without
          // one is refused outright, so two missing organizers never count as a match.
          if (!hv || !hv->organizer || *hv->organizer != organizer) {
            MIRVAK_WARN(kTarget,
                        "a scheduling message names an event its sender does not organize; nothing was changed",
                        {"account", account_}, {"uid", uid}, {"organizer", organizer},
                        {"held_organizer", hv && hv->organizer ? *hv->organizer : std::string("(none)")},
                        {"collection", held->collection});
            co_return outcome(Applied::Kind::Refused);
          }
          // An equal SEQUENCE passes: with 3 held, a message with 3 is applied and one with 2 is
          // refused as stale.
          if (hv->sequence > view.sequence) {
            ical::itip::Rejection r;
            r.kind = ical::itip::Rejection::Kind::StaleSequence;
            r.got = view.sequence;
            r.have = hv->sequence;
            log_refusal(account_, r);
            co_return outcome(Applied::Kind::Refused);
          }
        }
        // Filing comes after the checks, so a message refused on the first look never reaches the
        // inbox. The stored result keeps later attempts from filing it again.
        if (!filed) filed = co_await file_in_inbox(organizer, uid, calendar, method);
        const bool last = attempt == kAttempts;
        // Stays true for a cancellation of an event the account does not hold: there is nothing to
        // withdraw, and the loop ends.
        bool done = true;
        if (verdict.kind == K::Cancel) {
          if (held) done = co_await withdraw_invitation(uid, *held, last);
        } else {
          done = co_await materialize_invitation(uid, calendar, held, last);
        }
        if (done) break;
      }
      // Always set here, since the first attempt either files the message or returns. The result
      // tells how the filing went; whether the calendar write succeeded shows only in the log.
      co_return *filed;
    }
  }
  co_return outcome(Applied::Kind::Ignored);
}

awaitable<Applied> Applier::file_in_inbox(const std::string& author, const std::string& uid,
                                          const std::string& calendar, Method method) const {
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
  const std::string name = inbox_name(author, uid, method);
  // Unconditional, so a newer message with the same author, UID and method replaces the earlier
  // one. The calendar text is stored as received, with its METHOD line and the organizer's alarms.
  auto put = co_await alarms::put_object(store_, tenant_, account_, DavKind::Calendar, std::string(kInbox), name,
                                         calendar, WriteCondition::none());
  if (!put) {
    MIRVAK_ERROR(kTarget, "could not file a scheduling message", {"account", account_}, {"uid", uid},
                 {"error", put.error().to_string()});
    // apply keeps this outcome as its result but still goes on to the calendar change.
    co_return outcome(Applied::Kind::Ignored);
  }
  MIRVAK_INFO(kTarget, "filed a scheduling message in the inbox", {"account", account_}, {"uid", uid},
              {"method", ical::itip::to_string(method)});
  Applied a = outcome(Applied::Kind::Filed);
  a.resource = name;
  co_return a;
}

awaitable<bool> Applier::materialize_invitation(const std::string& uid, const std::string& calendar,
                                                const std::optional<Held>& held, bool last) const {
  // The organizer's alarms stay the organizer's: the copy keeps only the
  // alarms the account set on the copy it holds.
  std::string text = without_alarms(to_calendar_object(calendar));
  if (held) text = with_own_alarms(text, core::decode_utf8_lossy(held->object.data), calendar);
  std::string collection(kDefaultCalendar), name = invitation_name(uid);
  // Guards the case where no event was found: if another delivery creates the same name in the
  // meantime, the put changes nothing and the next attempt finds that event and updates it.
  WriteCondition condition = WriteCondition::create_only();
  if (held) {
    // A held event is rewritten where it lies, so one kept in another calendar stays there under
    // its own name.
    collection = held->collection;
    name = held->object.name;
    condition = WriteCondition::if_match(held->object.etag);
  } else {
    auto exists = co_await store_.dav_collection_exists(tenant_, account_, DavKind::Calendar, collection);
    if (!exists) {
      MIRVAK_ERROR(kTarget, "could not check the default calendar", {"account", account_},
                   {"error", exists.error().to_string()});
      // True means that the caller should stop, not that the write succeeded. Store errors end the
      // attempts; only a lost race gives false.
      co_return true;
    }
    if (!*exists) {
      auto made = co_await store_.dav_create_collection(tenant_, account_, DavKind::Calendar, collection, "Calendar");
      if (!made) {
        MIRVAK_ERROR(kTarget, "could not open the default calendar for an invitation", {"account", account_},
                     {"error", made.error().to_string()});
        co_return true;
      }
    }
  }
  auto put = co_await alarms::put_object(store_, tenant_, account_, DavKind::Calendar, collection, name,
                                         std::move(text), std::move(condition), uid);
  if (!put) {
    MIRVAK_ERROR(kTarget, "could not reflect an invitation into the calendar", {"account", account_}, {"uid", uid},
                 {"error", put.error().to_string()});
  } else if (put->kind != store::dav::PutOutcome::Kind::Created && put->kind != store::dav::PutOutcome::Kind::Updated) {
    if (!last) co_return false;
    MIRVAK_WARN(kTarget, "the calendar changed while reflecting an invitation; the invitation was not reflected",
                {"account", account_}, {"uid", uid}, {"collection", collection});
  } else {
    MIRVAK_INFO(kTarget, "reflected an inbound invitation into the default calendar", {"account", account_},
                {"uid", uid}, {"collection", collection});
  }
  co_return true;
}

awaitable<bool> Applier::withdraw_invitation(const std::string& uid, const Held& held, bool last) const {
  auto gone = co_await alarms::delete_object(store_, tenant_, account_, DavKind::Calendar, held.collection,
                                             held.object.name, WriteCondition::if_match(held.object.etag));
  // Three results are told apart: a store error, a completed deletion, and a deletion that did not
  // happen because the condition no longer held. Only the last is worth another look, and only
  // while attempts remain.
  if (!gone)
    MIRVAK_ERROR(kTarget, "could not withdraw a cancelled invitation", {"account", account_}, {"uid", uid},
                 {"error", gone.error().to_string()});
  else if (*gone)
    MIRVAK_INFO(kTarget, "withdrew a cancelled invitation from the calendar", {"account", account_}, {"uid", uid},
                {"collection", held.collection});
  else if (!last)
    co_return false;
  else
    MIRVAK_WARN(kTarget, "the event changed while applying a cancellation; it was not withdrawn",
                {"account", account_}, {"uid", uid}, {"collection", held.collection});
  co_return true;
}

awaitable<Applied> Applier::update_attendee(const std::string& uid, const std::string& who,
                                            ical::itip::PartStat partstat) const {
  // A reply gets a single attempt, without the loop that apply runs for organizer messages.
  auto hit = co_await find_by_uid(uid);
  if (!hit) {
    MIRVAK_INFO(kTarget, "a reply arrived for an event we do not hold", {"account", account_}, {"uid", uid});
    co_return outcome(Applied::Kind::NoSuchEvent);
  }
  // A reply answers the organizer: an event the account is only invited
  // to is not changed by another attendee's answer.
  const auto hv = held_view(hit->object.data);
  // The account name is trimmed and lower-cased to compare it with the organizer's mail address.
  if (!hv || !hv->organizer || *hv->organizer != ical::ascii_lower(ical::trim(account_))) {
    MIRVAK_INFO(kTarget, "a reply arrived for an event this account does not organize", {"account", account_},
                {"uid", uid}, {"who", who});
    co_return outcome(Applied::Kind::NoSuchEvent);
  }
  auto edited = ical::edit::set_partstat(core::decode_utf8_lossy(hit->object.data), who, partstat);
  if (!edited) {
    MIRVAK_INFO(kTarget, "a reply named somebody who is not an attendee of this event", {"account", account_},
                {"uid", uid}, {"who", who});
    // An unknown event, an event of another organizer and an unknown attendee all give
    // NoSuchEvent; only the log entries distinguish them.
    co_return outcome(Applied::Kind::NoSuchEvent);
  }
  // Conditional on the etag that was read, so the edited text cannot overwrite a change made since
  // then.
  auto put = co_await alarms::put_object(store_, tenant_, account_, DavKind::Calendar, hit->collection,
                                         hit->object.name, std::move(*edited),
                                         WriteCondition::if_match(hit->object.etag), uid);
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
              {"partstat", ical::itip::to_string(partstat)}, {"collection", hit->collection});
  Applied a = outcome(Applied::Kind::AttendeeUpdated);
  a.collection = hit->collection;
  a.uid = uid;
  co_return a;
}

}  // namespace mirvak::davd::inbound
