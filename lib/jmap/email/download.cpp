// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/email/download.hpp"

#include "jmap/dispatch.hpp"
#include "jmap/email/blobs.hpp"

namespace mirvak::jmap {

boost::asio::awaitable<http::Response> download(const JmapState& state, http::Request& request) {
  auto identity = co_await authenticate(state, request);
  if (!identity) co_return std::move(identity).error();
  const std::string account(request.param("accountId").value_or(""));
  boost::json::object claim;
  claim["accountId"] = account;
  auto bound = bind_account(*identity, boost::json::value(std::move(claim)));
  if (!bound) co_return http::Response::text(404, "no such account");
  auto found = co_await resolve_message_blob(state.store, bound->tenant, bound->account,
                                             std::string(request.param("blobId").value_or("")));
  if (auto* miss = std::get_if<BlobMiss>(&found)) {
    switch (*miss) {
      case BlobMiss::NotFound: co_return http::Response::text(404, "no such blob");
      case BlobMiss::TooLarge: co_return http::Response::text(413, "blob too large to download");
      case BlobMiss::StorageError: co_return http::Response::text(503, "storage error");
    }
  }
  auto& blob = std::get<MessageBlob>(found);
  http::Response r(200);
  r.headers.set("content-type", blob.media_type);
  r.headers.set("cache-control", "private, immutable, max-age=31536000");
  r.body = std::move(blob.octets);
  co_return r;
}

}  // namespace mirvak::jmap
