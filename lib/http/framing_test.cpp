#include "http/framing.hpp"

#include <gtest/gtest.h>

namespace mirvak::http {
namespace {

TEST(Framing, OneRuleForTheServerAndItsChecks) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    Version version;
    unsigned want;
  };
  const Case cases[] = {
      {{}, Version::Http11, 0},
      {{{"Content-Length", "5"}}, Version::Http11, 0},
      {{{"Transfer-Encoding", "chunked"}}, Version::Http11, 0},
      {{{"Transfer-Encoding", "Chunked"}}, Version::Http11, 0},
      {{{"Transfer-Encoding", " , chunked ,"}}, Version::Http11, 0},   // empty elements do not count
      {{{"Transfer-Encoding", "chunked, chunked"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked,chunked,"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked, gzip"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "gzip"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", ""}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, Version::Http11, 400},
      {{{"Transfer-Encoding", "chunked"}}, Version::Http10, 400},
      {{{"Transfer-Encoding", "gzip, chunked"}}, Version::Http11, 501},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, Version::Http11, 501},
  };
  for (const auto& c : cases) {
    Headers h;
    std::string shown;
    for (const auto& [k, v] : c.fields) {
      h.add(k, v);
      shown += k + ": " + v + "; ";
    }
    EXPECT_EQ(framing_refusal(h, c.version), c.want) << shown;
    if (c.version == Version::Http11) EXPECT_EQ(ambiguous_body_length(h), c.want == 400) << shown;
  }
}

}  // namespace
}  // namespace mirvak::http
