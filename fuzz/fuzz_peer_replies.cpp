// What remote peers send back: a remote SMTP server's replies as the
// outbound client reads them (mta/client_internal.hpp), an HTTP response as
// the outbound HTTP client reads it (net/http_client.cpp: Beast's response
// parser with the client's header and body limits), and the RDATA of DNS
// answers (net/resolver.hpp: TXT strings, MX and PTR names).
//
// The first byte chooses the limits and the size the bytes arrive in; the
// rest is the peer's bytes.
//
// Properties: SMTP replies are read line by line up to the line limit, the
// lines of a reply joined give its text, every line but the last has "-"
// after the code, a reply has at most the line count limit, and what the
// replies took and what is left give back the input; a line over the limit
// is refused as soon as it shows; an EHLO keyword offered is offered in
// any letter case. An HTTP response that reads has a status below 1000, a
// reason and fields without CR, LF or NUL, field names that are tokens, a
// body within the limit that is the Content-Length octets, the chunks'
// data or the rest of the connection. A TXT RDATA that reads is its strings
// joined and reads back from another split into strings; a name that reads
// is at most 253 octets of labels of 1 to 63 octets without dots, blanks
// or control bytes, and encoded again is the octets it took.
#include "fuzz_beast_assert.hpp"

#include "fuzz_check.hpp"
#include "fuzz_chunked.hpp"
#include "mta/client_internal.hpp"
#include "net/resolver.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <vector>

using namespace mirvak;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ci = mirvak::mta::client_internal;

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

void check_smtp(std::string_view input, std::size_t max_line, std::size_t max_lines) {
  std::string buffer(input);
  std::size_t taken = 0;
  for (int replies = 0; replies < 64; ++replies) {
    ci::Reply reply;
    std::size_t lines = 0;
    bool complete = false;
    bool failed = false;
    std::string joined;
    while (lines < max_lines) {
      const std::size_t lf = buffer.find('\n');
      auto line = ci::take_reply_line(buffer, max_line);
      if (!line) {
        FUZZ_CHECK(line.error() == "reply line too long");
        FUZZ_CHECK(lf == std::string::npos ? buffer.size() > max_line : lf + 1 > max_line);
        failed = true;
        break;
      }
      if (!*line) {  // the peer has sent no more of it
        FUZZ_CHECK(lf == std::string::npos && buffer.size() <= max_line);
        failed = true;
        break;
      }
      const std::string& l = **line;
      FUZZ_CHECK(l.size() == lf + 1 && l.back() == '\n' && l.size() <= max_line);
      FUZZ_CHECK(l.find('\n') == l.size() - 1);
      taken += l.size();
      ++lines;
      joined += l;
      const bool last = ci::add_reply_line(reply, l);
      FUZZ_CHECK(last == !(l.size() > 3 && l[3] == '-'));
      if (last) {
        complete = true;
        break;
      }
    }
    if (failed) break;
    if (!complete) {
      FUZZ_CHECK(lines == max_lines);  // the client refuses "reply has too many lines"
      break;
    }
    FUZZ_CHECK(reply.text == joined);
    FUZZ_CHECK(reply.code <= 999);
    FUZZ_CHECK(std::string_view(input).substr(taken - joined.size(), joined.size()) == joined);
    for (std::string_view kw : {"8BITMIME", "SMTPUTF8", "STARTTLS", "pipelining", "size"}) {
      const bool offered = ci::offers(reply.text, kw);
      FUZZ_CHECK(ci::offers(upper(reply.text), kw) == offered);
      FUZZ_CHECK(ci::offers(reply.text, upper(kw)) == offered);
      if (offered) FUZZ_CHECK(upper(reply.text).find(upper(kw)) != std::string::npos);
    }
  }
  FUZZ_CHECK(taken + buffer.size() == input.size());
}

void check_http(std::string_view wire, std::size_t read_size, std::uint64_t max_body, std::uint32_t max_header) {
  boost::asio::io_context io;
  beast::test::stream conn(io);
  conn.read_size(read_size);
  conn.append(wire);
  conn.close_remote();
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(max_body);
  parser.header_limit(max_header);
  beast::error_code ec;
  bhttp::read(conn, buffer, parser, ec);
  if (ec && !(ec == bhttp::error::end_of_stream && parser.is_done())) return;
  FUZZ_CHECK(parser.is_done());
  const std::size_t used = conn.nread_bytes() - buffer.size();
  const auto& msg = parser.get();
  FUZZ_CHECK(msg.result_int() <= 999);
  FUZZ_CHECK(clean(std::string(msg.reason())));
  bool chunked = false, has_length = false;
  for (const auto& f : msg) {
    const std::string name(f.name_string()), value(f.value());
    FUZZ_CHECK(!name.empty());
    for (char c : name) FUZZ_CHECK(is_tchar(c));
    FUZZ_CHECK(clean(value));
    has_length = has_length || beast::iequals(name, "content-length");
  }
  chunked = parser.chunked();
  const std::string& body = msg.body();
  FUZZ_CHECK(body.size() <= max_body);
  // Where the head ended: the first CRLF CRLF after the status line.
  const auto head_end = wire.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return;  // an obs-fold or bare-LF head: not located here
  std::string_view rest = wire.substr(head_end + 4, used - std::min(used, head_end + 4));
  const unsigned st = msg.result_int();
  if (st / 100 == 1 || st == 204 || st == 304) {
    FUZZ_CHECK(body.empty());
  } else if (chunked) {
    std::size_t took = 0;
    if (auto ref = fuzz::dechunk(wire.substr(head_end + 4), took)) FUZZ_CHECK(*ref == body);
  } else if (has_length) {
    FUZZ_CHECK(parser.content_length() && body.size() == *parser.content_length());
    FUZZ_CHECK(rest == body);
  } else {
    FUZZ_CHECK(rest == body);  // delimited by the end of the connection
    FUZZ_CHECK(used == wire.size());
  }
}

void check_dns(std::string_view rdata) {
  if (auto txt = net::txt_from_rdata(rdata)) {
    std::size_t lengths = 0;
    for (std::size_t i = 0; i < rdata.size(); i += 1 + static_cast<unsigned char>(rdata[i])) ++lengths;
    FUZZ_CHECK(txt->size() + lengths == rdata.size());
    std::string again;
    for (std::size_t i = 0; i < txt->size(); i += 100) {
      auto string = std::string_view(*txt).substr(i, 100);
      again += static_cast<char>(string.size());
      again += string;
    }
    FUZZ_CHECK(net::txt_from_rdata(again) == txt);
  }
  for (std::string_view wire : {rdata, rdata.substr(std::min<std::size_t>(2, rdata.size()))}) {
    std::size_t used = 0;
    auto name = net::name_from_wire(wire, &used);
    if (!name) continue;
    FUZZ_CHECK(used >= 1 && used <= wire.size());
    FUZZ_CHECK(name->size() <= 253);
    std::string encoded;
    std::size_t start = 0;
    while (!name->empty() && start <= name->size()) {
      auto dot = name->find('.', start);
      if (dot == std::string::npos) dot = name->size();
      const std::string_view label = std::string_view(*name).substr(start, dot - start);
      FUZZ_CHECK(!label.empty() && label.size() <= 63);
      for (unsigned char c : label) FUZZ_CHECK(c > 0x20 && c != 0x7f);
      encoded += static_cast<char>(label.size());
      encoded += label;
      start = dot + 1;
    }
    encoded += '\0';
    FUZZ_CHECK(encoded == wire.substr(0, used));
  }
  if (auto rev = net::reverse_name(rdata)) {
    FUZZ_CHECK(rev->ends_with(".in-addr.arpa") || rev->ends_with(".ip6.arpa"));
    FUZZ_CHECK(clean(*rev));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t knob = data[0];
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  // Small limits so that the fuzzer reaches them.
  check_smtp(input, 16 + (knob & 0x3f) * 8, 1 + (knob >> 6) * 3);
  check_http(input, 1 + (knob & 0x0f) * 61, (knob & 0x30) == 0 ? 16u << 20 : (knob & 0x30) >> 2,
             (knob & 0xc0) == 0 ? 64u << 10 : 40u * (knob >> 6));
  check_dns(input);
  return 0;
}
