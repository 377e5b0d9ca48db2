// The router over the request target of every HTTP request: the path split
// into segments, the match against the route templates, and the
// percent-decoding of the path parameters (account ids, blob ids, link
// tokens). Properties: nothing throws; a request is answered by the route
// whose template its segments match (literal before parameter before
// wildcard), or the fallback; a parameter written percent-encoded, octet by
// octet, reads back as its octets, also with "/" and "%" among them; a
// wildcard gets the rest of the path decoded.
#include "fuzz_check.hpp"
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

using namespace mirvak;
namespace asio = boost::asio;

namespace {

http::Handler echo(std::string name) {
  return [name](http::Request& r) -> asio::awaitable<http::Response> {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += "\n" + k + "=" + v;
    co_return http::Response::text(200, out);
  };
}

const http::Router& router() {
  static const http::Router r = [] {
    http::Router r;
    r.get("/accounts/{id}", echo("account"));
    r.get("/accounts/{id}/blobs/{blob}", echo("blob"));
    r.get("/accounts/me", echo("me"));
    r.get("/files/{*rest}", echo("files"));
    r.fallback(echo("fallback"));
    return r;
  }();
  return r;
}

std::string answer(std::string target) {
  asio::io_context io;
  std::string body;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        http::Request req;
        req.method = "GET";
        req.target = std::move(target);
        http::Response res = co_await router().handle(req);
        body = res.body;
      },
      asio::detached);
  io.run();
  return body;
}

std::string encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)answer(std::string(text));
  if (!text.empty()) {
    FUZZ_CHECK(answer("/accounts/" + encoded(text)) == "account\nid=" + std::string(text));
    FUZZ_CHECK(answer("/accounts/" + encoded(text) + "/blobs/" + encoded(text)) ==
               "blob\nid=" + std::string(text) + "\nblob=" + std::string(text));
    FUZZ_CHECK(answer("/files/a/" + encoded(text)) == "files\nrest=a/" + std::string(text));
  }
  FUZZ_CHECK(answer("/accounts/me") == "me");
  return 0;
}
