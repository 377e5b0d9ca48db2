// How a body is sent to a client as it is read (IMAP FETCH of a large
// message or section, POP3 RETR and TOP, HTTP downloads): one rule for every
// protocol, so that what a streamed answer holds in memory follows what its
// client takes, not what the store can read.
//
// - Pieces begin at kLeast octets. Before each piece is written the pace
//   looks at how the last write went and at the socket's send queue (the
//   octets written that the peer has not taken yet): while the last write
//   was taken at once (faster than kKeepingUp octets a second, with a little
//   slack for scheduling) and the queue is below kLeast, the peer keeps up,
//   and the next piece may be twice as large, up to kMost, and is read beside
//   the write of this one; otherwise the peer is slow, the next piece halves
//   (down to kLeast), and it is read only once the socket has taken all but
//   the last kLeast octets of this one (their write runs beside the read).
//   Both looks are needed: a large send buffer takes a slow peer's writes at
//   once while its queue grows; a small one keeps the queue short while
//   every write waits.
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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::core {

class StreamPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLeast = std::size_t{64} << 10;
  static constexpr std::size_t kMost = std::size_t{1} << 20;
  static constexpr std::uint64_t kKeepingUp = std::uint64_t{16} << 20;  // octets a second
  static constexpr Clock::duration kSlack = std::chrono::milliseconds(5);

  // The most the next piece may hold.
  std::size_t piece() const { return piece_; }
  // Whether the peer took what it was sent as it came, at the last look.
  bool keeping_up() const { return keeping_up_; }
  // Whether the last write waited for the peer (was not taken at once).
  bool waited() const { return waited_; }
  // A write of `octets` that took `took` to be handed to the socket.
  void wrote(std::size_t octets, Clock::duration took) {
    const auto allowed = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(octets) / static_cast<double>(kKeepingUp)));
    waited_ = took > allowed + kSlack;
  }
  // The socket's send queue before a piece is written (none: not known,
  // judged by the last write alone).
  void look(std::optional<std::size_t> queued) {
    keeping_up_ = !waited_ && (!queued || *queued < kLeast);
    piece_ = keeping_up_ ? std::min(piece_ * 2, kMost) : std::max(piece_ / 2, kLeast);
  }

 private:
  std::size_t piece_ = kLeast;
  bool keeping_up_ = true;
  bool waited_ = false;
};

template <class Read, class Write, class Queued>
boost::asio::awaitable<bool> stream_paced(Read read, Write write, Queued queued) {
  using namespace awaitable_ops;
  StreamPace pace;
  // Each write timed for the pace (a coroutine of this frame, so that the
  // view lives while it runs).
  auto timed = [&pace, &write](std::string_view bytes) -> boost::asio::awaitable<bool> {
    const auto began = StreamPace::Clock::now();
    const bool ok = co_await write(bytes);
    pace.wrote(bytes.size(), StreamPace::Clock::now() - began);
    co_return ok;
  };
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
      if (!co_await timed(rest.substr(0, rest.size() - StreamPace::kLeast))) co_return false;
      rest.remove_prefix(rest.size() - StreamPace::kLeast);
    }
    auto [next, written] = co_await (read(pace.piece()) && timed(rest));
    if (!written) co_return false;
    piece = std::move(next);
  }
  co_return true;
}

}  // namespace mirvak::core
