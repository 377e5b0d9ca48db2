#include "quorvel/addcell.hpp"

#include <gtest/gtest.h>

namespace mirvak::quorvel::addcell {
namespace {

TEST(AddCell, PeerListsMergeWithoutDuplicatesAndKeepTheirOrder) {
  const std::string e = "10.0.0.2:8443:cell-b.cellfeed.internal";
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"", e},
      {"10.0.0.1:8443:cell-a.cellfeed.internal", "10.0.0.1:8443:cell-a.cellfeed.internal," + e},
      {e + ",10.0.0.1:8443:cell-a.cellfeed.internal", e + ",10.0.0.1:8443:cell-a.cellfeed.internal"},
      // A longer entry that merely starts with the new one is another peer.
      {e + "x", e + "x," + e},
  };
  for (const auto& [current, merged] : cases) EXPECT_EQ(merge_peers(current, e), merged) << current;
}

TEST(AddCell, TheEnvironmentSetterTakesOnlyPlainValues) {
  for (const std::string ok : {"cell-b", "0.0.0.0:8443", "/etc/quorvel/cellfeed/ca.crt", "a:1:x.y,b:2:z.w"})
    EXPECT_FALSE(setter_refusal(ok)) << ok;
  for (const std::string bad : {"a b", "x'y", "x|y", "$(id)", "a\nb", "a;b"}) EXPECT_TRUE(setter_refusal(bad)) << bad;
  EXPECT_EQ(setter_command("MIRVAK_CELL_ID", "cell-b"),
            "if grep -q '^MIRVAK_CELL_ID=' /etc/quorvel/mirvakd.env; then sed -i "
            "'s|^MIRVAK_CELL_ID=.*|MIRVAK_CELL_ID=cell-b|' /etc/quorvel/mirvakd.env; else printf '%s\\n' "
            "'MIRVAK_CELL_ID=cell-b' >> /etc/quorvel/mirvakd.env; fi");
}

}  // namespace
}  // namespace mirvak::quorvel::addcell
