// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Object PUT: the body checks, the schedule inbox rule, the conditional
// store write and the answer with the new entity tag.
#include "davd/alarms.hpp"
#include "davd/errors.hpp"
#include "davd/handlers_internal.hpp"
#include "davd/outbound.hpp"
#include "davd/put_checks.hpp"
#include "davd/scheduling.hpp"

namespace mirvak::davd {

using boost::asio::awaitable;
using dav::DavUrl;
using store::dav::DavKind;
using store::dav::PutOutcome;

namespace {

bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

awaitable<http::Response> put_object(const DavState& state, const Principal& p, const DavUrl& url,
                                     const http::Headers& headers, std::string body) {
  if (url.type != DavUrl::Type::Object) co_return plain(405, "PUT targets an object");
  const bool calendar = url.kind == DavKind::Calendar;
  // The calendar's accepted components (an empty list accepts all; so does
  // a listing that fails or a calendar not listed).
  std::vector<std::string> accepted;
  if (calendar && body.size() <= store::dav::kMaxObjectBytes) {
    auto one = co_await state.store.dav_get_collection(p.tenant, p.address, DavKind::Calendar, url.collection);
    if (one && *one) accepted = std::move((*one)->components);
  }
  auto checked = check_object_body(url.kind, body, accepted);
  if (auto* refusal = std::get_if<http::Response>(&checked)) co_return std::move(*refusal);

  const bool in_inbox = calendar && scheduling::reserved(url.collection) == ReservedCollection::Inbox;
  const bool schedules = calendar && state.schedule_sender && !scheduling::reserved(url.collection);
  std::optional<store::dav::DavObject> previous;
  if (in_inbox || schedules) {
    auto current = co_await state.store.dav_get_object(p.tenant, p.address, url.kind, url.collection, url.name);
    const bool exists = current && *current;
    if (in_inbox && !exists) co_return plain(403, "scheduling messages are filed by the server");
    if (exists) previous = std::move(**current);
  }

  // One object per UID in a collection.
  std::optional<std::string> uid;
  const auto& roots = std::get<CheckedObject>(checked).roots;
  if (!roots.empty())
    if (auto u = roots.front().uid()) uid = std::string(*u);
  // The new text stays for the scheduling decision after the write.
  std::optional<std::string> written;
  if (schedules) written = body;
  auto put = co_await alarms::put_object(state.store, p.tenant, p.address, url.kind, url.collection, url.name,
                                         std::move(body), condition_of(headers), std::move(uid));
  if (!put) co_return storage_error(put.error());
  if (put->kind == PutOutcome::Kind::UidConflict)
    co_return precondition_failed(
        {calendar ? PreconditionNs::CalDav : PreconditionNs::CardDav, "no-uid-conflict"},
        "the UID is already used by " + dav::object_href(url.kind, p.address, url.collection, put->conflict));
  if (put->kind == PutOutcome::Kind::PreconditionFailed) {
    auto exists = co_await state.store.dav_collection_exists(p.tenant, p.address, url.kind, url.collection);
    if (exists && !*exists) co_return plain(409, "no such parent collection");
    http::Response r = plain(412, "etag mismatch");
    if (put->current_etag && header_safe(*put->current_etag))
      r.headers.set("ETag", "\"" + *put->current_etag + "\"");
    co_return r;
  }
  if (schedules) co_await outbound::schedule_for_write(state, p, &roots, previous, written);
  http::Response r = http::Response::empty(put->kind == PutOutcome::Kind::Created ? 201 : 204);
  r.headers.set("ETag", "\"" + put->etag + "\"");
  co_return r;
}

}  // namespace mirvak::davd
