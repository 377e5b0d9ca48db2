// The message text of DATA and BDAT as the session reads it, apart from the
// connection: DATA's lines with their dot-stuffing and end line, BDAT's
// chunks put together. The session reads the lines and chunks (bounded,
// with time limits) and hands them here; the fuzz targets do the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::smtp {

// The message of one DATA command, line by line. Lines come as the
// connection reads them, each with its line end ("\r\n", "\n", or none for
// the last bytes before the peer closed). The data ends with a line "."
// ended by CR LF that follows a line end; a leading dot of any other line
// is dropped (RFC 5321 4.5.2) and each line is kept with CR LF. A CR
// anywhere else in a line makes the message a bare-CR refusal; text past
// `max_message_bytes`, or a line too long to keep, a size refusal. Either
// refusal keeps reading to the end line, keeping nothing.
class DataReader {
 public:
  enum class Outcome { Message, TooBig, BareCr };

  explicit DataReader(std::size_t max_message_bytes) : max_(max_message_bytes) {}

  // A line too long to keep was dropped; `ending` is its line end.
  void too_long(std::string_view ending);
  // The next line; true when it is the end line (nothing more is read).
  bool line(std::string_view line);

  Outcome outcome() const;
  // The message (CR LF line ends, no dot-stuffing) once the outcome is
  // Message; empty otherwise. After take_pending, the part gathered since.
  std::string take() { return std::move(msg_); }
  // The message text gathered so far (since the last call), handed on to a
  // spool while the data goes on; the limit still counts all of it.
  std::size_t pending() const { return msg_.size(); }
  std::string take_pending() { return std::exchange(msg_, std::string()); }

 private:
  std::size_t max_;
  std::size_t size_ = 0;  // message bytes kept, taken ones included
  std::string msg_;
  bool after_line_end_ = true;
  bool bare_cr_ = false;
  bool over_ = false;
};

// One BDAT chunk's octets (or a piece of them) added to the message of the
// transaction: appended while the whole stays within `max_message_bytes`;
// past it the message is emptied, `oversize` set, and later pieces dropped.
void append_chunk(std::string& message, bool& oversize, std::string_view piece, std::size_t max_message_bytes);

}  // namespace mirvak::smtp
