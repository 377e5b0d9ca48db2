#include "kv/embedded/commit_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace mirvak::kv::embedded {

namespace {

constexpr std::size_t kPage = 4096;
constexpr char kMagic[8] = {'m', 'v', 'k', 'c', 'l', 'o', 'g', '1'};
// Header page: magic, stamp, first sequence number, CRC-32C of those.
constexpr std::size_t kHeaderFields = 8 + 8 + 8;
// Record: CRC-32C of the rest, payload length, stamp, sequence number.
constexpr std::size_t kRecordHeader = 4 + 4 + 8 + 8;
constexpr std::size_t kSpareChunk = 1u << 20;

alignas(64) constexpr std::array<char, kPage> kZeros{};

// --- CRC-32C -------------------------------------------------------------------

struct Crc32cTable {
  std::uint32_t t[256];
  constexpr Crc32cTable() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0);
      t[i] = c;
    }
  }
};
constexpr Crc32cTable kCrcTable;

std::uint32_t crc32c_soft(std::uint32_t c, const unsigned char* p, std::size_t n) {
  while (n--) c = kCrcTable.t[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t c, const unsigned char* p,
                                                             std::size_t n) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n--) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}
const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");
#endif

// --- encoding ------------------------------------------------------------------

void put32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get32(const char* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}
std::uint64_t get64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::uint64_t random_stamp() {
  for (;;) {
    std::uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v) && v != 0) return v;
  }
}

// Writes all of `iov` at `offset`, whatever the short writes.
std::optional<std::string> pwrite_all(int fd, std::uint64_t offset, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    offset += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return std::nullopt;
}

std::optional<std::string> pwrite_bytes(int fd, std::uint64_t offset, const void* data, std::size_t n) {
  iovec iov{const_cast<void*>(data), n};
  return pwrite_all(fd, offset, &iov, 1);
}

bool read_all(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string file_name(std::uint64_t number) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(number));
  return buf;
}

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (kHaveSse42) return ~crc32c_sse42(~crc, p, n);
#endif
  return ~crc32c_soft(~crc, p, n);
}

// --- CommitLog -------------------------------------------------------------------

struct CommitLog::File {
  std::uint64_t number = 0;
  int fd = -1;
  // This use of the file.
  std::uint64_t stamp = 0;
  std::uint64_t first_seq = 0;
  std::uint64_t end = 0;  // where the next record goes
  // The RocksDB sequence number of the last entry written with it, and how
  // many of its records have no RocksDB write reported yet (while any has
  // none it is never taken for reuse: a failed write's record must survive
  // to the next open). Both guarded by the log's mutex.
  std::uint64_t last_rocks_seq = 0;
  std::uint64_t unwritten = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::shared_ptr<CommitLog>> CommitLog::open(const std::string& dir, Options options) {
  std::shared_ptr<CommitLog> log(new CommitLog());
  log->dir_ = dir;
  log->options_ = std::move(options);
  auto fail = [&](const std::string& text) { return std::unexpected(Error(Code::store_open_failed, text)); };
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(dir + ": " + ec.message());
    // The new directory's entry in the store directory.
    const std::string parent = std::filesystem::path(dir).parent_path().string();
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return fail(errno_text(parent));
    const int rc = ::fsync(pfd);
    ::close(pfd);
    if (rc != 0) return fail(errno_text(parent));
  }
  log->dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (log->dir_fd_ < 0) return fail(errno_text(dir));
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::uint64_t number = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (err != std::errc() || ptr != name.data() + name.size() || number == 0) continue;
    auto f = std::make_shared<File>();
    f->number = number;
    f->fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (f->fd < 0) return fail(errno_text(entry.path().string()));
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(errno_text(entry.path().string()));
    char header[kHeaderFields + 4];
    if (st.st_size >= static_cast<off_t>(kPage) && ::pread(f->fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header, kMagic, 8) == 0 && get32(header + kHeaderFields) == crc32c(0, header, kHeaderFields)) {
      f->stamp = get64(header + 8);
      f->first_seq = get64(header + 16);
    }
    log->next_number_ = std::max(log->next_number_, number + 1);
    log->files_.push_back(std::move(f));
  }
  if (ec) return fail(dir + ": " + ec.message());
  return log;
}

CommitLog::~CommitLog() {
  close();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void CommitLog::close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  spare_cv_.notify_all();
  if (spare_.joinable()) spare_.join();
}

Result<std::uint64_t> CommitLog::replay(std::uint64_t after, const Apply& apply) {
  std::vector<std::shared_ptr<File>> used;
  for (const auto& f : files_)
    if (f->stamp != 0) used.push_back(f);
  std::stable_sort(used.begin(), used.end(),
                   [](const auto& a, const auto& b) { return a->first_seq < b->first_seq; });
  std::uint64_t applied = after;
  std::string bytes;
  for (const auto& f : used) {
    // A file that starts past the next record: the records between are
    // gone, and so is everything after them.
    if (f->first_seq > applied + 1) break;
    if (!read_all(f->fd, bytes))
      return std::unexpected(Error(Code::store_open_failed, errno_text(dir_ + "/" + file_name(f->number))));
    std::size_t pos = kPage;
    std::uint64_t expected = f->first_seq;
    while (pos + kRecordHeader <= bytes.size()) {
      const char* h = bytes.data() + pos;
      const std::uint32_t length = get32(h + 4);
      if (get64(h + 8) != f->stamp || get64(h + 16) != expected || length > bytes.size() - pos - kRecordHeader)
        break;
      if (crc32c(crc32c(0, h + 4, kRecordHeader - 4), h + kRecordHeader, length) != get32(h)) break;
      if (expected > applied) {
        if (auto e = apply(std::string_view(h + kRecordHeader, length)))
          return std::unexpected(Error(Code::store_open_failed, "replaying the commit log: " + *e));
        applied = expected;
      }
      ++expected;
      pos += kRecordHeader + length;
    }
  }
  return applied;
}

Result<void> CommitLog::start() {
  // The replayed records are in RocksDB's tables now. A file's old records
  // must never be read as part of a later run's chain (a file this run
  // leaves alone could otherwise continue a chain that breaks in another),
  // so every header goes before anything new is written.
  std::lock_guard lock(mutex_);  // (a flush may report meanwhile)
  for (const auto& f : files_) {
    if (f->stamp != 0) {
      if (auto e = pwrite_bytes(f->fd, 0, kZeros.data(), kPage))
        return std::unexpected(Error(Code::store_open_failed, "commit log: " + *e));
      if (::fdatasync(f->fd) != 0)
        return std::unexpected(Error(Code::store_open_failed, errno_text("commit log")));
      f->stamp = 0;
    }
    free_.push_back(f);
  }
  if (options_.prepare_spares) spare_ = std::thread([this] { spare_loop(); });
  return {};
}

Result<std::shared_ptr<CommitLog::File>> CommitLog::new_file() {
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = next_number_++;
  }
  const std::string path = dir_ + "/" + file_name(number);
  auto f = std::make_shared<File>();
  f->number = number;
  f->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (f->fd < 0) return std::unexpected(Error(Code::io_error, errno_text(path)));
  return f;
}

std::optional<std::string> CommitLog::rotate(std::uint64_t first_seq) {
  std::shared_ptr<File> next;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      next = std::move(free_.front());
      free_.pop_front();
    }
  }
  if (next) {
    reuses_.fetch_add(1);
  } else {
    auto made = new_file();
    if (!made) return made.error().message();
    next = std::move(*made);
    // Its entry in the directory, before any record in it counts.
    if (::fsync(dir_fd_) != 0) {
      std::lock_guard lock(mutex_);
      files_.push_back(next);  // empty, no header: holds no records
      return errno_text("commit log directory");
    }
    std::lock_guard lock(mutex_);
    files_.push_back(next);
  }
  next->stamp = random_stamp();
  next->first_seq = first_seq;
  next->end = kPage;
  {
    std::lock_guard lock(mutex_);
    next->last_rocks_seq = 0;
  }
  char header[kPage] = {};
  std::memcpy(header, kMagic, 8);
  put64(header + 8, next->stamp);
  put64(header + 16, first_seq);
  put32(header + kHeaderFields, crc32c(0, header, kHeaderFields));
  if (auto e = pwrite_bytes(next->fd, 0, header, kPage)) {
    // Back to the files ready for reuse: its header may be half written,
    // and the next use writes a new one.
    std::lock_guard lock(mutex_);
    free_.push_front(std::move(next));
    return e;
  }
  tail_.clear();
  rotate_next_ = false;
  {
    // The file that took records until now waits for its flush (once only:
    // a rotation that failed left it current).
    std::lock_guard lock(mutex_);
    if (current_) {
      full_.push_back(current_);
      if (std::find(unsynced_.begin(), unsynced_.end(), current_) == unsynced_.end())
        unsynced_.push_back(current_);
    }
    current_ = next;
  }
  spare_cv_.notify_one();
  return std::nullopt;
}

std::optional<std::string> CommitLog::append(std::uint64_t seq, std::string_view payload) {
  if (options_.faults && options_.faults->fail_log_writes) return std::string("injected log write failure");
  const std::size_t bytes = kRecordHeader + payload.size();
  if (!current_ || rotate_next_ || (current_->end > kPage && current_->end + bytes > options_.file_bytes)) {
    if (auto e = rotate(seq)) return e;
  }
  File& f = *current_;
  char header[kRecordHeader];
  put32(header + 4, static_cast<std::uint32_t>(payload.size()));
  put64(header + 8, f.stamp);
  put64(header + 16, seq);
  put32(header, crc32c(crc32c(0, header + 4, kRecordHeader - 4), payload.data(), payload.size()));

  // From the start of the last partial page to the end of the page the
  // record ends in.
  const std::uint64_t start = f.end - tail_.size();
  const std::uint64_t end = f.end + bytes;
  const std::size_t pad = static_cast<std::size_t>((kPage - end % kPage) % kPage);
  iovec iov[4] = {{tail_.data(), tail_.size()},
                  {header, kRecordHeader},
                  {const_cast<char*>(payload.data()), payload.size()},
                  {const_cast<char*>(kZeros.data()), pad}};
  if (auto e = pwrite_all(f.fd, start, iov, 4)) {
    // Part of it may be in the file.
    failed_ = Appended{seq, current_, f.end};
    return e;
  }
  {
    std::lock_guard lock(mutex_);
    ++f.unwritten;
    awaiting_.push_back(Appended{seq, current_, f.end});
  }
  f.end = end;
  // Half way through a file: from now on a spare is kept ready, so the
  // next file is one written in place.
  if (!busy_ && f.end > options_.file_bytes / 2) {
    {
      std::lock_guard lock(mutex_);
      busy_ = true;
    }
    spare_cv_.notify_one();
  }
  // The new last partial page: the last end % kPage bytes of what was
  // written before the padding.
  const std::size_t keep = static_cast<std::size_t>(end % kPage);
  if (keep == 0) {
    tail_.clear();
  } else if (keep <= payload.size()) {
    tail_.assign(payload.data() + payload.size() - keep, keep);
  } else {
    std::string t;
    t.reserve(keep);
    const std::size_t from_header = std::min(kRecordHeader, keep - payload.size());
    const std::size_t from_tail = keep - payload.size() - from_header;
    t.append(tail_.data() + tail_.size() - from_tail, from_tail);
    t.append(header + kRecordHeader - from_header, from_header);
    t.append(payload);
    tail_ = std::move(t);
  }
  return std::nullopt;
}

void CommitLog::written(std::uint64_t seq, std::uint64_t rocks_seq) {
  std::lock_guard lock(mutex_);
  // Records before `seq` still here were never written to RocksDB: their
  // files keep them.
  while (!awaiting_.empty() && awaiting_.front().seq <= seq) {
    auto& a = awaiting_.front();
    if (a.seq == seq) {
      a.file->last_rocks_seq = std::max(a.file->last_rocks_seq, rocks_seq);
      --a.file->unwritten;
    }
    awaiting_.pop_front();
  }
}

std::optional<std::string> CommitLog::sync() {
  while (options_.faults && options_.faults->hold_log_syncs)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (options_.faults && options_.faults->fail_log_syncs) return std::string("injected log sync failure");
  std::vector<std::shared_ptr<File>> files;
  {
    std::lock_guard lock(mutex_);
    files.swap(unsynced_);
    if (current_ && std::find(files.begin(), files.end(), current_) == files.end()) files.push_back(current_);
  }
  // Older files first: a later file's records count only after the
  // earlier ones.
  for (const auto& f : files)
    if (::fdatasync(f->fd) != 0) return errno_text("syncing the commit log");
  return std::nullopt;
}

std::optional<std::string> CommitLog::abandon_from(std::uint64_t seq) {
  // The first abandoned record of each file that holds any: a replay reads
  // a file's records in order from its first, so none after it in that
  // file can join a chain. Records go into files in order, so a file's
  // first abandoned record is the first met for it, walking them in order.
  std::vector<Appended> firsts;
  const auto add = [&](const Appended& a) {
    for (const auto& f : firsts)
      if (f.file == a.file) return;
    firsts.push_back(a);
  };
  {
    std::lock_guard lock(mutex_);
    std::size_t from = awaiting_.size();
    while (from > 0 && awaiting_[from - 1].seq >= seq) --from;
    for (std::size_t i = from; i < awaiting_.size(); ++i) {
      --awaiting_[i].file->unwritten;  // never written to RocksDB, and never to count
      add(awaiting_[i]);
    }
    awaiting_.erase(awaiting_.begin() + static_cast<std::ptrdiff_t>(from), awaiting_.end());
  }
  // An append that failed part way (its record may be whole in the file).
  if (failed_ && failed_->seq >= seq) add(*failed_);
  failed_.reset();
  // From here on the next record goes to a new file, whatever follows.
  rotate_next_ = true;
  for (const auto& at : firsts) {
    File& f = *at.file;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return errno_text("commit log");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (at.offset >= size) continue;  // nothing of it was written
    // Within the file's size the bytes are its own (written, or zeros of a
    // spare): overwriting them needs no new space.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRecordHeader, size - at.offset));
    if (auto e = pwrite_bytes(f.fd, at.offset, kZeros.data(), n)) return "commit log: " + *e;
    if (::fdatasync(f.fd) != 0) return errno_text("syncing the commit log");
  }
  return std::nullopt;
}

void CommitLog::resume_spares() {
  {
    std::lock_guard lock(mutex_);
    spares_resumed_ = true;
  }
  spare_cv_.notify_all();
}

void CommitLog::flushed(std::uint64_t rocks_seq) {
  std::lock_guard lock(mutex_);
  flushed_rocks_seq_ = std::max(flushed_rocks_seq_, rocks_seq);
  for (std::size_t i = 0; i < full_.size();) {
    auto& f = full_[i];
    if (f->unwritten == 0 && f->last_rocks_seq <= flushed_rocks_seq_) {
      free_.push_back(std::move(f));
      full_.erase(full_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

std::size_t CommitLog::file_count() const {
  std::lock_guard lock(mutex_);
  return files_.size();
}

// Keeps a file of zeros ready while a busy log has none free: the writer
// then never appends to a file (nor creates one) on the write path once
// the log has filled half of its first file. (A store that never writes
// that much never gets a spare.)
void CommitLog::spare_loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      spare_cv_.wait(lock, [&] { return stopping_ || (busy_ && free_.empty()); });
      if (stopping_) return;
    }
    bool ok = false;
    auto made = new_file();
    if (made) {
      auto f = std::move(*made);
      ok = true;
      for (std::uint64_t off = 0; ok && off < options_.file_bytes; off += kSpareChunk) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) ok = false;
        }
        static const std::string chunk(kSpareChunk, '\0');
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSpareChunk, options_.file_bytes - off));
        if (ok && pwrite_bytes(f->fd, off, chunk.data(), n)) ok = false;
      }
      if (ok) ok = ::fdatasync(f->fd) == 0 && ::fsync(dir_fd_) == 0;
      // A file left half written (stopping, or a full or failing disk) has no
      // header and holds no records: it goes, so that it takes no space.
      const bool gone = !ok && ::unlinkat(dir_fd_, file_name(f->number).c_str(), 0) == 0;
      std::lock_guard lock(mutex_);
      if (!gone) files_.push_back(f);
      if (ok) free_.push_back(std::move(f));
    }
    if (ok) continue;
    // After a failure, no more spares until the store takes writes again.
    std::unique_lock lock(mutex_);
    spares_resumed_ = false;
    spare_cv_.wait(lock, [&] { return stopping_ || spares_resumed_; });
    if (stopping_) return;
    spares_resumed_ = false;
  }
}

}  // namespace mirvak::kv::embedded
