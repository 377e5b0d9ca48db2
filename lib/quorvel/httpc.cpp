/*
 * Sends one HTTP/1.1 request over a fresh TCP connection and turns the bytes that come back into a
 * status, headers and a decoded body. request checks its input, resolves and connects, writes head
 * and body, then reads under a deadline until complete_by_length is satisfied or the peer closes.
 * parse_response then splits the raw bytes and hands a chunked body to decode_chunked. Failures
 * come back as error text. The encoders at the end prepare paths, queries and form bodies for
 * callers.
 */
#include "quorvel/httpc.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "quorvel/listener_owner.hpp"
#include "quorvel/text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace mirvak::quorvel::httpc {

namespace {

// Closes the descriptor on every return path of request. It must not be copied, since both copies
// would close the same number.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The length 3 is given explicitly because a view built from the bare literal would stop before
// the NUL and leave it out of the search.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Connects with a time limit; empty on success, else the error text.
std::string connect_within(int fd, const sockaddr* sa, socklen_t len, int seconds) {
  // The socket is made non-blocking only so that poll can limit the wait. The saved flags are put
  // back on success, because the later sends count on blocking calls with socket timeouts. After
  // an error they stay changed, and the caller closes the socket.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS) return std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, seconds * 1000);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return "connection timed out";
    if (r < 0) return std::strerror(errno);
    // Poll also reports a failed connect as ready, so the real outcome, such as a refused
    // connection, has to be read from SO_ERROR.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return std::strerror(err);
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

// With SO_RCVTIMEO or SO_SNDTIMEO set, an expired wait shows up as EAGAIN, whose system text would
// not mention a timeout.
std::string io_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
  return std::strerror(err);
}

bool write_all(int fd, std::string_view data, std::string& error) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, so the loop continues from done. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return instead of a SIGPIPE that would end the
    // process.
    const ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = io_error(errno);
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace {

// Whether raw holds a whole head with a Content-Length (and no
// Transfer-Encoding) and at least that much body after it.
bool complete_by_length(std::string_view raw) {
  // Example: in "HTTP/1.1 200 OK", "Content-Length: 2", a blank line and "ok", the separator is at
  // 34 and the total is 40 bytes. 40 - 34 - 4 leaves 2 body bytes, so the answer is complete.
  const std::size_t sep = raw.find("\r\n\r\n");
  if (sep == std::string_view::npos) return false;
  std::string_view head = raw.substr(0, sep);
  std::optional<std::uint64_t> length;
  // Starting at the first line break skips the status line. A head without header lines never
  // enters the loop and yields no length.
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const std::string_view value = core::trim_white_space(line.substr(colon + 1));
      // With a transfer encoding the length does not describe the bytes on the wire, so the caller
      // reads until the peer closes.
      if (name == "transfer-encoding") return false;
      if (name == "content-length") {
        // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull cannot
        // throw here.
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string_view::npos)
          return false;
        const std::uint64_t v = std::stoull(std::string(value));
        // Repeated equal lengths are accepted. Differing ones settle nothing, and reading goes on
        // until close.
        if (length && *length != v) return false;
        length = v;
      }
    }
    start = end;
  }
  return length && raw.size() - sep - 4 >= *length;
}

}  // namespace

std::expected<HttpResponse, std::string> request(const std::string& addr, std::string_view method,
                                                 std::string_view path, const Headers& headers,
                                                 const std::optional<std::string>& body, bool carries_secret) {
  // The head is written from these values: a line break in any of them
  // would start a header or a request of its own.
  if (has_line_break(addr) || has_line_break(method) || has_line_break(path))
    return std::unexpected("refusing to send a request to " + addr + " whose request line holds CR, LF or NUL");
  for (const auto& [name, value] : headers) {
    // A colon inside a name would move the point where the receiver splits name from value.
    if (has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
      return std::unexpected("refusing to send a request to " + addr + " with a header that holds CR, LF or NUL");
  }

  // The last colon is used because an IPv6 literal has colons of its own: "[::1]:8080" gives the
  // port 8080 and, once the brackets are removed for getaddrinfo, the host "::1".
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected("cannot resolve " + addr + ": no port in the address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return std::unexpected("cannot resolve " + addr + ": " + ::gai_strerror(rc));
  if (res == nullptr) return std::unexpected(addr + " resolved to nothing");
  Socket s;
  s.fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (s.fd < 0) {
    // errno is saved first because freeaddrinfo may change it.
    const int err = errno;
    ::freeaddrinfo(res);
    return std::unexpected("cannot connect to " + addr + ": " + std::strerror(err));
  }
  const std::string cerr = connect_within(s.fd, res->ai_addr, res->ai_addrlen, kConnectTimeoutSecs);
  ::freeaddrinfo(res);
  if (!cerr.empty()) return std::unexpected("cannot connect to " + addr + ": " + cerr);
  // The check runs on the connected socket itself and before the first write, so it judges the
  // very connection that would carry the secret.
  if (carries_secret)
    if (auto refused = listener_owner::refusal(s.fd, addr)) return std::unexpected(*refused);
  timeval tv{kIoTimeoutSecs, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::string head;
  head += std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  head += "Host: " + addr + "\r\n";
  head += "Connection: close\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  // A body that is present but empty still announces length 0, while an absent body sends no
  // length header.
  if (body) head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  head += "\r\n";
  std::string err;
  if (!write_all(s.fd, head, err)) return std::unexpected("write to " + addr + ": " + err);
  if (body && !body->empty() && !write_all(s.fd, *body, err)) return std::unexpected("write body to " + addr + ": " + err);

  // The whole answer within one deadline, however slowly it drips; a
  // response whose length its head states is complete once that much body
  // is in, whether or not the server then closes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestDeadlineSecs);
  std::string raw;
  char buf[16384];
  while (true) {
    // Tested before each wait, so a server that keeps the connection open after a full answer does
    // not hold the caller until the timeout.
    if (complete_by_length(raw)) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{s.fd, POLLIN, 0};
    // Each wait is the smaller of the time left and the idle limit. Once the deadline has passed,
    // poll is skipped and the result counts as no data.
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kIoTimeoutSecs * 1000LL))) : 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read from " + addr + ": " + io_error(errno));
    }
    if (ready == 0) {
      // Tells the two limits apart. With 28 s left, the wait ended after 15 idle seconds and is
      // reported as a timeout. With 9 s left, it was the overall deadline that ran out.
      if (left > kIoTimeoutSecs * 1000LL) return std::unexpected("read from " + addr + ": " + io_error(EAGAIN));
      return std::unexpected("no complete answer from " + addr + " within " + std::to_string(kRequestDeadlineSecs) +
                             "s");
    }
    const ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read from " + addr + ": " + io_error(errno));
    }
    if (got == 0) break;
    raw.append(buf, static_cast<std::size_t>(got));
    // Checked after each append, so raw passes the cap by at most one 16384-byte buffer. The raw
    // cap is 65536 bytes above the body cap, which leaves room for the head and chunk framing.
    if (raw.size() > kRawCap)
      return std::unexpected("response from " + addr + " exceeded the " + std::to_string(kBodyCap) + "-byte cap");
  }
  return parse_response(raw);
}

std::expected<HttpResponse, std::string> parse_response(std::string_view raw) {
  const std::size_t sep = raw.find("\r\n\r\n");
  if (sep == std::string_view::npos) return std::unexpected("response had no header/body separator");
  // The views collected in lines point into this string, so it has to live until the headers are
  // copied out.
  const std::string head = core::decode_utf8_lossy(raw.substr(0, sep));
  HttpResponse r;
  r.body.assign(raw.substr(sep + 4));
  std::vector<std::string_view> lines;
  std::string_view rest(head);
  while (true) {
    const std::size_t crlf = rest.find("\r\n");
    lines.push_back(rest.substr(0, crlf));
    if (crlf == std::string_view::npos) break;
    rest.remove_prefix(crlf + 2);
  }
  const std::string_view status_line = lines.front();
  // In "HTTP/1.1 200 OK" the second word is the code. At most five digits are converted and the
  // value must fit 16 bits: 65535 passes, 65536 does not.
  const std::vector<std::string_view> words = core::split_white_space(status_line);
  bool ok = false;
  if (words.size() >= 2) {
    std::string_view code = words[1];
    if (!code.empty() && code.front() == '+') code.remove_prefix(1);
    if (!code.empty() && code.size() <= 5 && code.find_first_not_of("0123456789") == std::string_view::npos) {
      const unsigned long v = std::stoul(std::string(code));
      if (v <= 65535) {
        r.status = static_cast<std::uint16_t>(v);
        ok = true;
      }
    }
  }
  if (!ok) return std::unexpected("unparseable status line " + quorvel::quoted(status_line));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t c = lines[i].find(':');
    // A line without a colon is skipped and does not fail the response. Repeated headers are all
    // kept, in the order received.
    if (c == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(trim(lines[i].substr(0, c))), std::string(trim(lines[i].substr(c + 1))));
  }
  for (const auto& [name, value] : r.headers) {
    if (!ascii_ieq(name, "transfer-encoding")) continue;
    std::string lower = value;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower.find("chunked") != std::string::npos) {
      auto decoded = decode_chunked(r.body);
      if (!decoded) return std::unexpected(decoded.error());
      r.body = std::move(*decoded);
      // Stops after the first chunked header so that an already decoded body is not decoded again.
      break;
    }
  }
  if (r.body.size() > kBodyCap)
    return std::unexpected("response body exceeded the " + std::to_string(kBodyCap) + "-byte cap");
  return r;
}

// Example: "5\r\nhello\r\n0\r\n\r\n" has its first line break at 1, so the data starts at 3, five
// bytes are copied and pos moves to 10. There the size 0 ends the body, and whatever follows it is
// ignored.
std::expected<std::string, std::string> decode_chunked(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t crlf = bytes.find("\r\n", pos);
    if (crlf == std::string_view::npos || bytes.size() - pos < 2)
      return std::unexpected("chunked body ended mid chunk-size line");
    std::string_view line = bytes.substr(pos, crlf - pos);
    if (!core::is_valid_utf8(line)) return std::unexpected("chunk-size line was not ASCII");
    // Anything after a semicolon is a chunk extension and plays no part in the size.
    if (const std::size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    const std::string_view t = trim(line);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t size = 0;
    bool good = !digits.empty();
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else {
        good = false;
        break;
      }
      // Refuses before the shift would push bits out of the top, so an oversized number cannot
      // wrap round to a small one.
      if (size > (UINT64_MAX >> 4)) {
        good = false;
        break;
      }
      size = (size << 4) | static_cast<std::uint64_t>(d);
    }
    if (!good) return std::unexpected("bad chunk size " + quorvel::quoted(t));
    if (size == 0) return out;
    const std::size_t data = crlf + 2;
    // The first test keeps the subtraction in the second from going below zero. Comparing size
    // with the remaining bytes, instead of adding to it, avoids overflow for huge sizes.
    if (bytes.size() - data < 2 || size > bytes.size() - data - 2) return std::unexpected("chunked body ended mid chunk");
    out.append(bytes.substr(data, size));
    if (bytes.substr(data + size, 2) != "\r\n") return std::unexpected("chunk data not followed by CRLF");
    if (out.size() > kBodyCap)
      return std::unexpected("chunked body exceeded the " + std::to_string(kBodyCap) + "-byte cap");
    pos = data + size + 2;
  }
}

namespace {

void encode_into(std::string& out, std::string_view s, bool space_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15. The byte C3 becomes "%C3";
  // as a negative char it would index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

// Names and values are encoded separately, so the "&" and "=" written here are the only bare ones:
// a pair of "q" and "a b&c" gives "q=a+b%26c".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    encode_into(out, pairs[i].first, true);
    out.push_back('=');
    encode_into(out, pairs[i].second, true);
  }
  return out;
}

// A space becomes "%20" here, because "+" stands for a space only in form encoding and would be a
// literal plus in a path.
std::string percent_encode(std::string_view s) {
  std::string out;
  encode_into(out, s, false);
  return out;
}

// Parses the body again on each call and does not look at the status or content type, so an error
// page that is valid JSON is returned like any other value.
std::expected<boost::json::value, std::string> HttpResponse::json() const {
  auto v = core::parse_json_strict(body);
  if (!v) return std::unexpected("response was not JSON: " + v.error().message() + "; body: " + excerpt(body, 200));
  return std::move(*v);
}

}  // namespace mirvak::quorvel::httpc
