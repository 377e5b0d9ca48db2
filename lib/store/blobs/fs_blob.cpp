// The file-system backend of BlobStore: the embedded default when no object
// store is configured. Each object is a file at root / object key, written
// under a temporary name, synced, renamed into place and made durable by
// syncing its directory, so a reader sees either nothing or the whole body.
// All file-system calls run on the blocking pool (but for the removal of a
// dropped spool's name).
#include "store/blobs/blob.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "net/blocking.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>
#include <system_error>

namespace mirvak::store {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The failure of a write of a body: a full disk (ENOSPC, EDQUOT in `err`)
// is a temporary condition of its own.
StoreError write_failure(int err) {
  if (err == ENOSPC || err == EDQUOT)
    return StoreError::blob_no_space("dispatch failure (" + std::string(std::strerror(err)) + ")");
  // Out of descriptors (or kernel memory): the same request may succeed
  // once connections have closed.
  if (err == EMFILE || err == ENFILE || err == ENOMEM)
    return StoreError::blob_no_space("dispatch failure (" + std::string(std::strerror(err)) + ")");
  return StoreError::blob("dispatch failure");
}

// The failure of a read of a body whose file could not be opened or read.
StoreError read_failure(int err) {
  if (err == EMFILE || err == ENFILE || err == ENOMEM) return write_failure(err);
  return StoreError::blob("dispatch failure");
}

bool sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Creates dir and its missing parents, syncing each parent that gained an entry.
bool make_dirs(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_dirs(dir.parent_path()))
    return false;
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return false;
  return sync_dir(dir.parent_path());
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_atomically(const fs::path& target, std::string_view bytes) {
  fs::path dir = target.parent_path();
  if (!make_dirs(dir)) return false;
  fs::path tmp = dir / ("." + target.filename().string() + ".tmp-" +
                        core::hex_encode(core::random_bytes(8)));
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (fd.get() < 0) return false;
    bool ok = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    if (::close(fd.release()) != 0) ok = false;
    if (!ok) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return sync_dir(dir);
}

enum class ReadStatus { Ok, Missing, Failed };

ReadStatus read_whole(const fs::path& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadStatus::Failed;
  // Straight into the result, in as few calls as the kernel allows; the
  // size is only a first guess, since nothing forbids the file to change.
  out.clear();
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return ReadStatus::Ok;
}

// Publishes a finished spool file: a second name for it (a hard link, or a
// synced copy where the file system has no links) moved over the target.
// The spool file keeps its own name, so that it can be published again.
bool publish_file(const fs::path& spool, int spool_fd, const fs::path& target) {
  fs::path dir = target.parent_path();
  if (!make_dirs(dir)) return false;
  fs::path tmp = dir / ("." + target.filename().string() + ".tmp-" +
                        core::hex_encode(core::random_bytes(8)));
  if (::link(spool.c_str(), tmp.c_str()) != 0) {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (out.get() < 0) return false;
    bool ok = true;
    char buf[1 << 16];
    for (off_t at = 0; ok;) {
      ssize_t n = ::pread(spool_fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ok = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)));
      at += n;
    }
    ok = ok && ::fsync(out.get()) == 0;
    if (::close(out.release()) != 0) ok = false;
    if (!ok) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return sync_dir(dir);
}

// A body spooled into a file beside the objects (root/blobs/.spool-<random>),
// hashed as it is written; all file work on the pool. Published by giving
// the file the object's name as well; the spool's own name goes with the
// spool.
class FsBlobSpool final : public BlobSpool {
 public:
  FsBlobSpool(fs::path root, net::BlockingPool& pool) : root_(std::move(root)), pool_(pool) {}
  ~FsBlobSpool() override {
    // Only a name to remove: a published body lives on under its own.
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  asio::awaitable<std::expected<void, StoreError>> write(std::string_view piece) override {
    if (failed_) co_return std::unexpected(write_failure(errno_));
    bool ok = co_await net::run_blocking(pool_, [&] {
      if (fd_ < 0 && !open_file()) {
        errno_ = errno;
        return false;
      }
      digest_.update(piece);
      if (write_all(fd_, piece)) return true;
      errno_ = errno;
      return false;
    });
    if (!ok) {
      failed_ = true;
      co_return std::unexpected(write_failure(errno_));
    }
    co_return std::expected<void, StoreError>{};
  }

  asio::awaitable<std::expected<BlobId, StoreError>> finish() override {
    if (failed_) co_return std::unexpected(write_failure(errno_));
    bool ok = co_await net::run_blocking(pool_, [&] {
      if ((fd_ < 0 && !open_file()) || ::fsync(fd_) != 0) {
        errno_ = errno;
        return false;
      }
      return true;
    });
    if (!ok) {
      failed_ = true;
      co_return std::unexpected(write_failure(errno_));
    }
    auto id = BlobId::from_raw(digest_.finish());
    id_ = *id;
    co_return *id;
  }

  asio::awaitable<std::expected<void, StoreError>> publish() override {
    if (failed_ || !id_) co_return std::unexpected(StoreError::blob("dispatch failure"));
    const fs::path target = root_ / id_->object_key();
    bool ok = co_await net::run_blocking(pool_, [&] { return publish_file(path_, fd_, target); });
    if (!ok) co_return std::unexpected(StoreError::blob("dispatch failure"));
    co_return std::expected<void, StoreError>{};
  }

 private:
  bool open_file() {
    fs::path dir = root_ / "blobs";
    if (!make_dirs(dir)) return false;
    fs::path path = dir / (".spool-" + core::hex_encode(core::random_bytes(16)));
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd_ < 0) return false;
    path_ = std::move(path);
    return true;
  }

  fs::path root_;
  net::BlockingPool& pool_;
  fs::path path_;
  int fd_ = -1;
  core::Sha256 digest_;
  std::optional<BlobId> id_;
  bool failed_ = false;
  int errno_ = 0;  // of the failure
};

// An object file read piece by piece from one open descriptor, after a
// first pass that checked it against its id; all reads on the pool, into
// buffers of kReadPiece octets.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

class FsBlobReader final : public BlobReader {
 public:
  FsBlobReader(int fd, std::uint64_t size, net::BlockingPool& pool) : fd_(fd), size_(size), pool_(pool) {}
  std::uint64_t size() const override { return size_; }

  asio::awaitable<std::expected<std::string, StoreError>> next() override {
    if (at_ >= size_) co_return std::string();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(most_, size_ - at_));
    std::string piece;
    bool ok = co_await net::run_blocking(pool_, [&] {
      piece.resize(want);
      std::size_t have = 0;
      while (have < want) {
        ssize_t n = ::pread(fd_.get(), piece.data() + have, want - have, static_cast<off_t>(at_ + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
      }
      return true;
    });
    // The object was checked whole; a shorter file now is a broken store.
    if (!ok) co_return std::unexpected(StoreError::blob("dispatch failure"));
    at_ += want;
    co_return piece;
  }
  void limit_pieces(std::size_t most) override { most_ = std::clamp<std::size_t>(most, 1, kReadPiece); }

 private:
  Fd fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::size_t most_ = kReadPiece;
  net::BlockingPool& pool_;
};

// An object file read once, piece by piece, and checked as it is read: the
// digest runs over every piece, and the last piece is handed out only once
// the whole file has matched the id (and has neither ended early nor grown).
// Pieces come as bytes (next) or as ranges of the open file (next_range); a
// reader takes one or the other. Bytes are read and hashed on the pool one
// piece at a time, the next while the one before is sent. Ranges are given
// as far as a check running ahead on the pool has read and hashed the file
// (FileCheck): the sender never waits for the digest but at the last piece,
// and the bytes it hands to the socket are in the page cache. Objects are
// never rewritten in place, so a range still holds them when it is sent.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
constexpr std::size_t kHashStep = std::size_t{128} << 10;
// What one turn of the check on the pool reads and hashes before it gives
// the pool's thread back (some 25 ms; each turn costs two hand-offs between
// threads, which on a loaded machine are what the check waits for), and the
// most one range spans.
constexpr std::uint64_t kCheckTurn = std::uint64_t{32} << 20;
constexpr std::uint64_t kMostRange = std::uint64_t{16} << 20;

enum class Step { Ok, Failed, Corrupt, More };

// The check of one file read as ranges: it reads and hashes the file from
// its start, a turn at a time on the pool, ahead of the sender, publishing
// how far it has come (`checked`) and at the end its verdict, and rings the
// bell at each piece and at the end. Shared by the reader and the check's
// task; the reader's end asks the check to stop.
struct FileCheck {
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  FileCheck(int fd_in, std::uint64_t size_in, BlobId id_in, asio::any_io_executor ex)
      : fd(fd_in), size(size_in), id(id_in), bell(std::move(ex), 1) {}

  // One turn: up to kCheckTurn octets more; More while the file goes on.
  Step turn() {
    if (stop.load(std::memory_order_relaxed)) return Step::Failed;
    buffer.resize(kHashStep);
    const std::uint64_t until = std::min(size, at + kCheckTurn);
    while (at < until) {
      if (stop.load(std::memory_order_relaxed)) return Step::Failed;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashStep, until - at));
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(fd.get(), buffer.data() + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Step::Failed;
        if (n == 0) return Step::Corrupt;  // the file ended early
        got += static_cast<std::size_t>(n);
      }
      digest.update(std::string_view(buffer.data(), want));
      at += want;
      checked.store(at, std::memory_order_release);
      if (at % kStreamPiece == 0) ring();
    }
    if (at < size) return Step::More;
    char probe;
    ssize_t more;
    do more = ::pread(fd.get(), &probe, 1, static_cast<off_t>(size));
    while (more < 0 && errno == EINTR);
    if (more < 0) return Step::Failed;
    if (more > 0) return Step::Corrupt;  // the file grew
    return BlobId::from_raw(digest.finish()) == id ? Step::Ok : Step::Corrupt;
  }

  void ring() { bell.try_send(boost::system::error_code{}); }

  Fd fd;
  const std::uint64_t size;
  const BlobId id;
  std::atomic<std::uint64_t> checked{0};
  std::atomic<Step> verdict{Step::More};  // More: not yet
  std::atomic<bool> stop{false};
  Bell bell;
  // The check's own, touched by one turn at a time.
  core::Sha256 digest;
  std::string buffer;
  std::uint64_t at = 0;
};

// The check's task: turns on the pool until the verdict; a pool that has
// stopped fails it. Holds the check while it runs.
asio::awaitable<void> run_check(std::shared_ptr<FileCheck> check, net::BlockingPool& pool) {
  Step step = Step::Failed;
  try {
    do step = co_await net::run_blocking(pool, [&check] { return check->turn(); });
    while (step == Step::More);
  } catch (const std::exception&) {
    step = Step::Failed;
  }
  check->verdict.store(step, std::memory_order_release);
  check->ring();
}

class FsStreamReader final : public BlobReader {
 public:
  FsStreamReader(int fd, std::uint64_t size, BlobId id, net::BlockingPool& pool)
      : fd_(fd), size_(size), id_(id), pool_(pool) {}
  ~FsStreamReader() override {
    if (check_) check_->stop.store(true, std::memory_order_relaxed);
  }
  std::uint64_t size() const override { return size_; }
  bool file_ranges() const override { return true; }

  asio::awaitable<std::expected<std::string, StoreError>> next() override {
    std::string piece;
    auto took = co_await advance(piece);
    if (!took) co_return std::unexpected(std::move(took).error());
    co_return piece;
  }

  void limit_pieces(std::size_t most) override { most_ = std::clamp<std::size_t>(most, 1, kStreamPiece); }

  asio::awaitable<std::expected<BlobFileRange, StoreError>> next_range() override {
    if (done_) co_return BlobFileRange{fd_.get(), at_, 0};
    if (!check_) {
      // The check takes the descriptor; ranges name it.
      check_ = std::make_shared<FileCheck>(fd_.release(), size_, id_, co_await asio::this_coro::executor);
      asio::co_spawn(check_->bell.get_executor(), run_check(check_, pool_), asio::detached);
    }
    // The last piece: from the last whole piece's end (all of a body of one
    // piece or none).
    const std::uint64_t last = size_ == 0 ? 0 : (size_ - 1) / kStreamPiece * kStreamPiece;
    for (;;) {
      const Step verdict = check_->verdict.load(std::memory_order_acquire);
      if (verdict == Step::Failed || verdict == Step::Corrupt) {
        done_ = true;
        if (verdict == Step::Failed) co_return std::unexpected(StoreError::blob("dispatch failure"));
        co_return std::unexpected(StoreError::corruption("blob sha256 " + id_.hex()));
      }
      const std::uint64_t from = at_;
      if (from < last) {
        const std::uint64_t ready = std::min(check_->checked.load(std::memory_order_acquire), last);
        if (ready > from) {
          at_ = std::min(ready, from + kMostRange);
          co_return BlobFileRange{check_->fd.get(), from, static_cast<std::size_t>(at_ - from)};
        }
      } else if (verdict == Step::Ok) {
        at_ = size_;
        done_ = true;
        co_return BlobFileRange{check_->fd.get(), from, static_cast<std::size_t>(size_ - from)};
      }
      // The check has not come so far yet: wait for its next ring.
      auto [ec] = co_await check_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(StoreError::blob("dispatch failure"));
    }
  }

 private:
  // Reads the next piece into `into` and takes it into the digest; at the
  // end of the body, checks it. Gives the piece's length (0 at the end).
  asio::awaitable<std::expected<std::size_t, StoreError>> advance(std::string& into) {
    if (done_) co_return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(most_, size_ - at_));
    const bool last = at_ + want == size_;
    // Hashed a step at a time, each bit while it is still in the cache.
    Step step = co_await net::run_blocking(pool_, [&] {
      into.resize(want);
      std::size_t have = 0;
      while (have < want) {
        const std::size_t step_size = std::min(kHashStep, want - have);
        char* dest = into.data() + have;
        std::size_t got = 0;
        while (got < step_size) {
          ssize_t n = ::pread(fd_.get(), dest + got, step_size - got, static_cast<off_t>(at_ + have + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Step::Failed;
          if (n == 0) return Step::Corrupt;  // the file ended early
          got += static_cast<std::size_t>(n);
        }
        digest_.update(std::string_view(dest, step_size));
        have += step_size;
      }
      if (!last) return Step::Ok;
      char probe;
      ssize_t more;
      do more = ::pread(fd_.get(), &probe, 1, static_cast<off_t>(size_));
      while (more < 0 && errno == EINTR);
      if (more < 0) return Step::Failed;
      if (more > 0) return Step::Corrupt;  // the file grew
      return BlobId::from_raw(digest_.finish()) == id_ ? Step::Ok : Step::Corrupt;
    });
    if (step != Step::Ok) {
      done_ = true;
      into.clear();
      if (step == Step::Failed) co_return std::unexpected(StoreError::blob("dispatch failure"));
      co_return std::unexpected(StoreError::corruption("blob sha256 " + id_.hex()));
    }
    at_ += want;
    done_ = last;
    co_return want;
  }

  Fd fd_;  // until the ranges' check takes it
  std::uint64_t size_;
  BlobId id_;
  net::BlockingPool& pool_;
  core::Sha256 digest_;
  std::shared_ptr<FileCheck> check_;  // once ranges are taken
  std::uint64_t at_ = 0;
  std::size_t most_ = kStreamPiece;  // of a piece of bytes (limit_pieces)
  bool done_ = false;
};

// ---- Bodies checked piece by piece against their piece digests ----

// The pieces one reader has checked at once, at most; fewer on a small pool
// (a quarter of its threads), so that one download never holds the pool.
constexpr std::size_t kPiecesInFlight = 4;

enum class PieceState : std::uint8_t { Pending, Ok, Corrupt, Failed };

// The checks of one file's pieces: `workers` tasks take the pieces in order,
// one at a time each, read and hash them on the pool and publish each
// piece's verdict, ringing the bell after each. Shared by the reader and the
// tasks; the reader's end asks them to stop.
struct PieceCheck {
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  PieceCheck(int fd_in, BlobPieces pieces_in, asio::any_io_executor ex)
      : fd(fd_in), pieces(std::move(pieces_in)), states(pieces.digests.size()), bell(std::move(ex), 1) {
    for (auto& s : states) s.store(PieceState::Pending, std::memory_order_relaxed);
  }

  std::uint64_t begin_of(std::size_t i) const { return static_cast<std::uint64_t>(i) * pieces.piece_size; }
  std::uint64_t end_of(std::size_t i) const { return std::min(pieces.size, begin_of(i) + pieces.piece_size); }

  // On the pool: reads piece i through a reused buffer and compares its
  // digest; the last piece also finds whether the file goes on past it.
  PieceState check(std::size_t i) {
    thread_local std::vector<char> buffer(kHashStep);
    core::Sha256 digest;
    const std::uint64_t end = end_of(i);
    for (std::uint64_t at = begin_of(i); at < end;) {
      if (stopped(i)) return PieceState::Failed;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashStep, end - at));
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(fd.get(), buffer.data() + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return PieceState::Failed;
        if (n == 0) return PieceState::Corrupt;  // the file ended early
        got += static_cast<std::size_t>(n);
      }
      digest.update(std::string_view(buffer.data(), want));
      at += want;
    }
    if (i + 1 == states.size()) {
      char probe;
      ssize_t more;
      do more = ::pread(fd.get(), &probe, 1, static_cast<off_t>(pieces.size));
      while (more < 0 && errno == EINTR);
      if (more < 0) return PieceState::Failed;
      if (more > 0) return PieceState::Corrupt;  // the file grew
    }
    return BlobId::from_raw(digest.finish()) == pieces.digests[i] ? PieceState::Ok : PieceState::Corrupt;
  }

  void ring() { bell.try_send(boost::system::error_code{}); }

  // Whether piece i is no longer wanted: the reader ended, or an earlier
  // piece was bad (the body ends there; the pieces before it still count).
  bool stopped(std::size_t i) const {
    return stop.load(std::memory_order_relaxed) || i > bad.load(std::memory_order_relaxed);
  }
  void mark_bad(std::size_t i) {
    std::size_t seen = bad.load(std::memory_order_relaxed);
    while (i < seen && !bad.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  }

  Fd fd;
  const BlobPieces pieces;
  std::vector<std::atomic<PieceState>> states;
  std::atomic<std::size_t> next{0};  // the next piece a task takes
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> bad{std::numeric_limits<std::size_t>::max()};  // the first bad piece
  Bell bell;
};

// One checking task: takes the next piece until none is left, a piece
// failed or the reader ended. Holds the check while it runs.
asio::awaitable<void> run_piece_checks(std::shared_ptr<PieceCheck> check, net::BlockingPool& pool) {
  for (;;) {
    const std::size_t i = check->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= check->states.size() || check->stopped(i)) break;
    PieceState verdict = PieceState::Failed;
    try {
      verdict = co_await net::run_blocking(pool, [&check, i] { return check->check(i); });
    } catch (const std::exception&) {
      verdict = PieceState::Failed;
    }
    check->states[i].store(verdict, std::memory_order_release);
    // A bad piece ends the body there: the pieces after it are not needed.
    if (verdict != PieceState::Ok) check->mark_bad(i);
    check->ring();
  }
  check->ring();
}

class FsPieceReader final : public BlobReader {
 public:
  // The checks begin at once, so that they run while the caller does the
  // rest of its work before the first piece (a download's count, say).
  FsPieceReader(int fd, BlobId id, BlobPieces pieces, net::BlockingPool& pool, asio::any_io_executor ex)
      : id_(id), pool_(pool), check_(std::make_shared<PieceCheck>(fd, std::move(pieces), std::move(ex))) {
    const std::size_t workers =
        std::min({kPiecesInFlight, std::max<std::size_t>(1, pool_.thread_count() / 4), check_->states.size()});
    for (std::size_t w = 0; w < workers; ++w)
      asio::co_spawn(check_->bell.get_executor(), run_piece_checks(check_, pool_), asio::detached);
  }
  ~FsPieceReader() override { check_->stop.store(true, std::memory_order_relaxed); }
  std::uint64_t size() const override { return check_->pieces.size; }
  bool file_ranges() const override { return true; }

  // Bytes: the checked ranges read back on the pool, kStreamPiece at most
  // at a time.
  asio::awaitable<std::expected<std::string, StoreError>> next() override {
    if (held_.length == 0) {
      auto range = co_await next_range();
      if (!range) co_return std::unexpected(std::move(range).error());
      if (range->length == 0) co_return std::string();
      held_ = *range;
    }
    const std::size_t want = std::min(most_, held_.length);
    const std::uint64_t from = held_.offset;
    std::string piece;
    bool ok = co_await net::run_blocking(pool_, [&] {
      piece.resize(want);
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(check_->fd.get(), piece.data() + got, want - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      return true;
    });
    // Checked a moment ago: a shorter file now is a broken store.
    if (!ok) co_return fail(PieceState::Failed);
    held_.offset += want;
    held_.length -= want;
    co_return piece;
  }

  void limit_pieces(std::size_t most) override { most_ = std::clamp<std::size_t>(most, 1, kStreamPiece); }

  asio::awaitable<std::expected<BlobFileRange, StoreError>> next_range() override {
    if (done_) co_return BlobFileRange{check_->fd.get(), at_, 0};
    const std::size_t count = check_->states.size();
    const std::uint64_t piece = check_->pieces.piece_size;
    for (;;) {
      // The checked pieces from here on, up to kMostRange at once.
      const std::size_t first = static_cast<std::size_t>(at_ / piece);
      std::size_t end = first;
      while (end < count && check_->end_of(end) - at_ <= kMostRange &&
             check_->states[end].load(std::memory_order_acquire) == PieceState::Ok)
        ++end;
      if (end == first && first < count && check_->end_of(first) - at_ > kMostRange &&
          check_->states[first].load(std::memory_order_acquire) == PieceState::Ok)
        end = first + 1;  // one piece larger than a range: given whole
      if (end > first) {
        const std::uint64_t from = at_;
        at_ = check_->end_of(end - 1);
        done_ = at_ >= check_->pieces.size;
        co_return BlobFileRange{check_->fd.get(), from, static_cast<std::size_t>(at_ - from)};
      }
      const PieceState state = check_->states[first].load(std::memory_order_acquire);
      if (state != PieceState::Pending) co_return fail(state);
      // That piece is not checked yet: wait for the next ring.
      auto [ec] = co_await check_->bell.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(PieceState::Failed);
    }
  }

 private:
  std::unexpected<StoreError> fail(PieceState state) {
    done_ = true;
    held_.length = 0;
    if (state == PieceState::Corrupt) return std::unexpected(StoreError::corruption("blob sha256 " + id_.hex()));
    return std::unexpected(StoreError::blob("dispatch failure"));
  }

  BlobId id_;
  net::BlockingPool& pool_;
  std::shared_ptr<PieceCheck> check_;  // holds the descriptor
  BlobFileRange held_;                 // next: what is left of the range being read
  std::uint64_t at_ = 0;
  std::size_t most_ = kStreamPiece;  // of a piece of bytes (limit_pieces)
  bool done_ = false;
};

// Opens the object file and checks it against the id in one pass through a
// reused buffer.
ReadStatus open_checked(const fs::path& path, BlobId id, int& fd_out, std::uint64_t& size, bool& intact) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadStatus::Failed;
  thread_local std::vector<char> buf(kReadPiece);
  core::Sha256 digest;
  size = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  intact = BlobId::from_raw(digest.finish()) == id;
  fd_out = fd.release();
  return ReadStatus::Ok;
}

// ---- The sweep of what a process that ended mid-body left behind ----

bool lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A spool file's name: ".spool-" and 32 lower-case hex digits.
bool is_spool_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".spool-";
  return name.starts_with(kPrefix) && lower_hex(name.substr(kPrefix.size()), 32);
}

// The temporary name of an object being written into the directory `dir`
// (its first two hex digits): "." <64 hex, starting with dir> ".tmp-" <16 hex>.
bool is_temp_name(std::string_view name, std::string_view dir) {
  return name.size() == 1 + 64 + 5 + 16 && name[0] == '.' && lower_hex(name.substr(1, 64), 64) &&
         name.substr(1, 2) == dir && name.substr(65, 5) == ".tmp-" && lower_hex(name.substr(70), 16);
}

// Removes from the directory `dir` the regular files whose names `pick`
// chooses and whose modification time is before `before_ms`, counting them
// in `report`; gives the names of the object directories it holds when
// `subdirs` is given. A directory that cannot be read is an error, but for
// one that does not exist (nothing to sweep).
std::optional<StoreError> sweep_dir(const fs::path& dir, const std::function<bool(std::string_view)>& pick,
                                    std::int64_t before_ms, SpoolSweepReport& report,
                                    std::vector<std::string>* subdirs) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    return StoreError::blob("dispatch failure (" + std::string(std::strerror(errno)) + ")");
  }
  const int dfd = ::dirfd(d);
  std::optional<StoreError> error;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) error = StoreError::blob("dispatch failure (" + std::string(std::strerror(errno)) + ")");
      break;
    }
    const std::string_view name = e->d_name;
    if (subdirs != nullptr && lower_hex(name, 2)) {
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) subdirs->emplace_back(name);
      continue;
    }
    if (!pick(name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ++report.kept;  // no readable date
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::int64_t modified_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    if (modified_ms >= before_ms) {
      ++report.kept;
      continue;
    }
    // Gone already: another process swept it. The removals need not be
    // durable: a name that comes back after a crash is swept again.
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++report.objects_deleted;
    else if (errno != ENOENT) ++report.failed;
  }
  ::closedir(d);
  return error;
}

class FsBlobStore final : public BlobStore {
 public:
  FsBlobStore(fs::path root, net::BlockingPool& pool) : root_(std::move(root)), pool_(pool) {}

  asio::awaitable<std::expected<void, StoreError>> ensure_bucket() override {
    fs::path dir = root_ / "blobs";
    int error = co_await net::run_blocking(pool_, [&] { return make_dirs(dir) ? 0 : errno; });
    if (error != 0)
      co_return std::unexpected(
          StoreError::blob("unhandled error (" + std::string(std::strerror(error)) + ")"));
    co_return std::expected<void, StoreError>{};
  }

  asio::awaitable<std::expected<BlobId, StoreError>> put(std::string bytes) override {
    // Hashing and writing both happen on the pool.
    BlobId id;
    int err = 0;
    bool ok = co_await net::run_blocking(pool_, [&] {
      id = BlobId::for_bytes(bytes);
      if (write_atomically(root_ / id.object_key(), bytes)) return true;
      err = errno;
      return false;
    });
    if (!ok) co_return std::unexpected(write_failure(err));
    co_return id;
  }

  asio::awaitable<std::expected<std::string, StoreError>> get(BlobId id) override {
    fs::path path = root_ / id.object_key();
    std::string body;
    bool intact = false;
    // Reading and checking both happen on the pool.
    int err = 0;
    ReadStatus st = co_await net::run_blocking(pool_, [&] {
      ReadStatus read = read_whole(path, body);
      if (read == ReadStatus::Ok) intact = BlobId::for_bytes(body) == id;
      if (read == ReadStatus::Failed) err = errno;
      return read;
    });
    if (st == ReadStatus::Missing) co_return std::unexpected(StoreError::blob("service error"));
    if (st == ReadStatus::Failed) co_return std::unexpected(read_failure(err));
    if (!intact) co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
    co_return body;
  }

  asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> open(BlobId id) override {
    fs::path path = root_ / id.object_key();
    int fd = -1;
    std::uint64_t size = 0;
    bool intact = false;
    int err = 0;
    ReadStatus st = co_await net::run_blocking(pool_, [&] {
      ReadStatus opened = open_checked(path, id, fd, size, intact);
      if (opened == ReadStatus::Failed) err = errno;
      return opened;
    });
    if (st == ReadStatus::Missing) co_return std::unexpected(StoreError::blob("service error"));
    if (st == ReadStatus::Failed) co_return std::unexpected(read_failure(err));
    Fd file(fd);
    if (!intact) co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
    co_return std::make_unique<FsBlobReader>(file.release(), size, pool_);
  }

  asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> stream(BlobId id) override {
    fs::path path = root_ / id.object_key();
    std::uint64_t size = 0;
    int fd = -1;
    ReadStatus st = co_await net::run_blocking(pool_, [&] {
      Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.get() < 0) return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
      struct stat info;
      if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadStatus::Failed;
      size = static_cast<std::uint64_t>(info.st_size);
      fd = file.release();
      return ReadStatus::Ok;
    });
    if (st == ReadStatus::Missing) co_return std::unexpected(StoreError::blob("service error"));
    if (st == ReadStatus::Failed) co_return std::unexpected(StoreError::blob("dispatch failure"));
    co_return std::make_unique<FsStreamReader>(fd, size, id, pool_);
  }

  asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> stream_pieces(
      BlobId id, BlobPieces pieces) override {
    // Pieces that cannot describe a body (none, or a count that does not
    // fit the size) leave the whole body to be checked.
    if (!pieces.consistent() || pieces.digests.empty()) co_return co_await stream(id);
    fs::path path = root_ / id.object_key();
    int fd = -1;
    ReadStatus st = co_await net::run_blocking(pool_, [&] {
      Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (file.get() < 0) return errno == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
      struct stat info;
      if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadStatus::Failed;
      fd = file.release();
      return ReadStatus::Ok;
    });
    if (st == ReadStatus::Missing) co_return std::unexpected(StoreError::blob("service error"));
    if (st == ReadStatus::Failed) co_return std::unexpected(StoreError::blob("dispatch failure"));
    co_return std::make_unique<FsPieceReader>(fd, id, std::move(pieces), pool_, co_await asio::this_coro::executor);
  }

  std::unique_ptr<BlobSpool> spool() override { return std::make_unique<FsBlobSpool>(root_, pool_); }

  // Spool files in root/blobs, then temporaries in each object directory,
  // one directory per trip to the pool. root/blobs unreadable ends the pass
  // (the report's error); an object directory unreadable counts as failed.
  asio::awaitable<SpoolSweepReport> sweep_spool(std::int64_t before_ms) override {
    SpoolSweepReport report;
    const fs::path blobs = root_ / "blobs";
    std::vector<std::string> subdirs;
    std::optional<StoreError> error = co_await net::run_blocking(pool_, [&] {
      return sweep_dir(blobs, is_spool_name, before_ms, report, &subdirs);
    });
    if (error) {
      report.error = std::move(error);
      co_return report;
    }
    for (const std::string& sub : subdirs) {
      error = co_await net::run_blocking(pool_, [&] {
        return sweep_dir(blobs / sub, [&](std::string_view name) { return is_temp_name(name, sub); }, before_ms,
                         report, nullptr);
      });
      if (error) ++report.failed;
    }
    co_return report;
  }

  asio::awaitable<std::expected<void, StoreError>> delete_object(BlobId id) override {
    fs::path path = root_ / id.object_key();
    int error = co_await net::run_blocking(pool_, [&] {
      if (::unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : errno;
      return sync_dir(path.parent_path()) ? 0 : errno;
    });
    if (error != 0)
      co_return std::unexpected(
          StoreError::blob("dispatch failure (" + std::string(std::strerror(error)) + ")"));
    co_return std::expected<void, StoreError>{};
  }

 private:
  fs::path root_;
  net::BlockingPool& pool_;
};

}  // namespace

std::shared_ptr<BlobStore> BlobStore::open_files(fs::path root, net::BlockingPool& pool) {
  return std::make_shared<FsBlobStore>(std::move(root), pool);
}

std::shared_ptr<BlobStore> BlobStore::from_env(const fs::path& data_dir, net::BlockingPool& pool) {
  const char* endpoint = std::getenv("MIRVAK_S3_ENDPOINT");
  if (endpoint != nullptr && *endpoint != '\0') return connect(BlobConfig::from_env());
  return open_files(data_dir, pool);
}

}  // namespace mirvak::store
