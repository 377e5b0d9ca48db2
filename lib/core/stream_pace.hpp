// How a body is sent to a client as it is read (IMAP FETCH of a large
// message or section, POP3 RETR and TOP, HTTP downloads): one rule for every
// protocol, so that what a streamed answer holds in memory follows what its
// client takes, not what the store can read.
//
// - Pieces begin at kLeast octets. Before each piece is written the socket's
//   send queue is looked at (the octets written that the peer has not taken
//   yet): while it is below kLeast the peer keeps up, and the next piece may
//   be twice as large, up to kMost, and is read beside the write of this one;
//   once it is longer the peer is slow, the next piece halves (down to
//   kLeast), and it is read only once the socket has taken all but the last
//   kLeast octets of this one (their write runs beside the read).
// - So a fast reader is sent pieces of kMost, each read while the one before
//   goes out, and a slow one holds about what its socket buffers took before
//   it fell behind, then a piece or two of kLeast: never a megabyte or two
//   read ahead of it for as long as it takes to read them.
//
//   bool whole = co_await core::stream_paced(
//       [&](std::size_t most) -> awaitable<std::optional<std::string>> { ... },  // none: the end
//       [&](std::string_view bytes) -> awaitable<bool> { ... },                  // false: cut
//       [&] { return queued_octets(); });                                        // none: not known
//
// A read that fails throws (or gives none and lets its caller know); a write
// that fails gives false (or throws) and ends the loop. An empty piece is
// skipped. The reader, the writer and the queue are the caller's: the loop
// only decides how much is read and when.
#pragma once

#include "core/awaitable_ops.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::core {

class StreamPace {
 public:
  static constexpr std::size_t kLeast = std::size_t{64} << 10;
  static constexpr std::size_t kMost = std::size_t{1} << 20;

  // The most the next piece may hold.
  std::size_t piece() const { return piece_; }
  // Whether the peer took what it was sent as it came, at the last look.
  bool keeping_up() const { return keeping_up_; }
  // The socket's send queue before a piece is written (none: not known,
  // taken as keeping up).
  void look(std::optional<std::size_t> queued) {
    keeping_up_ = !queued || *queued < kLeast;
    piece_ = keeping_up_ ? std::min(piece_ * 2, kMost) : std::max(piece_ / 2, kLeast);
  }

 private:
  std::size_t piece_ = kLeast;
  bool keeping_up_ = true;
};

template <class Read, class Write, class Queued>
boost::asio::awaitable<bool> stream_paced(Read read, Write write, Queued queued) {
  using namespace awaitable_ops;
  StreamPace pace;
  std::optional<std::string> piece = co_await read(pace.piece());
  while (piece) {
    const std::string current = std::move(*piece);
    if (current.empty()) {
      piece = co_await read(pace.piece());
      continue;
    }
    std::string_view rest(current);
    pace.look(queued());
    if (!pace.keeping_up() && rest.size() > StreamPace::kLeast) {
      if (!co_await write(rest.substr(0, rest.size() - StreamPace::kLeast))) co_return false;
      rest.remove_prefix(rest.size() - StreamPace::kLeast);
    }
    auto [next, written] = co_await (read(pace.piece()) && write(rest));
    if (!written) co_return false;
    piece = std::move(next);
  }
  co_return true;
}

}  // namespace mirvak::core
