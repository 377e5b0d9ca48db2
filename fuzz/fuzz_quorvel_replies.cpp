// What quorvel reads from the hosts it manages: its own HTTP/1.1 response
// parser (admin API, feed CA, health) with chunked bodies, and its DER
// reader over the certificate a remote host presents. Properties: nothing
// throws; a body is at most the cap; a response written with any body,
// plainly or chunked in pieces the input chooses, reads back as that body
// and status; the DER reader takes any bytes; the DNS records the admin API
// lists read into one row each, and the rows print.
#include "fuzz_check.hpp"
#include "quorvel/dnscheck.hpp"
#include "quorvel/httpc.hpp"
#include "quorvel/tlsprobe.hpp"

#include <boost/json/parse.hpp>

#include <cstdio>
#include <sstream>
#include <string>

using namespace mirvak::quorvel;

namespace {

std::string hex(std::size_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t option = data[0];
  const std::string_view text = mirvak::fuzz::as_text(data + 1, size - 1);
  if (auto r = httpc::parse_response(text)) FUZZ_CHECK(r->body.size() <= httpc::kBodyCap);
  (void)httpc::decode_chunked(text);
  (void)tlsprobe::parse_cert_validity(tlsprobe::Bytes(data + 1, size - 1));

  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(text, ec);
  if (!ec)
    if (auto rows = dnscheck::parse_records(answer)) {
      FUZZ_CHECK(rows->size() == answer.as_array().size());
      std::ostringstream out;
      dnscheck::render_rows(*rows, out);
    }

  // Round trips.
  const std::uint16_t status = 100 + option;
  auto plain = httpc::parse_response("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                     std::to_string(text.size()) + "\r\n\r\n" + std::string(text));
  FUZZ_CHECK(plain && plain->status == status && plain->body == text);
  std::string chunked;
  const std::size_t piece = 1 + (option & 0x1f);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string_view p = text.substr(at, piece);
    chunked += hex(p.size()) + (option & 0x20 ? ";ext=1" : "") + "\r\n" + std::string(p) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto decoded = httpc::decode_chunked(chunked);
  FUZZ_CHECK(decoded && *decoded == text);
  auto whole = httpc::parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  FUZZ_CHECK(whole && whole->body == text);
  return 0;
}
