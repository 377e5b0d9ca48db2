// Root's changes to the trees a service owns (the data root, /etc/quorvel
// and its tls directory): every name is reached from a directory already
// held open, through descriptors (openat with O_NOFOLLOW and O_DIRECTORY,
// fchown, fchmod, renameat), so that no link and no directory the service
// can swap ever redirects what root does. A link is followed only where it
// lies in a directory only root can change (owned by root, writable by no
// one else): such a link is root's own. Past the first directory another
// user can change, a link or a non-directory where a directory belongs is
// refused, and the refusal names it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::quorvel::rootfs {

// An open directory and the path it was reached by (for messages).
class Dir {
 public:
  Dir() = default;
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives up the descriptor to the caller.
  int release() { return std::exchange(fd_, -1); }
  // The path of name in this directory.
  std::string child(std::string_view name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Owned by root and writable by no one else: only root can change its entries.
bool root_held(const struct stat& st);

// The directory at the absolute path. Links are followed only inside
// directories only root can change; past those, a link is refused ("X is a
// symbolic link ...") and so is an entry that is not a directory ("X is not
// a directory ..."). With make_missing, a missing component inside a
// directory only root can change is made (root's, 0755, as mkdir -p would).
std::expected<Dir, std::string> open_dir(const std::string& path, bool make_missing = false);

// What ensure_dir found and did.
struct Ensured {
  Dir dir;
  bool made = false;     // this call made it
  bool changed = false;  // its owner, group or mode was changed
  struct stat was {};    // as it was found (of a made one: as made)
};

// The directory name in parent, made when missing (0700 until re-owned),
// then of this owner, group and (when given) mode, set through its own
// descriptor. A link or a non-directory there is refused, naming it; a new
// directory without a mode given gets 0755.
std::expected<Ensured, std::string> ensure_dir(const Dir& parent, std::string_view name, uid_t uid, gid_t gid,
                                               std::optional<mode_t> mode);
// The same for an absolute path: its parent as open_dir(parent, true) opens
// it, then ensure_dir of the last component.
std::expected<Ensured, std::string> ensure_dir_at(const std::string& path, uid_t uid, gid_t gid,
                                                  std::optional<mode_t> mode);

// The entries of a directory (not . and ..), each as lstat sees it.
struct Entry {
  std::string name;
  struct stat st {};
};
std::expected<std::vector<Entry>, std::string> entries(const Dir& dir);

// The regular file name in dir given this owner, group and mode through a
// descriptor opened without following a link; a link or another kind of
// file is refused, naming it.
std::expected<void, std::string> own_file(const Dir& dir, std::string_view name, uid_t uid, gid_t gid, mode_t mode);

// Renames from_name in from to to_name in to (a link moves as the link);
// refuses to replace an existing to_name.
std::expected<void, std::string> move(const Dir& from, std::string_view from_name, const Dir& to,
                                      std::string_view to_name);

// lstat of name in dir; nullopt when there is no such entry.
std::expected<std::optional<struct stat>, std::string> stat_entry(const Dir& dir, std::string_view name);

// Removes the entry name in dir (a link as the link; a directory only when empty).
std::expected<void, std::string> remove(const Dir& dir, std::string_view name);

}  // namespace mirvak::quorvel::rootfs
