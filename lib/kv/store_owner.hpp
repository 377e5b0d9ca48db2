// A program that root runs on the server's embedded store (the operator's
// tools: cell-ops, sieve-scan, seed) becomes the store's owner before it
// opens anything there: the directory is the service user's, who can plant
// links and FIFOs in it, and a root that opened, created or locked files
// there would follow them (a lock file linked to /etc/nologin made root
// create it) and would leave files of root's that the server then cannot
// write.
#pragma once

#include <expected>
#include <string>

namespace mirvak::kv {

// When this process runs as root and the store directory `kv_dir` (or, while
// it does not exist yet, its parent, the data directory) belongs to another
// user: becomes that user (its primary group, no supplementary groups) for
// the rest of the process, before anything of the store is opened. Call it
// before other threads start. Nothing when not root, or when root owns the
// directory; an error naming the directory when it is a symbolic link or the
// switch fails.
std::expected<void, std::string> become_store_owner(const std::string& kv_dir);

}  // namespace mirvak::kv
