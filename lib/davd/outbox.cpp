// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// POST to the schedule outbox: an attendee's REPLY or COUNTER mailed to the
// organizer through the ScheduleSender, or a VFREEBUSY REQUEST answered at
// once with the free/busy of each recipient, in a schedule-response.
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "davd/freebusy.hpp"
#include "davd/handlers_internal.hpp"
#include "davd/outbound.hpp"
#include "davd/scheduling.hpp"
#include "ical/imip.hpp"
#include "ical/itip.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;
using ical::itip::Method;

namespace {

// Accepts a POST only on the calendar outbox, parses its body and lets METHOD choose the path:
// REPLY and COUNTER go through post_mail to the organizer, and the rest is tried as a free/busy
// request. Both paths tie the message to the caller's own account address. A request that cannot
// be accepted gets a 4xx status, while the outcome of a delivery travels as a status text inside a
// 200 schedule-response, so a failed mail is still a 200.
constexpr std::string_view kTarget = "mirvak_davd::outbox";
// Compared with the raw body before it is decoded; a body of exactly this size still passes.
constexpr std::size_t kMaxPostBytes = 4194304;

// Answers for a single recipient with no calendar data, only a status such as 2.0;Success or
// 5.1;Service unavailable.
http::Response schedule_response_of(std::string recipient, std::string status) {
  http::Response r = http::Response::empty(200);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = freebusy::schedule_response({{std::move(recipient), std::nullopt, std::move(status)}});
  return r;
}

// Children are checked first because front() on an empty container is undefined. The fallback text
// keeps the mail from going out without a subject.
std::string summary_of_root(const ical::Component& root) {
  if (root.children.empty()) return "(no subject)";
  auto s = root.children.front().value("SUMMARY");
  return s ? std::string(*s) : std::string("(no subject)");
}

// Searches from the end because a quoted local part may itself hold an @: "a@b"@x.test gives
// x.test. An address without one is returned whole.
std::string domain_of(const std::string& me) {
  const auto at = me.rfind('@');
  return at == std::string::npos ? me : me.substr(at + 1);
}

// Checks run from the message to the delivery: malformed content and wrong identity are refused
// with 4xx before the sender is even looked at. The reference parameters stay valid across the
// send because post awaits this coroutine while holding them.
awaitable<http::Response> post_mail(const DavState& state, const Principal& p, const ical::Component& root,
                                    const std::string& text, bool counter) {
  auto view = ical::itip::parse_scheduling(root);
  if (!view) co_return plain(400, "not a scheduling message");
  // An organizer that yields no mail address is treated like an absent one, since there is nobody
  // to mail.
  const std::optional<std::string> organizer =
      view->organizer ? ical::itip::mailto_address(*view->organizer) : std::nullopt;
  if (!organizer) co_return plain(400, counter ? "the counter names no organizer" : "the reply names no organizer");
  // The sender comes from the account, not from the posted text, and must be among the attendees;
  // this is what stops a caller from answering for somebody else.
  const std::string me = ical::ascii_lower(p.address);
  const ical::itip::Attendee* self = view->attendee(me);
  if (!self)
    co_return plain(403, counter ? "you may only counter an event you are invited to"
                                 : "you may only reply on your own behalf");
  if (counter && ical::iequals(me, *organizer)) co_return plain(403, "you are the organizer; change the event instead");
  if (!state.schedule_sender) co_return schedule_response_of(*organizer, "5.3;No scheduling support for user");
  // The organizer address is taken from the posted text and becomes the mail's recipient, so it
  // has to pass the outbound rule before a message is built.
  if (!outbound::deliverable(*organizer)) {
    MIRVAK_WARN(kTarget, "a scheduling recipient is not a valid mail address; it was not sent to", {"from", me},
                {"recipient", *organizer});
    co_return schedule_response_of(*organizer, "3.7;Invalid calendar user");
  }
  // A counter needs the whole posted object because that holds the proposed changes. A reply is
  // rebuilt from the parsed view with just the caller's address and status, so other posted
  // content is not passed on.
  const std::string calendar = counter ? text : ical::itip::build_reply(*view, me, self->partstat);
  auto mail = ical::imip::build_message(counter ? Method::Counter : Method::Reply, calendar, me, {*organizer},
                                        summary_of_root(root), domain_of(me), ical::itip::now_utc_stamp());
  std::vector<std::string> to{*organizer};
  auto sent = co_await state.schedule_sender->send(me, std::move(to), std::move(mail.data));
  if (!sent) {
    if (counter)
      MIRVAK_ERROR(kTarget, "could not deliver a counter-proposal", {"who", me}, {"error", sent.error()});
    else
      MIRVAK_ERROR(kTarget, "could not deliver an RSVP", {"who", me}, {"organizer", *organizer},
                   {"error", sent.error()});
    co_return schedule_response_of(*organizer, "5.1;Service unavailable");
  }
  if (counter)
    MIRVAK_INFO(kTarget, "delivered an attendee counter-proposal posted to the outbox", {"who", me},
                {"organizer", *organizer});
  else
    MIRVAK_INFO(kTarget, "delivered an attendee reply posted to the outbox", {"who", me}, {"organizer", *organizer},
                {"partstat", ical::itip::to_string(self->partstat)});
  co_return schedule_response_of(*organizer, "2.0;Success");
}

}  // namespace

awaitable<http::Response> post(const DavState& state, const Principal& p, const dav::DavUrl& url,
                               std::string_view body) {
  // A path below the outbox counts as the outbox itself, so the object name in it is ignored.
  const bool outbox = (url.type == dav::DavUrl::Type::Collection || url.type == dav::DavUrl::Type::Object) &&
                      url.kind == store::dav::DavKind::Calendar &&
                      scheduling::reserved(url.collection) == ReservedCollection::Outbox;
  if (!outbox) co_return plain(405, "POST targets the schedule outbox");
  if (body.size() > kMaxPostBytes) co_return plain(413, "request too large");
  // Invalid bytes are replaced instead of refused, and this decoded text, not the raw body, is
  // what a counter mails out.
  const std::string text = core::decode_utf8_lossy(body);
  auto parsed = ical::parse_icalendar(text);
  if (!parsed) co_return plain(400, "unparseable request: " + parsed.error().message());
  // Parsing can succeed with no component at all, so this has to come before front(). Only the
  // first root component is used after that.
  if (parsed->empty()) co_return plain(400, "empty request");
  const ical::Component& root = parsed->front();
  const auto method = root.value("METHOD");
  if (method && ical::iequals(*method, "REPLY")) co_return co_await post_mail(state, p, root, text, false);
  if (method && ical::iequals(*method, "COUNTER")) co_return co_await post_mail(state, p, root, text, true);
  // Reached with an absent METHOD as well; parse_request then decides whether the component is
  // acceptable. Asking in another person's name gives 403, other parse errors 400.
  auto request = freebusy::parse_request(root, p.address);
  if (auto* refused = std::get_if<freebusy::ParseError>(&request)) {
    if (*refused == freebusy::ParseError::OrganizerIsNotYou)
      co_return plain(403, "you may only ask on your own behalf");
    co_return plain(400, freebusy::to_string(*refused));
  }
  auto results = co_await freebusy::answer(state.store, p.tenant, std::get<freebusy::FreeBusyRequest>(request));
  MIRVAK_INFO(kTarget, "answered a free/busy request", {"asker", p.address}, {"recipients", results.size()});
  http::Response r = http::Response::empty(200);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = freebusy::schedule_response(results);
  co_return r;
}

}  // namespace mirvak::davd
