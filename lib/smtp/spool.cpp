// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/spool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/admission.hpp"
#include "core/metrics.hpp"
#include "net/blocking.hpp"

namespace mirvak::smtp {

namespace asio = boost::asio;

namespace {

constexpr const char* kSpoolLog = "mirvak_smtp::spool";

bool spool_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool spool_read_all(int fd, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// A new spool file in `dir`, already unlinked; -1 and errno on failure.
int open_spool_file(const std::string& dir) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string path = dir + "/body-" + core::hex_encode(core::random_bytes(12));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    ::unlink(path.c_str());
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// `fn` on the pool (on this thread without one); `stopped` when the pool
// has stopped (the daemon is going down).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> on_spool_pool(net::BlockingPool* pool, F fn, R stopped) {
  if (!pool) co_return fn();
  try {
    co_return co_await net::run_blocking(*pool, std::move(fn));
  } catch (const std::exception&) {
    co_return stopped;
  }
}

}  // namespace

std::expected<void, std::string> prepare_spool_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot read " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir + " is not owned by this user");
  if ((st.st_mode & 077) != 0) return std::unexpected(dir + " is open to other users (want mode 0700)");
  return {};
}

BodySpool::~BodySpool() { clear(); }

void BodySpool::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  spooled_ = 0;
  disk_.release();
}

void BodySpool::clear() {
  close_file();
  failure_ = Failure::None;
}

asio::awaitable<bool> BodySpool::spill(std::string bytes) {
  if (failure_ != Failure::None) co_return false;
  if (bytes.empty()) co_return true;
  if (config_ && config_->store_refusing && config_->store_refusing()) {
    // The room under the store's floor is not the spool's either: the body
    // is dropped (its file with it) and the rest of it read and dropped.
    close_file();
    failure_ = Failure::NoSpace;
    co_return false;
  }
  if (config_ && config_->disk_budget && !config_->disk_budget->try_add(disk_, bytes.size())) {
    // The spool holds all it may: this body is dropped (its file with it,
    // giving its room back at once), and the rest of it read and dropped.
    static core::RefusalNote note(&core::metrics::SMTP_SPOOL_FULL, std::chrono::seconds(60));
    if (auto refused = note.note())
      MIRVAK_WARN(kSpoolLog, "message spool full; the transaction is refused for now",
                  {"spooled", spooled_ + bytes.size()}, {"limit", config_->disk_budget->limit()},
                  {"in_use", config_->disk_budget->used()}, {"not_logged", *refused - 1});
    close_file();
    failure_ = Failure::Failed;
    co_return false;
  }
  const std::string dir = config_ ? config_->dir : std::string();
  int fd = fd_;
  auto job = [&fd, &dir, &bytes]() -> int {
    if (fd < 0) {
      fd = open_spool_file(dir);
      if (fd < 0) return errno ? errno : EIO;
    }
    return spool_write_all(fd, bytes) ? 0 : (errno ? errno : EIO);
  };
  int error = EIO;
  if (!dir.empty()) error = co_await on_spool_pool(config_->pool, job, ECANCELED);
  fd_ = fd;
  if (error != 0) {
    static core::RefusalNote note(nullptr, std::chrono::seconds(60));
    if (auto refused = note.note())
      MIRVAK_WARN(kSpoolLog, "message body could not be spooled; the transaction is refused for now",
                  {"dir", dir}, {"error", std::string(std::strerror(error))}, {"not_logged", *refused - 1});
    close_file();
    failure_ = error == ENOSPC || error == EDQUOT ? Failure::NoSpace : Failure::Failed;
    co_return false;
  }
  spooled_ += bytes.size();
  co_return true;
}

asio::awaitable<std::expected<BodySpool::Loaded, BodySpool::LoadError>> BodySpool::load(std::string tail,
                                                                                       std::size_t headroom) {
  if (failure_ == Failure::NoSpace) co_return std::unexpected(LoadError::NoSpace);
  if (failure_ != Failure::None) co_return std::unexpected(LoadError::Unavailable);
  const std::uint64_t total = spooled_ + tail.size();
  Loaded out;
  if (config_ && config_->budget && total > config_->memory_max) {
    // Room for the whole body in memory, waited for a while: other bodies
    // are being accepted and give theirs back when they are done.
    // (One larger than the whole budget is refused at once.) The room in
    // front is only what the budget has beside the message: a message near
    // the largest taken, under a budget of three times that (the least it
    // may be), fits without it (its fields then cost a copy).
    const std::uint64_t fits = config_->budget->limit() / core::kBodyCopies;
    if (total + headroom > fits) headroom = total < fits ? static_cast<std::size_t>(fits - total) : 0;
    const std::uint64_t need = (total + headroom) * core::kBodyCopies;
    const auto until = std::chrono::steady_clock::now() + config_->budget_wait;
    for (;;) {
      if (auto hold = config_->budget->try_take(need)) {
        out.hold = std::move(*hold);
        break;
      }
      if (need > config_->budget->limit() || std::chrono::steady_clock::now() >= until) {
        static core::RefusalNote note(&core::metrics::BODY_MEMORY_REFUSED, std::chrono::seconds(60));
        if (auto refused = note.note())
          MIRVAK_WARN(kSpoolLog, "no room for a message body in memory; the transaction is refused for now",
                      {"bytes", total}, {"budget", config_->budget->limit()}, {"in_use", config_->budget->used()},
                      {"refused", *refused});
        co_return std::unexpected(LoadError::Unavailable);
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (spooled_ == 0) {
    // A small body goes on as it is (a field put in front of it costs a
    // copy of a few kilobytes); only a large one gets its room in front.
    if (headroom > 0 && out.hold.bytes() > 0) tail.reserve(tail.size() + headroom);
    out.message = std::move(tail);
    co_return out;
  }
  out.message.reserve(total + headroom);
  out.message.resize(spooled_);
  const int fd = fd_;
  char* dst = out.message.data();
  const std::size_t n = spooled_;
  const bool read = co_await on_spool_pool(config_->pool, [fd, dst, n] { return spool_read_all(fd, dst, n); }, false);
  clear();
  if (!read) {
    MIRVAK_WARN(kSpoolLog, "a spooled message body could not be read back; the transaction is refused for now");
    co_return std::unexpected(LoadError::Unavailable);
  }
  out.message.append(tail);
  co_return out;
}

}  // namespace mirvak::smtp
