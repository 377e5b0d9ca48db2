// DATA's message handed on to the body spool while it is read, as the
// session does it (smtp/server.cpp read_data): after every line that does
// not end the data, once what the reader holds (pending()) reaches the
// spool's memory share, take_pending() hands it on; a refused message, or
// a line too long to keep, empties the spool. Lines come as the connection
// gives them: each with its line feed, one longer than the line limit
// dropped to its line end, a last piece without a line feed ending the
// session.
//
// The first byte chooses the size limit, the second the memory share (0:
// every line is taken as it comes); the rest is what the client sends.
//
// Properties: a reader whose text is taken in pieces ends where the reader
// read whole ends (the same line ends the data) with the same outcome, so
// the size limit counts the pieces taken; take_pending() gives what
// pending() said and leaves nothing pending; for a message, the pieces put
// together with what the reader holds at the end are the message read
// whole, within the limit; a refused message leaves nothing in either.
#include "fuzz_check.hpp"
#include "smtp/data.hpp"

#include <string>

using namespace mirvak;

namespace {

constexpr std::size_t kMaxLine = 80;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = data[0] < 200 ? std::size_t{data[0]} * 8 : std::size_t{1} << 20;
  const std::size_t share = data[1] % 64;
  const std::string_view wire = fuzz::as_text(data + 2, size - 2);

  smtp::DataReader whole(max), pieces(max);
  std::string spooled;  // what the spool holds
  bool ended = false;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const std::string_view rest = wire.substr(pos);
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;  // the session ends: nothing is kept
    const std::string_view line = rest.substr(0, lf + 1);
    pos += lf + 1;
    if (line.size() > kMaxLine) {
      const std::string_view ending = lf > 0 && rest[lf - 1] == '\r' ? "\r\n" : "\n";
      whole.too_long(ending);
      pieces.too_long(ending);
      spooled.clear();
      continue;
    }
    const bool end = whole.line(line);
    FUZZ_CHECK(pieces.line(line) == end);
    FUZZ_CHECK(pieces.outcome() == whole.outcome());
    if (end) {
      ended = true;
      break;
    }
    if (pieces.outcome() != smtp::DataReader::Outcome::Message) {
      spooled.clear();
      FUZZ_CHECK(pieces.pending() == 0);
    } else if (pieces.pending() >= share) {
      const std::size_t held = pieces.pending();
      std::string piece = pieces.take_pending();
      FUZZ_CHECK(piece.size() == held);
      FUZZ_CHECK(pieces.pending() == 0);
      spooled += piece;
    }
  }
  if (!ended) return 0;

  std::string last = pieces.take();
  std::string message = whole.take();
  if (whole.outcome() == smtp::DataReader::Outcome::Message) {
    FUZZ_CHECK(spooled + last == message);
    FUZZ_CHECK(message.size() <= max);
  } else {
    FUZZ_CHECK(message.empty() && last.empty());
  }
  return 0;
}
