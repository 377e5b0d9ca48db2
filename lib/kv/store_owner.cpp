/*
 * Reads the owner of the store directory, or of its parent, with lstat and gives up root for that
 * uid.
 */
#include "kv/store_owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mirvak::kv {

std::expected<void, std::string> become_store_owner(const std::string& kv_dir) {
  if (::geteuid() != 0) return {};
  std::string dir = kv_dir;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Not made yet: the data directory that will hold it decides.
    dir = std::filesystem::path(kv_dir).parent_path().string();
    // A relative name such as "store" has an empty parent path, so the working directory is
    // checked.
    if (dir.empty()) dir = ".";
    if (::lstat(dir.c_str(), &st) != 0) return {};  // the opener says what is missing
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(dir + " is a symbolic link: root does not follow it into a store another user can change");
  if (st.st_uid == 0) return {};
  gid_t gid = st.st_gid;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  // A uid without a passwd entry, or a failed lookup, keeps the directory's own group.
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) gid = found->pw_gid;
  // The groups change first, since setuid gives up the privilege they need; called as root it also
  // replaces the saved uid, so root cannot be regained.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(st.st_uid) != 0)
    return std::unexpected("cannot become uid " + std::to_string(st.st_uid) + ", the owner of " + dir +
                           ", to open the store (" + std::strerror(errno) + ")");
  return {};
}

}  // namespace mirvak::kv
