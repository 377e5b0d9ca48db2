#include "smtp/data.hpp"

#include "smtp/command.hpp"

namespace mirvak::smtp {

void DataReader::too_long(std::string_view ending) {
  // A line this long cannot be kept whole; the message is refused at its
  // end, which may follow right after this line when it ended with CR LF.
  over_ = true;
  msg_.clear();
  msg_.shrink_to_fit();
  after_line_end_ = ending == "\r\n";
}

bool DataReader::line(std::string_view line) {
  const bool ended = line.size() >= 2 && line.ends_with("\r\n");
  std::string_view c = strip_crlf(line);
  if (c == "." && ended && after_line_end_) return true;
  after_line_end_ = ended;
  if (bare_cr_) return false;
  if (c.find('\r') != std::string_view::npos) {
    bare_cr_ = true;
    msg_.clear();
    msg_.shrink_to_fit();
    return false;
  }
  if (over_) return false;
  if (c.starts_with('.')) c.remove_prefix(1);
  msg_.append(c);
  msg_ += "\r\n";
  size_ += c.size() + 2;
  if (size_ > max_) {
    over_ = true;
    msg_.clear();
    msg_.shrink_to_fit();
  }
  return false;
}

DataReader::Outcome DataReader::outcome() const {
  if (bare_cr_) return Outcome::BareCr;
  if (over_) return Outcome::TooBig;
  return Outcome::Message;
}

void append_chunk(std::string& message, bool& oversize, std::string_view piece, std::size_t max_message_bytes) {
  if (oversize) return;
  if (message.size() + piece.size() > max_message_bytes) {
    oversize = true;
    message.clear();
    message.shrink_to_fit();
    return;
  }
  message.append(piece);
}

}  // namespace mirvak::smtp
