// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/account/deleted.hpp"

#include "adminapi/account/auth.hpp"
#include "adminapi/account/frame.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "http/extract.hpp"
#include "store/store.hpp"

namespace mirvak::adminapi::deleted {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kTarget = "mirvak_admin::deleted";
// The most records one listing returns. The store is asked for 201, so a full page can be told
// from a cut one.
constexpr std::size_t kListed = 200;
// Shared by both ways a restore can miss, a handle that does not parse and a record that is not
// found, so the answer does not tell them apart.
constexpr std::string_view kGone = "no such message; it may have passed its recovery window";

asio::awaitable<Response> list(const DeletedState& st, Request& req) {
  std::string source = req.connection ? req.connection->peer_address : std::string();
  auto account = co_await account::authenticate(st.credentials, req, std::move(source));
  if (!account) co_return std::move(account).error();
  const std::uint64_t retain = st.store->undelete_retention_secs();
  core::JsonWriter w;
  // The leading members and the opened array are written before the retention test, so both
  // successful exits share them; each has to close the array and the object itself.
  w.begin_object().key("enabled").boolean(retain != 0).key("retainSecs").uint64(retain).key("items").begin_array();
  if (retain == 0) {
    w.end_array().end_object();
    co_return Response::json(200, w.take());
  }
  auto records = co_await st.store->list_deleted(account->tenant_id, account->address, kListed + 1);
  if (!records) {
    MIRVAK_WARN(kTarget, "listing recoverable deletions failed", {"error", records.error().to_string()});
    co_return account::problem(503, "storeError", "could not read what can be recovered; try again");
  }
  // With 201 records the last is dropped and the answer is marked; with exactly 200 nothing is
  // dropped and "truncated" is left out.
  const bool truncated = records->size() > kListed;
  if (truncated) records->resize(kListed);
  for (const store::undelete::Deleted& d : *records) {
    w.begin_object();
    w.key("handle").string(d.handle());
    w.key("mailbox").string(d.mailbox);
    w.key("deletedAt").uint64(d.deleted_at);
    w.key("size").uint64(d.size());
    w.end_object();
  }
  w.end_array();
  if (truncated) w.key("truncated").boolean(true);
  w.end_object();
  co_return Response::json(200, w.take());
}

asio::awaitable<Response> restore(const DeletedState& st, Request& req) {
  // The path parameter is read before the credentials, so a malformed one is answered without
  // authenticating.
  auto handle = http::path_param<std::string>(req, "handle");
  if (!handle) co_return std::move(handle).error();
  std::string source = req.connection ? req.connection->peer_address : std::string();
  auto account = co_await account::authenticate(st.credentials, req, std::move(source));
  if (!account) co_return std::move(account).error();
  if (st.store->undelete_retention_secs() == 0)
    co_return account::problem(404, "notFound", "this server does not keep deleted messages");
  // Undoes the handle that list wrote. The pair names a record only together with the caller's
  // tenant and address, which come from the credentials and not from the handle.
  const auto key = store::undelete::Deleted::parse_handle(*handle);
  if (!key) co_return account::problem(404, "notFound", kGone);
  auto restored =
      co_await st.store->undelete(account->tenant_id, account->address, key->first, key->second);
  // Two layers: an outer error is the store failing, worth another try (503), while an empty inner
  // value means there is nothing to restore (404).
  if (!restored) {
    MIRVAK_WARN(kTarget, "restoring a purged message failed", {"error", restored.error().to_string()});
    co_return account::problem(503, "storeError", "could not restore that message; try again");
  }
  if (!*restored) co_return account::problem(404, "notFound", kGone);
  const auto& [mailbox, uid] = **restored;
  MIRVAK_INFO(kTarget, "restored a purged message", {"account", core::logsafe::Addr(account->address)}, {"uid", uid});
  core::JsonWriter w;
  w.begin_object().key("mailbox").string(mailbox).key("uid").uint64(uid).end_object();
  co_return Response::json(200, w.take());
}

}  // namespace

// Each handler captures its own copy of the state, and its shared pointer keeps the store alive as
// long as the route exists.
http::Router router(DeletedState state) {
  http::Router r;
  r.get("/account/deleted", [state](Request& req) -> asio::awaitable<Response> { co_return co_await list(state, req); })
      .post("/account/deleted/{handle}/restore",
            [state](Request& req) -> asio::awaitable<Response> { co_return co_await restore(state, req); });
  return r;
}

}  // namespace mirvak::adminapi::deleted
