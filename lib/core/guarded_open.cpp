/*
 * Walks a path one component at a time, opening each with openat from the descriptor of the
 * directory before it, so the directory whose owner and mode were checked is the very one searched
 * next. Once a directory fails that check, links are refused for the rest of the walk.
 * read_guarded takes the resulting descriptor, owns it through Fd and reads up to its limit.
 */
#include "core/guarded_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mirvak::core {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Only root or the caller can change its entries.
bool trusted(int dir) {
  struct stat st {};
  // A directory that cannot be examined counts as one others can change. The sticky bit is not
  // considered, so mode 1777 fails as well.
  if (::fstat(dir, &st) != 0) return false;
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n, bool absolute) {
  std::string out = absolute ? "/" : ".";
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::expected<int, std::string> open_guarded(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string(std::strerror(ENOENT)));
  const bool absolute = path.front() == '/';
  std::vector<std::string> parts;
  // Empty and "." components are dropped: "/a//./b" gives "a" and "b". A ".." stays and is opened
  // like a name.
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i && path.compare(i, end - i, ".") != 0) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  if (parts.empty()) return std::unexpected(std::string("is not a regular file"));
  Fd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  bool past_untrusted = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    past_untrusted = past_untrusted || !trusted(dir.fd);
    const bool last = i + 1 == parts.size();
    const int follow = past_untrusted ? O_NOFOLLOW : 0;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; the type check after the
    // loop then refuses it.
    const int flags = last ? O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | follow
                           : O_PATH | O_DIRECTORY | O_CLOEXEC | follow;
    const int next = ::openat(dir.fd, parts[i].c_str(), flags);
    if (next < 0) {
      // Saved before fstatat can overwrite errno. The link is looked up because the code varies:
      // O_NOFOLLOW gives ELOOP for the last component, but ENOTDIR together with O_DIRECTORY.
      const int err = errno;
      struct stat st {};
      if (past_untrusted && ::fstatat(dir.fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected("is a symbolic link in " + joined(parts, i, absolute) +
                               ", a directory another user can change: not followed");
      return std::unexpected(std::string(std::strerror(err)));
    }
    dir.reset(next);
  }
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("is not a regular file"));
  return dir.release();
}

std::expected<std::string, std::string> read_guarded(const std::string& path, std::size_t max) {
  auto opened = open_guarded(path);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    // Never asks for more than is still allowed: with max 100000, at most 65536 bytes, then 34464
    // after a full read.
    const ssize_t r = ::read(fd.fd, buf, std::min(sizeof buf, max - out.size()));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

}  // namespace mirvak::core
