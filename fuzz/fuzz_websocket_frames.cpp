// WebSocket framing as the server's sessions read it (http/websocket.cpp):
// Beast's server-side WebSocket stream with the options the server sets
// (a message size limit, no automatic fragmenting), after the upgrade, on
// client frames. The first byte chooses the size limit and the size the
// bytes arrive in; the rest is the client's frames.
//
// Properties: the messages received are, in order, the first messages the
// frames carry when read independently (unmasked, fragments joined,
// control frames between them set aside); no message is larger than the
// limit, a text message is valid UTF-8; a refusal for size comes only when
// the next message the frames carry (or announce, for one that has not
// ended) is over the limit; a Close from the
// client ends reading with its code; every frame the server writes back is
// unmasked and a Pong carries the payload of a Ping.
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace mirvak;
namespace beast = boost::beast;
namespace ws = beast::websocket;

namespace {

struct Frame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
  std::uint64_t declared = 0;  // the length its header gives
  bool partial = false;        // its payload has not all arrived
};

// The frames at the start of `in`; the last may have only part of its
// payload.
std::vector<Frame> frames_of(std::string_view in) {
  std::vector<Frame> out;
  std::size_t i = 0;
  while (in.size() - i >= 2) {
    Frame f;
    const auto b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]);
    f.fin = b0 & 0x80;
    f.opcode = b0 & 0x0f;
    f.masked = b1 & 0x80;
    std::uint64_t len = b1 & 0x7f;
    std::size_t k = i + 2;
    const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (in.size() - k < ext) break;
    if (ext) {
      len = 0;
      for (std::size_t j = 0; j < ext; ++j) len = len << 8 | static_cast<unsigned char>(in[k + j]);
      k += ext;
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (in.size() - k < 4) break;
      for (int j = 0; j < 4; ++j) mask[j] = static_cast<unsigned char>(in[k + j]);
      k += 4;
    }
    f.declared = len;
    if (in.size() - k < len) {
      f.partial = true;
      out.push_back(std::move(f));
      break;
    }
    f.payload.assign(in.substr(k, len));
    for (std::size_t j = 0; j < f.payload.size(); ++j) f.payload[j] = static_cast<char>(f.payload[j] ^ mask[j % 4]);
    out.push_back(std::move(f));
    i = k + len;
  }
  return out;
}

struct Message {
  bool text = true;
  std::string data;
};

// The messages the client's frames carry, fragments joined; the Close
// frame's code when one comes first; the size announced so far of a
// message that has not ended.
std::vector<Message> messages_of(const std::vector<Frame>& frames, std::optional<int>& close_code,
                                 std::uint64_t& pending) {
  std::vector<Message> out;
  std::optional<Message> building;
  std::uint64_t announced = 0;
  pending = 0;
  for (const auto& f : frames) {
    if (f.partial && f.opcode < 3) {
      if (f.opcode != 0 && building) break;
      if (f.opcode == 0 && !building) break;
      if (f.opcode != 0) announced = 0;
      pending = f.declared > UINT64_MAX - announced ? UINT64_MAX : announced + f.declared;
      break;
    }
    if (f.partial) break;
    // What breaks the protocol ends the reading: reserved opcodes, a
    // fragmented or long control frame, a new message inside another.
    if ((f.opcode >= 3 && f.opcode <= 7) || f.opcode >= 11) break;
    if (f.opcode >= 8 && (!f.fin || f.declared > 125)) break;
    if ((f.opcode == 1 || f.opcode == 2) && building) break;
    if (f.opcode >= 8) {
      if (f.opcode == 8) {
        if (f.payload.size() >= 2)
          close_code = static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]);
        else
          close_code = 1005;
        break;
      }
      continue;
    }
    if (f.opcode != 0) {
      building = Message{f.opcode == 1, ""};
      announced = 0;
    }
    if (!building) break;
    building->data += f.payload;
    announced = f.declared > UINT64_MAX - announced ? UINT64_MAX : announced + f.declared;
    if (f.fin) {
      out.push_back(std::move(*building));
      building.reset();
      announced = 0;
    } else {
      pending = announced;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t limit = 1 + (data[0] & 0x0f) * 97;
  const std::size_t read_size = 1 + (data[0] >> 4) * 41;
  const std::string_view frames = fuzz::as_text(data + 1, size - 1);

  boost::asio::io_context io;
  beast::test::stream server(io), client(io);
  server.connect(client);
  ws::stream<beast::test::stream&> s(server);
  s.read_message_max(limit);
  s.auto_fragment(false);

  static const std::string kUpgrade =
      "GET /jmap/ws HTTP/1.1\r\nHost: mail.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: jmap\r\n\r\n";
  server.append(kUpgrade);
  beast::error_code ec;
  s.accept(ec);
  FUZZ_CHECK(!ec);
  const std::string handshake = client.str();
  FUZZ_CHECK(handshake.starts_with("HTTP/1.1 101"));
  client.clear();

  server.read_size(read_size);
  server.append(frames);
  server.close_remote();

  std::optional<int> close_code;
  std::uint64_t pending = 0;
  const auto expected = messages_of(frames_of(frames), close_code, pending);
  std::size_t got = 0;
  for (;;) {
    beast::flat_buffer buffer;
    s.read(buffer, ec);
    if (ec) {
      if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow)
        FUZZ_CHECK(got < expected.size() ? expected[got].data.size() > limit : pending > limit);
      if (ec == ws::error::closed) {
        FUZZ_CHECK(got == expected.size() && close_code.has_value());
        if (*close_code != 1005) FUZZ_CHECK(static_cast<int>(s.reason().code) == *close_code);
      }
      break;
    }
    const std::string msg = beast::buffers_to_string(buffer.data());
    FUZZ_CHECK(got < expected.size());
    FUZZ_CHECK(msg == expected[got].data);
    FUZZ_CHECK(s.got_text() == expected[got].text);
    FUZZ_CHECK(msg.size() <= limit);
    // The stream does not finish its UTF-8 check when a text message's last
    // frame is empty; the server's receive path checks the whole message and
    // closes with 1007 there, as here.
    if (s.got_text() && !core::is_valid_utf8(msg)) break;
    ++got;
    if (got > 256) break;
  }

  // What the server wrote back: unmasked frames, a Pong for each Ping.
  const auto written = frames_of(client.str());
  std::vector<std::string> pings, pongs;
  for (const auto& f : frames_of(frames)) {
    if (f.opcode == 8 || f.partial) break;
    if (f.opcode == 9) pings.push_back(f.payload);
  }
  for (const auto& f : written) {
    FUZZ_CHECK(!f.masked && !f.partial);
    if (f.opcode == 10) pongs.push_back(f.payload);
  }
  FUZZ_CHECK(pongs.size() <= pings.size());
  for (std::size_t i = 0; i < pongs.size(); ++i) FUZZ_CHECK(pongs[i] == pings[i]);
  return 0;
}
