/*
 * Opens files with raw POSIX calls and hands the descriptor to a reader object that closes it when
 * destroyed. Both factory methods go through open_regular first, so a reader is built only on a
 * descriptor that fstat reported as a regular file. Sequential and positioned reads then share the
 * loop in read_into, which hides short reads and signals from RocksDB.
 */
#include "kv/embedded/regular_files_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirvak::kv::embedded {
namespace {

// The error number is a parameter because a close() before the call may change errno. A missing
// file gets its own status, so a caller can tell it from a failed read.
rocksdb::IOStatus io_error(const std::string& fname, int err) {
  if (err == ENOENT) return rocksdb::IOStatus::PathNotFound(fname, std::strerror(err));
  return rocksdb::IOStatus::IOError(fname, std::strerror(err));
}

// The file opened for reading as described above: its descriptor, or the error.
rocksdb::IOStatus open_regular(const std::string& fname, int& fd) {
  // O_NOFOLLOW concerns the last path component alone, and a link there makes open fail with
  // ELOOP. Links among the directories before it are still followed.
  fd = ::open(fname.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return rocksdb::IOStatus::IOError(fname, "a symbolic link: not followed");
    return io_error(fname, errno);
  }
  struct stat st {};
  // The check looks at the descriptor, not the name, so renaming something over the path after the
  // open cannot change what was checked.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error(fname, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return rocksdb::IOStatus::IOError(fname, "not a regular file: not read");
  }
  // Reads of a regular file do not block on O_NONBLOCK anyway; cleared all the same.
  const int flags = ::fcntl(fd, F_GETFL);
  // Failing to clear the flag is no error: the file is returned either way.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return rocksdb::IOStatus::OK();
}

// Up to n bytes at offset (or at the file position when offset is negative),
// fewer only at the end of the file.
rocksdb::IOStatus read_into(int fd, const std::string& fname, off_t offset, std::size_t n, rocksdb::Slice* result,
                            char* scratch) {
  std::size_t got = 0;
  while (got < n) {
    // With n = 100 and a first pread of 60 bytes, the second asks for 40 at offset + 60. The
    // read() branch adds no offset, since the kernel moves the file position.
    const ssize_t r = offset < 0 ? ::read(fd, scratch + got, n - got)
                                 : ::pread(fd, scratch + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      *result = rocksdb::Slice(scratch, 0);
      return io_error(fname, errno);
    }
    // Zero bytes means the end of the file. The result is then short or empty with an OK status,
    // which is how the caller learns of the end.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  *result = rocksdb::Slice(scratch, got);
  return rocksdb::IOStatus::OK();
}

class SequentialFile final : public rocksdb::FSSequentialFile {
 public:
  SequentialFile(std::string fname, int fd) : fname_(std::move(fname)), fd_(fd) {}
  ~SequentialFile() override { ::close(fd_); }

  rocksdb::IOStatus Read(size_t n, const rocksdb::IOOptions&, rocksdb::Slice* result, char* scratch,
                         rocksdb::IODebugContext*) override {
    return read_into(fd_, fname_, -1, n, result, scratch);
  }
  // Uses pread, so the position that Read and Skip work from stays where it was.
  rocksdb::IOStatus PositionedRead(uint64_t offset, size_t n, const rocksdb::IOOptions&, rocksdb::Slice* result,
                                   char* scratch, rocksdb::IODebugContext*) override {
    return read_into(fd_, fname_, static_cast<off_t>(offset), n, result, scratch);
  }
  rocksdb::IOStatus Skip(uint64_t n) override {
    // Seeking beyond the end succeeds on a regular file; the next Read then returns an empty
    // slice.
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return io_error(fname_, errno);
    return rocksdb::IOStatus::OK();
  }

 private:
  std::string fname_;
  int fd_;
};

// Keeps no position between calls, so reads at different offsets can share the one descriptor.
class RandomAccessFile final : public rocksdb::FSRandomAccessFile {
 public:
  RandomAccessFile(std::string fname, int fd) : fname_(std::move(fname)), fd_(fd) {}
  ~RandomAccessFile() override { ::close(fd_); }

  rocksdb::IOStatus Read(uint64_t offset, size_t n, const rocksdb::IOOptions&, rocksdb::Slice* result, char* scratch,
                         rocksdb::IODebugContext*) const override {
    return read_into(fd_, fname_, static_cast<off_t>(offset), n, result, scratch);
  }

 private:
  std::string fname_;
  int fd_;
};

}  // namespace

rocksdb::IOStatus RegularFilesFileSystem::NewSequentialFile(const std::string& fname, const rocksdb::FileOptions&,
                                                            std::unique_ptr<rocksdb::FSSequentialFile>* result,
                                                            rocksdb::IODebugContext*) {
  int fd = -1;
  // On an error there is no descriptor left to close here: open_regular has closed it or never got
  // one.
  if (auto s = open_regular(fname, fd); !s.ok()) return s;
  *result = std::make_unique<SequentialFile>(fname, fd);
  return rocksdb::IOStatus::OK();
}

rocksdb::IOStatus RegularFilesFileSystem::NewRandomAccessFile(const std::string& fname, const rocksdb::FileOptions&,
                                                              std::unique_ptr<rocksdb::FSRandomAccessFile>* result,
                                                              rocksdb::IODebugContext*) {
  int fd = -1;
  if (auto s = open_regular(fname, fd); !s.ok()) return s;
  *result = std::make_unique<RandomAccessFile>(fname, fd);
  return rocksdb::IOStatus::OK();
}

}  // namespace mirvak::kv::embedded
