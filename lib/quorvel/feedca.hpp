// The cell-feed certificate authority on the control machine and the feed
// certificates it issues: one P-256 leaf per cell that is both the cell's
// server identity (it serves its map) and its client identity (it pulls its
// peers' maps). Everything here runs openssl locally.
#pragma once

#include "quorvel/engine.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::quorvel::feedca {

// Under the top-level domain reserved for private use: a feed name never resolves.
inline constexpr std::string_view kFeedNameSuffix = ".cellfeed.internal";

struct FeedCa {
  std::string ca_dir;
  std::string cell_id;
  bool init_ca = false;
  // The issuing step's name, which names the cell; the steps built from a
  // world hold a view of it, so the world outlives them.
  std::string issue_step_name;
  static FeedCa make(std::string ca_dir, std::string cell_id, bool init_ca);
};

std::string feed_name(std::string_view cell_id);
// The refusal when the directory holds no CA.
std::string no_ca_text(const std::string& dir);
// nullopt when D/issued/C.crt is a good leaf, else the reason.
std::optional<std::string> verify_issued(const std::string& dir, const std::string& cell_id);
std::expected<engine::Lines, std::string> init_ca(const std::string& dir);
std::expected<engine::Lines, std::string> issue_cell_cert(const std::string& dir, const std::string& cell_id);

engine::Step<FeedCa> step_ca_present();
engine::Step<FeedCa> step_issue(const FeedCa& world);

}  // namespace mirvak::quorvel::feedca
